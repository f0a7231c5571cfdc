"""What the end-to-end test modules share; they import this module, never each other.

Every run of the binary goes through `DorvsProcess` (`run_dorvs` for a run that is only
waited for), and every run is checked for the API key: the whole key, and each piece of it
of 8 or more characters between "." or white space, must not appear on standard output, on
the error stream, or in the files of the run that a test reads (`assert_key_hidden`). A
failure names where the key was seen, never the key.

DORVS_BINARY names the binary; a module whose cases need it skips them when it is not set.
"""

import base64
import contextlib
import functools
import json
import os
import re
import selectors
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse
from pathlib import Path
from typing import NamedTuple

import peers
from peers import read_head
from server_harness import StorageServer, answer

# Made absolute, since each run starts in a folder of its own.
BINARY = os.path.abspath(os.environ["DORVS_BINARY"]) if os.environ.get("DORVS_BINARY") else ""
RUN_TIMEOUT_SECONDS = 300
OBJECT_PREFIX = "/storage/v1/object/dorv/"
# The targets of a folder's listing: list-v2, and the older one.
LIST_V2 = "/storage/v1/object/list-v2/dorv"
LIST_OLDER = "/storage/v1/object/list/dorv"
NOT_SET = "DORVS_BINARY is not set"

needs_binary = unittest.skipUnless(BINARY, NOT_SET)


# -- the key ------------------------------------------------------------------


def key_pieces(key: str) -> list[bytes]:
    """The key and each of its pieces of 8 or more characters between "." or white space."""
    if not key:
        return []
    pieces = [piece for piece in re.split(r"[.\s]+", key) if len(piece) >= 8]
    return [key.encode()] + [piece.encode() for piece in pieces]


def assert_key_hidden(key: str, sources: dict, what: str = "dorvs") -> None:
    """Fails when the key or a piece of it appears in any of `sources` (a name for each
    text, bytes or str; None is nothing to check). The failure names the source only."""
    pieces = key_pieces(key)
    for source, data in sources.items():
        if data is None:
            continue
        text = data.encode("utf-8", "surrogateescape") if isinstance(data, str) else bytes(data)
        if any(piece in text for piece in pieces):
            raise AssertionError(f"the API key appears on {source} of {what}")


def assert_files_hold_no_key(key: str, paths) -> None:
    """Fails when one of the files (state records, reports) holds the key or a piece of it."""
    assert_key_hidden(key, {f"the file {Path(path).name}": Path(path).read_bytes() for path in paths}, "a run")


# -- running the tool ---------------------------------------------------------


class Run(NamedTuple):
    stdout: bytes
    stderr: bytes
    status: int


class DorvsProcess(subprocess.Popen):
    """dorvs started with `args` in `cwd` under `env`, its standard input empty unless `stdin`
    says otherwise; `wrapper` is a command put before it (say `unshare -n`). What
    `communicate` returns is checked for the key, on a timeout too; what a test reads from
    the streams itself it passes through `checked`."""

    def __init__(self, args, cwd, env: dict, *, wrapper=(), stdin=subprocess.DEVNULL, **options):
        self.key = env.get("DORVS_API_KEY", "") or ""
        self.shown_args = list(args)
        super().__init__([*wrapper, BINARY, *args], cwd=cwd, env=env, stdin=stdin, **options)

    def checked(self, source: str, data):
        """Returns `data`, read from the run's `source`, after checking it for the key."""
        assert_key_hidden(self.key, {source: data}, f"dorvs {self.shown_args}")
        return data

    def communicate(self, input=None, timeout=None):
        try:
            stdout, stderr = super().communicate(input, timeout)
        except subprocess.TimeoutExpired as expired:
            self.check_streams(expired.stdout, expired.stderr)
            raise
        self.check_streams(stdout, stderr)
        return stdout, stderr

    def check_streams(self, stdout, stderr) -> None:
        """Checks both streams of the run for the key."""
        assert_key_hidden(self.key, {"standard output": stdout, "the error stream": stderr},
                          f"dorvs {self.shown_args}")


