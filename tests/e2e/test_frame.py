"""Runs the built dorvs binary and compares what it prints, byte for byte, and its exit status.

DORVS_BINARY names the binary. None of these runs needs the storage service: they end before
a request is sent, or hold a request in flight against a local socket that never answers.
"""

import os
import secrets
import select
import socket
import subprocess
import tempfile
import time
import unittest

from support import BINARY, DorvsProcess, assert_key_hidden, run_dorvs

USAGE = (
    b"Usage: dorvs <flags> [arguments]\n"
    b"-h, --help       Print this usage information.\n"
    b"-v, --verbose    Show additional command output.\n"
    b"    --version    Print the tool version.\n"
)
VERSION = b"dorvs version: 0.0.1\n"


def malformed(message):
    """The report of a malformed command line: message, empty line, usage text, Done."""
    return message + b"\n\n" + USAGE + b"Done\n"


def fresh_api_key():
    """A key of the service's shape (three base64url segments, 208 characters), new each run."""
    segment = lambda length: secrets.token_urlsafe(length)[:length]
    return ".".join([segment(36), segment(130), segment(40)])


class FrameTestCase(unittest.TestCase):
    def setUp(self):
        if not BINARY:
            self.skipTest("DORVS_BINARY is not set")
        folder = tempfile.TemporaryDirectory(prefix="dorvs-frame-")
        self.addCleanup(folder.cleanup)
        self.folder = folder.name
        self.api_key = fresh_api_key()

    def environment(self, base_url=None):
        """The test's own environment: no settings unless a base URL is given."""
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C"}
        if base_url is not None:
            env["DORVS_BASE_URL"] = base_url
            env["DORVS_API_KEY"] = self.api_key
        return env

    def run_tool(self, *arguments, base_url=None):
        return run_dorvs(arguments, self.folder, self.environment(base_url), 60)

    def assert_run(self, result, stdout, status):
        self.assertEqual(result.stdout, stdout)
        self.assertEqual(result.stderr, b"")
        self.assertEqual(result.status, status)

    def assert_key_hidden(self, result):
        assert_key_hidden(self.api_key, {"standard output": result.stdout, "the error stream": result.stderr})


class FlagTest(FrameTestCase):
    """Help and version end the run before any setting is read, so none is given."""

    def test_help_prints_the_usage_text_only(self):
        for arguments in (["--help"], ["-h"], ["-vh"], ["-hh", "--help"]):
            with self.subTest(arguments=arguments):
                self.assert_run(self.run_tool(*arguments), USAGE, 0)

    def test_help_beats_version_verbose_and_paths(self):
        for arguments in (
            ["--version", "--help"],
            ["a.txt", "--version", "-v", "-h", "b.txt"],
            ["-v", "--help", "--", "x"],
        ):
            with self.subTest(arguments=arguments):
                self.assert_run(self.run_tool(*arguments), USAGE, 0)

    def test_version_beats_verbose_and_paths(self):
        for arguments in (["--version"], ["-v", "a.txt", "--version", "b.txt"]):
            with self.subTest(arguments=arguments):
                self.assert_run(self.run_tool(*arguments), VERSION, 0)

    def test_help_after_the_end_of_options_is_a_path(self):
        result = self.run_tool("--", "--help")
        self.assertEqual(result.stdout, b"")
        self.assertEqual(result.status, 2)
        self.assertTrue(result.stderr.startswith(b"dorvs: DORVS_BASE_URL"), result.stderr)


