"""Publishes large files beside small ones with several requests in flight, through nginx
(HTTP/2) in front of the local storage server.

Over HTTP/2 a stream sends no more per round trip than the server's window for it, so a large
body (a file over 8 MiB, a resumable chunk of the full chunk size) goes on an HTTP/1.1
connection of its own, which no small file's request uses, while the small files share one
multiplexed connection. The lines and the exit status are those of one job.

nginx's access log tells each request's protocol and connection. DORVS_BINARY names the
binary.
"""

import random
import tempfile
import time
import unittest
from pathlib import Path

import peers
from support import JobsTestCase, Nginx, Run, needs_binary, needs_nginx, run_dorvs

MIB = 1 << 20


def tearDownModule():
    peers.remove_tls_files()


def small_files(count: int, seed: int) -> list[tuple[str, bytes]]:
    generator = random.Random(seed)
    return [(f"site/p{index:02}.txt", generator.randbytes(generator.randint(1, 4096))) for index in range(count)]


class LoggedRequest:
    """One line of the access log: protocol, connection number, method, path and status."""

    def __init__(self, line: str):
        self.protocol, self.connection, self.method, self.path, self.status = line.split()

    def __repr__(self) -> str:
        return f"{self.protocol} #{self.connection} {self.method} {self.path} {self.status}"


@needs_binary
@needs_nginx
class LargeBodiesApartTest(JobsTestCase):
    def publish_through_nginx(self, files, jobs: str, **settings) -> tuple[Run, list[LoggedRequest]]:
        """Publishes the files with `jobs` requests in flight through a fresh nginx in front
        of a fresh server; returns the run and nginx's log of its requests."""
        workspace = self.workspace(files)
        paths = [path for path, _ in files]
        with self.server() as server, Nginx(server.port, http2=True, upstream_tls=True) as nginx:
            env = dict(self.front_env(server, nginx, jobs), **settings)
            run = run_dorvs(paths, workspace, env)
            log = self.logged(nginx, len(server.requests(bodies=False)))
            self.assert_stored(server, dict(files))
            return run, log

    def front_env(self, server, nginx: Nginx, jobs: str) -> dict:
        state = tempfile.mkdtemp(dir=self.root)
        env = server.client_env()
        env.update(DORVS_BASE_URL=f"https://127.0.0.1:{nginx.port}", SSL_CERT_FILE=str(peers.tls_files()[0]),
                   DORVS_JOBS=jobs, XDG_STATE_HOME=state)
        return env

    @staticmethod
    def logged(nginx: Nginx, count: int) -> list[LoggedRequest]:
        """The access log once it holds `count` requests (nginx writes a line after its answer)."""
        deadline = time.monotonic() + 10
        path = nginx.folder / "access.log"
        while True:
            lines = path.read_text().splitlines() if path.exists() else []
            if len(lines) >= count or time.monotonic() > deadline:
                return [LoggedRequest(line) for line in lines]
            time.sleep(0.05)

    def assert_large_apart(self, log: list[LoggedRequest], is_large) -> None:
        large = [each for each in log if is_large(each)]
        small = [each for each in log if not is_large(each)]
        self.assertTrue(large and small, log)
        self.assertEqual({each.protocol for each in large}, {"HTTP/1.1"}, log)
        self.assertEqual({each.protocol for each in small}, {"HTTP/2.0"}, log)
        # The small files share one connection, and none of them goes on a large body's.
        self.assertEqual(len({each.connection for each in small}), 1, log)
        self.assertFalse({each.connection for each in large} & {each.connection for each in small}, log)

    def test_a_file_over_8_mib_goes_on_a_connection_of_its_own(self):
        files = small_files(12, seed=1)
        files.insert(3, ("scene.bin", random.Random(2).randbytes(9 * MIB)))
        single, _ = self.publish_through_nginx(files, "1")
        run, log = self.publish_through_nginx(files, "8")
        self.assertEqual(run, single)
        self.assertEqual(run.status, 0, run.stderr)
        # Only its body goes apart: the HEAD that asks about it first has none.
        self.assert_large_apart(log, lambda each: each.method == "POST" and each.path.endswith("/scene.bin"))

    def test_resumable_chunks_of_the_full_size_go_on_a_connection_of_their_own(self):
        files = small_files(12, seed=3)
        # Chunks of 1 MiB, 1 MiB and half of one: the short last one is shared.
        files.insert(2, ("film.bin", random.Random(4).randbytes(5 * MIB // 2)))
        settings = {"DORVS_RESUMABLE": "1", "DORVS_CHUNK_MIB": "1"}
        single, _ = self.publish_through_nginx(files, "1", **settings)
        run, log = self.publish_through_nginx(files, "8", **settings)
        self.assertEqual(run, single)
        self.assertEqual(run.status, 0, run.stderr)
        patches = [each for each in log if each.method == "PATCH"]
        self.assertEqual(len(patches), 3, log)
        self.assert_large_apart(log, lambda each: each in patches[:2])
        # One after another, the full chunks reuse the connection they go on.
        self.assertEqual(len({each.connection for each in patches[:2]}), 1, log)


if __name__ == "__main__":
    unittest.main()