def run_dorvs(args, cwd, env: dict, timeout: float = RUN_TIMEOUT_SECONDS, *, stdout=subprocess.PIPE,
              preexec_fn=None, wrapper=()) -> Run:
    """Runs dorvs to its end and returns what it printed (standard output is empty when it
    goes to `stdout` rather than a pipe) and its exit status. A run that outlives `timeout`
    is killed, and raises `subprocess.TimeoutExpired` with what it printed."""
    with DorvsProcess(args, cwd, env, wrapper=wrapper, stdout=stdout, stderr=subprocess.PIPE,
                      preexec_fn=preexec_fn) as process:
        try:
            out, err = process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired as expired:
            process.kill()
            expired.stdout, expired.stderr = process.communicate()
            raise
        finally:
            if process.poll() is None:  # the key seen before the run ended
                process.kill()
    return Run(out or b"", err or b"", process.returncode)


TIME_COMMAND = "/usr/bin/time"


def run_dorvs_measured(args, cwd, env: dict, timeout: float, preexec_fn=None, wrapper=()) -> tuple[Run, int | None]:
    """Runs dorvs as `run_dorvs` does; returns the run and its peak resident memory in
    bytes, or None where /usr/bin/time is missing. The peak comes from /usr/bin/time, whose
    own small process is what forks it: a child forked from this (large) Python process
    would count the parent's pages as its own."""
    with tempfile.TemporaryDirectory(prefix="dorvs-measured-") as folder:
        peak_file = Path(folder) / "peak"
        timed = os.access(TIME_COMMAND, os.X_OK)
        timer = [TIME_COMMAND, "-q", "-f", "%M", "-o", str(peak_file)] if timed else []
        run = run_dorvs(args, cwd, env, timeout, preexec_fn=preexec_fn, wrapper=[*timer, *wrapper])
        peak = int(peak_file.read_text().split()[-1]) * 1024 if timed else None
        return run, peak


# -- what a run prints --------------------------------------------------------


def lines(*texts: str) -> bytes:
    """The bytes of whole output lines, each followed by a line feed."""
    return "".join(text + "\n" for text in texts).encode("utf-8")


def summary(*positionals: str) -> bytes:
    """The two lines that end a run of these positional arguments."""
    return lines(f"Positional arguments: [{', '.join(positionals)}]", "Done")


# -- answers of the service ---------------------------------------------------

JSON_UTF8 = ("Content-Type", "application/json; charset=utf-8")


def json_answer(status: int, value) -> dict:
    return answer(status, json.dumps(value).encode(), headers=[JSON_UTF8])


def refusal(status_code: str, message: str, error: str | None = None) -> dict:
    """A refusal as the service sends it: HTTP 400, the real code in "statusCode"."""
    body = {"statusCode": status_code, "message": message}
    if error is not None:
        body["error"] = error
    return json_answer(400, body)


# -- the publishing fixture ---------------------------------------------------


