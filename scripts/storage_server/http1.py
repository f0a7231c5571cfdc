"""HTTP/1.1 on one connection: reading a request head within its time, strictly as
RFC 9112 asks, its body into a file, and writing an answer.

Content-Length is the only framing read; a body goes to a file as it arrives, so no
request size fills memory."""

import dataclasses
import io
import re
import secrets
import socket
import ssl
import time
from pathlib import Path
from typing import TYPE_CHECKING, BinaryIO, Callable, NamedTuple

from .answers import Answer, ConnectionClosed, HeadTooSlow, ProtocolError, ServiceError, form_error, status_head

if TYPE_CHECKING:
    from .slots import Gate

MAX_HEAD_BYTES = 64 * 1024
MAX_BODY_BYTES = 4 << 30
CHUNK_BYTES = 1 << 20
# After a refusal sent before the body was read: how long and how much of the body to drop.
DRAIN_SECONDS = 1.0
DRAIN_BYTES = 4 << 20

TOKEN = r"[!#$%&'*+.^_`|~0-9A-Za-z-]+"
REQUEST_LINE = re.compile(rf"({TOKEN}) ([\x21-\x7e]+) (HTTP/[0-9]\.[0-9])")
HEADER_LINE = re.compile(rf"({TOKEN}):[ \t]*(.*?)[ \t]*")
FORBIDDEN_IN_VALUE = re.compile(r"[\x00-\x08\x0a-\x1f\x7f]")


@dataclasses.dataclass
class BodyCut:
    """Where a test's faults end a body early or flip one of its bytes, counted from the
    body's first byte; None for neither."""

    after: int | None = None
    flip_at: int | None = None


class BodyFile:
    """A request body kept in a file, read a piece at a time so that no body size fills memory."""

    def __init__(self, file: BinaryIO, size: int, path: Path | None, whole: bool = True):
        self.file = file
        self.size = size
        self.path = path  # None for an empty body, which has no file
        self.whole = whole  # False when the body ended before its Content-Length

    @classmethod
    def empty(cls) -> "BodyFile":
        return cls(io.BytesIO(), 0, None)

    def __enter__(self) -> "BodyFile":
        return self

    def __exit__(self, *exc_info) -> None:
        self.file.close()
        if self.path is not None:
            self.path.unlink(missing_ok=True)  # gone already when the record kept it

    def read(self, start: int, end: int) -> bytes:
        """Returns the bytes from `start` to `end`, fewer at the end of the body."""
        end = min(end, self.size)
        if end <= start:
            return b""
        self.file.seek(start)
        return self.file.read(end - start)

    def read_small(self, start: int, end: int, what: str) -> bytes:
        """Reads a part's headers or a field's value, which are short in any sensible form."""
        if end - start > MAX_HEAD_BYTES:
            raise form_error(f"{what} is too large")
        return self.read(start, end)

    def startswith(self, prefix: bytes, position: int) -> bool:
        return self.read(position, position + len(prefix)) == prefix

    def find(self, pattern: bytes, start: int, end: int | None = None) -> int:
        """Returns where `pattern` first lies wholly within start..end, or -1."""
        end = self.size if end is None else min(end, self.size)
        overlap = len(pattern) - 1
        while start + len(pattern) <= end:
            piece_end = min(end, start + CHUNK_BYTES + overlap)
            found = self.read(start, piece_end).find(pattern)
            if found >= 0:
                return start + found
            start = piece_end - overlap
        return -1

    def skip_blanks(self, position: int) -> int:
        """Returns the position of the first byte from `position` on that is not a space or tab."""
        while piece := self.read(position, position + 4096):
            blanks = len(piece) - len(piece.lstrip(b" \t"))
            position += blanks
            if blanks < len(piece):
                break
        return position

    def copy(self, start: int, end: int, out: BinaryIO) -> None:
        while start < end:
            piece = self.read(start, min(end, start + CHUNK_BYTES))
            out.write(piece)
            start += len(piece)


@dataclasses.dataclass
class Request:
    connection: int
    head: bytes
    method: str
    target: str
    version: str
    headers: list[tuple[str, str]]  # (lower-case name, value), in the order received
    length: int  # of the body, from Content-Length
    expects_continue: bool = False
    body: BodyFile = dataclasses.field(default_factory=BodyFile.empty)

    @property
    def path(self) -> str:
        return self.target.partition("?")[0]

    def values(self, name: str) -> list[str]:
        return [value for header, value in self.headers if header == name]

    def single(self, name: str) -> str | None:
        """Returns the one value of a header, None when absent; refuses a repeated header."""
        values = self.values(name)
        if len(values) > 1:
            raise ServiceError(400, "InvalidRequest", f"The header {name} is given more than once")
        return values[0] if values else None

    def wants_close(self) -> bool:
        tokens = {token.strip().lower() for value in self.values("connection") for token in value.split(",")}
        if self.version == "HTTP/1.0":
            return "keep-alive" not in tokens
        return "close" in tokens


