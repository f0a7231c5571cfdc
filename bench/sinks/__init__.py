"""What the cases upload to: the sink (nginx, nginx.conf.in) and the local storage server."""

from pathlib import Path

from .nginx import NGINX, Sink
from .storage import StorageService

__all__ = ["NGINX", "Services", "Sink", "StorageService"]


class Services:
    """The sink, and the storage server behind its store server when a group needs it."""

    def __init__(self, scratch: Path, body_buffer: int, api_key: str, with_storage: bool):
        self.storage = StorageService(scratch / "storage", api_key) if with_storage else None
        self.sink = Sink(scratch / "nginx", body_buffer)
        self.sink.folder.mkdir()

    def __enter__(self) -> "Services":
        try:
            if self.storage:
                self.sink.store_upstream_port = self.storage.start().port
            self.sink.start()
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc_info) -> None:
        self.sink.stop()
        if self.storage:
            self.storage.stop()
