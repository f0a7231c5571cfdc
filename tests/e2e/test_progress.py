"""The progress line of the built dorvs binary, on a pseudo-terminal and off it.

Each case runs dorvs with standard output to a pipe and the error stream to a pseudo-terminal
(or a pipe), against an HTTPS peer (peers.py) that reads the upload slowly and holds its
answer until the case lets it go, so that the request runs as long as the case needs. What the terminal received is checked byte for byte: only lines drawn in place
("\\r", the line, "\\x1b[K"), the last write erasing the line, and nothing at all when progress
is not wanted. Standard output stays what it is without a terminal, and the API key shows up
on neither stream.

DORVS_BINARY names the binary.
"""

import fcntl
import os
import re
import shutil
import signal
import struct
import subprocess
import tempfile
import termios
import threading
import time
import tty
import unittest
from pathlib import Path
from typing import Callable, NamedTuple

import peers
from peers import Peer
from support import BINARY, DorvsProcess, assert_files_hold_no_key, assert_key_hidden
# Generous limits against hangs; no case depends on how fast anything is.
WAIT_TIMEOUT_SECONDS = 60
RUN_TIMEOUT_SECONDS = 120

PATH = "slow\tfile.bin"
SHOWN_PATH = rb"slow\tfile.bin"
# Large enough that the client's socket buffers cannot take it whole at once, so that the
# line shows bytes moving; the other cases need no more than a request that runs a while.
SLOW_UPLOAD_BYTES = 8 * 1024 * 1024
UPLOAD_BYTES = 256 * 1024
# The peer takes the body in steps of this size with a pause between them.
READ_STEP_BYTES = 64 * 1024
READ_PAUSE_SECONDS = 0.05
# Long enough for a line to appear, had it been wanted: it appears after one second.
SILENT_HOLD_SECONDS = 2.5

ERASE = b"\r\x1b[K"
# A line drawn in place: carriage return, the line (with nothing that moves the cursor or
# starts an escape sequence), erase to the end of the row.
DRAWING = re.compile(rb"\r([^\r\n\x1b]*)\x1b\[K")
SIZE = rb"\d+(?: B|\.\d (?:KiB|MiB|GiB))"
SLOW_UPLOAD_FIGURES = re.compile(rb"  " + SIZE + rb" / 8\.0 MiB  \d{1,3}%  " + SIZE + rb"/s$")

STORED = b"Uploading slow\tfile.bin\nPositional arguments: [slow\tfile.bin]\nDone\n"


# -- running the tool ---------------------------------------------------------


class Run(NamedTuple):
    stdout: bytes
    errors: bytes  # everything written to the error stream, pseudo-terminal or pipe
    status: int


class Terminal:
    """A pseudo-terminal in raw mode (bytes arrive unchanged) and what was written to it."""

    def __init__(self, columns: int):
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        self.resize(columns)
        self._received = bytearray()
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, daemon=True)

    def start_reading(self) -> None:
        """Starts collecting; call once the child holds the slave, which is closed here."""
        os.close(self.slave)
        self._reader.start()

    def resize(self, columns: int) -> None:
        fcntl.ioctl(self.master, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))

    def received(self) -> bytes:
        with self._lock:
            return bytes(self._received)

    def wait_for(self, condition: Callable[[bytes], bool], what: str) -> bytes:
        deadline = time.monotonic() + WAIT_TIMEOUT_SECONDS
        while not condition(self.received()):
            if time.monotonic() > deadline:
                raise AssertionError(f"no {what} on the terminal; got {self.received()!r}")
            time.sleep(0.02)
        return self.received()

    def finish(self) -> bytes:
        """Returns everything written, once every writer has closed the slave."""
        self._reader.join(WAIT_TIMEOUT_SECONDS)
        os.close(self.master)
        return self.received()

    def _read(self) -> None:
        while True:
            try:
                data = os.read(self.master, 65536)
            except OSError:  # EIO: the last writer is gone
                return
            if not data:
                return
            with self._lock:
                self._received += data


def default_ending_signals() -> None:
    """Gives the child the default action of the signals that end a run: a test run under
    nohup would otherwise hand it SIGHUP ignored, which dorvs rightly leaves ignored."""
    for ending in (signal.SIGINT, signal.SIGTERM, signal.SIGQUIT, signal.SIGHUP):
        signal.signal(ending, signal.SIG_DFL)


