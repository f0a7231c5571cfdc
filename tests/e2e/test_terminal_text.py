"""What reaches a terminal from outside the tool, run by run against the built dorvs.

A service message and a file name may hold bytes that a terminal acts on (an escape
sequence that retitles the window or clears the screen, a carriage return that hides what
came before). On a terminal each is shown escaped, as the progress line shows them; into a
pipe or a file the bytes are exactly those of the service and the name.

DORVS_BINARY names the binary.
"""

import json
import os
import select
import tempfile
import tty
import unittest
from pathlib import Path

import peers
from peers import Peer, base_environment, read_request
from support import BINARY, DorvsProcess, run_dorvs
RUN_TIMEOUT_SECONDS = 60

HOSTILE_MESSAGE = "\x1b]0;owned\x07\x1b[2J"
SHOWN_MESSAGE = rb"\x1b]0;owned\x07\x1b[2J"
NAME = "evil\x1b[2J\r\x07.txt"
SHOWN_NAME = rb"evil\x1b[2J\r\x07.txt"


def setUpModule():
    if not BINARY:
        raise unittest.SkipTest("DORVS_BINARY is not set")


def tearDownModule():
    peers.remove_tls_files()


def refuses_with_hostile_message(connection, peer) -> None:
    """Refuses each request with a service message holding escape sequences."""
    while not peer.stopping.is_set():
        read_request(connection)
        body = json.dumps({"statusCode": "403", "error": "Unauthorized", "message": HOSTILE_MESSAGE}).encode()
        connection.sendall(
            b"HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body) + body
        )


def read_all(fd: int, into: bytearray) -> bool:
    """Reads what is there; returns False once the other side is closed."""
    try:
        data = os.read(fd, 65536)
    except OSError:  # EIO: the slave side is closed
        return False
    into += data
    return bool(data)


def run_on_terminals(args, cwd, env) -> tuple[int, bytes, bytes]:
    """Runs with standard output and the error stream each on a pseudo-terminal of its own,
    in raw mode so that bytes arrive unchanged."""
    ends = [os.openpty(), os.openpty()]
    for _, slave in ends:
        tty.setraw(slave)
    process = DorvsProcess(args, cwd, env, stdout=ends[0][1], stderr=ends[1][1])
    for _, slave in ends:
        os.close(slave)
    received = [bytearray(), bytearray()]
    open_ends = {ends[0][0]: received[0], ends[1][0]: received[1]}
    while open_ends:
        ready, _, _ = select.select(list(open_ends), [], [], RUN_TIMEOUT_SECONDS)
        if not ready:
            process.kill()
            raise AssertionError("the run never ended")
        for fd in ready:
            if not read_all(fd, open_ends[fd]):
                del open_ends[fd]
                os.close(fd)
    status = process.wait(RUN_TIMEOUT_SECONDS)
    process.check_streams(bytes(received[0]), bytes(received[1]))
    return status, bytes(received[0]), bytes(received[1])


def run_into_pipes(args, cwd, env) -> tuple[int, bytes, bytes]:
    run = run_dorvs(args, cwd, env, RUN_TIMEOUT_SECONDS)
    return run.status, run.stdout, run.stderr


class TerminalTextTest(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory(prefix="dorvs-terminal-text-")
        self.addCleanup(folder.cleanup)
        self.folder = Path(folder.name)
        (self.folder / NAME).write_bytes(b"{}")

    def runs(self, env, *paths):
        args = list(paths)
        env = dict(env, DORVS_PROGRESS="0")
        return run_on_terminals(args, self.folder, env), run_into_pipes(args, self.folder, env)

    def test_a_hostile_service_message_and_file_name_are_escaped_on_a_terminal_only(self):
        with Peer(refuses_with_hostile_message) as peer:
            terminal, pipe = self.runs(peer.client_env(base_environment()), NAME)
        self.assertEqual(
            terminal,
            (1,
             b"Uploading " + SHOWN_NAME + b"\n" + SHOWN_MESSAGE + b"\n"
             + b"Positional arguments: [" + SHOWN_NAME + b"]\nDone\n",
             b""),
        )
        raw_name = NAME.encode()
        self.assertEqual(
            pipe,
            (1,
             b"Uploading " + raw_name + b"\n" + HOSTILE_MESSAGE.encode() + b"\n"
             + b"Positional arguments: [" + raw_name + b"]\nDone\n",
             b""),
        )

    def test_a_file_name_in_a_diagnostic_is_escaped_on_a_terminal_only(self):
        missing = "gone\x1b]0;owned\x07.txt"
        with Peer(peers.answers_stored) as peer:
            terminal, pipe = self.runs(peer.client_env(base_environment()), missing)
        self.assertEqual(
            terminal,
            (1, rb"Uploading gone\x1b]0;owned\x07.txt" + b"\n",
             rb"dorvs: gone\x1b]0;owned\x07.txt: Cannot read gone\x1b]0;owned\x07.txt: No such file or directory"
             + b"\n"),
        )
        self.assertEqual(
            pipe,
            (1, b"Uploading " + missing.encode() + b"\n",
             b"dorvs: " + missing.encode() + b": Cannot read " + missing.encode() + b": No such file or directory\n"),
        )

    def test_the_usage_text_is_the_same_on_a_terminal(self):
        terminal, pipe = self.runs(base_environment(), "--help")
        self.assertEqual(terminal, pipe)
        self.assertEqual(terminal[0], 0)
        self.assertGreater(terminal[1].count(b"\n"), 2)


if __name__ == "__main__":
    unittest.main()
