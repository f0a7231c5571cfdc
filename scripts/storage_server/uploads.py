"""Resumable uploads under way: their bytes in a file each under DATA/uploads, their
offsets and running MD5s, one request at a time on each, and their expiry."""

import dataclasses
import hashlib
import re
import secrets
import socket
import threading
import time
from pathlib import Path

from .etags import PartsDigest

UPLOAD_ID = re.compile(r"[0-9a-f]{32}")


class Holder:
    """The request that holds an upload. One that reads a body can be told to stop: its
    connection is shut for reading, which ends at once a read that waits for the client
    (and leaves the connection fit for nothing but closing)."""

    def __init__(self, sock: socket.socket, reads_body: bool):
        self._sock = sock
        self._reads_body = reads_body

    def interrupt(self) -> None:
        if self._reads_body:
            try:
                # The plain socket's shutdown, below the TLS layer.
                socket.socket.shutdown(self._sock, socket.SHUT_RD)
            except OSError:
                pass  # gone already


@dataclasses.dataclass(eq=False)
class Upload:
    id: str
    name: str
    length: int | None  # None until a deferred length is given
    media_type: str
    cache_seconds: str
    metadata: str  # Upload-Metadata as given at creation
    path: Path  # the bytes so far; moved into the store when the last one arrives
    expires: float  # the time (as time.time()) when the upload is dropped
    offset: int = 0
    md5: "hashlib._Hash" = dataclasses.field(default_factory=hashlib.md5)
    parts: PartsDigest | None = None  # with S3 ETags: its parts, one per PATCH of 5 MiB or more
    committed: bool = False
    holder: Holder | None = None

    @property
    def whole(self) -> bool:
        return self.offset == self.length


class Uploads:
    """The uploads by id. Each is held by one request at a time: a newer request takes it
    from an older one still reading a body (as the service does), which then ends that
    body with what arrived, and waits for the older to let go."""

    def __init__(self, folder: Path, expiry_seconds: float):
        self._folder = folder
        self._expiry_seconds = expiry_seconds
        self._changed = threading.Condition()
        self._uploads: dict[str, Upload] = {}

    def create(
        self, name: str, length: int | None, media_type: str, cache_seconds: str, metadata: str, s3_etags: bool = False
    ) -> Upload:
        upload_id = secrets.token_hex(16)
        path = self._folder / f"{upload_id}.part"
        path.touch(mode=0o600, exist_ok=False)
        expires = time.time() + self._expiry_seconds
        upload = Upload(upload_id, name, length, media_type, cache_seconds, metadata, path, expires)
        upload.parts = PartsDigest() if s3_etags else None
        with self._changed:
            self._drop_expired()
            self._uploads[upload_id] = upload
        return upload

    def take(self, upload_id: str, holder: Holder, wait_seconds: float) -> Upload | None:
        """Holds an upload for a request; None when there is no such upload (or no longer).
        Raises TimeoutError when the older holder does not let go within `wait_seconds`."""
        with self._changed:
            self._drop_expired()
            upload = self._uploads.get(upload_id)
            if upload is None:
                return None
            if upload.holder is not None:
                upload.holder.interrupt()
            if not self._changed.wait_for(lambda: upload.holder is None, wait_seconds):
                raise TimeoutError(f"the upload {upload_id} stays held")
            if self._uploads.get(upload_id) is not upload:
                return None
            upload.holder = holder
            return upload

    def give_back(self, upload: Upload) -> None:
        with self._changed:
            upload.holder = None
            self._changed.notify_all()

    def remove(self, upload: Upload) -> None:
        """Forgets an upload and its bytes; it is to be held by the caller."""
        with self._changed:
            self._uploads.pop(upload.id, None)
        upload.path.unlink(missing_ok=True)

    def _drop_expired(self) -> None:
        now = time.time()
        for upload in [u for u in self._uploads.values() if u.expires <= now and u.holder is None]:
            del self._uploads[upload.id]
            upload.path.unlink(missing_ok=True)
