"""Resumable uploads by the TUS 1.0.0 protocol at /storage/v1/upload/resumable, as the
service speaks it.

OPTIONS tells the version, the extensions and the largest size. POST creates an upload of
the object that Upload-Metadata names (bucketName, objectName, contentType, cacheControl,
each in base64) and answers 201 with an absolute Location on the server's own origin,
never taken from Host or X-Forwarded-*: a proxy in front rewrites it. PATCH appends at
the upload's offset, HEAD tells the offset, DELETE drops an unfinished upload. The object
is stored when the last byte arrives, with the MD5 taken as the bytes came. Without
`x-upsert: true`, the creation, every PATCH (the last one included) and every DELETE are
refused while the object exists. The protocol's refusals are plain text with their real
status; the key and the object name are checked as the other routes check them."""

import base64
import binascii
import contextlib
import dataclasses
import email.utils
import re
import traceback
from typing import TYPE_CHECKING, BinaryIO, Iterator

from .answers import Answer, ServiceError, error_answer
from .faults import BodyPlan
from .http1 import Channel, Request, stream_body
from .log import log
from .multipart import DEFAULT_CACHE_SECONDS
from .routes import BUCKET, wants_upsert
from .store import Content, checked_name
from .uploads import Holder, Upload

if TYPE_CHECKING:
    from .server import ServerState

RESUMABLE_PATH = "/storage/v1/upload/resumable"
TUS_VERSION = "1.0.0"
TUS_EXTENSIONS = "creation,creation-with-upload,creation-defer-length,termination,expiration"
MAX_UPLOAD_BYTES = 50 << 30
OFFSET_STREAM = "application/offset+octet-stream"
DEFAULT_MEDIA_TYPE = "application/octet-stream"
NUMBER = re.compile(r"[0-9]{1,19}")
METADATA_KEY = re.compile(r"[!-+\--~]+")  # visible ASCII but the comma
# The refusals that tell a client what to do next, worded as the service words them.
EXISTS = "The resource already exists"
OFFSET_CONFLICT = "Upload-Offset conflict"


def resumable_methods(path: str) -> tuple[str, ...]:
    """Returns the methods that the resumable routes take at `path`; none outside them."""
    if path == RESUMABLE_PATH:
        return ("OPTIONS", "POST")
    upload_id = path.removeprefix(RESUMABLE_PATH + "/")
    if upload_id != path and upload_id and "/" not in upload_id:
        return ("OPTIONS", "HEAD", "PATCH", "DELETE")
    return ()


class Refusal(Exception):
    """A refusal of the protocol's own: its real status and a plain-text body."""

    def __init__(self, status: int, text: str, headers: tuple[tuple[str, str], ...] = ()):
        super().__init__(text)
        self.status = status
        self.text = text
        self.headers = headers

    def answer(self) -> Answer:
        body = self.text.encode("utf-8")
        headers = [*self.headers, ("Content-Type", "text/plain; charset=utf-8")]
        return tus_answer(self.status, headers, body)


def tus_answer(status: int, headers: list[tuple[str, str]], body: bytes = b"") -> Answer:
    headers = [("Tus-Resumable", TUS_VERSION), *headers]
    if status != 204:
        headers.append(("Content-Length", str(len(body))))
    return Answer(status, headers, body)


@dataclasses.dataclass
class Exchange:
    """One request to the resumable routes and what its handling needs."""

    request: Request
    channel: Channel
    state: "ServerState"
    record: dict | None  # the request's record, when the control keeps one
    body_read: bool = False


def answer_resumable(exchange: Exchange) -> Answer | None:
    """Answers a request to the resumable routes whose route and key were checked; None
    when its body ended early and the connection is to be closed without an answer. An
    answer given without reading the body closes the connection."""
    request = exchange.request
    try:
        answer = route(exchange)
    except Refusal as refusal:
        answer = refusal.answer()
    except ServiceError as error:
        answer = error_answer(error)
    except Exception:  # the server's own failure, never the client's
        log(f"#{request.connection} failed:\n{traceback.format_exc()}")
        answer = error_answer(ServiceError(500, "InternalError", "Internal server error"))
    if answer is not None and request.length and not exchange.body_read:
        answer.close = True
    return answer


