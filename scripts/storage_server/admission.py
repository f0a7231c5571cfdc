"""The checks every request passes with its head alone: the route, then the key."""

import hmac
from typing import TYPE_CHECKING

from .answers import ServiceError
from .control import CONTROL_PREFIX
from .http1 import Request
from .listing import LISTING_ROUTES
from .resumable import resumable_methods
from .routes import BUCKET_PREFIX

if TYPE_CHECKING:
    from .server import ServerState


def admission_refusal(request: Request, state: "ServerState") -> ServiceError | None:
    """Judges a request by its head alone: an unknown route, then a missing or wrong key."""
    control_route = state.control is not None and request.path.startswith(CONTROL_PREFIX)
    bucket_route = request.method in ("GET", "HEAD", "POST", "PUT") and request.path.startswith(BUCKET_PREFIX)
    bucket_route = bucket_route or (request.method == "POST" and request.path in LISTING_ROUTES)
    resumable_route = request.method in resumable_methods(request.path)
    if not (control_route or bucket_route or resumable_route):
        return ServiceError(404, "not_found", f"Route {request.method}:{request.path} not found", "NotFound")
    if not has_key(request, state.key):
        return ServiceError(403, "Unauthorized", "Invalid key or token")
    return None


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
