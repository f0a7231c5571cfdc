"""The test control at /__control/: the script of canned answers and the record of
every request, head byte for byte with the server's key redacted, body kept in a file."""

import base64
import itertools
import json
import os
import threading
import urllib.parse
from pathlib import Path

from .answers import Answer, ServiceError, error_answer, json_answer
from .faults import CannedAnswer, canned_answer
from .http1 import BodyFile, Request

CONTROL_PREFIX = "/__control/"
REDACTED = b"[redacted]"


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
    """The script of canned answers and the record of requests, shared by all connections.

    A record holds the head with the server's key redacted and the path of a file in
    `folder` that the body was moved to. A request refused by its head alone is recorded
    without a body, since none was read."""

    def __init__(self, folder: Path, key: bytes):
        self._folder = folder
        self._key = key
        self._lock = threading.Lock()
        self._script: list[CannedAnswer] = []
        self._records: list[dict] = []
        self._body_numbers = itertools.count(1)
        self._generation = 0  # counts resets, so that a body arriving after one is not kept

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

    def answer(self, request: Request) -> Answer:
        try:
            return self._route(request)
        except ValueError as error:
            return error_answer(ServiceError(400, "InvalidScript", str(error)))

    def _route(self, request: Request) -> Answer:
        action = request.path[len(CONTROL_PREFIX) :]
        if (request.method, action) == ("POST", "script"):
            entries = json.loads(request.body.read(0, request.body.size))
            if not isinstance(entries, list):
                raise ValueError("the script is a JSON list")
            canned = [canned_answer(entry) for entry in entries]
            with self._lock:
                self._script.extend(canned)
                return json_answer(200, {"queued": len(self._script)})
        if (request.method, action) == ("GET", "requests"):
            query = urllib.parse.parse_qs(request.target.partition("?")[2])
            return json_answer(200, self._listed_records(query.get("bodies", ["1"])[-1] != "0"))
        if (request.method, action) == ("POST", "reset"):
            with self._lock:
                self._generation += 1
                self._script.clear()
                self._records.clear()
                for kept in self._folder.glob("*.body"):
                    kept.unlink()
            return json_answer(200, {})
        return error_answer(ServiceError(404, "not_found", f"No control route {request.method}:{request.path}"))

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
    else:
        listed["body_size"] = record["size"]
    return listed
