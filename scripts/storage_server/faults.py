"""Faults for tests. Canned answers: statuses, headers and bodies given by the test, raw
bytes, and connections dropped before the answer's head or in the middle of its body.
Body faults: a request body cut off (the connection closed) after some bytes, one of its
bytes flipped before it is stored, a PATCH that keeps fewer bytes than it was sent."""

import base64
import binascii
import dataclasses
import gzip

from .answers import status_head
from .http1 import BodyCut, Channel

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


# Body faults: how each is named in a fault entry.
CUT_AFTER = "cut_after"  # the next body longer than this is cut after this many bytes
CUT_AT_OFFSET = "cut_at_offset"  # once, the body that reaches this position of its upload is cut there
FLIP_AT = "flip_at"  # once, the byte at this position of its upload is inverted
SHORT_BY = "short_by"  # the next PATCH keeps all but this many bytes of its body
BODY_FAULTS = (CUT_AFTER, CUT_AT_OFFSET, FLIP_AT, SHORT_BY)
# The kinds that stay until they fall, and so are served once.
ONCE = (CUT_AT_OFFSET, FLIP_AT)


@dataclasses.dataclass
class BodyFault:
    kind: str
    value: int
    method: str | None = None  # falls only on requests of this method, when given
    target: str | None = None  # and for this target
    count: int = 1  # how many bodies it falls on (CUT_AFTER and SHORT_BY)

    def may_fall_on(self, method: str, target: str) -> bool:
        if self.kind == SHORT_BY and method != "PATCH":
            return False
        return self.method in (None, method) and self.target in (None, target)


def body_fault(entry) -> BodyFault:
    """Reads one entry of a fault list, refusing anything it does not know."""
    if not isinstance(entry, dict):
        raise ValueError("each fault is a JSON object")
    kinds = [kind for kind in BODY_FAULTS if kind in entry]
    if len(kinds) != 1:
        raise ValueError(f"each fault has exactly one of {', '.join(BODY_FAULTS)}")
    unknown = set(entry) - {*kinds, "method", "target", "count"}
    if unknown:
        raise ValueError(f"unknown members {sorted(unknown)}")
    fault = BodyFault(
        kinds[0],
        expect_type(entry, kinds[0], int, 0),
        method=expect_type(entry, "method", str, None),
        target=expect_type(entry, "target", str, None),
        count=expect_type(entry, "count", int, 1),
    )
    if fault.value < 0 or fault.count < 1:
        raise ValueError(f'"{fault.kind}" is 0 or more and "count" 1 or more')
    if fault.kind in ONCE and "count" in entry:
        raise ValueError(f'"{fault.kind}" falls once: give one entry per position')
    return fault


@dataclasses.dataclass
class BodyPlan:
    """What the faults do to one body: where it is cut and which byte is flipped, counted
    from its first byte, and for a PATCH how many of its bytes it keeps (None: all)."""

    cut: BodyCut = dataclasses.field(default_factory=BodyCut)
    keep: int | None = None


def plan_body(faults: list[BodyFault], method: str, target: str, start: int, length: int) -> BodyPlan:
    """Takes from `faults` those that fall on a body of `length` bytes that lies from `start`
    in its upload (0 for a body that is no part of one)."""
    plan = BodyPlan()
    if length == 0:
        return plan
    end = start + length
    falling = [fault for fault in faults if fault.may_fall_on(method, target)]
    cut = next((f for f in falling if f.kind == CUT_AFTER and f.value < length), None)
    if cut is None:
        reached = [f for f in falling if f.kind == CUT_AT_OFFSET and start <= f.value < end]
        cut = min(reached, key=lambda fault: fault.value, default=None)
    if cut is not None:
        plan.cut.after = cut.value if cut.kind == CUT_AFTER else cut.value - start
        use(faults, cut)
    flip = next((f for f in falling if f.kind == FLIP_AT and start <= f.value < end), None)
    if flip is not None:
        plan.cut.flip_at = flip.value - start
        use(faults, flip)
    short = next((f for f in falling if f.kind == SHORT_BY), None)
    if short is not None:
        plan.keep = max(0, length - short.value)
        use(faults, short)
    return plan


def use(faults: list[BodyFault], fault: BodyFault) -> None:
    fault.count -= 1
    if fault.count == 0:
        faults.remove(fault)