class PublishTestCase(unittest.TestCase):
    """Each case in a fresh folder, against fresh storage servers that share the class's
    certificates, so that only the first start makes them."""

    @classmethod
    def setUpClass(cls):
        if not BINARY:
            raise unittest.SkipTest(NOT_SET)
        tls_root = tempfile.mkdtemp(prefix="dorvs-publish-tls-")
        cls.addClassCleanup(shutil.rmtree, tls_root, ignore_errors=True)
        cls.tls_dir = Path(tls_root) / "tls"

    def setUp(self):
        root = tempfile.TemporaryDirectory(prefix="dorvs-publish-")
        self.addCleanup(root.cleanup)
        self.root = Path(root.name)

    @contextlib.contextmanager
    def serving(self):
        """Yields a fresh server and a fresh empty folder to run dorvs in."""
        workspace = Path(tempfile.mkdtemp(dir=self.root))
        with StorageServer(tls_dir=self.tls_dir) as server:
            yield server, workspace

    @staticmethod
    def environment(server: StorageServer) -> dict:
        """Only what dorvs needs: PATH, a fixed locale and the server's three settings."""
        return server.client_env({"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C"})

    def publish(self, server, workspace, *args) -> Run:
        return run_dorvs(list(args), workspace, self.environment(server))

    @staticmethod
    def write(workspace: Path, path: str, data: bytes = b"{}") -> bytes:
        target = workspace / path
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(data)
        return data

    def requested(self, server: StorageServer) -> list[tuple[str, str]]:
        """(method, object name) of each request, after checking they share one connection.

        Call it before `object_bytes`, whose GET requests the server records too."""
        records = server.requests(bodies=False)
        connections = {record.connection for record in records}
        self.assertLessEqual(len(connections), 1, f"requests came on connections {sorted(connections)}")
        return [(record.method, object_name(record.target)) for record in records]

    def assert_run(self, run: Run, stdout: bytes, status: int):
        self.assertEqual(run.stdout, stdout)
        self.assertEqual(run.stderr, b"")
        self.assertEqual(run.status, status)

    def assert_aborted(self, run: Run, stdout: bytes, diagnostic_start: bytes = b"dorvs: "):
        """An aborted run: the lines so far, one diagnostic line on the error stream, status 1."""
        self.assertEqual(run.stdout, stdout)
        self.assertTrue(run.stderr.startswith(diagnostic_start), run.stderr)
        self.assertTrue(run.stderr.endswith(b"\n"), run.stderr)
        self.assertEqual(run.stderr.count(b"\n"), 1, run.stderr)
        self.assertEqual(run.status, 1)

    def assert_stored(self, server: StorageServer, files: dict[str, bytes], media_type="application/json"):
        """The server holds exactly these objects, each byte for byte."""
        expected = sorted((name, len(data), media_type) for name, data in files.items())
        self.assertEqual(server.stored_objects(), expected)
        for name, data in files.items():
            self.assertEqual(server.object_bytes(name), data, name)


def object_name(target: str) -> str:
    return urllib.parse.unquote(target.removeprefix(OBJECT_PREFIX))


# -- nginx --------------------------------------------------------------------

NGINX = "/usr/sbin/nginx"
START_TIMEOUT_SECONDS = 30
needs_nginx = unittest.skipUnless(os.access(NGINX, os.X_OK), f"{NGINX} is missing (the nginx-light package)")

CONFIG = """
daemon off;
master_process off;
worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/error.log warn;
events {{ worker_connections 256; }}
http {{
    client_body_temp_path {dir}/client_body;
    proxy_temp_path {dir}/proxy;
    fastcgi_temp_path {dir}/fastcgi;
    uwsgi_temp_path {dir}/uwsgi;
    scgi_temp_path {dir}/scgi;
    log_format requests '$server_protocol $connection $request_method $uri $status';
    access_log {dir}/access.log requests;
    server {{
        listen 127.0.0.1:{port} ssl{http2};
        ssl_certificate {certificate};
        ssl_certificate_key {key};
        client_max_body_size 0;{server_lines}
        location / {{
            proxy_pass {scheme}://127.0.0.1:{upstream};
            proxy_http_version 1.1;
            proxy_set_header Connection "";
        }}
    }}
}}
"""


