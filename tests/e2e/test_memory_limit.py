"""Runs dorvs under a lowered address-space limit (as `ulimit -v` sets it) with a file larger
than the memory it may have.

A file that cannot be held must end the run like any unreadable file: the path named with a
clear reason on one line of the error stream, exit status 1, no crash, and nothing sent for
it. The big file is sparse, so it costs no disk.

DORVS_BINARY names the binary; DORVS_SOURCE_DIR the source tree (for the server script).
Skipped when DORVS_SANITIZED is set: AddressSanitizer reserves terabytes of address space
and cannot start under such a limit.
"""

import os
import re
import subprocess
import tempfile
import unittest
from pathlib import Path

from server_harness import StorageServer

try:
    import resource
except ImportError:  # not a POSIX system
    resource = None

BINARY = os.environ.get("DORVS_BINARY", "")
MIB = 1024 * 1024
ADDRESS_SPACE_LIMIT = 256 * MIB
RUN_TIMEOUT_SECONDS = 120


def limit_address_space():
    """Runs in the child between fork and exec: the limit applies to dorvs alone."""
    resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE_LIMIT, ADDRESS_SPACE_LIMIT))


def setUpModule():
    if not BINARY:
        raise unittest.SkipTest("DORVS_BINARY is not set")
    if os.environ.get("DORVS_SANITIZED"):
        raise unittest.SkipTest("a sanitized build cannot run under an address-space limit")
    if resource is None or not hasattr(resource, "RLIMIT_AS"):
        raise unittest.SkipTest("no address-space limit on this system")


class MemoryLimitTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = StorageServer().start()
        cls.addClassCleanup(cls.server.stop)

    def setUp(self):
        self.server.reset()
        folder = tempfile.TemporaryDirectory(prefix="dorvs-memory-")
        self.addCleanup(folder.cleanup)
        self.folder = Path(folder.name)
        (self.folder / "small.json").write_bytes(b'{"small":true}')
        (self.folder / "after.json").write_bytes(b"{}")

    def sparse_file(self, name, size):
        with open(self.folder / name, "wb") as file:
            try:
                file.truncate(size)
            except OSError as error:  # e.g. EFBIG from a file system with a lower size limit
                self.skipTest(f"cannot make a sparse file of {size} bytes here: {error}")
        return name

    def run_limited(self, *paths):
        env = self.server.client_env({"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C"})
        return subprocess.run(
            [BINARY, *paths],
            cwd=self.folder,
            env=env,
            stdin=subprocess.DEVNULL,
            capture_output=True,
            timeout=RUN_TIMEOUT_SECONDS,
            preexec_fn=limit_address_space,
        )

    def assert_cannot_read(self, result, path):
        """One diagnostic line naming the path, with a reason that speaks of memory."""
        diagnostic = re.fullmatch(rb"dorvs: Cannot read (.+?): (.+)\n", result.stderr)
        self.assertIsNotNone(diagnostic, result.stderr)
        self.assertEqual(diagnostic.group(1), path.encode())
        self.assertIn(b"memory", diagnostic.group(2).lower(), result.stderr)

    def assert_key_hidden(self, result):
        key = self.server.key.encode()
        self.assertNotIn(key, result.stdout)
        self.assertNotIn(key, result.stderr)

    def test_a_file_beyond_the_limit_ends_the_run_after_the_files_before_it(self):
        # Four times the limit, and in the middle of the list: the file before it is stored
        # under the same limit, nothing is sent for it, and the run stops there.
        big = self.sparse_file("big scene.bin", 4 * ADDRESS_SPACE_LIMIT)
        result = self.run_limited("small.json", big, "after.json")

        self.assertEqual(result.returncode, 1, result.stderr)  # negative: killed by a signal
        self.assertEqual(result.stdout, f"Uploading small.json\nUploading {big}\n".encode())
        self.assert_cannot_read(result, big)
        self.assert_key_hidden(result)
        targets = [request.target for request in self.server.requests(bodies=False)]
        self.assertEqual(targets, ["/storage/v1/object/dorv/small.json"])
        self.assertEqual([name for name, _, _ in self.server.stored_objects()], ["small.json"])

    def test_a_file_far_beyond_any_memory_is_refused_the_same_way(self):
        # 1 TiB: more than the machine could hold even without the limit.
        big = self.sparse_file("huge.bin", 1 << 40)
        result = self.run_limited(big)

        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(result.stdout, f"Uploading {big}\n".encode())
        self.assert_cannot_read(result, big)
        self.assertEqual(self.server.requests(bodies=False), [])


if __name__ == "__main__":
    unittest.main()
