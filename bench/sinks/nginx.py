"""The sink: nginx in the foreground on 127.0.0.1 over TLS, with its config (nginx.conf.in
beside this file), certificate, logs and temp paths in a folder of its own, and the checks
that it reads every body and answers as the cases expect."""

import os
import socket
import ssl
import subprocess
import time
from pathlib import Path

from measure import MIB, fail, process_cpu_seconds

from .process import stop_process

NGINX = "/usr/sbin/nginx"
CONFIG_TEMPLATE = Path(__file__).resolve().parent / "nginx.conf.in"


def make_certificates(folder: Path) -> Path:
    """Makes a private CA and a server certificate for 127.0.0.1; returns the CA file."""

    def openssl(*arguments: str) -> None:
        subprocess.run(["openssl", *arguments], cwd=folder, check=True, capture_output=True)

    curve = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    openssl("req", "-x509", *curve, "-keyout", "ca.key", "-out", "ca.crt", "-subj", "/CN=dorvs bench CA", "-days", "2")
    openssl("req", *curve, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1")
    (folder / "server.ext").write_text(
        "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
    )
    openssl(
        "x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "server.crt", "-days", "2", "-extfile", "server.ext",
    )  # fmt: skip
    return folder / "ca.crt"


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


# The servers of the sink, each with its own port and access log: "plain" answers once the
# body is in, "delay" 50 ms later, "store" passes requests to the local storage server, and
# "remote" too with nginx's default body buffer, as the delayed cases reach it.
SINK_SERVERS = {"plain": "access.log", "delay": "delay.log", "store": "store.log", "remote": "remote.log"}


class Sink:
    """nginx in the foreground, with its config, certificate, logs and temp paths in folder."""

    def __init__(self, folder: Path, body_buffer: int, store_upstream_port: int = 0):
        self.folder = folder
        self.body_buffer = body_buffer
        # Where the storage server listens; when none runs, the store server answers 502.
        self.store_upstream_port = store_upstream_port or 1
        self.ports = {name: 0 for name in SINK_SERVERS}
        self.ca_file = folder / "ca.crt"
        self.access_log = folder / "access.log"
        self._process: subprocess.Popen | None = None
        self._log_offsets = {name: 0 for name in SINK_SERVERS}

    @property
    def port(self) -> int:
        return self.ports["plain"]

    def cpu_seconds(self) -> float:
        return process_cpu_seconds(self._process.pid)

    def start(self) -> "Sink":
        make_certificates(self.folder)
        (self.folder / "empty").mkdir()
        template = CONFIG_TEMPLATE.read_text()
        for attempt in range(5):
            self.ports = {name: free_port() for name in SINK_SERVERS}
            config = (
                template.replace("@DIR@", str(self.folder))
                .replace("@PORT@", str(self.ports["plain"]))
                .replace("@DELAY_PORT@", str(self.ports["delay"]))
                .replace("@STORE_PORT@", str(self.ports["store"]))
                .replace("@REMOTE_PORT@", str(self.ports["remote"]))
                .replace("@STORE_UPSTREAM_PORT@", str(self.store_upstream_port))
                .replace("@BODY_BUFFER@", f"{self.body_buffer // MIB + 1}m")
            )
            (self.folder / "nginx.conf").write_text(config)
            command = [NGINX, "-p", str(self.folder), "-c", str(self.folder / "nginx.conf")]
            command += ["-e", str(self.folder / "error.log")]
            self._process = subprocess.Popen(
                command, env=self.env(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL
            )
            if self._wait_ready():
                return self
            self.stop()
        fail(f"nginx did not start:\n{self.error_log()}")

    @staticmethod
    def env() -> dict:
        """nginx's environment. Its malloc asks for transparent huge pages: nginx holds each
        body in one buffer, and faulting that in 4 KiB pages at a time would make the sink,
        not the client, the slow end of case 3."""
        return dict(os.environ, GLIBC_TUNABLES=os.environ.get("DORVS_BENCH_SINK_TUNABLES", "glibc.malloc.hugetlb=1"))

    def _wait_ready(self) -> bool:
        deadline = time.monotonic() + 10
        waiting = set(self.ports.values())
        while time.monotonic() < deadline:
            if self._process.poll() is not None:
                return False
            for port in list(waiting):
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    waiting.discard(port)
                except OSError:
                    pass
            if not waiting:
                return True
            time.sleep(0.05)
        return False

    def stop(self) -> None:
        if self._process is None:
            return
        stop_process(self._process)
        self._process = None

    def error_log(self) -> str:
        path = self.folder / "error.log"
        return path.read_text(errors="replace") if path.exists() else ""

    @property
    def base_url(self) -> str:
        return self.url("plain")

    def url(self, server: str) -> str:
        return f"https://127.0.0.1:{self.ports[server]}"

    def check_answers_after_the_body(self) -> None:
        """Proves the sink reads bodies: half a body gets no answer, the whole body gets 200."""
        context = ssl.create_default_context(cafile=str(self.ca_file))
        body = b"x" * 200_000
        head = f"POST /storage/v1/object/dorv/probe HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {len(body)}\r\n\r\n"
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as raw:
            with context.wrap_socket(raw, server_hostname="127.0.0.1") as connection:
                connection.sendall(head.encode() + body[: len(body) // 2])
                # A timed read, not select(): TLS 1.3 session tickets may arrive meanwhile.
                connection.settimeout(0.5)
                try:
                    early = connection.recv(4096)
                except TimeoutError:
                    early = None
                if early is not None:
                    fail(f"the sink answered before the whole body arrived: {early!r}")
                connection.settimeout(10)
                connection.sendall(body[len(body) // 2 :])
                answer = connection.recv(4096)
        if not answer.startswith(b"HTTP/1.1 200 ") or not answer.endswith(b'{"Key":"dorv/probe"}'):
            fail(f"unexpected answer from the sink: {answer!r}")
        self.take_log_lines(1)

    def check_delay(self) -> None:
        """Proves the delay server answers no sooner than 50 ms after the body is in."""
        context = ssl.create_default_context(cafile=str(self.ca_file))
        head = "POST /storage/v1/object/dorv/probe HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\n"
        with socket.create_connection(("127.0.0.1", self.ports["delay"]), timeout=10) as raw:
            with context.wrap_socket(raw, server_hostname="127.0.0.1") as connection:
                connection.sendall(head.encode())
                time.sleep(0.1)
                sent = time.monotonic()
                connection.sendall(b"probe")
                answer = connection.recv(4096)
                waited = time.monotonic() - sent
        if not answer.startswith(b"HTTP/1.1 200 ") or waited < 0.045:
            fail(f"the delay server answered {answer[:40]!r} after {waited * 1000:.0f} ms, not 200 after 50 ms")
        self.take_log_lines(1, "delay")

    def take_log_lines(self, count: int, server: str = "plain") -> list[list[str]]:
        """Returns the server's access log lines written since the last call, split into
        fields, waiting a little for the last ones: nginx logs a request after its answer is
        sent. A few more lines than count are still waited for, briefly, so that a run that
        sent too many requests is caught."""
        path = self.folder / SINK_SERVERS[server]
        deadline = time.monotonic() + 5
        settle = None
        while True:
            data = path.read_bytes()[self._log_offsets[server] :] if path.exists() else b""
            complete = data[: data.rfind(b"\n") + 1]
            lines = complete.decode().splitlines()
            now = time.monotonic()
            if len(lines) >= count and settle is None:
                settle = now + 0.05
            if (settle is not None and now >= settle) or now > deadline:
                self._log_offsets[server] += len(complete)
                return [line.split(" ") for line in lines]
            time.sleep(0.01)