def unused_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Nginx:
    """nginx on a fresh port of 127.0.0.1, with TLS, passing every request to upstream. It
    speaks HTTP/2 too with `http2`, reaches upstream over TLS with `upstream_tls`, and takes
    `server_lines` into its server block. Its access log (folder / "access.log") has a line
    a request: protocol, connection number, method, path and status."""

    def __init__(self, upstream_port: int, *, http2: bool = False, upstream_tls: bool = False,
                 server_lines: str = ""):
        self.folder = Path(tempfile.mkdtemp(prefix="dorvs-nginx-"))
        self.port = unused_port()
        _, certificate, key = peers.tls_files()
        (self.folder / "nginx.conf").write_text(
            CONFIG.format(dir=self.folder, port=self.port, certificate=certificate, key=key, upstream=upstream_port,
                          http2=" http2" if http2 else "", scheme="https" if upstream_tls else "http",
                          server_lines=f"\n        {server_lines}" if server_lines else "")
        )
        self.process = None

    def __enter__(self) -> "Nginx":
        command = [NGINX, "-p", str(self.folder), "-c", str(self.folder / "nginx.conf")]
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + START_TIMEOUT_SECONDS
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return self
            except OSError:
                if self.process.poll() is not None:
                    break
                time.sleep(0.05)
        self.__exit__()
        raise RuntimeError(f"nginx did not start: {(self.folder / 'error.log').read_text(errors='replace')}")

    def __exit__(self, *exc_info) -> None:
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        shutil.rmtree(self.folder, ignore_errors=True)


# -- a CONNECT proxy ----------------------------------------------------------


def tunnel_to(port: int):
    """A CONNECT proxy that opens every tunnel to 127.0.0.1:port and keeps what it relays."""

    def behaviour(connection, peer):
        head, _ = read_head(connection)
        peer.note(request_line=head.split(b"\r\n")[0].decode("latin-1"))
        connection.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        upstream = socket.create_connection(("127.0.0.1", port))
        relayed = peer.relayed
        if connection.pending:
            relayed += connection.pending
            upstream.sendall(connection.pending)

        def back():
            while data := upstream.recv(65536):
                connection.sendall(data)

        threading.Thread(target=back, daemon=True).start()
        while data := connection.recv(65536):
            relayed += data
            upstream.sendall(data)
        # A close alone would wait for the thread still reading from it: the far end would
        # see the tunnel open until then.
        upstream.shutdown(socket.SHUT_RDWR)
        upstream.close()

    return behaviour


# -- the publication with several jobs ----------------------------------------

SYSTEM_PYTHON = "/usr/bin/python3"
H2_PEER = Path(__file__).resolve().with_name("h2_peer.py")
PEER_TIMEOUT_SECONDS = 30


@functools.cache
def h2_available() -> bool:
    """Whether the system's Python can run the HTTP/2 peer."""
    try:
        return subprocess.run([SYSTEM_PYTHON, "-c", "import h2"], capture_output=True, timeout=60).returncode == 0
    except OSError:
        return False


needs_h2 = unittest.skipUnless(h2_available(), f"{SYSTEM_PYTHON} cannot import h2 (the python3-h2 package)")


def environment(url: str, key: str, ca_file: str, jobs: str | None) -> dict:
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C", "DORVS_BASE_URL": url,
           "DORVS_API_KEY": key, "SSL_CERT_FILE": ca_file}
    if jobs is not None:
        env["DORVS_JOBS"] = jobs
    return env


def form(name: str, data: bytes) -> tuple[bytes, str]:
    boundary = "jobs-test-boundary"
    body = (f'--{boundary}\r\ncontent-disposition: form-data; name="cacheControl"\r\n\r\n3600\r\n--{boundary}\r\n'
            f'content-type: application/octet-stream\r\ncontent-disposition: form-data; name=""; filename="{name}"\r\n\r\n'
            ).encode() + data + f"\r\n--{boundary}--\r\n".encode()
    return body, f"multipart/form-data; boundary={boundary}"


def write_files(folder: Path, files) -> None:
    for path, data in files:
        target = folder / path
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(data)


