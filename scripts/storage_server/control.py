"""The test control at /__control/: the script of canned answers, the body faults, and the
record of every request, head byte for byte with the server's key redacted, body kept in
a file. ROUTES tells how a test uses each route; `storage-server --help` shows it."""

import base64
import contextlib
import itertools
import json
import os
import threading
import urllib.parse
from pathlib import Path
from typing import BinaryIO, Callable, Iterator

from .answers import Answer, ServiceError, error_answer, json_answer
from .etags import EtagSetting
from .faults import BodyFault, BodyPlan, CannedAnswer, body_fault, canned_answer, plan_body
from .http1 import BodyFile, Request

CONTROL_PREFIX = "/__control/"
REDACTED = b"[redacted]"

ROUTES = """\
With --control, tests drive the server through these routes, which ask for the key as
every route does (tests/e2e/server_harness.py wraps each):

POST /__control/script  [answer, ...]
  Canned answers, served in order to the next requests with the key, each instead of the
  request's handling (its body is read and recorded first):
    {"status": 503, "reason": "...", "headers": [["Retry-After", "1"]], "body_b64": "...",
     "gzip": true}            Content-Length is added unless the headers hold one
    {"raw_b64": "..."}        these bytes, then the connection is closed
    {"drop": "before_head"}   the connection is closed without an answer
    {"drop": "during_body", "status": 200, "body_b64": "..."}
                              the head promises 1000 bytes more than are sent, then closes
  An answer with "target": "/storage/v1/object/dorv/a.json" waits for a request for that
  target; others pass it by.

POST /__control/faults  [fault, ...]
  Faults on the bodies of the next requests; each entry has one of:
    {"cut_after": K}      the next body longer than K bytes is cut after K bytes: the
                          server reads no more and closes the connection, no answer
    {"cut_at_offset": X}  once, the body that reaches position X of its upload is cut
                          there: for a PATCH, its Upload-Offset plus the bytes of its body;
                          for a POST or PUT, the bytes of its body
    {"flip_at": X}        once, the byte at position X (counted as for cut_at_offset) is
                          inverted before it is stored and hashed
    {"short_by": N}       the next PATCH keeps all but the last N bytes of its body, and
                          its 204 carries the offset so reached
  and may have "method" ("PATCH", "POST", ...) and "target" (the request's target, such as
  the path of an upload's Location) to fall only on such requests, and for cut_after and
  short_by "count": how many requests it falls on, one after another (default 1). Cuts as
  the upload reaches 16, 32 and 48 MiB, once each, whether by POSTs or PATCHes:
    [{"cut_at_offset": 16777216}, {"cut_at_offset": 33554432}, {"cut_at_offset": 50331648}]

POST /__control/settings  {"cut_uploads": "keep" | "drop", "etags": "md5" | "s3"}
  "cut_uploads": whether what arrived of a resumable upload's request whose body ended
  early (cut, or its client gone) counts: "keep" (the default), as the service reached
  directly, or "drop", as behind nginx, which passes on only whole bodies.
  "etags": the ETags of objects stored from then on: "md5", the quoted MD5 of each, or
  "s3", as a service that keeps objects in S3 (see --s3-etags); the default is the flag's.

GET /__control/requests[?bodies=0]
  Every request since the last reset, in order: [{"connection": N, "method": "PATCH",
  "target": "...", "head_b64": "...", "body_b64": "...", "body_size": N}], without
  body_b64 when bodies=0. A head is byte for byte, but the server's key reads
  "[redacted]"; a body is as much as arrived, as stored (after a flip).

POST /__control/reset
  Forgets the records, the canned answers and faults not yet served, and the settings.
"""


def redacted_head(head: bytes, key: bytes) -> bytes:
    """Returns the head with the server's key replaced by "[redacted]" in the apikey and
    Authorization lines. A wrong key is left as sent: it is no secret of this server."""
    lines = head.split(b"\n")
    for index, line in enumerate(lines):
        name, colon, value = line.partition(b":")
        if colon and name.strip(b" \t").lower() in (b"apikey", b"authorization"):
            lines[index] = name + colon + value.replace(key, REDACTED)
    return b"\n".join(lines)


