"""The listings of the bucket "dorv", as the service speaks them.

list-v2 (POST /storage/v1/object/list-v2/dorv, {"prefix", "limit", "cursor",
"with_delimiter"}) gives whole object names, sorted in byte order, at most 1,000 a page
whatever "limit" says, and a "nextCursor" to the next page while "hasNext" is true. With
the delimiter it stays in the prefix's folder: the folder's own objects, and its
sub-folders under "folders"; without it, it goes through every object below the prefix.

The older listing (POST /storage/v1/object/list/dorv, {"prefix": "a/b", "limit",
"offset"}) gives the entries of one folder, names relative to it: its sub-folders first,
each with a null id and null metadata, then its objects, paged by offset.

A server started with --without-list-v2 (or a test's control setting) answers list-v2
as older projects of the service do: 400 {"message": "This feature is not available for
your tenant"}. Each object's "eTag" and "size" are the ones HEAD gives for it. Pages are
found by bisection in the store's index and made one at a time."""

import base64
import binascii
import bisect
import dataclasses
import datetime
import heapq
import itertools
import json
from typing import TYPE_CHECKING

from .answers import Answer, ServiceError, json_answer
from .http1 import Request
from .store import FolderIndex, Listed, folder_of

if TYPE_CHECKING:
    from .server import ServerState

LIST_V2_ROUTE = "/storage/v1/object/list-v2/dorv"
OLDER_LIST_ROUTE = "/storage/v1/object/list/dorv"
LISTING_ROUTES = (LIST_V2_ROUTE, OLDER_LIST_ROUTE)
# The most entries a page holds, whatever the request's "limit" says.
PAGE_LIMIT = 1000
OLDER_DEFAULT_LIMIT = 100
# The most a listing's request body may hold: a prefix, a cursor and a few numbers.
MAX_LISTING_BODY = 64 * 1024
NOT_AVAILABLE = "This feature is not available for your tenant"


@dataclasses.dataclass
class ListingSwitch:
    """Whether list-v2 is offered: as the command line set it, or a test's control since."""

    offered_by_default: bool = True
    offered: bool = True

    def reset(self) -> None:
        self.offered = self.offered_by_default


def answer_listing(request: Request, state: "ServerState") -> Answer:
    """Answers a listing whose route and key were checked with its head."""
    asked = listing_body(request)
    if request.path == LIST_V2_ROUTE:
        if not state.listing.offered:
            return json_answer(400, {"message": NOT_AVAILABLE})
        return json_answer(200, list_v2_page(state, asked))
    return json_answer(200, older_page(state, asked))


def listing_body(request: Request) -> dict:
    if request.body.size > MAX_LISTING_BODY:
        raise ServiceError(400, "InvalidRequest", "The request body is too large")
    try:
        asked = json.loads(request.body.read(0, request.body.size) or b"{}")
    except (ValueError, UnicodeDecodeError):
        raise ServiceError(400, "InvalidRequest", "Body is not valid JSON") from None
    if not isinstance(asked, dict):
        raise ServiceError(400, "InvalidRequest", "body must be object")
    return asked


def member(asked: dict, name: str, kind: type, default):
    value = asked.get(name, default)
    if value is None and default is None:
        return None
    if not isinstance(value, kind) or (kind is int and isinstance(value, bool)):
        raise ServiceError(400, "InvalidRequest", f"body/{name} must be {kind.__name__}")
    return value


def page_size(asked: dict, default: int) -> int:
    limit = member(asked, "limit", int, default)
    if limit < 1:
        raise ServiceError(400, "InvalidRequest", "body/limit must be >= 1")
    return min(limit, PAGE_LIMIT)


