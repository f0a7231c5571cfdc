"""Peers that misbehave on purpose, for the tests of dorvs's deadlines and bounds.

    with Peer(silent_after_request) as peer:      # HTTPS on 127.0.0.1, a fresh port
        env = peer.client_env(base_env)           # DORVS_BASE_URL, a fresh key, SSL_CERT_FILE
        ... run dorvs ...
        peer.connections                          # how many connections it accepted

Each peer runs one behaviour per connection, in a thread of its own: a function that gets
the connection (TLS already set up unless the peer was made with `handshake=False`) and the
peer. Certificates come from a CA made once per test process with openssl, for 127.0.0.1,
localhost and dorvs.test (a name that only a proxy's tunnel can reach).
"""

import hashlib
import os
import secrets
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import zlib
from pathlib import Path

TUNNEL_HOST = "dorvs.test"
MAX_HEAD_BYTES = 64 * 1024
_tls_dir: Path | None = None
_tls_lock = threading.Lock()


def fresh_key() -> str:
    """A random key of the shape of a project key (three base64url segments)."""
    return ".".join(secrets.token_urlsafe(size) for size in (27, 96, 32))


def tls_files() -> tuple[Path, Path, Path]:
    """Returns (CA certificate, server certificate, server key), made on first use."""
    global _tls_dir
    with _tls_lock:
        if _tls_dir is None:
            folder = Path(tempfile.mkdtemp(prefix="dorvs-peers-tls-"))
            _make_certificates(folder)
            _tls_dir = folder
    return _tls_dir / "ca.pem", _tls_dir / "server.pem", _tls_dir / "server.key"


def remove_tls_files() -> None:
    global _tls_dir
    with _tls_lock:
        if _tls_dir is not None:
            shutil.rmtree(_tls_dir, ignore_errors=True)
            _tls_dir = None


def _make_certificates(folder: Path) -> None:
    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=folder, check=True, capture_output=True)

    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
            "-days", "2", "-subj", "/CN=dorvs test peers CA",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
            "-subj", "/CN=127.0.0.1")
    (folder / "server.ext").write_text(
        f"subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:{TUNNEL_HOST}\n"
        "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
    )
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "server.pem", "-days", "2", "-extfile", "server.ext")


# -- reading requests ---------------------------------------------------------


def read_head(connection) -> tuple[bytes, dict[str, str]]:
    """Reads a request head; returns it and its headers with lower-case names."""
    head, connection.pending = connection.pending, b""
    while b"\r\n\r\n" not in head:
        data = connection.recv(4096)
        if not data:
            raise ConnectionError("the client closed before its head ended")
        head += data
        if head.startswith(b"\x16"):  # a TLS handshake at a plain HTTP port: refuse as servers do
            connection.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            raise ConnectionError("TLS spoken to plain HTTP")
        if len(head) > MAX_HEAD_BYTES:
            raise ConnectionError("head too long")
    head, rest = head.split(b"\r\n\r\n", 1)
    headers = {}
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.decode("latin-1").partition(":")
        headers[name.strip().lower()] = value.strip()
    connection.pending = rest
    return head, headers


def read_body(connection, length: int, sink=None, limit: int | None = None) -> int:
    """Reads up to `length` body bytes (or `limit` of them), handing each chunk to `sink`.
    Returns how many arrived before the client stopped or the limit was reached."""
    received = 0
    wanted = length if limit is None else min(length, limit)
    chunk = connection.pending[:wanted]
    connection.pending = connection.pending[len(chunk):]
    while True:
        if chunk:
            received += len(chunk)
            if sink:
                sink(chunk)
        if received >= wanted:
            return received
        try:
            chunk = connection.recv(min(1 << 20, wanted - received))
        except (ConnectionError, ssl.SSLError, OSError):
            return received
        if not chunk:
            return received


def read_request(connection, sink=None) -> tuple[dict[str, str], int]:
    """Reads a whole request; returns its headers and how many body bytes arrived."""
    _, headers = read_head(connection)
    length = int(headers.get("content-length", "0"))
    return headers, read_body(connection, length, sink)


def stored_answer(key: str = "dorv/x") -> bytes:
    body = b'{"Key":"%s"}' % key.encode()
    return (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body)) + body


# -- behaviours -------------------------------------------------------------------


def answers_stored(connection, peer) -> None:
    """Reads each request whole and answers it as stored, keeping the connection."""
    while not peer.stopping.is_set():
        headers, received = read_request(connection)
        peer.note(received=received, length=int(headers.get("content-length", "0")))
        connection.sendall(stored_answer())


