"""A failed write to standard output ends the run of the built dorvs, as in coreutils.

A full disk (/dev/full) or, when SIGPIPE is ignored, a pipe whose reader has gone, is a
failure: "dorvs: cannot write to standard output: {reason}" on the error stream and exit
status 1, so that a script never takes a lost log for a good run. With SIGPIPE at its
default, a closed pipe ends the run by the signal.

DORVS_BINARY names the binary.
"""

import os
import signal
import tempfile
import unittest
from pathlib import Path

import peers
from peers import Peer, base_environment
from support import BINARY, run_dorvs

RUN_TIMEOUT_SECONDS = 60


def setUpModule():
    if not BINARY:
        raise unittest.SkipTest("DORVS_BINARY is not set")


def tearDownModule():
    peers.remove_tls_files()


def ignore_sigpipe():
    signal.signal(signal.SIGPIPE, signal.SIG_IGN)


class OutputFailureTest(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory(prefix="dorvs-output-failure-")
        self.addCleanup(folder.cleanup)
        self.folder = Path(folder.name)
        (self.folder / "a.json").write_bytes(b"{}")

    def run_to(self, stdout, env, *args, preexec_fn=None):
        run = run_dorvs(args, self.folder, env, RUN_TIMEOUT_SECONDS, stdout=stdout, preexec_fn=preexec_fn)
        return run.status, run.stderr

    def test_a_full_disk_on_standard_output_fails_the_run(self):
        with Peer(peers.answers_stored) as peer, open("/dev/full", "wb") as full:
            env = peer.client_env(base_environment())
            for args in (["a.json"], ["--version"], ["--help"], ["--no-such-flag"]):
                with self.subTest(args=args):
                    self.assertEqual(
                        self.run_to(full, env, *args),
                        (1, b"dorvs: cannot write to standard output: No space left on device\n"),
                    )
            # The first line failed, so the run ended before anything was sent.
            self.assertEqual(peer.connections, 0)

    def test_a_closed_pipe_fails_the_run_or_ends_it_by_the_signal(self):
        with Peer(peers.answers_stored) as peer:
            env = peer.client_env(base_environment())
            for preexec_fn, expected in (
                (ignore_sigpipe, (1, b"dorvs: cannot write to standard output: Broken pipe\n")),
                (None, (-signal.SIGPIPE, b"")),
            ):
                with self.subTest(sigpipe="ignored" if preexec_fn else "default"):
                    reader, writer = os.pipe()
                    os.close(reader)
                    try:
                        self.assertEqual(self.run_to(writer, env, "a.json", preexec_fn=preexec_fn), expected)
                    finally:
                        os.close(writer)


if __name__ == "__main__":
    unittest.main()