def route(exchange: Exchange) -> Answer | None:
    request = exchange.request
    if request.method == "OPTIONS":
        return options_answer()
    if request.single("tus-resumable") != TUS_VERSION:
        raise Refusal(412, "Unsupported TUS version", (("Tus-Version", TUS_VERSION),))
    if request.path == RESUMABLE_PATH:
        return create(exchange)
    handler = {"HEAD": head, "PATCH": patch, "DELETE": delete}[request.method]
    with held(exchange, request.path[len(RESUMABLE_PATH) + 1 :]) as upload:
        return handler(exchange, upload)


def options_answer() -> Answer:
    headers = [("Tus-Version", TUS_VERSION), ("Tus-Extension", TUS_EXTENSIONS), ("Tus-Max-Size", str(MAX_UPLOAD_BYTES))]
    return tus_answer(204, headers)


def create(exchange: Exchange) -> Answer | None:
    request, state = exchange.request, exchange.state
    length = declared_length(request)
    metadata_text = request.single("upload-metadata") or ""
    metadata = parse_metadata(metadata_text)
    if metadata.get("bucketName") != BUCKET:
        raise ServiceError(404, "Bucket not found", "Bucket not found")
    name = checked_name(metadata.get("objectName", ""))
    if length is not None and length > MAX_UPLOAD_BYTES:
        raise Refusal(413, "Maximum size exceeded")
    if request.length:
        check_offset_stream(request)
    refuse_existing(exchange, name)
    media_type = metadata.get("contentType") or DEFAULT_MEDIA_TYPE
    cache_seconds = metadata.get("cacheControl") or DEFAULT_CACHE_SECONDS
    upload = state.uploads.create(name, length, media_type, cache_seconds, metadata_text, state.etags.s3)
    headers = [("Location", f"{state.origin}{RESUMABLE_PATH}/{upload.id}"), expires_header(upload)]
    with held(exchange, upload.id) as upload:
        if request.length:  # the creation carries the first bytes
            if not append(exchange, upload, 0):
                return None
            headers.append(("Upload-Offset", str(upload.offset)))
        headers += finish(exchange, upload)
    return tus_answer(201, headers)


def head(exchange: Exchange, upload: Upload) -> Answer:
    headers = [("Upload-Offset", str(upload.offset))]
    if upload.length is None:
        headers.append(("Upload-Defer-Length", "1"))
    else:
        headers.append(("Upload-Length", str(upload.length)))
    if upload.metadata:
        headers.append(("Upload-Metadata", upload.metadata))
    return tus_answer(200, headers + [("Cache-Control", "no-store")])


def patch(exchange: Exchange, upload: Upload) -> Answer | None:
    request = exchange.request
    check_offset_stream(request)
    offset = header_number(request, "upload-offset")
    refuse_existing(exchange, upload.name)
    if offset != upload.offset:
        raise Refusal(409, OFFSET_CONFLICT)
    if upload.length is None and request.single("upload-length") is not None:  # a deferred length
        length = header_number(request, "upload-length")
        if not offset <= length <= MAX_UPLOAD_BYTES:
            raise Refusal(400, "Upload-Length is out of range")
        upload.length = length
    if upload.length is not None and offset + request.length > upload.length:
        raise Refusal(413, "The body goes past the Upload-Length")
    if not append(exchange, upload, offset):
        return None
    headers = [("Upload-Offset", str(upload.offset)), expires_header(upload)]
    return tus_answer(204, headers + finish(exchange, upload))


def delete(exchange: Exchange, upload: Upload) -> Answer:
    refuse_existing(exchange, upload.name)
    exchange.state.uploads.remove(upload)
    return tus_answer(204, [])


@contextlib.contextmanager
def held(exchange: Exchange, upload_id: str) -> Iterator[Upload]:
    """Holds the upload for the request, taking it from an older request if need be: one
    that still reads a body ends it with what arrived, and its connection is closed."""
    uploads = exchange.state.uploads
    holder = Holder(exchange.channel.sock, reads_body=exchange.request.length > 0)
    try:
        upload = uploads.take(upload_id, holder, exchange.channel.gate.idle_seconds)
    except TimeoutError:
        raise Refusal(423, "Another request holds the upload") from None
    if upload is None:
        raise Refusal(404, "The upload was not found")
    try:
        yield upload
    finally:
        uploads.give_back(upload)


