"""The storage routes: GET, HEAD, POST and PUT of objects in the bucket "dorv", and the
checks every request passes with its head alone (the route, then the key)."""

import hashlib
import hmac
import re
import traceback
import urllib.parse
from typing import TYPE_CHECKING, BinaryIO

from .answers import Answer, ServiceError, error_answer, json_answer
from .control import CONTROL_PREFIX
from .http1 import CHUNK_BYTES, Request
from .log import log
from .multipart import read_form
from .store import ObjectStore

if TYPE_CHECKING:
    from .server import ServerState

BUCKET_PREFIX = "/storage/v1/object/dorv/"
OBJECT_NAME = re.compile(r"[A-Za-z0-9_/!.*'() &$=@;:+,?-]+")


def answer_storage_request(request: Request, state: "ServerState") -> Answer:
    try:
        return route_storage_request(request, state)
    except ServiceError as error:
        return error_answer(error)
    except Exception:  # the server's own failure, never the client's
        log(f"#{request.connection} failed:\n{traceback.format_exc()}")
        return error_answer(ServiceError(500, "InternalError", "Internal server error"))


def admission_refusal(request: Request, state: "ServerState") -> ServiceError | None:
    """Judges a request by its head alone: an unknown route, then a missing or wrong key."""
    control_route = state.control is not None and request.path.startswith(CONTROL_PREFIX)
    bucket_route = request.method in ("GET", "HEAD", "POST", "PUT") and request.path.startswith(BUCKET_PREFIX)
    if not (control_route or bucket_route):
        return ServiceError(404, "not_found", f"Route {request.method}:{request.path} not found", "NotFound")
    if not has_key(request, state.key):
        return ServiceError(403, "Unauthorized", "Invalid key or token")
    return None


def route_storage_request(request: Request, state: "ServerState") -> Answer:
    """Answers a request to the bucket whose route and key were checked with its head."""
    name = object_name(request.path)
    if request.method == "GET":
        return object_answer(state.store, name)
    if request.method == "HEAD":
        return object_head_answer(state.store, name)
    form = read_form(request)
    # PUT replaces or creates; POST creates, and replaces only when asked to with x-upsert.
    upsert = (request.single("x-upsert") or "").lower() == "true"
    object_id = state.store.put(name, form, replace=request.method == "PUT" or upsert)
    return json_answer(200, {"Key": f"dorv/{name}", "Id": object_id})


def has_key(request: Request, key: bytes) -> bool:
    """Whether a request has `apikey: {key}` and `Authorization: Bearer {key}`, compared in constant time."""
    apikeys = request.values("apikey")
    authorizations = request.values("authorization")
    if len(apikeys) == 1 and len(authorizations) == 1:
        scheme, _, token = authorizations[0].partition(" ")
        key_matches = hmac.compare_digest(apikeys[0].encode("latin-1"), key)
        token_matches = hmac.compare_digest(token.encode("latin-1"), key)
        return scheme.lower() == "bearer" and key_matches and token_matches
    return False


def object_name(path: str) -> str:
    """Percent-decodes the object name from the path and refuses characters the service refuses."""
    name = urllib.parse.unquote(path[len(BUCKET_PREFIX) :], encoding="utf-8", errors="replace")
    if not OBJECT_NAME.fullmatch(name):
        raise ServiceError(400, "InvalidKey", f"Invalid key: {name}")
    return name


def object_answer(store: ObjectStore, name: str) -> Answer:
    found = store.open(name)
    if found is None:
        raise ServiceError(404, "not_found", "Object not found", "NoSuchKey")
    metadata, data = found
    headers = [
        ("Content-Type", metadata["contentType"]),
        ("Content-Length", str(metadata["size"])),
        ("Cache-Control", metadata["cacheControl"]),
    ]
    return Answer(200, headers, body_file=data)


def content_md5(data: BinaryIO) -> str:
    digest = hashlib.md5()
    while chunk := data.read(CHUNK_BYTES):
        digest.update(chunk)
    return digest.hexdigest()


def object_head_answer(store: ObjectStore, name: str) -> Answer:
    """Answers HEAD as the service does: 200 with the size and an ETag of the content's MD5
    for an object, and 400 with no body otherwise. The MD5 is the one taken as the object
    was stored, as the service keeps it, or for an object stored before it was kept, the
    content's now."""
    found = store.open(name)
    if found is None:
        return Answer(400, [("Content-Length", "0")])
    metadata, data = found
    with data:
        md5 = metadata.get("md5") or content_md5(data)
    headers = [
        ("Content-Type", metadata["contentType"]),
        ("Content-Length", str(metadata["size"])),
        ("ETag", f'"{md5}"'),
        ("Cache-Control", metadata["cacheControl"]),
    ]
    return Answer(200, headers)