class MalformedLineTest(FrameTestCase):
    """A malformed command line is reported with the usage text and ends with status 2."""

    CASES = [
        (["--bogus"], b'Could not find an option named "bogus".'),
        (["-hx"], b'Could not find an option with short name "-x".'),
        (["-x"], b'Could not find an option or flag "-x".'),
        (["-h=1"], b'Option "-h" is a flag and cannot handle value "=1".'),
        (["--help="], b'Flag option "help" should not be given a value.'),
        (["--no-verbose"], b'Cannot negate option "no-verbose".'),
        # Parsing comes first: help or version does not hide a malformed argument.
        (["--help", "--bogus"], b'Could not find an option named "bogus".'),
        (["--bogus", "--help"], b'Could not find an option named "bogus".'),
        (["--version", "-V"], b'Could not find an option or flag "-V".'),
        # With verbose, still no summary line.
        (["-v", "a.txt", "--hel"], b'Could not find an option named "hel".'),
    ]

    def test_prints_the_message_the_usage_text_and_done(self):
        for arguments, message in self.CASES:
            with self.subTest(arguments=arguments):
                self.assert_run(self.run_tool(*arguments), malformed(message), 2)

    def test_reads_no_settings(self):
        # Valid settings change nothing: the run ends before the client is set up.
        result = self.run_tool("--bogus", "a.txt", base_url="https://127.0.0.1:9")
        self.assert_run(result, malformed(b'Could not find an option named "bogus".'), 2)


class RunTest(FrameTestCase):
    """Runs that get past the flags but send nothing to the service."""

    BASE_URL = "https://127.0.0.1:9"

    def test_no_paths_prints_the_empty_list_and_done(self):
        result = self.run_tool(base_url=self.BASE_URL)
        self.assert_run(result, b"Positional arguments: []\nDone\n", 0)

    def test_verbose_lists_the_arguments_as_typed(self):
        result = self.run_tool("-v", "--", base_url=self.BASE_URL)
        self.assert_run(
            result,
            b"Positional arguments: []\n[VERBOSE] All arguments: [-v, --]\nDone\n",
            0,
        )

    def test_missing_settings_abort_with_one_line_and_status_2(self):
        result = self.run_tool("a.txt")
        self.assertEqual(result.stdout, b"")
        self.assertEqual(result.status, 2)
        self.assertTrue(result.stderr.startswith(b"dorvs: "), result.stderr)
        self.assertEqual(result.stderr.count(b"\n"), 1)
        self.assertTrue(result.stderr.endswith(b"\n"))

    def test_malformed_settings_never_show_the_key(self):
        for base_url in ("ftp://example.com", "https://example.com/path"):
            with self.subTest(base_url=base_url):
                result = self.run_tool("a.txt", base_url=base_url)
                self.assertEqual(result.stdout, b"")
                self.assertEqual(result.status, 2)
                self.assertTrue(result.stderr.startswith(b"dorvs: "), result.stderr)
                self.assert_key_hidden(result)

    def test_unreadable_file_aborts_after_the_lines_already_printed(self):
        result = self.run_tool("-v", "missing.txt", "other.txt", base_url=self.BASE_URL)
        self.assertEqual(result.stdout, b"Uploading missing.txt\n")
        self.assertEqual(result.status, 1)
        self.assertTrue(result.stderr.startswith(b"dorvs: "), result.stderr)
        self.assertEqual(result.stderr.count(b"\n"), 1)
        self.assertTrue(result.stderr.endswith(b"\n"))
        self.assert_key_hidden(result)


class FlushTest(FrameTestCase):
    """A line is out on the pipe while the request it announces is still in flight."""

    def test_uploading_line_arrives_before_the_request_ends(self):
        with open(os.path.join(self.folder, "a.txt"), "wb") as file:
            file.write(b"hello\n")
        # A local socket that accepts and never answers holds the request open.
        with socket.create_server(("127.0.0.1", 0)) as server:
            port = server.getsockname()[1]
            process = DorvsProcess(
                ["a.txt"],
                self.folder,
                self.environment(f"https://127.0.0.1:{port}"),
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
            )
            try:
                server.settimeout(30)
                connection, _ = server.accept()
                with connection:
                    line = process.checked("standard output", self.read_line(process.stdout, time.monotonic() + 30))
                    self.assertEqual(line, b"Uploading a.txt\n")
                    self.assertIsNone(process.poll(), "the run ended before its request did")
            finally:
                process.kill()
                process.communicate(timeout=30)

    @staticmethod
    def read_line(stream, deadline):
        received = b""
        while not received.endswith(b"\n"):
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                break
            ready, _, _ = select.select([stream], [], [], remaining)
            if not ready:
                break
            chunk = os.read(stream.fileno(), 4096)
            if not chunk:
                break
            received += chunk
        return received


if __name__ == "__main__":
    unittest.main()
