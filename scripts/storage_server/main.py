"""The command line: options, the key from the environment, the ready line, and the
serving until SIGTERM or SIGINT."""

import argparse
import json
import os
import re
import shlex
import signal
import sys
import threading
from pathlib import Path

from .control import ROUTES, ControlState
from .etags import EtagSetting
from .log import die, log
from .server import LOOPBACK, ServerState, StorageServer
from .store import ObjectStore
from .tls import ensure_tls_files, server_tls_context
from .uploads import Uploads

KEY_VARIABLE = "DORVS_API_KEY"
IDLE_TIMEOUT_SECONDS = 60
HEAD_TIMEOUT_SECONDS = 10
UPLOAD_EXPIRY_SECONDS = 3600


def parse_options(argv: list[str]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog="storage-server",
        description="Local HTTPS storage server for dorvs. The API key is read from $DORVS_API_KEY.",
        epilog=ROUTES,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("--host", default=LOOPBACK, help="listen address; only 127.0.0.1 is allowed")
    parser.add_argument("--port", type=int, default=0, help="port to listen on; 0 picks a free one")
    parser.add_argument("--data", metavar="DIR", help="folder for stored objects and certificates")
    parser.add_argument("--tls-dir", metavar="DIR", help="folder for the CA and server certificate (default DATA/tls)")
    parser.add_argument("--control", action="store_true", help="serve the /__control/ test endpoints")
    parser.add_argument("--list", metavar="DATA", help="print the objects stored under DATA and exit")
    parser.add_argument(
        "--s3-etags",
        action="store_true",
        help="give ETags as a service that keeps objects in S3: a simple upload over 16 MiB in parts of"
        " 16 MiB, a resumable one in a part per PATCH of 5 MiB or more, each with S3's multipart ETag",
    )
    parser.add_argument(
        "--idle-seconds",
        type=float,
        default=IDLE_TIMEOUT_SECONDS,
        metavar="SECONDS",
        help=f"close a connection that sends nothing for this long (default {IDLE_TIMEOUT_SECONDS})",
    )
    parser.add_argument(
        "--head-seconds",
        type=float,
        default=HEAD_TIMEOUT_SECONDS,
        metavar="SECONDS",
        help="close a connection whose TLS handshake, or request head from its first byte, takes"
        f" longer than this (default {HEAD_TIMEOUT_SECONDS})",
    )
    parser.add_argument(
        "--upload-expiry-seconds",
        type=float,
        default=UPLOAD_EXPIRY_SECONDS,
        metavar="SECONDS",
        help=f"drop a resumable upload this long after its creation (default {UPLOAD_EXPIRY_SECONDS})",
    )
    options = parser.parse_args(argv)
    if options.list is None and options.data is None:
        parser.error("--data DIR is required (or --list DATA)")
    if options.host != LOOPBACK:
        parser.error("the server listens on 127.0.0.1 only")
    if not 0 <= options.port <= 65535:
        parser.error("--port must be from 0 to 65535")
    if not options.idle_seconds > 0:
        parser.error("--idle-seconds must be more than 0")
    if not options.head_seconds > 0:
        parser.error("--head-seconds must be more than 0")
    if not options.upload_expiry_seconds > 0:
        parser.error("--upload-expiry-seconds must be more than 0")
    return options


def api_key_from_environment() -> bytes:
    key = os.environ.get(KEY_VARIABLE)
    if not key:
        die(f"set {KEY_VARIABLE} to the API key that requests must carry", status=2)
    if not re.fullmatch(r"[\x21-\x7e]+", key):
        die(f"{KEY_VARIABLE} must be visible ASCII characters without white space", status=2)
    return key.encode("ascii")


def list_objects(data_dir: Path) -> int:
    if not data_dir.is_dir():
        die(f"no data folder at {data_dir}", status=2)
    for metadata in ObjectStore(data_dir).all_metadata():
        print(f"{metadata['name']}\t{metadata['size']}\t{metadata['contentType']}")
    return 0


def fresh_folder(folder: Path, pattern: str = "*.body") -> Path:
    """Makes a folder for files that live no longer than the server, removing what an earlier run left."""
    folder.mkdir(mode=0o700, exist_ok=True)
    for leftover in folder.glob(pattern):
        leftover.unlink()
    return folder


def announce(port: int, ca_cert: Path) -> None:
    """Prints hints for people on the error stream, then the ready line on standard output."""
    url = f"https://{LOOPBACK}:{port}"
    log(f"serving the bucket dorv at {url}")
    print(f"export SSL_CERT_FILE={shlex.quote(str(ca_cert))}", file=sys.stderr, flush=True)
    print(f"export DORVS_BASE_URL={url}", file=sys.stderr, flush=True)
    print(json.dumps({"url": url, "port": port, "ca": str(ca_cert)}), flush=True)


def serve_until_stopped(server: StorageServer, ca_cert: Path) -> None:
    """Serves until SIGTERM or SIGINT, then stops accepting and returns."""
    stop = threading.Event()
    for signal_number in (signal.SIGTERM, signal.SIGINT):
        signal.signal(signal_number, lambda *_: stop.set())
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True).start()
    announce(server.server_address[1], ca_cert)
    stop.wait()
    server.shutdown()
    server.server_close()
    log("stopped")


def main(argv: list[str]) -> int:
    options = parse_options(argv)
    if options.list is not None:
        return list_objects(Path(options.list))
    key = api_key_from_environment()
    data_dir = Path(options.data).resolve()
    data_dir.mkdir(mode=0o700, parents=True, exist_ok=True)
    tls_files = ensure_tls_files(Path(options.tls_dir).resolve() if options.tls_dir else data_dir / "tls")
    store = ObjectStore(data_dir)
    store.create_folder()
    incoming = fresh_folder(data_dir / "incoming")
    etags = EtagSetting(options.s3_etags)
    control = ControlState(fresh_folder(data_dir / "control"), key, etags) if options.control else None
    uploads = Uploads(fresh_folder(data_dir / "uploads", "*.part"), options.upload_expiry_seconds)
    state = ServerState(key, store, incoming, server_tls_context(tls_files), control, uploads, etags)
    try:
        server = StorageServer(options.port, state, options.idle_seconds, options.head_seconds)
    except OSError as error:
        die(f"cannot listen on {LOOPBACK}:{options.port}: {error.strerror}")
    state.origin = f"https://{LOOPBACK}:{server.server_address[1]}"
    serve_until_stopped(server, tls_files.ca_cert)
    return 0