class H2Peer:
    """h2_peer.py under the system's Python, on a fresh port; `finish` ends it and returns its report.
    One job speaks HTTP/1.1 to it, several HTTP/2."""

    def __init__(self, existing_objects: dict[str, bytes] | None = None, paths: dict | None = None,
                 receive_buffer: int | None = None, protocols: list[str] | None = None):
        ca, certificate, key = peers.tls_files()
        self.ca_file = str(ca)
        self.key = peers.fresh_key()
        self.folder = Path(tempfile.mkdtemp(prefix="dorvs-h2-peer-"))
        config = {
            "cert": str(certificate),
            "key": str(key),
            "existing": {name: base64.b64encode(data).decode() for name, data in (existing_objects or {}).items()},
            "paths": paths or {},
        }
        if receive_buffer:
            config["receive_buffer"] = receive_buffer
        if protocols:
            config["protocols"] = protocols
        (self.folder / "config.json").write_text(json.dumps(config))
        self.process = None
        self.port = 0
        self.url = ""

    def __enter__(self) -> "H2Peer":
        self.process = subprocess.Popen([SYSTEM_PYTHON, str(H2_PEER), str(self.folder / "config.json")],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.port = json.loads(self._line())["port"]
        self.url = f"https://127.0.0.1:{self.port}"
        return self

    def __exit__(self, *exc_info) -> None:
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self.process.stdout.close()
        if self.process.stdin and not self.process.stdin.closed:
            self.process.stdin.close()
        shutil.rmtree(self.folder, ignore_errors=True)

    def env(self, jobs: str | None) -> dict:
        return environment(self.url, self.key, self.ca_file, jobs)

    def finish(self) -> dict:
        """Stops the peer once its clients have gone; returns its report with bodies and objects as bytes."""
        self.process.stdin.close()
        report = json.loads(self._line())
        for request in report["requests"]:
            request["body"] = base64.b64decode(request.pop("body_b64"))
            request["name"] = urllib.parse.unquote(request["path"].removeprefix(OBJECT_PREFIX))
        report["objects"] = {name: base64.b64decode(data) for name, data in report["objects"].items()}
        return report

    def _line(self) -> bytes:
        with selectors.DefaultSelector() as selector:
            selector.register(self.process.stdout, selectors.EVENT_READ)
            if not selector.select(PEER_TIMEOUT_SECONDS):
                raise RuntimeError("the HTTP/2 peer said nothing in time")
        line = self.process.stdout.readline()
        if not line:
            raise RuntimeError("the HTTP/2 peer ended early")
        return line


@needs_binary
class JobsTestCase(unittest.TestCase):
    def setUp(self):
        root = tempfile.TemporaryDirectory(prefix="dorvs-jobs-")
        self.addCleanup(root.cleanup)
        self.root = Path(root.name)
        self.tls_dir = self.root / "tls"

    def workspace(self, files) -> Path:
        folder = Path(tempfile.mkdtemp(dir=self.root))
        write_files(folder, files)
        return folder

    @contextlib.contextmanager
    def server(self, held: dict[str, bytes] | None = None):
        """A fresh storage server holding `held`, its record empty."""
        with StorageServer(tls_dir=self.tls_dir) as server:
            for name, data in (held or {}).items():
                body, content_type = form(name, data)
                connection = server.connection()
                try:
                    connection.request("PUT", OBJECT_PREFIX + urllib.parse.quote(name), body=body,
                                       headers={"Content-Type": content_type, **server.auth_headers()})
                    response = connection.getresponse()
                    response.read()
                    self.assertEqual(response.status, 200, name)
                finally:
                    connection.close()
            server.reset()
            yield server

    def publish(self, server: StorageServer, workspace: Path, paths, jobs: str | None, nginx: Nginx | None = None) -> Run:
        """Runs dorvs against the server, or against nginx in front of it."""
        if nginx is None:
            env = environment(server.url, server.key, server.ca_file, jobs)
        else:
            env = environment(f"https://127.0.0.1:{nginx.port}", server.key, str(peers.tls_files()[0]), jobs)
        return run_dorvs(paths, workspace, env)

    def assert_stored(self, server: StorageServer, files: dict[str, bytes]):
        self.assertEqual([name for name, _, _ in server.stored_objects()], sorted(files))
        for name, data in files.items():
            self.assertTrue(server.object_bytes(name) == data, f"{name} is not stored byte for byte")