def as_under_nohup() -> None:
    """The ending signals' default actions, but SIGHUP ignored, as nohup leaves it."""
    default_ending_signals()
    signal.signal(signal.SIGHUP, signal.SIG_IGN)


def drawings(errors: bytes) -> list[bytes]:
    """The lines drawn in place, in order (an erase draws an empty one)."""
    return [match.group(1) for match in DRAWING.finditer(errors)]


# -- the cases ----------------------------------------------------------------


class ProgressTestCase(unittest.TestCase):
    """Each case runs against a peer that reads the upload slowly and holds its answer until
    the case lets it go (`go_on`), so that the request runs as long as the case needs."""

    @classmethod
    def setUpClass(cls):
        if not BINARY:
            raise unittest.SkipTest("DORVS_BINARY is not set")

    @classmethod
    def tearDownClass(cls):
        peers.remove_tls_files()

    def setUp(self):
        workspace = tempfile.TemporaryDirectory(prefix="dorvs-progress-")
        self.addCleanup(workspace.cleanup)
        self.workspace = Path(workspace.name)
        self.write_upload(UPLOAD_BYTES)

    def write_upload(self, size: int) -> None:
        (self.workspace / PATH).write_bytes(os.urandom(size))

    def server(self, hold_seconds: float = WAIT_TIMEOUT_SECONDS, drop: bool = False) -> Peer:
        behaviour = peers.reads_slowly(READ_STEP_BYTES, READ_PAUSE_SECONDS, hold_seconds, drop)
        return Peer(behaviour, receive_buffer=READ_STEP_BYTES)

    def environment(self, server: Peer, **variables) -> dict:
        base = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C", "TERM": "xterm"}
        return dict(server.client_env(base), **variables)

    def run_dorvs(self, env: dict, terminal: Terminal | None,
                  while_running: Callable[[subprocess.Popen], None] = lambda process: None,
                  signals: Callable[[], None] = default_ending_signals, args=(PATH,),
                  stdin=subprocess.DEVNULL) -> Run:
        """Runs `dorvs PATH` (or `args`) with the error stream on the terminal, or on a pipe
        without one; `while_running` acts on the running process, `signals` sets the child's
        signal actions. Checks that the key shows nowhere."""
        process = DorvsProcess(list(args), self.workspace, env, stdin=stdin, stdout=subprocess.PIPE,
                               stderr=terminal.slave if terminal else subprocess.PIPE, preexec_fn=signals)
        try:
            if terminal:
                terminal.start_reading()
            while_running(process)
            stdout, errors = process.communicate(timeout=RUN_TIMEOUT_SECONDS)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
            if terminal:
                errors = terminal.finish()
        process.check_streams(stdout, errors)
        return Run(stdout, errors, process.returncode)

    def assert_drawn_in_place(self, errors: bytes) -> None:
        """Only lines drawn in place reached the terminal, and the last one erased the line."""
        self.assertEqual(b"".join(match.group(0) for match in DRAWING.finditer(errors)), errors)
        self.assertTrue(errors.endswith(ERASE), errors[-200:])

    def test_shows_the_progress_in_place_and_erases_it(self):
        self.write_upload(SLOW_UPLOAD_BYTES)
        terminal = Terminal(columns=120)
        narrow_from = []

        def narrow_the_terminal(process):
            terminal.wait_for(lambda received: drawings(received), "progress")
            narrow_from.append(len(terminal.received()))
            terminal.resize(40)
            # The first drawing after the resize may have measured the old width.
            terminal.wait_for(lambda received: len(drawings(received[narrow_from[0]:])) >= 2,
                              "drawing after the resize")
            server.go_on.set()

        with self.server() as server:
            run = self.run_dorvs(self.environment(server), terminal, narrow_the_terminal)

        self.assertEqual(run.stdout, STORED)
        self.assertEqual(run.status, 0)
        self.assert_drawn_in_place(run.errors)
        wide = drawings(run.errors[: narrow_from[0]])
        narrow = drawings(run.errors[narrow_from[0]:])[1:-1]
        self.assertTrue(wide and narrow, run.errors)
        for line in wide:
            self.assertRegex(line, re.escape(SHOWN_PATH) + SLOW_UPLOAD_FIGURES.pattern)
        for line in narrow:
            self.assertLessEqual(len(line), 39, line)
            self.assertRegex(line, rb"^slow\\tfile\.bin  \d")
        self.assertEqual(drawings(run.errors)[-1], b"", "the last drawing erases the line")
        # Redrawn while the bytes move: the share sent grows, and never goes back.
        shares = [int(share) for share in re.findall(rb"  (\d{1,3})%", run.errors)]
        self.assertEqual(shares, sorted(shares))
        self.assertGreater(len(set(shares)), 1, run.errors)

    def test_with_several_jobs_shows_the_whole_run(self):
        self.write_upload(SLOW_UPLOAD_BYTES)
        terminal = Terminal(columns=120)

        def let_it_end(process):
            terminal.wait_for(lambda received: len(drawings(received)) >= 2, "run progress")
            server.go_on.set()

        with self.server() as server:
            run = self.run_dorvs(self.environment(server, DORVS_JOBS="2"), terminal, let_it_end)

        self.assertEqual(run.stdout, STORED)
        self.assertEqual(run.status, 0)
        self.assert_drawn_in_place(run.errors)
        for line in drawings(run.errors)[:-1]:
            self.assertRegex(line, rb"^[01]/1 files" + SLOW_UPLOAD_FIGURES.pattern)
        self.assertEqual(drawings(run.errors)[-1], b"", "the last drawing erases the line")

    def test_while_paths_are_read_the_run_shows_no_totals(self):
        self.write_upload(SLOW_UPLOAD_BYTES)
        terminal = Terminal(columns=120)
        read_end, write_end = os.pipe()
        untotalled = re.compile(rb"^0 files  " + SIZE + rb"  " + SIZE + rb"/s$")
        ended_at = []

        def end_the_input(process):
            os.close(read_end)
            os.write(write_end, PATH.encode() + b"\0")
            terminal.wait_for(lambda received: any(untotalled.match(line) for line in drawings(received)),
                              "progress without totals")
            ended_at.append(len(terminal.received()))
            os.close(write_end)
            terminal.wait_for(lambda received: b"/1 files" in received[ended_at[0]:], "progress with totals")
            server.go_on.set()

        with self.server() as server:
            run = self.run_dorvs(self.environment(server, DORVS_JOBS="2", DORVS_PATHS_FROM="-"), terminal,
                                 end_the_input, args=(), stdin=read_end)

        self.assertEqual(run.stdout, b"Uploading slow\tfile.bin\nPositional arguments: []\nDone\n")
        self.assertEqual(run.status, 0)
        self.assert_drawn_in_place(run.errors)
        for line in drawings(run.errors[: ended_at[0]]):
            self.assertRegex(line, untotalled)
        totalled = [line for line in drawings(run.errors[ended_at[0]:]) if b"/1 files" in line]
        for line in totalled:
            self.assertRegex(line, rb"^[01]/1 files" + SLOW_UPLOAD_FIGURES.pattern)

    def test_shows_nothing_where_progress_is_not_wanted(self):
        cases = [
            # (what, error stream on a terminal, environment)
            ("the error stream is a pipe", False, {}),
            ("TERM is dumb", True, {"TERM": "dumb"}),
            ("DORVS_PROGRESS is 0", True, {"DORVS_PROGRESS": "0"}),
        ]
        for what, on_terminal, variables in cases:
            with self.subTest(what), self.server(hold_seconds=SILENT_HOLD_SECONDS) as server:
                terminal = Terminal(columns=80) if on_terminal else None
                run = self.run_dorvs(self.environment(server, **variables), terminal)
                self.assertEqual(run.stdout, STORED)
                self.assertEqual(run.status, 0)
                self.assertEqual(run.errors, b"")

    def test_an_interrupt_erases_the_line(self):
        for ending in (signal.SIGINT, signal.SIGTERM, signal.SIGQUIT, signal.SIGHUP):
            with self.subTest(ending.name), self.server() as server:
                terminal = Terminal(columns=80)

                def interrupt(process):
                    terminal.wait_for(lambda received: b"%" in received, "progress")
                    process.send_signal(ending)

                run = self.run_dorvs(self.environment(server), terminal, interrupt)
                self.assertEqual(run.status, -ending)
                self.assertEqual(run.stdout, b"Uploading slow\tfile.bin\n")
                self.assert_drawn_in_place(run.errors)

    def test_under_nohup_a_hangup_leaves_the_run_going(self):
        terminal = Terminal(columns=80)

        def hang_up(process):
            terminal.wait_for(lambda received: b"%" in received, "progress")
            process.send_signal(signal.SIGHUP)
            time.sleep(0.2)
            server.go_on.set()

        with self.server() as server:
            run = self.run_dorvs(self.environment(server), terminal, hang_up, signals=as_under_nohup)

        self.assertEqual((run.stdout, run.status), (STORED, 0))
        self.assert_drawn_in_place(run.errors)

    def test_an_abort_reports_on_a_row_of_its_own(self):
        terminal = Terminal(columns=80)

        def drop_the_connection(process):
            terminal.wait_for(lambda received: b"%" in received, "progress")
            server.go_on.set()

        with self.server(drop=True) as server:
            run = self.run_dorvs(self.environment(server), terminal, drop_the_connection)

        self.assertEqual(run.status, 1)
        self.assertEqual(run.stdout, b"Uploading slow\tfile.bin\n")
        progress, diagnostic = run.errors.split(b"dorvs: ", 1)
        self.assert_drawn_in_place(progress)
        self.assertRegex(diagnostic, rb"^[^\r\n\x1b]+\n$")


    def test_wide_and_joined_names_never_wrap_in_tmux(self):
        """tmux draws as a terminal does: a line wider than the pane wraps, and its erasing
        then leaves the rows above behind. At 52 columns, for emoji, CJK, combining marks and
        bidirectional names, at most one row ever shows progress and none is left at the end."""
        tmux = shutil.which("tmux")
        if not tmux:
            self.skipTest("tmux is not installed")
        names = [
            "\u2705" * 12 + ".bin",
            "\u26a1\u2b50\u231a\U0001f680" * 5 + ".bin",
            "\u4e2d\u6587\u5b57\u5e55" * 6 + ".bin",
            "e\u0301" * 40 + ".bin",
            "\u2764\ufe0f" * 20 + ".bin",
            "\u202eevil\u2066\u05e9\u05dc\u05d5\u05dd\u2069" * 4 + ".bin",
        ]
        for name in names:
            (self.workspace / name).write_bytes(os.urandom(UPLOAD_BYTES))
        socket_name = f"dorvs-test-{os.getpid()}"
        script = self.workspace / "run.sh"
        script.write_text(
            f'"$DORVS_BINARY" "$@" >out.txt; echo $? >status.txt; "{tmux}" -L {socket_name} wait-for -S done; sleep 60\n'
        )
        with self.server(hold_seconds=1.5) as server:
            env = dict(self.environment(server), LC_ALL="C.UTF-8", DORVS_BINARY=BINARY)
            subprocess.run([tmux, "-u", "-L", socket_name, "-f", "/dev/null", "new-session", "-d", "-x", "52",
                            "-y", "20", "-c", str(self.workspace), "sh", str(script), *names],
                           env=env, check=True, timeout=WAIT_TIMEOUT_SECONDS)
            self.addCleanup(subprocess.run, [tmux, "-L", socket_name, "kill-server"], env=env)
            waiting = subprocess.Popen([tmux, "-L", socket_name, "wait-for", "done"], env=env)
            most_rows = 0
            while waiting.poll() is None:
                most_rows = max(most_rows, len(self.pane_rows(tmux, socket_name, env)))
                time.sleep(0.05)
            self.assertEqual((self.workspace / "status.txt").read_text(), "0\n")
            assert_files_hold_no_key(env["DORVS_API_KEY"], [self.workspace / "out.txt"])
            self.assertEqual(self.pane_rows(tmux, socket_name, env), [])
        self.assertEqual(most_rows, 1, "the progress line never showed, or wrapped")

    def pane_rows(self, tmux: str, socket_name: str, env: dict) -> list[str]:
        """The rows of the pane that hold anything."""
        shown = subprocess.run([tmux, "-L", socket_name, "capture-pane", "-p"], env=env, check=True,
                               capture_output=True, timeout=WAIT_TIMEOUT_SECONDS).stdout
        assert_key_hidden(env["DORVS_API_KEY"], {"the terminal": shown})
        return [row for row in shown.decode("utf-8", "replace").split("\n") if row.strip()]


if __name__ == "__main__":
    unittest.main()