def hashes_the_body(connection, peer) -> None:
    """Reads the request, hashing its body without keeping it, then answers it as stored."""
    digest = hashlib.sha256()
    headers, received = read_request(connection, digest.update)
    peer.note(received=received, length=int(headers.get("content-length", "0")),
              sha256=digest.hexdigest(), content_type=headers.get("content-type", ""))
    connection.sendall(stored_answer())


def silent_after_request(connection, peer) -> None:
    """Reads the whole request and never answers."""
    read_request(connection)
    peer.stopping.wait()


def trickles_the_head(connection, peer) -> None:
    """Reads the whole request, then sends the answer's head one byte every two seconds."""
    read_request(connection)
    for byte in stored_answer():
        connection.sendall(bytes([byte]))
        if peer.stopping.wait(2):
            return


def trickles_the_body(connection, peer) -> None:
    """Reads the whole request, sends the answer's head, then its body a byte every two seconds."""
    read_request(connection)
    body = b'{"Key":"dorv/x"}'
    connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body))
    for byte in body:
        connection.sendall(bytes([byte]))
        if peer.stopping.wait(2):
            return


def stops_reading_the_body(connection, peer) -> None:
    """Reads the head and 64 KiB of the body, then reads nothing more."""
    _, headers = read_head(connection)
    read_body(connection, int(headers["content-length"]), limit=64 * 1024)
    peer.stopping.wait()


def never_handshakes(connection, peer) -> None:
    """Accepts the TCP connection and says nothing: the TLS handshake never ends."""
    peer.stopping.wait()


def gzip_bomb(connection, peer) -> None:
    """Answers with a small gzip body that expands to 256 MiB."""
    read_request(connection)
    packer = zlib.compressobj(9, zlib.DEFLATED, 31)  # 31: the gzip format
    block = bytes(1 << 20)
    body = b"".join(packer.compress(block) for _ in range(256)) + packer.flush()
    connection.sendall(
        b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Encoding: gzip\r\n"
        b"Content-Length: %d\r\n\r\n" % len(body) + body
    )
    peer.stopping.wait()


def _answers_without_end(connection, peer, framing: bytes, block: bytes) -> None:
    """Reads the whole request, sends an answer's head with the given framing header, then
    the block again and again until the client goes or the peer stops."""
    read_request(connection)
    connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + framing + b"\r\n\r\n")
    try:
        while not peer.stopping.is_set():
            connection.sendall(block)
    except (ConnectionError, ssl.SSLError, OSError):
        pass


def endless_chunks(connection, peer) -> None:
    """Answers with a chunked body that never ends."""
    _answers_without_end(connection, peer, b"Transfer-Encoding: chunked", b"%x\r\n" % 65536 + b" " * 65536 + b"\r\n")


def huge_content_length(connection, peer) -> None:
    """Promises a terabyte of answer and sends bytes as fast as they go."""
    _answers_without_end(connection, peer, b"Content-Length: %d" % (1 << 40), b" " * 65536)


def reads_slowly(step: int, pause: float, hold_seconds: float, drop: bool = False):
    """Reads each request's body `step` bytes at a time with a pause between steps, then
    holds the answer until `peer.go_on` is set or `hold_seconds` pass, and answers as stored,
    or closes the connection instead when `drop` is true."""

    def behaviour(connection, peer) -> None:
        while not peer.stopping.is_set():
            _, headers = read_head(connection)
            remaining = int(headers["content-length"])
            while remaining > 0:
                received = read_body(connection, remaining, limit=step)
                if received == 0:
                    return
                remaining -= received
                time.sleep(pause)
            peer.go_on.wait(hold_seconds)
            if drop:
                return
            connection.sendall(stored_answer())

    return behaviour