def append(exchange: Exchange, upload: Upload, start: int) -> bool:
    """Appends the request's body to the upload as it arrives, hashing it on the way.

    Returns whether the body came whole. It ends early when the client leaves or falls
    silent, when a fault cuts it, or when a newer request takes the upload; the request is
    then not answered. What arrived of it stays, unless the control says to drop it."""
    request, control = exchange.request, exchange.state.control
    plan = BodyPlan()
    if exchange.record is not None:
        plan = control.plan_body(request.method, request.target, start, request.length)
    keep = request.length if plan.keep is None else plan.keep
    md5_before = upload.md5.copy()
    parts_before = upload.parts.copy() if upload.parts is not None else None
    if request.expects_continue:
        exchange.channel.sock.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
    exchange.body_read = True
    kept = 0

    def write(piece: memoryview) -> None:
        nonlocal kept
        if copy is not None:
            copy.write(piece)
        part = piece[: max(0, keep - kept)]
        if part:
            data.write(part)
            upload.md5.update(part)
            if upload.parts is not None:
                upload.parts.update(part)
            kept += len(part)

    with open(upload.path, "r+b") as data, body_copy(exchange) as copy:
        data.seek(start)
        received = stream_body(exchange.channel.reader, request.length, write, plan.cut)
        whole = received == request.length
        if not whole and control is not None and not control.keep_cut_uploads:
            data.truncate(start)
            upload.md5, upload.parts, kept = md5_before, parts_before, 0
    upload.offset = start + kept
    if upload.parts is not None:
        upload.parts.end_patch()  # the PATCH's bytes so far make a part once they reach 5 MiB
    if not whole:
        log(f"#{request.connection} {request.method} {request.target}: the body ended after {received} bytes")
    return whole


def body_copy(exchange: Exchange) -> contextlib.AbstractContextManager[BinaryIO | None]:
    if exchange.record is None:
        return contextlib.nullcontext(None)
    return exchange.state.control.body_copy(exchange.record)


def finish(exchange: Exchange, upload: Upload) -> list[tuple[str, str]]:
    """Stores the object once the upload is whole; returns the headers that say so."""
    if upload.committed or not upload.whole:
        return []
    etag = upload.parts.etag() if upload.parts is not None else None
    content = Content(upload.length, upload.md5.hexdigest(), upload.media_type, upload.cache_seconds, etag)
    try:
        exchange.state.store.commit(upload.name, upload.path, content, replace=wants_upsert(exchange.request))
    except ServiceError as error:
        if error.status_code == 409:  # stored by another request since this one began
            raise Refusal(409, EXISTS) from None
        raise
    upload.committed = True
    return [("Tus-Complete", "1")]


def refuse_existing(exchange: Exchange, name: str) -> None:
    if not wants_upsert(exchange.request) and exchange.state.store.exists(name):
        raise Refusal(409, EXISTS)


def check_offset_stream(request: Request) -> None:
    if (request.single("content-type") or "").lower() != OFFSET_STREAM:
        raise Refusal(415, f"The Content-Type must be {OFFSET_STREAM}")


def declared_length(request: Request) -> int | None:
    """Returns the Upload-Length, or None for a length given later (Upload-Defer-Length: 1)."""
    length, deferred = request.single("upload-length"), request.single("upload-defer-length")
    if length is None and deferred == "1":
        return None
    if length is None or deferred is not None:
        raise Refusal(400, "Either Upload-Length or Upload-Defer-Length: 1 is required")
    return header_number(request, "upload-length")


def header_number(request: Request, name: str) -> int:
    value = request.single(name)
    if value is None or not NUMBER.fullmatch(value):
        raise Refusal(400, f"The {name} header is missing or not a number")
    return int(value)


def parse_metadata(text: str) -> dict[str, str]:
    """Reads Upload-Metadata: pairs of a key and its value in base64, split by commas."""
    metadata: dict[str, str] = {}
    for pair in text.split(",") if text.strip(" \t") else []:
        key, _, value = pair.strip(" \t").partition(" ")
        if not METADATA_KEY.fullmatch(key) or key in metadata:
            raise Refusal(400, "Upload-Metadata is invalid")
        try:
            metadata[key] = base64.b64decode(value, validate=True).decode("utf-8")
        except (binascii.Error, UnicodeDecodeError):
            raise Refusal(400, "Upload-Metadata is invalid") from None
    return metadata


def expires_header(upload: Upload) -> tuple[str, str]:
    return ("Upload-Expires", email.utils.formatdate(upload.expires, usegmt=True))
