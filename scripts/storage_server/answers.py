"""Errors and answers: the refusals the service sends, as JSON with the real code in
"statusCode" under HTTP 400, and the answers the routes hand to the connection."""

import dataclasses
import http
import json
from typing import BinaryIO


class ServiceError(Exception):
    """A request the service refuses, answered with a JSON error body."""

    def __init__(self, status_code: int, error: str, message: str, code: str | None = None):
        super().__init__(message)
        self.status_code = status_code
        self.error = error
        self.message = message
        self.code = code or error


class ProtocolError(ServiceError):
    """A request that cannot be read as HTTP/1.1; the connection is closed after the answer."""

    head: bytes = b""


class ConnectionClosed(Exception):
    """The client went away in the middle of a request."""


class HeadTooSlow(ConnectionClosed):
    """A request head did not come whole within the head time; the connection is closed."""


def duplicate_error() -> ServiceError:
    return ServiceError(409, "Duplicate", "The resource already exists")


def form_error(detail: str) -> ServiceError:
    return ServiceError(400, "InvalidRequest", f"Malformed form data: {detail}")


@dataclasses.dataclass
class Answer:
    status: int
    headers: list[tuple[str, str]]
    body: bytes = b""
    # Streamed after the head instead of `body`; its length is in the headers already.
    body_file: BinaryIO | None = None
    close: bool = False


def json_answer(status: int, value, close: bool = False) -> Answer:
    body = json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode("utf-8")
    headers = [("Content-Type", "application/json; charset=utf-8"), ("Content-Length", str(len(body)))]
    return Answer(status, headers, body, close=close)


def error_answer(error: ServiceError, close: bool = False) -> Answer:
    """Answers a refusal as the service does: HTTP 400 (500 for the server's own failures)."""
    body = {"statusCode": str(error.status_code), "error": error.error, "message": error.message, "code": error.code}
    http_status = 500 if error.status_code >= 500 else 400
    return json_answer(http_status, body, close=close or isinstance(error, ProtocolError))


def status_head(status: int, reason: str | None, headers: list[tuple[str, str]]) -> bytes:
    if reason is None:
        reason = standard_reason(status)
    lines = [f"HTTP/1.1 {status:03d} {reason}"] + [f"{name}: {value}" for name, value in headers]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("utf-8")


def standard_reason(status: int) -> str:
    try:
        return http.HTTPStatus(status).phrase
    except ValueError:
        return "Unknown"
