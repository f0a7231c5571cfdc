"""Runs the local storage server (scripts/storage-server) for a test.

    with StorageServer() as server:          # free port, fresh key, fresh data folder
        server.script(answer(500, b"boom"), dropped_before_head())
        server.script(for_target(answer(500), "/storage/v1/object/dorv/b.json"))
        server.faults(cut_after(16 << 20, method="PATCH"), cut_at_offset(32 << 20))
        server.settings(cut_uploads="drop")  # a cut upload request keeps nothing
        ... run dorvs with env=server.client_env() ...
        records = server.requests()          # every request, head and body byte for byte
                                             # (the server's key in a head reads "[redacted]")
        server.stored_objects()              # [(name, size, media type)] from --list

Each server has its own CA unless `tls_dir` names the folder of another one, so two
servers (two origins) can be trusted through one CA file.
"""

import base64
import dataclasses
import http.client
import json
import os
import secrets
import selectors
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import urllib.parse
from pathlib import Path

SOURCE_DIR = Path(os.environ.get("DORVS_SOURCE_DIR") or Path(__file__).resolve().parents[2])
SERVER_SCRIPT = SOURCE_DIR / "scripts" / "storage-server"
READY_TIMEOUT_SECONDS = 60
STOP_TIMEOUT_SECONDS = 10


def fresh_key() -> str:
    """Returns a random key of the shape of a project key (three base64url segments)."""
    return ".".join(secrets.token_urlsafe(size) for size in (27, 96, 32))


def answer(status=200, body=b"", headers=(), reason=None, gzip=False) -> dict:
    """A canned answer; Content-Length is added unless `headers` holds one."""
    canned = {"status": status, "headers": [list(pair) for pair in headers], "body_b64": b64(body)}
    if reason is not None:
        canned["reason"] = reason
    if gzip:
        canned["gzip"] = True
    return canned


def for_target(canned: dict, target: str) -> dict:
    """The canned answer, kept for the next request for `target` (such as
    "/storage/v1/object/dorv/b.json"); requests for other targets pass it by."""
    return dict(canned, target=target)


def raw_answer(data: bytes) -> dict:
    """A canned answer written as these exact bytes, after which the connection is closed."""
    return {"raw_b64": b64(data)}


def dropped_before_head() -> dict:
    """The connection is closed once the request is read, with no answer."""
    return {"drop": "before_head"}


def dropped_during_body(status=200, body=b'{"Key":"dorv/', headers=()) -> dict:
    """The head promises more body than is sent; the connection closes after `body`."""
    return {"status": status, "headers": [list(pair) for pair in headers], "body_b64": b64(body), "drop": "during_body"}


def body_fault(kind: str, value: int, method: str | None, target: str | None, count: int | None) -> dict:
    fault = {kind: value}
    fault.update({name: given for name, given in (("method", method), ("target", target), ("count", count)) if given})
    return fault


def cut_after(size: int, method: str | None = None, target: str | None = None, count: int | None = None) -> dict:
    """The body of the next request (of `method`, for `target`) longer than `size` bytes is
    cut after `size` bytes: the server reads no more and closes the connection without an
    answer. With `count`, as many requests are cut so, one after another."""
    return body_fault("cut_after", size, method, target, count)


def cut_at_offset(offset: int, method: str | None = None, target: str | None = None) -> dict:
    """Once, the body that reaches `offset` of its upload is cut there: for a PATCH, its
    Upload-Offset plus the bytes of its body; for a POST or PUT, the bytes of its body."""
    return body_fault("cut_at_offset", offset, method, target, None)


def flip_at(offset: int, method: str | None = None, target: str | None = None) -> dict:
    """Once, the byte at `offset` of its upload (counted as for `cut_at_offset`) is inverted
    before it is stored and hashed."""
    return body_fault("flip_at", offset, method, target, None)


def short_by(size: int, target: str | None = None, count: int | None = None) -> dict:
    """The next PATCH keeps all but the last `size` bytes of its body and answers 204 with
    the offset it reached."""
    return body_fault("short_by", size, None, target, count)


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode("ascii")