class Channel(NamedTuple):
    """One client connection: the TLS socket, a buffered reader on it, its number and its slot."""

    sock: ssl.SSLSocket
    reader: BinaryIO
    number: int
    gate: "Gate"


def read_head(channel: Channel) -> bytes | None:
    """Reads the request line and header lines through the empty line; None when the client closed.

    The first byte may take the idle time; from it, the whole head must come within the
    head time, however the client spreads its bytes."""
    head = bytearray()
    deadline = HeadDeadline(channel.gate.head_seconds)
    while True:
        line = read_line(channel, MAX_HEAD_BYTES + 1 - len(head), deadline)
        if not line:
            if head:
                raise ConnectionClosed()
            return None
        head += line
        if not line.endswith(b"\n"):
            if len(head) > MAX_HEAD_BYTES:
                raise ProtocolError(431, "HeaderFieldsTooLarge", "The request head is too large")
            raise ConnectionClosed()
        if not line.endswith(b"\r\n"):
            raise ProtocolError(400, "BadRequest", "Every line of the request head must end with CRLF")
        if line == b"\r\n":
            return bytes(head)


class HeadDeadline:
    """When a request head has to be whole: `seconds` after its first byte."""

    def __init__(self, seconds: float):
        self.seconds = seconds
        self.at: float | None = None

    def start(self) -> None:
        """Starts the clock at the head's first byte; later calls change nothing."""
        if self.at is None:
            self.at = time.monotonic() + self.seconds

    def passed(self) -> bool:
        """Whether the clock runs and its time is up."""
        return self.at is not None and time.monotonic() >= self.at

    def wait_seconds(self, idle_seconds: float) -> float:
        """Returns how long the next read may wait; raises HeadTooSlow once the time is up."""
        if self.at is None:
            return idle_seconds
        if self.passed():
            raise HeadTooSlow()
        return min(idle_seconds, self.at - time.monotonic())


def read_line(channel: Channel, limit: int, deadline: HeadDeadline) -> bytes:
    """Reads as `readline(limit)` does, each wait for the client bounded by the idle time and
    by the head's deadline; the socket keeps the idle time afterwards."""
    line = bytearray()
    try:
        while len(line) < limit and not line.endswith(b"\n"):
            channel.sock.settimeout(deadline.wait_seconds(channel.gate.idle_seconds))
            # At most one read from the socket; the body after the head stays in the buffer.
            buffered = channel.reader.peek(1)[: limit - len(line)]
            if not buffered:
                break
            deadline.start()
            end = buffered.find(b"\n")
            line += channel.reader.read(end + 1 if end >= 0 else len(buffered))
    except TimeoutError:
        if deadline.passed():
            raise HeadTooSlow() from None
        raise
    finally:
        channel.sock.settimeout(channel.gate.idle_seconds)
    return bytes(line)


def parse_head(head: bytes) -> tuple[str, str, str, list[tuple[str, str]]]:
    """Splits a head into method, target, version and headers, as strictly as RFC 9112 asks."""
    lines = head.decode("latin-1").split("\r\n")[:-2]
    if not lines:
        raise ProtocolError(400, "BadRequest", "The request line is empty")
    request_line = REQUEST_LINE.fullmatch(lines[0])
    if not request_line:
        raise ProtocolError(400, "BadRequest", "Malformed request line")
    method, target, version = request_line.groups()
    if version not in ("HTTP/1.1", "HTTP/1.0"):
        raise ProtocolError(505, "HTTPVersionNotSupported", f"{version} is not supported")
    return method, target, version, [parse_header_line(line) for line in lines[1:]]


def parse_header_line(line: str) -> tuple[str, str]:
    match = HEADER_LINE.fullmatch(line)
    if not match or FORBIDDEN_IN_VALUE.search(match[2]):
        raise ProtocolError(400, "BadRequest", "Malformed header line")
    return match[1].lower(), match[2]


