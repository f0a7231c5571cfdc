"""The local storage server's test controls (its --control option), as the resumable cases
use them: what it speaks, the cuts it makes in an upload (its body faults and the setting
that keeps or drops what arrived of a cut PATCH), and the record of the requests it got.
Every request carries the server's key, as the server asks."""

import http.client
import json
import ssl

from .storage import StorageService

RESUMABLE_PATH = "/storage/v1/upload/resumable"
OBJECT_PREFIX = "/storage/v1/object/dorv/"


def cut_faults(offsets: list[int]) -> list[dict]:
    """The body faults that cut an upload once as it reaches each offset of its file: the
    body of a PATCH reaches its Upload-Offset plus its bytes, that of a POST its bytes (the
    multipart head before the file's bytes, some hundred bytes, counts with them)."""
    return [{"cut_at_offset": offset} for offset in offsets]


class Control:
    """A client of one storage server's controls, over a connection per request."""

    def __init__(self, service: StorageService):
        self._service = service

    def _request(self, method: str, path: str, body: bytes | None = None) -> tuple[int, http.client.HTTPMessage, bytes]:
        context = ssl.create_default_context(cafile=str(self._service.ca_file))
        connection = http.client.HTTPSConnection("127.0.0.1", self._service.port, context=context, timeout=30)
        key = self._service.api_key
        headers = {"apikey": key, "Authorization": f"Bearer {key}"}
        if body is not None:
            headers["Content-Type"] = "application/json"
        try:
            connection.request(method, path, body=body, headers=headers)
            answer = connection.getresponse()
            return answer.status, answer.headers, answer.read()
        finally:
            connection.close()

    def speaks_resumable(self) -> bool:
        """Whether the server announces the resumable protocol (TUS 1.0.0)."""
        status, headers, _ = self._request("OPTIONS", RESUMABLE_PATH)
        return status in (200, 204) and "1.0.0" in headers.get("Tus-Version", "")

    def _post(self, action: str, value: list | dict) -> bool:
        """Posts value as JSON to a control route; false when the server refuses it, as a
        route or an entry it does not know."""
        status, _, _ = self._request("POST", f"/__control/{action}", json.dumps(value).encode())
        return status == 200

    def cut(self, offsets: list[int], keep_cut_bytes: bool) -> bool:
        """Has the next upload cut as it reaches each offset; a cut PATCH keeps the bytes
        that arrived, as the service does reached directly, unless keep_cut_bytes is false,
        as behind nginx."""
        settings = {"cut_uploads": "keep" if keep_cut_bytes else "drop"}
        return self._post("settings", settings) and self._post("faults", cut_faults(offsets))

    def reset(self) -> None:
        self._request("POST", "/__control/reset")

    def requests(self) -> list[dict]:
        """The requests the server got since the last reset, without their bodies."""
        _, _, body = self._request("GET", "/__control/requests?bodies=0")
        return json.loads(body)

    def cuts_known(self) -> bool:
        """Whether the server knows the cuts and their setting; queues them and takes them back."""
        known = self.cut([1], keep_cut_bytes=True)
        self.reset()
        return known
