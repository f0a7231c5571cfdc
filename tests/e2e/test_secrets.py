"""The key goes to the service and nowhere else, and no printed line shows a secret.

A record of an unfinished upload is outside text: one that names another origin, or that
lies in a folder another user can write, must not lead the key anywhere. A service or a
gateway that quotes the request, and a proxy variable that cannot be read, must not make
the tool print the key or a proxy password.
"""

import hashlib
import json
import os
import shutil
import socket
import tempfile
import threading
import unittest
from pathlib import Path

from server_harness import StorageServer, answer
from support import BINARY, NOT_SET, run_dorvs

MIB = 1 << 20
RESUMABLE_PATH = "/storage/v1/upload/resumable"
NOBODY = 65534


class Trap:
    """A listener on 127.0.0.1 that counts the bytes anyone sends it."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(0.2)
        self.port = self.listener.getsockname()[1]
        self.received = b""
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.stopping.is_set():
            try:
                connection, _ = self.listener.accept()
            except (socket.timeout, OSError):
                continue
            with connection:
                connection.settimeout(2)
                try:
                    while chunk := connection.recv(65536):
                        self.received += chunk
                except OSError:
                    pass

    def close(self):
        self.stopping.set()
        self.thread.join(5)
        self.listener.close()


def run(env: dict, cwd: Path, *args: str):
    return run_dorvs(list(args), cwd, env)


@unittest.skipUnless(BINARY, NOT_SET)
class SecretsTestCase(unittest.TestCase):
    def setUp(self):
        root = tempfile.TemporaryDirectory(prefix="dorvs-secrets-")
        self.addCleanup(root.cleanup)
        self.root = Path(root.name)
        self.workspace = self.root / "work"
        self.workspace.mkdir()
        self.state = self.root / "state"
        self.server = StorageServer().start()
        self.addCleanup(self.server.stop)
        self.trap = Trap()
        self.addCleanup(self.trap.close)

    def env(self, **settings) -> dict:
        env = self.server.client_env()
        env.update(DORVS_RESUMABLE="1", DORVS_CHUNK_MIB="1", XDG_STATE_HOME=str(self.state))
        env.update(settings)
        return env

    def assert_no_secret(self, result, *secrets: str):
        for secret in (self.server.key, *secrets):
            self.assertNotIn(secret.encode(), result.stdout + result.stderr, "a secret was printed")

    def uploads(self) -> Path:
        return self.state / "dorvs" / "uploads"

    def plant_record(self, name: str, location: str) -> Path:
        """Writes the record of an earlier upload of the file, as a run would have left it."""
        folder = self.uploads()
        folder.mkdir(parents=True, exist_ok=True)
        for step in (folder.parent, folder):
            step.chmod(0o700)
        status = (self.workspace / name).stat()
        origin = self.server.url.rstrip("/")
        record = {
            "version": 1, "location": location, "origin": origin, "objectName": name, "upsert": False,
            "chunkSize": MIB,
            "file": {"device": status.st_dev, "inode": status.st_ino, "size": status.st_size,
                     "modifiedNs": status.st_mtime_ns, "changedNs": status.st_ctime_ns},
        }
        digest = hashlib.sha256(f"{origin}\0{name}".encode()).hexdigest()
        path = folder / f"{digest}.json"
        path.write_text(json.dumps(record))
        path.chmod(0o600)
        return path

    def write_large(self, name: str = "a.bin") -> bytes:
        data = bytes(range(256)) * (9 * MIB // 256)
        (self.workspace / name).write_bytes(data)
        return data

    def upload_methods(self) -> list[str]:
        return [each.method for each in self.server.requests(bodies=False) if each.target.startswith(RESUMABLE_PATH)]


class RecordedLocationTest(SecretsTestCase):
    def test_a_record_leading_elsewhere_is_dropped_and_the_upload_made_anew(self):
        origin = self.server.url.rstrip("/")
        cases = [  # the location a record holds, what the notice says of it
            (f"http://127.0.0.1:{self.trap.port}/steal", f"leads to http://127.0.0.1:{self.trap.port}, away from {origin}"),
            (f"https://127.0.0.1:{self.trap.port}/steal", f"leads to https://127.0.0.1:{self.trap.port}, away from {origin}"),
            (origin.replace("https:", "http:") + "/steal", f"leads to {origin.replace('https:', 'http:')}, away from {origin}"),
            (f"//127.0.0.1:{self.trap.port}/steal", f"leads to https://127.0.0.1:{self.trap.port}, away from {origin}"),
        ]
        data = self.write_large()
        for location, told in cases:
            with self.subTest(location=location):
                self.server.reset()
                self.trap.received = b""
                record = self.plant_record("a.bin", location)
                result = run(self.env(), self.workspace, "a.bin")
                self.assert_no_secret(result)
                self.assertEqual(result.status, 0, result.stderr)
                self.assertEqual(self.trap.received, b"")
                self.assertIn(f"dorvs: a.bin: the record of an earlier upload {told}; starting a new upload\n".encode(),
                              result.stderr)
                self.assertEqual(self.upload_methods()[0], "POST")
                self.assertEqual(self.server.object_bytes("a.bin"), data)
                self.assertFalse(record.exists())


class PrivateStateTest(SecretsTestCase):
    """Records are kept only where no other user can plant or change one."""

    def test_a_folder_others_can_write_or_own_keeps_no_records(self):
        data = self.write_large()
        cases = [  # the folder, its change, what the notice says of the folder
            ("uploads", lambda path: path.chmod(0o777), "is writable by group or others"),
            ("uploads", lambda path: path.chmod(0o720), "is writable by group or others"),
            ("dorvs", lambda path: path.chmod(0o702), "is writable by group or others"),
        ]
        if os.geteuid() == 0:
            cases += [
                ("uploads", lambda path: os.chown(path, NOBODY, -1), "is owned by another user"),
                ("dorvs", lambda path: os.chown(path, NOBODY, -1), "is owned by another user"),
            ]
        for which, change, told in cases:
            with self.subTest(folder=which, told=told):
                shutil.rmtree(self.state, ignore_errors=True)
                self.server.reset()
                self.trap.received = b""
                record = self.plant_record("a.bin", f"http://127.0.0.1:{self.trap.port}/steal")
                planted = record.read_bytes()
                folder = self.uploads() if which == "uploads" else self.uploads().parent
                change(folder)
                result = run(self.env(), self.workspace, "a.bin")
                self.assert_no_secret(result)
                self.assertEqual(result.status, 0, result.stderr)
                self.assertEqual(self.trap.received, b"")
                notice = (f"dorvs: The folder {folder} of the records of unfinished uploads {told}; "
                          "uploads are resumed within this run only\n").encode()
                self.assertEqual(result.stderr.count(b"\n"), 1, result.stderr)
                self.assertEqual(result.stderr, notice)
                self.assertEqual(self.server.object_bytes("a.bin"), data)
                self.assertEqual(sorted(path.name for path in self.uploads().iterdir()), [record.name])
                self.assertEqual(record.read_bytes(), planted)

    def test_a_record_others_can_write_or_own_is_ignored(self):
        data = self.write_large()
        cases = [(lambda path: path.chmod(0o666), "is writable by group or others"),
                 (lambda path: path.chmod(0o620), "is writable by group or others")]
        if os.geteuid() == 0:
            cases.append((lambda path: os.chown(path, NOBODY, -1), "is owned by another user"))
        for change, told in cases:
            with self.subTest(told=told):
                self.server.reset()
                record = self.plant_record("a.bin", self.server.url.rstrip("/") + RESUMABLE_PATH + "/planted")
                change(record)
                result = run(self.env(), self.workspace, "a.bin")
                self.assert_no_secret(result)
                self.assertEqual(result.status, 0, result.stderr)
                self.assertEqual(result.stderr,
                                 f"dorvs: a.bin: ignoring the record {record} of an earlier upload: it {told}\n".encode())
                self.assertEqual(self.upload_methods()[0], "POST")
                self.assertEqual(self.server.object_bytes("a.bin"), data)
                self.assertEqual(list(self.uploads().glob("*.json")), [])


class PrintedTextTest(SecretsTestCase):
    def test_an_answer_quoting_the_key_prints_it_masked(self):
        (self.workspace / "a.json").write_bytes(b"{}")
        key = self.server.key
        cases = [  # the answer, what the printed text holds in place of the key
            (answer(400, json.dumps({"statusCode": "400", "error": "Bad Request",
                                     "message": f"Rejected header apikey: {key}"}).encode(),
                    headers=[("Content-Type", "application/json")]),
             b"Rejected header apikey: ***"),
            (answer(502, f"<html><body><h1>502</h1><pre>Authorization: Bearer {key}\r\napikey: {key}</pre>"
                         "</body></html>".encode(), headers=[("Content-Type", "text/html")]),
             b"Authorization: Bearer ***"),
        ]
        for canned, shown in cases:
            with self.subTest(shown=shown):
                self.server.reset()
                self.server.script(canned)
                result = run(self.env(DORVS_RETRIES="0"), self.workspace, "a.json")
                self.assert_no_secret(result)
                self.assertEqual(result.status, 1, result.stderr)
                self.assertIn(shown, result.stdout + result.stderr)

    def test_the_line_that_ends_the_run_prints_the_key_masked(self):
        # The path is outside text too: here it holds the key, and the failure that ends the
        # run names it twice (before the words and in the URL).
        name = f"a{self.server.key}.json"
        (self.workspace / name).write_bytes(b"{}")
        with socket.create_server(("127.0.0.1", 0)) as closed:
            port = closed.getsockname()[1]
        result = run(self.env(DORVS_RETRIES="0", DORVS_BASE_URL=f"https://127.0.0.1:{port}"), self.workspace, name)
        self.assert_no_secret(result)
        self.assertEqual(result.status, 1, result.stderr)
        self.assertTrue(result.stderr.startswith(b"dorvs: a***.json: "), result.stderr)
        self.assertIn(b"/a***.json", result.stderr)

    def test_a_proxy_password_read_as_a_port_is_not_printed(self):
        shape = "; give it as http://host:port, with user:password@ before the host if the proxy asks for them"
        cases = [  # variable, URL, how the URL is shown
            ("HTTPS_PROXY", "http://alice:Zq9SECRETpw", "http://***"),
            ("ALL_PROXY", "http://alice:Zq9SECRETpw", "http://***"),
            ("https_proxy", "http://alice:Zq9SECRETpw/", "http://***/"),
            ("HTTPS_PROXY", "socks5://alice:Zq9SECRETpw@proxy.invalid:99999", "socks5://***"),
        ]
        for variable, url, shown in cases:
            with self.subTest(variable=variable, url=url):
                env = self.env(DORVS_BASE_URL="https://storage.invalid")
                for name in ("https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"):
                    env.pop(name, None)
                env[variable] = url
                result = run(env, self.workspace, "a.json")
                self.assert_no_secret(result, "Zq9SECRETpw", "alice")
                self.assertEqual(result.status, 2, result.stderr)
                self.assertEqual(result.stdout, b"")
                self.assertEqual(result.stderr, f"dorvs: {variable} holds the proxy URL {shown}, which has a port that "
                                                f"is not a number from 1 to 65535{shape}\n".encode())


if __name__ == "__main__":
    unittest.main()