def list_v2_page(state: "ServerState", asked: dict) -> dict:
    prefix = member(asked, "prefix", str, "")
    size = page_size(asked, PAGE_LIMIT)
    after = cursor_name(member(asked, "cursor", str, None))
    delimited = member(asked, "with_delimiter", bool, False)

    def pick(index: FolderIndex) -> tuple[list[tuple[str, Listed | None]], bool]:
        if delimited:
            folder = folder_of(prefix)
            objects = names_from(index.objects.get(folder, []), prefix, after)
            folders = names_from(index.folders.get(folder, []), prefix, after)
            entries = heapq.merge(
                ((name, index.listed[name]) for name in objects),
                ((name, None) for name in folders),
                key=lambda entry: entry[0],
            )
        else:
            entries = ((name, index.listed[name]) for name in names_from(index.names, prefix, after))
        page = list(itertools.islice(entries, size + 1))
        return page[:size], len(page) > size

    page, more = state.store.page(pick)
    answer: dict = {"hasNext": more}
    if more:
        last = page[-1][0]
        answer["nextCursor"] = base64.urlsafe_b64encode(last.encode("utf-8")).decode("ascii")
        answer["nextCursorKey"] = last
    answer["folders"] = [
        {"key": name[len(folder_of(name[:-1])) : -1], "name": name} for name, listed in page if listed is None
    ]
    answer["objects"] = [object_entry(name, listed) for name, listed in page if listed is not None]
    return answer


def names_from(names: list[str], prefix: str, after: str | None):
    """Yields the names of a sorted list that start with prefix and come after `after`."""
    start = bisect.bisect_left(names, prefix)
    if after is not None:
        start = max(start, bisect.bisect_right(names, after))
    for name in itertools.islice(names, start, None):
        if not name.startswith(prefix):
            return
        yield name


def cursor_name(cursor: str | None) -> str | None:
    """Returns the name a cursor of an earlier page ended at."""
    if cursor is None or cursor == "":
        return None
    try:
        return base64.urlsafe_b64decode(cursor.encode("ascii")).decode("utf-8")
    except (ValueError, binascii.Error, UnicodeError):
        raise ServiceError(400, "InvalidRequest", "The cursor is not one this listing gave") from None


def older_page(state: "ServerState", asked: dict) -> list[dict]:
    if "prefix" not in asked:
        raise ServiceError(400, "InvalidRequest", "body must have required property 'prefix'")
    prefix = member(asked, "prefix", str, "")
    size = page_size(asked, OLDER_DEFAULT_LIMIT)
    offset = member(asked, "offset", int, 0)
    if offset < 0:
        raise ServiceError(400, "InvalidRequest", "body/offset must be >= 0")
    folder = prefix if prefix == "" or prefix.endswith("/") else prefix + "/"

    def pick(index: FolderIndex) -> list[tuple[str, Listed | None]]:
        subfolders = index.folders.get(folder, [])
        objects = index.objects.get(folder, [])
        page = [(name, None) for name in subfolders[offset : offset + size]]
        start = max(0, offset - len(subfolders))
        page += [(name, index.listed[name]) for name in objects[start : start + size - len(page)]]
        return page

    entries = []
    for name, listed in state.store.page(pick):
        relative = name[len(folder) :]
        if listed is None:
            entries.append(
                {"name": relative[:-1], "id": None, "updated_at": None, "created_at": None,
                 "last_accessed_at": None, "metadata": None}
            )
        else:
            entries.append(dict(object_entry(name, listed), name=relative))
    return entries


def object_entry(name: str, listed: Listed) -> dict:
    when = timestamp(listed.updated)
    return {
        "name": name,
        "id": listed.id,
        "updated_at": when,
        "created_at": when,
        "last_accessed_at": when,
        "metadata": {
            "eTag": listed.etag,
            "size": listed.size,
            "mimetype": listed.media_type,
            "cacheControl": listed.cache_control,
            "lastModified": when,
            "contentLength": listed.size,
            "httpStatusCode": 200,
        },
    }


def timestamp(seconds: float) -> str:
    moment = datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc)
    return moment.strftime("%Y-%m-%dT%H:%M:%S.") + f"{moment.microsecond // 1000:03d}Z"