@dataclasses.dataclass
class RecordedRequest:
    connection: int
    method: str
    target: str
    head: bytes
    body: bytes | None  # None when asked for without bodies
    size: int  # of the body, as much of it as arrived


class StorageServer:
    def __init__(
        self,
        *,
        key: str | None = None,
        control: bool = True,
        tls_dir: Path | None = None,
        idle_seconds: float | None = None,
        head_seconds: float | None = None,
        upload_expiry_seconds: float | None = None,
        s3_etags: bool = False,
    ):
        self.key = key or fresh_key()
        self.root = Path(tempfile.mkdtemp(prefix="dorvs-storage-"))
        self.data_dir = self.root / "data"
        self.tls_dir = Path(tls_dir) if tls_dir else self.data_dir / "tls"
        self.log_path = self.root / "server.log"
        self._control = control
        self._idle_seconds = idle_seconds
        self._head_seconds = head_seconds
        self._upload_expiry_seconds = upload_expiry_seconds
        self._s3_etags = s3_etags
        self._process: subprocess.Popen | None = None
        self.url = ""
        self.port = 0
        self.ca_file = ""

    # -- lifetime ---------------------------------------------------------

    def start(self) -> "StorageServer":
        """Starts the server and waits for its ready line."""
        command = [sys.executable, str(SERVER_SCRIPT), "--port", "0", "--data", str(self.data_dir)]
        command += ["--tls-dir", str(self.tls_dir)] + (["--control"] if self._control else [])
        if self._idle_seconds is not None:
            command += ["--idle-seconds", str(self._idle_seconds)]
        if self._head_seconds is not None:
            command += ["--head-seconds", str(self._head_seconds)]
        if self._upload_expiry_seconds is not None:
            command += ["--upload-expiry-seconds", str(self._upload_expiry_seconds)]
        if self._s3_etags:
            command.append("--s3-etags")
        env = dict(os.environ, DORVS_API_KEY=self.key)
        with open(self.log_path, "wb") as log:
            self._process = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=log, stdin=subprocess.DEVNULL)
        ready = self._ready_line()
        self.url, self.port, self.ca_file = ready["url"], ready["port"], ready["ca"]
        return self

    def stop(self) -> int | None:
        """Stops the server with SIGTERM and removes its folder; returns its exit status."""
        status = None
        if self._process is not None:
            if self._process.poll() is None:
                self._process.send_signal(signal.SIGTERM)
            try:
                status = self._process.wait(timeout=STOP_TIMEOUT_SECONDS)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait()
            self._process.stdout.close()
            self._process = None
        if not os.environ.get("DORVS_KEEP_TEST_DIRS"):
            shutil.rmtree(self.root, ignore_errors=True)
        return status

    def __enter__(self) -> "StorageServer":
        return self.start()

    def __exit__(self, *exc_info) -> None:
        self.stop()

    def _ready_line(self) -> dict:
        with selectors.DefaultSelector() as selector:
            selector.register(self._process.stdout, selectors.EVENT_READ)
            if not selector.select(READY_TIMEOUT_SECONDS):
                self._fail_start("no ready line in time")
        line = self._process.stdout.readline()
        try:
            return json.loads(line)
        except ValueError:
            self._fail_start(f"bad ready line {line!r}")

    def _fail_start(self, reason: str):
        self._process.kill()
        self._process.wait()
        raise RuntimeError(f"storage server did not start ({reason}):\n{self.log_text()}")

    def memory_kib(self, field: str) -> int:
        """Returns a memory figure of the server process from /proc: VmRSS (now) or VmHWM (peak)."""
        status = Path(f"/proc/{self._process.pid}/status").read_text()
        return int(status.split(f"\n{field}:", 1)[1].split()[0])

    def reset_peak_memory(self) -> int:
        """Lowers the server's peak (VmHWM) to what it holds now, and returns that in KiB (Linux 4.0 and later)."""
        Path(f"/proc/{self._process.pid}/clear_refs").write_text("5")
        return self.memory_kib("VmRSS")

    def log_text(self) -> str:
        """Returns what the server wrote to its error stream so far."""
        return self.log_path.read_text(errors="replace") if self.log_path.exists() else ""

    # -- clients ----------------------------------------------------------

    def ssl_context(self) -> ssl.SSLContext:
        return ssl.create_default_context(cafile=self.ca_file)

    def connection(self, timeout: float = 60) -> http.client.HTTPSConnection:
        """Returns a fresh HTTPS connection to the server, trusting its CA."""
        return http.client.HTTPSConnection("127.0.0.1", self.port, context=self.ssl_context(), timeout=timeout)

    def client_env(self, base: dict | None = None) -> dict:
        """Returns an environment for dorvs that points it at this server."""
        env = dict(os.environ if base is None else base)
        env.update(DORVS_BASE_URL=self.url, DORVS_API_KEY=self.key, SSL_CERT_FILE=self.ca_file)
        return env

    def auth_headers(self) -> dict:
        return {"apikey": self.key, "Authorization": f"Bearer {self.key}"}

    def object_bytes(self, name: str) -> bytes | None:
        """Returns a stored object's bytes through GET, or None when there is none."""
        status, body = self._call("GET", "/storage/v1/object/dorv/" + urllib.parse.quote(name), headers=self.auth_headers())
        return body if status == 200 else None

    def head_etag(self, name: str) -> str | None:
        """Returns a stored object's ETag as HEAD gives it, or None when there is none."""
        connection = self.connection()
        try:
            connection.request("HEAD", "/storage/v1/object/dorv/" + urllib.parse.quote(name), headers=self.auth_headers())
            response = connection.getresponse()
            response.read()
            return response.getheader("ETag") if response.status == 200 else None
        finally:
            connection.close()

    def stored_objects(self) -> list[tuple[str, int, str]]:
        """Returns (name, size, media type) of every stored object, from `--list`."""
        listing = subprocess.run(
            [sys.executable, str(SERVER_SCRIPT), "--list", str(self.data_dir)], check=True, capture_output=True, text=True
        )
        rows = [line.split("\t") for line in listing.stdout.splitlines()]
        return [(name, int(size), media_type) for name, size, media_type in rows]

    # -- control ----------------------------------------------------------

    def script(self, *answers: dict) -> None:
        """Queues canned answers for the next requests, consumed in order."""
        self._control_call("POST", "script", json.dumps(list(answers)).encode())

    def faults(self, *faults: dict) -> None:
        """Queues body faults (cut_after, cut_at_offset, flip_at, short_by) for the next requests."""
        self._control_call("POST", "faults", json.dumps(list(faults)).encode())

    def settings(self, cut_uploads: str = "keep", etags: str | None = None) -> None:
        """Whether the bytes that arrived of a resumable upload's request cut short count
        ("keep", as the service reached directly) or not ("drop", as behind nginx), and, when
        given, the ETags of the objects stored from now on ("md5", or "s3" as --s3-etags)."""
        settings = {"cut_uploads": cut_uploads} | ({"etags": etags} if etags is not None else {})
        self._control_call("POST", "settings", json.dumps(settings).encode())

    def requests(self, bodies: bool = True) -> list[RecordedRequest]:
        """Returns every non-control request received since the last reset."""
        listed = json.loads(self._control_call("GET", "requests" + ("" if bodies else "?bodies=0")))
        return [
            RecordedRequest(
                entry["connection"],
                entry["method"],
                entry["target"],
                base64.b64decode(entry["head_b64"]),
                base64.b64decode(entry["body_b64"]) if "body_b64" in entry else None,
                entry["body_size"],
            )
            for entry in listed
        ]

    def reset(self) -> None:
        """Forgets the recorded requests, any canned answers and faults not yet served, and
        the settings."""
        self._control_call("POST", "reset")

    def _control_call(self, method: str, action: str, body: bytes = b"") -> bytes:
        status, answer_body = self._call(method, "/__control/" + action, body, self.auth_headers())
        if status != 200:
            raise RuntimeError(f"control {action} failed: {answer_body!r}")
        return answer_body

    def _call(self, method: str, target: str, body: bytes = b"", headers: dict | None = None) -> tuple[int, bytes]:
        connection = self.connection()
        try:
            connection.request(method, target, body=body if method != "GET" else None, headers=headers or {})
            response = connection.getresponse()
            return response.status, response.read()
        finally:
            connection.close()
