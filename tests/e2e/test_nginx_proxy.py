"""Runs dorvs through nginx in front of a peer that behaves as the service does.

The service answers "Duplicate" to a POST of an object that exists within milliseconds,
before it reads the body, and closes the connection. nginx, still forwarding the body,
then meets a broken pipe and answers 502 with a page of its own. A file over 8 MiB is
therefore asked about with HEAD first, and replaced with a PUT at once.

nginx runs in the foreground with everything it writes in its own folder, as bench/ runs
it. To measure more than the test does (say 256 MiB, 8 times):
    DORVS_BINARY=build/bin/dorvs python3 tests/e2e/test_nginx_proxy.py measure 256 8
"""

import hashlib
import os
import sys
import tempfile
import time
import unittest
from pathlib import Path

import peers
from peers import Peer, base_environment, read_body, read_head
from support import BINARY, NGINX, Nginx, Run, run_dorvs

MIB = 1 << 20


def service_with_early_duplicate(connection, peer) -> None:
    """The object exists: HEAD says so, a POST is refused as "Duplicate" at once, before its
    body is read, and the connection closed; a PUT is read whole and stored."""
    while not peer.stopping.is_set():
        head, headers = read_head(connection)
        method = head.split(b" ", 1)[0]
        peer.note(method=method.decode())
        if method == b"HEAD":
            connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nETag: \"00\"\r\n\r\n")
            continue
        if method == b"POST":
            body = b'{"statusCode":"409","error":"Duplicate","message":"The resource already exists"}'
            connection.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\n"
                               b"Connection: close\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
            return
        digest = hashlib.sha256()
        length = int(headers.get("content-length", "0"))
        received = read_body(connection, length, digest.update)
        peer.note(method="PUT body", received=received, length=length)
        connection.sendall(peers.stored_answer())


def republish(folder: Path, size: int) -> tuple[Run, list[dict]]:
    """Publishes a file of `size` bytes to nginx in front of the early-"Duplicate" peer."""
    with Peer(service_with_early_duplicate, tls=False) as service, Nginx(service.port) as nginx:
        env = dict(base_environment(), DORVS_BASE_URL=f"https://127.0.0.1:{nginx.port}",
                   DORVS_API_KEY=service.key, SSL_CERT_FILE=str(peers.tls_files()[0]))
        run = run_dorvs(["scene.bin"], folder, env)
        time.sleep(0.2)  # the peer notes the PUT's body just after it answers
        return run, list(service.notes)


class RepublishThroughNginxTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not BINARY:
            raise unittest.SkipTest("DORVS_BINARY is not set")
        if not os.access(NGINX, os.X_OK):
            raise unittest.SkipTest(f"{NGINX} is missing (the nginx-light package)")

    def test_republishing_64_mib_asks_first_and_sends_the_body_once(self):
        with tempfile.TemporaryDirectory(prefix="dorvs-nginx-run-") as folder:
            with open(Path(folder) / "scene.bin", "wb") as file:
                file.truncate(64 * MIB)
            run, notes = republish(Path(folder), 64 * MIB)
            self.assertEqual(run.stderr, b"")
            self.assertEqual(run.stdout, b"Uploading scene.bin\nFile exists, updating scene.bin instead\n"
                                         b"Positional arguments: [scene.bin]\nDone\n")
            self.assertEqual(run.status, 0)
            self.assertEqual([note["method"] for note in notes], ["HEAD", "PUT", "PUT body"])
            self.assertEqual(notes[-1]["received"], notes[-1]["length"])


def measure(mib: int, times: int) -> None:
    successes = 0
    with tempfile.TemporaryDirectory(prefix="dorvs-nginx-run-") as folder:
        with open(Path(folder) / "scene.bin", "wb") as file:
            file.truncate(mib * MIB)
        for attempt in range(times):
            started = time.monotonic()
            run, notes = republish(Path(folder), mib * MIB)
            successes += run.status == 0
            print(f"{attempt + 1}: exit {run.status} in {time.monotonic() - started:.1f} s, "
                  f"requests {[note['method'] for note in notes if 'received' not in note]}")
    print(f"{successes} of {times} republished {mib} MiB")


if __name__ == "__main__" and sys.argv[1:2] == ["measure"]:
    measure(int(sys.argv[2]), int(sys.argv[3]))
    peers.remove_tls_files()
elif __name__ == "__main__":
    unittest.main()
