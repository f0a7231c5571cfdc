"""Canned answers for tests: statuses, headers and bodies given by the test, raw bytes,
and connections dropped before the answer's head or in the middle of its body."""

import base64
import binascii
import dataclasses
import gzip

from .answers import status_head
from .http1 import Channel

# How many bytes a canned answer dropped "during_body" promises beyond what it sends.
MISSING_BODY_BYTES = 1000


@dataclasses.dataclass
class CannedAnswer:
    status: int = 200
    reason: str | None = None
    headers: list[tuple[str, str]] = dataclasses.field(default_factory=list)
    body: bytes = b""
    gzip: bool = False
    raw: bytes | None = None
    drop: str | None = None
    # Served only to a request for this target; None serves whichever request comes next.
    target: str | None = None


def canned_answer(entry) -> CannedAnswer:
    """Reads one entry of a script, refusing anything it does not know."""
    if not isinstance(entry, dict):
        raise ValueError("each canned answer is a JSON object")
    unknown = set(entry) - {"status", "reason", "headers", "body_b64", "gzip", "raw_b64", "drop", "target"}
    if unknown:
        raise ValueError(f"unknown members {sorted(unknown)}")
    canned = CannedAnswer(
        status=expect_type(entry, "status", int, 200),
        reason=expect_type(entry, "reason", str, None),
        headers=canned_headers(entry.get("headers", [])),
        body=decode_base64(expect_type(entry, "body_b64", str, "")),
        gzip=expect_type(entry, "gzip", bool, False),
        drop=expect_type(entry, "drop", str, None),
        target=expect_type(entry, "target", str, None),
    )
    if "raw_b64" in entry:
        canned.raw = decode_base64(expect_type(entry, "raw_b64", str, ""))
    if canned.drop not in (None, "before_head", "during_body"):
        raise ValueError('"drop" is "before_head" or "during_body"')
    if not 0 <= canned.status <= 999:
        raise ValueError('"status" has at most three digits')
    return canned


def expect_type(entry: dict, name: str, kind: type, default):
    value = entry.get(name, default)
    if value is not default and (not isinstance(value, kind) or (kind is int and isinstance(value, bool))):
        raise ValueError(f'"{name}" must be of type {kind.__name__}')
    return value


def canned_headers(value) -> list[tuple[str, str]]:
    pairs = value if isinstance(value, list) else None
    if pairs is None or not all(isinstance(p, list) and len(p) == 2 and all(isinstance(s, str) for s in p) for p in pairs):
        raise ValueError('"headers" is a list of [name, value] pairs')
    return [(name, text) for name, text in pairs]


def decode_base64(text: str) -> bytes:
    try:
        return base64.b64decode(text, validate=True)
    except binascii.Error as error:
        raise ValueError(f"bad base64: {error}") from None


def send_canned(channel: Channel, canned: CannedAnswer) -> bool:
    """Serves a canned answer; returns whether the connection stays open."""
    if canned.raw is not None:
        channel.sock.sendall(canned.raw)
        return False
    if canned.drop == "before_head":
        return False
    body = gzip.compress(canned.body) if canned.gzip else canned.body
    headers = list(canned.headers)
    if canned.gzip:
        headers.append(("Content-Encoding", "gzip"))
    if canned.drop == "during_body":
        headers = [(name, value) for name, value in headers if name.lower() != "content-length"]
        headers.append(("Content-Length", str(len(body) + MISSING_BODY_BYTES)))
        channel.sock.sendall(status_head(canned.status, canned.reason, headers) + body)
        return False
    if not has_header(headers, "content-length") and may_have_body(canned.status):
        headers.append(("Content-Length", str(len(body))))
    channel.sock.sendall(status_head(canned.status, canned.reason, headers) + body)
    return not any(name.lower() == "connection" and "close" in value.lower() for name, value in headers)


def has_header(headers: list[tuple[str, str]], name: str) -> bool:
    return any(header.lower() == name for header, _ in headers)


def may_have_body(status: int) -> bool:
    return status >= 200 and status not in (204, 304)
