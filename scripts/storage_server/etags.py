"""The ETag an object gets. By default the quoted MD5 of its content, as the service gives
it when objects are kept on a file system. With S3 ETags (`--s3-etags`, or the control's
"etags" setting), as the service gives them when it keeps objects in S3: a simple upload
over 16 MiB is stored in parts of 16 MiB, and a resumable upload in one part per PATCH of
at least 5 MiB (a shorter PATCH is held and joined to the next); an object stored in parts
gets S3's multipart ETag, the MD5 of its parts' binary MD5s and "-N", even for one part."""

import hashlib
import threading

MIB = 1024 * 1024
SERVICE_PART_BYTES = 16 * MIB  # the part size of the service's simple uploads
SMALLEST_PART_BYTES = 5 * MIB  # S3's least part but for the last


class EtagSetting:
    """Whether objects get S3 ETags: the flag's choice, which the control may change until a
    reset."""

    def __init__(self, s3: bool):
        self._default = s3
        self._s3 = s3
        self._lock = threading.Lock()

    @property
    def s3(self) -> bool:
        with self._lock:
            return self._s3

    def choose(self, s3: bool) -> None:
        with self._lock:
            self._s3 = s3

    def reset(self) -> None:
        self.choose(self._default)


class PartsDigest:
    """The multipart ETag of bytes taken part by part; holds two MD5s, whatever the size."""

    def __init__(self) -> None:
        self._of_parts = hashlib.md5()
        self._parts = 0
        self._part = hashlib.md5()
        self.in_part = 0  # bytes of the part not yet ended

    def update(self, piece: bytes | memoryview) -> None:
        self._part.update(piece)
        self.in_part += len(piece)

    def end_part(self) -> None:
        """Ends the part taken so far, if it holds a byte."""
        if self.in_part:
            self._of_parts.update(self._part.digest())
            self._parts += 1
            self._part, self.in_part = hashlib.md5(), 0

    def end_patch(self) -> None:
        """A PATCH ended: what is held since the last part is a part once it reaches 5 MiB."""
        if self.in_part >= SMALLEST_PART_BYTES:
            self.end_part()

    def copy(self) -> "PartsDigest":
        copied = PartsDigest()
        copied._of_parts, copied._parts = self._of_parts.copy(), self._parts
        copied._part, copied.in_part = self._part.copy(), self.in_part
        return copied

    def etag(self) -> str:
        """Returns the quoted multipart ETag of every byte taken, the last ones a part."""
        whole = self.copy()
        whole.end_part()
        if whole._parts == 0:  # no byte at all: one empty part
            whole._of_parts.update(hashlib.md5().digest())
            whole._parts = 1
        return f'"{whole._of_parts.hexdigest()}-{whole._parts}"'


class FixedParts:
    """The multipart ETag of bytes cut in parts of one size, as a simple upload's are."""

    def __init__(self, part_bytes: int = SERVICE_PART_BYTES) -> None:
        self._part_bytes = part_bytes
        self.digest = PartsDigest()

    def write(self, piece: bytes | memoryview) -> None:
        view = memoryview(piece)
        while view:
            room = self._part_bytes - self.digest.in_part
            self.digest.update(view[:room])
            view = view[room:]
            if self.digest.in_part == self._part_bytes:
                self.digest.end_part()


def quoted_md5(md5: str) -> str:
    return f'"{md5}"'
