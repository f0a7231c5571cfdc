"""The objects on disk under DATA/objects."""

import hashlib
import json
import os
import re
import secrets
import threading
import uuid
from pathlib import Path
from typing import BinaryIO, NamedTuple

from .answers import ServiceError, duplicate_error
from .etags import SERVICE_PART_BYTES, FixedParts, quoted_md5
from .multipart import UploadForm

# What the service takes in an object name: no other characters, so no '#', '%' or non-ASCII.
OBJECT_NAME = re.compile(r"[A-Za-z0-9_/!.*'() &$=@;:+,?-]+")
DATA_FILE = re.compile(r"[0-9a-f]{64}\.[0-9a-f-]{36}\.data")


class Content(NamedTuple):
    """What is stored of an object besides its bytes, as the upload gave it."""

    size: int
    md5: str  # in hex, taken as the bytes were received
    media_type: str
    cache_seconds: str
    etag: str | None = None  # as HEAD gives it; None for the quoted MD5


def checked_name(name: str) -> str:
    """Returns an object name that the service takes, and refuses any other."""
    if not OBJECT_NAME.fullmatch(name):
        raise ServiceError(400, "InvalidKey", f"Invalid key: {name}")
    return name


def name_digest(name: str) -> str:
    return hashlib.sha256(name.encode("utf-8")).hexdigest()


class ObjectStore:
    """Objects under DATA/objects: per object a metadata file and a data file.

    Files are named by the SHA-256 of the object name, so no name can lead outside the
    folder. The metadata names the current data file; a replacement writes a new data
    file, then swaps the metadata in one rename, then removes the old data file."""

    def __init__(self, data_dir: Path):
        self.folder = data_dir / "objects"
        self._lock = threading.Lock()

    def create_folder(self) -> None:
        self.folder.mkdir(mode=0o700, parents=True, exist_ok=True)

    def put(self, name: str, form: UploadForm, replace: bool, s3_etags: bool = False) -> str:
        """Stores an object from an upload form and returns its new id; refuses an existing
        one unless `replace`. With S3 ETags, a form over 16 MiB is stored in parts."""
        # Written under a temporary name, so that a data file is complete whenever it exists.
        temporary = self.folder / f"{name_digest(name)}.{secrets.token_hex(8)}.tmp"
        parts = FixedParts() if s3_etags and form.size > SERVICE_PART_BYTES else None
        try:
            with open(temporary, "xb") as out:
                md5 = form.copy_content(out, parts)
            etag = parts.digest.etag() if parts is not None else None
            content = Content(form.size, md5, form.media_type, form.cache_seconds, etag)
            return self.commit(name, temporary, content, replace)
        finally:
            temporary.unlink(missing_ok=True)

    def commit(self, name: str, data: Path, content: Content, replace: bool) -> str:
        """Moves the complete file `data` (on the store's file system) in as the object's
        content and returns the object's new id. An existing object is refused unless
        `replace`, and then `data` stays where it is."""
        object_id = str(uuid.uuid4())
        data_file = f"{name_digest(name)}.{object_id}.data"
        metadata = {
            "name": name,
            "id": object_id,
            "size": content.size,
            "contentType": content.media_type,
            "cacheControl": f"max-age={content.cache_seconds}",
            "file": data_file,
            "md5": content.md5,
        }
        if content.etag is not None:
            metadata["etag"] = content.etag
        with self._lock:
            previous = self._metadata(name)
            if previous is not None and not replace:
                raise duplicate_error()
            os.replace(data, self.folder / data_file)
            write_json_atomically(self._metadata_path(name), metadata)
        if previous is not None:
            (self.folder / previous["file"]).unlink(missing_ok=True)
        return object_id

    def exists(self, name: str) -> bool:
        return self._metadata_path(name).exists()

    def open(self, name: str) -> tuple[dict, BinaryIO] | None:
        """Returns an object's metadata and its open data file, or None."""
        with self._lock:
            metadata = self._metadata(name)
            if metadata is None:
                return None
            return metadata, open(self.folder / metadata["file"], "rb")

    def etag_of(self, metadata: dict, data: BinaryIO | None = None) -> str:
        """Returns an object's ETag as HEAD and a listing give it, from its metadata: the
        "etag" kept when it was stored in parts, or else the quoted "md5" kept then (or, for
        an object stored before either was kept, its content's MD5 now, read from `data`
        when given, as `open` returned it, or else from its data file)."""
        if "etag" in metadata:
            return metadata["etag"]
        if metadata.get("md5"):
            return quoted_md5(metadata["md5"])
        if data is None:
            with open(self.folder / metadata["file"], "rb") as own:
                return self.etag_of(metadata, own)
        digest = hashlib.md5()
        while chunk := data.read(1024 * 1024):
            digest.update(chunk)
        return quoted_md5(digest.hexdigest())

    def all_metadata(self) -> list[dict]:
        """Returns the metadata of every object, sorted by name."""
        if not self.folder.is_dir():
            return []
        found = [read_metadata(path) for path in self.folder.glob("*.json")]
        return sorted((entry for entry in found if entry is not None), key=lambda entry: entry["name"])

    def _metadata_path(self, name: str) -> Path:
        return self.folder / f"{name_digest(name)}.json"

    def _metadata(self, name: str) -> dict | None:
        return read_metadata(self._metadata_path(name))


def read_metadata(path: Path) -> dict | None:
    try:
        metadata = json.loads(path.read_text(encoding="utf-8"))
    except FileNotFoundError:
        return None
    if not DATA_FILE.fullmatch(metadata.get("file", "")):
        raise ValueError(f"{path} names no data file of this store")
    return metadata


def write_json_atomically(path: Path, value: dict) -> None:
    temporary = path.with_name(f"{path.name}.{secrets.token_hex(8)}.tmp")
    temporary.write_text(json.dumps(value, ensure_ascii=False), encoding="utf-8")
    os.replace(temporary, path)