def holds_the_body_half_read(connection, peer) -> None:
    """Reads half the body, tells the test (`peer.half_read`), waits for `peer.go_on`, then
    reads the rest as long as it comes, and answers as stored only when it all came."""
    _, headers = read_head(connection)
    length = int(headers["content-length"])
    received = read_body(connection, length, limit=length // 2)
    peer.half_read.set()
    peer.go_on.wait(60)
    received += read_body(connection, length - received)
    peer.note(received=received, length=length)
    if received == length:
        connection.sendall(stored_answer())


def refuses_head(behaviour):
    """Answers a HEAD request, which dorvs sends before a file over 8 MiB, with 400 (no such
    object), then runs `behaviour` for the requests that follow on the connection."""

    def wrapped(connection, peer) -> None:
        head, _ = read_head(connection)
        if head.startswith(b"HEAD "):
            connection.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
        else:
            connection.pending = head + b"\r\n\r\n" + connection.pending
        behaviour(connection, peer)

    return wrapped


class Connection:
    """One accepted connection, with the bytes read past a request's head."""

    def __init__(self, sock):
        self.sock = sock
        self.pending = b""

    def recv(self, size: int) -> bytes:
        return self.sock.recv(size)

    def sendall(self, data: bytes) -> None:
        self.sock.sendall(data)


class Peer:
    """A peer on a loopback address (127.0.0.1 unless `host` says) that runs `behaviour`
    for each connection; `receive_buffer` shrinks the window its connections offer."""

    def __init__(
        self,
        behaviour,
        *,
        tls: bool = True,
        handshake: bool = True,
        host: str = "127.0.0.1",
        receive_buffer: int | None = None,
    ):
        self.behaviour = behaviour
        self.tls = tls
        self.handshake = handshake
        self.key = fresh_key()
        self.stopping = threading.Event()
        self.half_read = threading.Event()
        self.go_on = threading.Event()
        self.connections = 0
        self.notes: list[dict] = []
        self.relayed = bytearray()  # what a tunnelling proxy passed on from the client
        self._lock = threading.Lock()
        self._noted = threading.Condition()
        self._threads: list[threading.Thread] = []
        self._sockets: list[socket.socket] = []
        self._listener = socket.socket()
        if receive_buffer:
            # A small window, so that the client's bytes wait for this peer rather than in
            # the kernel's buffers.
            self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self._listener.bind((host, 0))
        self._listener.listen()
        self.port = self._listener.getsockname()[1]
        self._context = None
        if tls:
            ca, cert, key = tls_files()
            self.ca_file = str(ca)
            self._context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self._context.load_cert_chain(cert, key)
        scheme = "https" if tls else "http"
        self.url = f"{scheme}://{host}:{self.port}"

    def __enter__(self) -> "Peer":
        accepting = threading.Thread(target=self._accept, daemon=True)
        accepting.start()
        self._threads.append(accepting)
        return self

    def __exit__(self, *exc_info) -> None:
        self.stopping.set()
        self.go_on.set()
        self._listener.close()
        with self._lock:
            for connection in self._sockets:
                try:
                    connection.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                connection.close()
        for thread in self._threads:
            thread.join(10)

    def note(self, **facts) -> None:
        with self._noted:
            self.notes.append(facts)
            self._noted.notify_all()

    def wait_for_notes(self, count: int, timeout: float) -> list[dict]:
        """Waits until `count` connections have noted what they received; returns the notes.
        A connection notes only once the client has gone, which may be after the client ended."""
        with self._noted:
            self._noted.wait_for(lambda: len(self.notes) >= count, timeout)
            return list(self.notes)

    def client_env(self, base: dict, url: str | None = None) -> dict:
        """An environment for dorvs that points it at this peer."""
        env = dict(base, DORVS_BASE_URL=url or self.url, DORVS_API_KEY=self.key)
        if self.tls:
            env["SSL_CERT_FILE"] = self.ca_file
        return env

    def _accept(self) -> None:
        self._listener.settimeout(0.1)  # a closed listener does not wake accept(): look often
        while not self.stopping.is_set():
            try:
                connection, _ = self._listener.accept()
            except TimeoutError:
                continue
            except OSError:
                return
            connection.settimeout(None)
            with self._lock:
                self.connections += 1
                self._sockets.append(connection)
            thread = threading.Thread(target=self._serve, args=(connection,), daemon=True)
            thread.start()
            self._threads.append(thread)

    def _serve(self, connection: socket.socket) -> None:
        try:
            if self.tls and self.handshake:
                connection = self._context.wrap_socket(connection, server_side=True)
                with self._lock:
                    self._sockets.append(connection)
            self.behaviour(Connection(connection), self)
        except (ConnectionError, ssl.SSLError, OSError, ValueError):
            pass
        finally:
            connection.close()  # a behaviour that returns drops its connection


def base_environment() -> dict:
    """The environment every run starts from: no proxies, no settings of dorvs."""
    keep = ("PATH", "HOME", "LANG", "LC_ALL", "TMPDIR")
    return {name: os.environ[name] for name in keep if name in os.environ}


# -- answers that start early, connections that close, heads that grow -------------------


def _drain_request(connection, length: int) -> None:
    """Reads and drops the body in the background, so that the client can keep sending."""

    def drain():
        try:
            read_body(connection, length)
        except (ConnectionError, ssl.SSLError, OSError, ValueError):
            pass

    threading.Thread(target=drain, daemon=True).start()


def early_refusal(read_the_request: bool):
    """Answers 401 as soon as the head arrives, then trickles its body at 2 bytes a second,
    reading the request meanwhile or never."""

    def behaviour(connection, peer) -> None:
        _, headers = read_head(connection)
        if read_the_request:
            _drain_request(connection, int(headers.get("content-length", "0")))
        body = b'{"statusCode":"401","error":"Unauthorized","message":"Invalid key"}'
        connection.sendall(b"HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\n"
                           b"Content-Length: %d\r\n\r\n" % len(body))
        for start in range(0, len(body), 2):
            connection.sendall(body[start:start + 2])
            if peer.stopping.wait(1):
                return

    return behaviour


def keeps_processing(connection, peer) -> None:
    """Reads the request as it comes, and sends "102 Processing" every half second, forever."""
    _, headers = read_head(connection)
    _drain_request(connection, int(headers.get("content-length", "0")))
    while not peer.stopping.wait(0.5):
        connection.sendall(b"HTTP/1.1 102 Processing\r\n\r\n")


def answers_once_then_closes_at_the_next_head(connection, peer) -> None:
    """Answers one request as stored, then reads the next request's head and closes: a
    server that closed the kept connection just as the next request went out."""
    headers, received = read_request(connection)
    peer.note(received=received, length=int(headers.get("content-length", "0")))
    connection.sendall(stored_answer())
    read_head(connection)


def closes_after_each_head(connection, peer) -> None:
    """Reads a request's head and closes the connection, never answering."""
    read_head(connection)


def long_head(lines: list[bytes], trailers: bool = False, endless: bool = False):
    """Answers 200 with the given header lines in its head, or as trailers after a small
    chunked body; with `endless`, repeats the lines as trailers until the client goes."""

    def behaviour(connection, peer) -> None:
        read_request(connection)
        body = b'{"Key":"dorv/x"}'
        if not trailers:
            connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + b"".join(lines) +
                               b"Content-Length: %d\r\n\r\n" % len(body) + body)
            peer.stopping.wait()
            return
        connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
                           + b"%x\r\n%s\r\n0\r\n" % (len(body), body))
        while True:
            connection.sendall(b"".join(lines))
            if not endless:
                break
        connection.sendall(b"\r\n")
        peer.stopping.wait()

    return behaviour


