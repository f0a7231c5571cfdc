"""The local storage server (scripts/storage-server) as the benchmark runs it."""

import json
import os
import selectors
import subprocess
import sys
from pathlib import Path

from measure import SOURCE_DIR, fail

from .process import stop_process


class StorageService:
    """The local storage server (scripts/storage-server) with its data in folder, for the
    sink's store server to pass requests to, or for dorvs to reach directly (url, ca_file).
    options are more of the server's options, such as --control."""

    def __init__(self, folder: Path, api_key: str, options: tuple[str, ...] = ()):
        self.folder = folder
        self.api_key = api_key
        self.options = options
        self.port = 0
        self.url = ""
        self.ca_file = Path()
        self._process: subprocess.Popen | None = None

    def start(self) -> "StorageService":
        self.folder.mkdir()
        command = [sys.executable, str(SOURCE_DIR / "scripts" / "storage-server"), "--port", "0"]
        command += ["--data", str(self.folder / "data"), *self.options]
        env = dict(os.environ, DORVS_API_KEY=self.api_key)
        with open(self.folder / "server.log", "wb") as server_log:
            self._process = subprocess.Popen(
                command, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=server_log
            )
        # Its first start makes a CA and a certificate, which takes a moment.
        with selectors.DefaultSelector() as selector:
            selector.register(self._process.stdout, selectors.EVENT_READ)
            ready = self._process.stdout.readline() if selector.select(60) else b""
        try:
            announced = json.loads(ready)
            self.port, self.url, self.ca_file = int(announced["port"]), announced["url"], Path(announced["ca"])
        except (ValueError, KeyError, TypeError):
            self.stop()
            fail(f"the storage server did not start:\n{(self.folder / 'server.log').read_text(errors='replace')}")
        return self

    def stop(self) -> None:
        if self._process is None:
            return
        stop_process(self._process)
        self._process.stdout.close()
        self._process = None