class ControlState:
    """The script of canned answers, the body faults and the record of requests, shared by
    all connections.

    A record holds the head with the server's key redacted and the path of a file in
    `folder` that the body was moved or copied to, as much of it as arrived. A request
    refused by its head alone is recorded without a body, since none was read."""

    def __init__(self, folder: Path, key: bytes, etags: EtagSetting | None = None):
        self._folder = folder
        self._key = key
        self._etags = etags or EtagSetting(False)
        self._lock = threading.Lock()
        self._script: list[CannedAnswer] = []
        self._records: list[dict] = []
        self._body_numbers = itertools.count(1)
        self._generation = 0  # counts resets, so that a body arriving after one is not kept
        self._faults: list[BodyFault] = []
        # Whether the bytes that arrived of a resumable upload's request cut short count, as
        # when the service is reached directly; behind nginx, which passes on only whole
        # bodies, they do not.
        self._keep_cut_uploads = True

    def take(
        self, connection: int, head: bytes, method: str, target: str, keyed: bool
    ) -> tuple[dict, CannedAnswer | None]:
        """Records a request, so far without its body, and returns the canned answer it gets:
        the first one queued for any target or for its own, for a request with the key only."""
        record = {
            "connection": connection,
            "method": method,
            "target": target,
            "head": redacted_head(head, self._key),
            "body": None,
            "size": 0,
        }
        with self._lock:
            record["generation"] = self._generation
            self._records.append(record)
            if keyed:
                for index, canned in enumerate(self._script):
                    if canned.target in (None, target):
                        return record, self._script.pop(index)
            return record, None

    def keep_body(self, record: dict, body: BodyFile) -> None:
        """Moves a received body into the record; the request's handling still reads it through its open file."""
        if body.path is None:
            return
        with self._lock:
            if record["generation"] == self._generation:
                kept = self._folder / f"{next(self._body_numbers)}.body"
                os.replace(body.path, kept)
                record["body"], record["size"] = kept, body.size

    @contextlib.contextmanager
    def body_copy(self, record: dict) -> Iterator[BinaryIO | None]:
        """Gives a file in the record for a copy of a body that is handled as it arrives
        rather than kept whole first; None when a reset came after the request."""
        with self._lock:
            if record["generation"] != self._generation:
                copy = None
            else:
                record["body"] = self._folder / f"{next(self._body_numbers)}.body"
                copy = open(record["body"], "xb")
        if copy is None:
            yield None
            return
        with copy:
            try:
                yield copy
            finally:
                copy.flush()
                record["size"] = copy.tell()

    def plan_body(self, method: str, target: str, start: int, length: int) -> BodyPlan:
        """Takes the faults that fall on a body (see `plan_body` in faults)."""
        with self._lock:
            return plan_body(self._faults, method, target, start, length)

    @property
    def keep_cut_uploads(self) -> bool:
        return self._keep_cut_uploads

    def answer(self, request: Request) -> Answer:
        try:
            return self._route(request)
        except ValueError as error:
            return error_answer(ServiceError(400, "InvalidScript", str(error)))

    def _route(self, request: Request) -> Answer:
        action = request.path[len(CONTROL_PREFIX) :]
        if (request.method, action) == ("POST", "script"):
            return self._queue(request, "script", canned_answer, self._script)
        if (request.method, action) == ("POST", "faults"):
            return self._queue(request, "fault list", body_fault, self._faults)
        if (request.method, action) == ("POST", "settings"):
            settings = json.loads(request.body.read(0, request.body.size))
            if not isinstance(settings, dict) or set(settings) - {"cut_uploads", "etags"}:
                raise ValueError('the settings are a JSON object with "cut_uploads" or "etags"')
            if settings.get("cut_uploads", "keep") not in ("keep", "drop"):
                raise ValueError('"cut_uploads" is "keep" or "drop"')
            if settings.get("etags", "md5") not in ("md5", "s3"):
                raise ValueError('"etags" is "md5" or "s3"')
            with self._lock:
                self._keep_cut_uploads = settings.get("cut_uploads", "keep") == "keep"
                if "etags" in settings:
                    self._etags.choose(settings["etags"] == "s3")
                return json_answer(
                    200,
                    {
                        "cut_uploads": "keep" if self._keep_cut_uploads else "drop",
                        "etags": "s3" if self._etags.s3 else "md5",
                    },
                )
        if (request.method, action) == ("GET", "requests"):
            query = urllib.parse.parse_qs(request.target.partition("?")[2])
            return json_answer(200, self._listed_records(query.get("bodies", ["1"])[-1] != "0"))
        if (request.method, action) == ("POST", "reset"):
            with self._lock:
                self._generation += 1
                self._script.clear()
                self._faults.clear()
                self._keep_cut_uploads = True
                self._etags.reset()
                self._records.clear()
                for kept in self._folder.glob("*.body"):
                    kept.unlink()
            return json_answer(200, {})
        return error_answer(ServiceError(404, "not_found", f"No control route {request.method}:{request.path}"))

    def _queue(self, request: Request, what: str, read_entry: Callable[[object], object], queued: list) -> Answer:
        """Adds the entries of the JSON list in the request's body, each read by `read_entry`, to `queued`."""
        entries = json.loads(request.body.read(0, request.body.size))
        if not isinstance(entries, list):
            raise ValueError(f"the {what} is a JSON list")
        read = [read_entry(entry) for entry in entries]
        with self._lock:
            queued.extend(read)
            return json_answer(200, {"queued": len(queued)})

    def _listed_records(self, with_bodies: bool) -> list[dict]:
        with self._lock:  # so that no reset removes a body file while it is read
            return [listed_record(record, with_bodies) for record in self._records]


def listed_record(record: dict, with_bodies: bool) -> dict:
    listed = {
        "connection": record["connection"],
        "method": record["method"],
        "target": record["target"],
        "head_b64": base64.b64encode(record["head"]).decode("ascii"),
    }
    if with_bodies:
        body = record["body"].read_bytes() if record["body"] is not None else b""
        listed["body_b64"] = base64.b64encode(body).decode("ascii")
    listed["body_size"] = record["size"]
    return listed