def fails_a_seeded_share(seed: int, share: float = 0.3):
    """Fails a seeded share of requests, each after reading it whole: 503 and 429 with
    `Retry-After: 0`, or a reset; stores the others, keeping each file's bytes by target."""
    import random
    import struct

    draw = random.Random(seed)
    lock = threading.Lock()

    def behaviour(connection, peer) -> None:
        while not peer.stopping.is_set():
            head, headers = read_head(connection)
            body = bytearray()
            read_body(connection, int(headers.get("content-length", "0")), body.extend)
            with lock:
                roll = draw.random()
            if roll < share * 0.45:
                connection.sendall(b"HTTP/1.1 503 Service Unavailable\r\nRetry-After: 0\r\nContent-Length: 0\r\n\r\n")
            elif roll < share * 0.9:
                connection.sendall(b"HTTP/1.1 429 Too Many Requests\r\nRetry-After: 0\r\nContent-Length: 0\r\n\r\n")
            elif roll < share:
                connection.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                return  # closed with a reset
            else:
                target = head.split(b" ")[1].decode()
                peer.note(target=target, content=file_of_form(bytes(body), headers["content-type"]))
                connection.sendall(stored_answer())

    return behaviour


def file_of_form(body: bytes, content_type: str) -> bytes:
    """Returns the file's bytes from a multipart body as dorvs builds it."""
    boundary = content_type.split("boundary=", 1)[1].encode()
    start = body.index(b"\r\n\r\n", body.index(b"filename=")) + 4
    end = body.rindex(b"\r\n--" + boundary + b"--\r\n")
    return body[start:end]


def processing_while_reading_slowly(connection, peer) -> None:
    """Reads the body at about 2 MiB/s while sending "102 Processing" every half second,
    then answers as stored: interim heads while the request still goes out."""
    _, headers = read_head(connection)
    remaining = int(headers["content-length"])
    next_interim = time.monotonic()
    while remaining > 0:
        received = read_body(connection, remaining, limit=256 * 1024)
        if received == 0:
            return
        remaining -= received
        if time.monotonic() >= next_interim:
            connection.sendall(b"HTTP/1.1 102 Processing\r\n\r\n")
            next_interim += 0.5
        time.sleep(0.125)
    peer.note(received=int(headers["content-length"]) - remaining, length=int(headers["content-length"]))
    connection.sendall(stored_answer())