def body_length(method: str, version: str, headers: list[tuple[str, str]]) -> int:
    """Returns the body's length from Content-Length, the only framing this server reads."""
    names = [name for name, _ in headers]
    if version == "HTTP/1.1" and names.count("host") != 1:
        raise ProtocolError(400, "BadRequest", "A request needs exactly one Host header")
    if "transfer-encoding" in names:
        raise ProtocolError(411, "LengthRequired", "Transfer-Encoding is not supported: send a Content-Length")
    lengths = {value for name, value in headers if name == "content-length"}
    if not lengths:
        if method in ("POST", "PUT", "PATCH"):
            raise ProtocolError(411, "LengthRequired", "A Content-Length is required")
        return 0
    if len(lengths) > 1 or not re.fullmatch("[0-9]+", next(iter(lengths))):
        raise ProtocolError(400, "BadRequest", "Malformed Content-Length")
    length = int(lengths.pop())
    if length > MAX_BODY_BYTES:
        raise ProtocolError(413, "PayloadTooLarge", "The body is too large")
    return length


def expects_continue(headers: list[tuple[str, str]]) -> bool:
    expectations = [value.lower() for name, value in headers if name == "expect"]
    if expectations and expectations != ["100-continue"]:
        raise ProtocolError(417, "ExpectationFailed", "Only Expect: 100-continue is understood")
    return bool(expectations)


def read_request_head(channel: Channel) -> Request | None:
    """Reads the head of the next request; None when the client closed the connection between requests."""
    head = read_head(channel)
    if head is None:
        return None
    try:
        method, target, version, headers = parse_head(head)
        length = body_length(method, version, headers)
        expectation = expects_continue(headers)
    except ProtocolError as error:
        error.head = head
        raise
    return Request(channel.number, head, method, target, version, headers, length, expectation)


def receive_body(reader: BinaryIO, length: int, folder: Path, cut: BodyCut | None = None) -> BodyFile:
    """Writes the body to a fresh file in `folder` as it arrives, a chunk at a time. The
    file holds fewer than `length` bytes when the body ended early (see `stream_body`)."""
    if length == 0:
        return BodyFile.empty()
    path = folder / f"{secrets.token_hex(16)}.body"
    file = open(path, "x+b")
    try:
        received = stream_body(reader, length, file.write, cut)
        file.flush()
    except BaseException:
        file.close()
        path.unlink(missing_ok=True)
        raise
    return BodyFile(file, received, path, whole=received == length)


def stream_body(
    reader: BinaryIO, length: int, write: Callable[[memoryview], object], cut: BodyCut | None = None
) -> int:
    """Reads up to `length` bytes of body a piece at a time, hands each piece to `write`,
    and returns how many came: fewer when the client closed, fell silent or was cut off
    (a failed read ends the body), or when `cut` stops it. The byte that `cut` names to be
    flipped is inverted before it is handed on."""
    cut = cut or BodyCut()
    end = length if cut.after is None else min(length, cut.after)
    received = 0
    with memoryview(bytearray(max(1, min(end, CHUNK_BYTES)))) as buffer:
        while received < end:
            try:
                # One read at most, so that what came before a failed read is handed on.
                count = reader.readinto1(buffer[: min(len(buffer), end - received)])
            except OSError:
                break
            if not count:
                break
            if cut.flip_at is not None and received <= cut.flip_at < received + count:
                buffer[cut.flip_at - received] ^= 0xFF
            write(buffer[:count])
            received += count
    return received


def send_answer(channel: Channel, answer: Answer, head_only: bool = False) -> None:
    """Sends the answer; for a HEAD request, its head alone."""
    headers = answer.headers + ([("Connection", "close")] if answer.close else [])
    if head_only:
        if answer.body_file is not None:
            answer.body_file.close()
        channel.sock.sendall(status_head(answer.status, None, headers))
        return
    channel.sock.sendall(status_head(answer.status, None, headers) + answer.body)
    if answer.body_file is not None:
        with answer.body_file as data:
            while chunk := data.read(CHUNK_BYTES):
                channel.sock.sendall(chunk)


def close_unread(channel: Channel) -> None:
    """Ends a connection whose client may still be sending a body that will not be read.

    Closing a socket with unread bytes makes the kernel send a reset, and the client may
    then lose the answer before it reads it. So the server stops writing (the client sees
    the end after the answer), then reads and drops what comes, for a bounded time and
    amount, before the connection is closed."""
    sock = channel.sock
    try:
        # On an SSLSocket this leaves TLS and shuts down the TCP side; reads are then plain.
        sock.shutdown(socket.SHUT_WR)
        deadline = time.monotonic() + DRAIN_SECONDS
        dropped = 0
        with memoryview(bytearray(64 * 1024)) as buffer:
            while dropped < DRAIN_BYTES and (remaining := deadline - time.monotonic()) > 0:
                sock.settimeout(remaining)
                count = sock.recv_into(buffer)
                if not count:
                    break
                dropped += count
    except OSError:
        pass  # gone already, or the time is up
