"""The storage routes: GET, HEAD, POST and PUT of objects in the bucket "dorv"."""

import traceback
import urllib.parse
from typing import TYPE_CHECKING

from .answers import Answer, ServiceError, error_answer, json_answer
from .http1 import Request
from .log import log
from .multipart import read_form
from .store import ObjectStore, checked_name

if TYPE_CHECKING:
    from .server import ServerState

BUCKET = "dorv"
BUCKET_PREFIX = f"/storage/v1/object/{BUCKET}/"


def answer_storage_request(request: Request, state: "ServerState") -> Answer:
    try:
        return route_storage_request(request, state)
    except ServiceError as error:
        return error_answer(error)
    except Exception:  # the server's own failure, never the client's
        log(f"#{request.connection} failed:\n{traceback.format_exc()}")
        return error_answer(ServiceError(500, "InternalError", "Internal server error"))


def route_storage_request(request: Request, state: "ServerState") -> Answer:
    """Answers a request to the bucket whose route and key were checked with its head."""
    name = object_name(request.path)
    if request.method == "GET":
        return object_answer(state.store, name)
    if request.method == "HEAD":
        return object_head_answer(state.store, name)
    form = read_form(request)
    # PUT replaces or creates; POST creates, and replaces only when asked to with x-upsert.
    replace = request.method == "PUT" or wants_upsert(request)
    object_id = state.store.put(name, form, replace, s3_etags=state.etags.s3)
    return json_answer(200, {"Key": f"dorv/{name}", "Id": object_id})


def wants_upsert(request: Request) -> bool:
    """Whether the request asks to replace an existing object (`x-upsert: true`)."""
    return (request.single("x-upsert") or "").lower() == "true"


def object_name(path: str) -> str:
    """Percent-decodes the object name from the path and refuses characters the service refuses."""
    return checked_name(urllib.parse.unquote(path[len(BUCKET_PREFIX) :], encoding="utf-8", errors="replace"))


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


def object_head_answer(store: ObjectStore, name: str) -> Answer:
    """Answers HEAD as the service does: 200 with the size and the ETag kept when the
    object was stored (ObjectStore.etag_of), and 400 with no body otherwise."""
    found = store.open(name)
    if found is None:
        return Answer(400, [("Content-Length", "0")])
    metadata, data = found
    with data:
        etag = store.etag_of(metadata, data)
    headers = [
        ("Content-Type", metadata["contentType"]),
        ("Content-Length", str(metadata["size"])),
        ("ETag", etag),
        ("Cache-Control", metadata["cacheControl"]),
    ]
    return Answer(200, headers)
