"""Many jobs change when things happen, never what is told.

Each row of the table runs the same paths twice against the peer of h2_peer.py, each
request meeting the same behaviour: with one job, which speaks HTTP/1.1 (a reset stream is
a connection closed with a TCP reset, a held window a peer that stops reading), and with
four, which speak HTTP/2. Both runs must print the same standard output and end with the
same status; when the run fails, the last line on the error stream tells the same kind of
failure, of the same path when it names one. The one difference allowed: with four jobs, a
path after the failed one that the peer stored is told too, after the failed path's lines.

The peer needs python3-h2, which only the system's Python has here (see support.H2Peer).
"""

import base64
import os
import re
import subprocess
import time
import unittest
from pathlib import Path
from typing import NamedTuple

from support import H2Peer, JobsTestCase, Run, lines, needs_binary, needs_h2, run_dorvs

KIB = 1024
# Far above what any row needs; a row that says how soon it must end gets its own bound.
RUN_TIMEOUT_SECONDS = 120
# The peer's sockets hold this much unread, so that one that stops reading holds the client soon.
RECEIVE_BUFFER = 64 * KIB

# What the last line on the error stream says, in the wording of either protocol.
KINDS = {
    # a connection closed, or a stream reset, with no answer
    "dropped": re.compile(r"not closed cleanly|reset by peer|Connection died|Recv failure|Send failure|"
                          r"Empty reply from server|closed|HTTP/?2|INTERNAL_ERROR"),
    # a request whose body stopped moving
    "stall": re.compile(r"Sending the request to https://127\.0\.0\.1:\d+ stalled"),
    # an answer of 200 that holds no key
    "no key": re.compile(r'member "Key"'),
}
NOTICE = re.compile(r"^dorvs: .+; trying again in \d+\.\d s \(\d+ of \d+\)$")
# The notice of a path whose last try failed: only the failed path's, which is the one told.
GIVE_UP = re.compile(r"^dorvs: (.+?): .+; no tries left \(\d+ tried again\)$")


def canned(status: int, body: bytes = b"", headers=()) -> dict:
    return {"answer": {"status": status, "headers": [list(pair) for pair in headers],
                       "body_b64": base64.b64encode(body).decode()}}


NO_KEY = canned(200, b"{}", [("content-type", "application/json")])
BUSY = canned(503, b"Service Unavailable", [("content-type", "text/plain"), ("retry-after", "0")])


class Row(NamedTuple):
    case: str
    files: list[tuple[str, int]]  # (path, size), in argument order
    behaviours: dict              # the peer's scripts, met alike over both protocols
    settings: dict                # DORVS_* settings of both runs
    stdout: list[str]             # the lines of a run with one job
    status: int
    failed: str | None = None     # the path the run ends on, when it fails
    kind: str | None = None       # the kind of its failure (KINDS)
    existing: tuple = ()          # objects the peer holds at the start
    stored: tuple = ()            # paths the peer must hold, byte for byte, after either run
    not_stored: tuple = ()        # paths it must not hold after either run
    within: float | None = None   # the most seconds the run with four jobs may take
    sent: tuple = ()              # paths the run with four jobs must have sent a request for


def uploaded(*paths: str) -> list[str]:
    return [f"Uploading {path}" for path in paths]


def done(*paths: str) -> list[str]:
    return [f"Positional arguments: [{', '.join(paths)}]", "Done"]


ROWS = [
    Row("a reset stream is tried again",
        [("a.json", 2), ("b.json", 2), ("c.json", 2)],
        {"b.json": [{"reset": True}, {}]}, {"DORVS_RETRIES": "1"},
        uploaded("a.json", "b.json", "c.json") + done("a.json", "b.json", "c.json"), 0,
        stored=("a.json", "b.json", "c.json")),
    # With four jobs: stream 1 is answered, 3 is held back, and 5's head brings GOAWAY with
    # last stream 1, so that 3 and 5 were never processed and the next path needs a new
    # connection. With one job: the connection closes at c's head. No retries: a stream
    # that was never processed is sent again without one.
    Row("GOAWAY leaves the streams after its last one to be sent again",
        [("a.json", 2), ("b.json", 2), ("c.json", 2), ("d.json", 2), ("e.json", 2)],
        {"b.json": {"delay": 0.5}, "c.json": [{"goaway": True}, {}], "d.json": {"delay": 0.2}},
        {"DORVS_RETRIES": "0"},
        uploaded("a.json", "b.json", "c.json", "d.json", "e.json") + done("a.json", "b.json", "c.json", "d.json", "e.json"),
        0, stored=("a.json", "b.json", "c.json", "d.json", "e.json")),
    Row("a held window is a stall of its path",
        [("held.bin", 200 * KIB), ("a.json", 2), ("b.json", 2)],
        {"held.bin": {"hold": True}}, {"DORVS_STALL_SECONDS": "2"},
        uploaded("held.bin"), 1, failed="held.bin", kind="stall", not_stored=("held.bin",)),
    # The early "Duplicate" that the service sends over HTTP/1.1, in its HTTP/2 form: the
    # whole answer at once, then RST_STREAM with NO_ERROR. The answer is lost to the reset:
    # a HEAD then finds the object.
    Row("an early whole answer and a reset with NO_ERROR",
        [("a.bin", 200 * KIB), ("b.json", 2)],
        {"POST a.bin": {"early": "reset"}}, {},
        uploaded("a.bin") + ["File exists, updating a.bin instead"] + uploaded("b.json") + done("a.bin", "b.json"), 0,
        existing=("a.bin",), stored=("a.bin", "b.json")),
    Row("an early whole answer with the stream left open",
        [("a.bin", 200 * KIB), ("b.json", 2)],
        {"POST a.bin": {"early": "open"}}, {},
        uploaded("a.bin") + ["File exists, updating a.bin instead"] + uploaded("b.json") + done("a.bin", "b.json"), 0,
        existing=("a.bin",), stored=("a.bin", "b.json")),
    # A stall may pass: with a retry left, the held path goes again on a new connection.
    Row("a held window is tried again when a retry is left",
        [("held.bin", 200 * KIB), ("a.json", 2)],
        {"held.bin": [{"hold": True}, {}]}, {"DORVS_STALL_SECONDS": "2", "DORVS_RETRIES": "1"},
        uploaded("held.bin", "a.json") + done("held.bin", "a.json"), 0, stored=("held.bin", "a.json")),
    Row("503 once, then stored",
        [("a.json", 2), ("b.json", 2)],
        {"a.json": [BUSY, {}]}, {"DORVS_RETRIES": "1"},
        uploaded("a.json", "b.json") + done("a.json", "b.json"), 0, stored=("a.json", "b.json")),
    # A small file held after the failure never keeps the run: it ends within about a
    # second of the reset, far before the default stall limit of 60 s, and m1 is not told.
    Row("a held small file after the failed path is dropped at once",
        [("s1.json", 2), ("s2.json", 2), ("s3.json", 2), ("m1.bin", 200 * KIB)],
        {"s3.json": {"reset": True, "delay": 0.5}, "m1.bin": {"hold": True}}, {"DORVS_RETRIES": "0"},
        uploaded("s1.json", "s2.json", "s3.json"), 1, failed="s3.json", kind="dropped",
        stored=("s1.json", "s2.json"), not_stored=("s3.json", "m1.bin"), within=10),
    # m1 comes before the reset path this time: it goes on to its own end, its stall, which
    # is the failure told, as with one job.
    Row("a held small file before the failed path goes on to its stall",
        [("s1.json", 2), ("m1.bin", 200 * KIB), ("s2.json", 2), ("s3.json", 2)],
        {"s3.json": {"reset": True, "delay": 0.5}, "m1.bin": {"hold": True}},
        {"DORVS_RETRIES": "0", "DORVS_STALL_SECONDS": "3"},
        uploaded("s1.json", "m1.bin"), 1, failed="m1.bin", kind="stall",
        stored=("s1.json",), not_stored=("s3.json", "m1.bin")),
    # s1 waits 4 s to be tried again while s3 is reset on every try, using up its retries
    # sooner: s1 still goes on to be stored, and its lines come first.
    Row("a path waiting to be tried again before the failed one is stored and told",
        [("s1.json", 2), ("s2.json", 2), ("s3.json", 2), ("s4.json", 2)],
        {"s1.json": [canned(503, b"busy", [("retry-after", "4")]), {}], "s3.json": {"reset": True}},
        {"DORVS_RETRIES": "2"},
        uploaded("s1.json", "s2.json", "s3.json"), 1, failed="s3.json", kind="dropped",
        stored=("s1.json", "s2.json"), not_stored=("s3.json",)),
    # a exists, and its POST meets "Duplicate" a second late; b fails at 0.2 s, and c after
    # it at 0.5 s, which changes nothing: the failure told stays b's. After the failure, a
    # is not replaced; before it, a goes on to its PUT.
    Row("a Duplicate after the failed path sends no PUT",
        [("b.json", 2), ("a.json", 2), ("c.json", 2)],
        {"POST a.json": {"delay": 1}, "b.json": dict(NO_KEY, delay=0.2), "c.json": dict(NO_KEY, delay=0.5)}, {},
        uploaded("b.json"), 1, failed="b.json", kind="no key", existing=("a.json",),
        not_stored=("a.json", "b.json", "c.json"), sent=("a.json", "c.json")),
    # s2's body is out when s1 fails; its answer, a passing 503, is its last: it is neither
    # tried again nor told.
    Row("a path after the failed one is not tried again",
        [("s1.json", 2), ("s2.json", 2)],
        {"s1.json": dict(NO_KEY, delay=0.2), "s2.json": [dict(BUSY, delay=1), {}]}, {"DORVS_RETRIES": "1"},
        uploaded("s1.json"), 1, failed="s1.json", kind="no key", not_stored=("s1.json", "s2.json"),
        sent=("s2.json",)),
    Row("a Duplicate before the failed path goes on to its PUT",
        [("a.json", 2), ("b.json", 2)],
        {"POST a.json": {"delay": 1}, "b.json": dict(NO_KEY, delay=0.2)}, {},
        uploaded("a.json") + ["File exists, updating a.json instead"] + uploaded("b.json"), 1, failed="b.json",
        kind="no key", existing=("a.json",), stored=("a.json",), not_stored=("b.json",)),
    # The peer took the body whole before the reset: only a retry sends it again.
    Row("a reset after the whole body spends a retry",
        [("a.json", 2)],
        {"a.json": [{"reset": True}, {}]}, {"DORVS_RETRIES": "0"},
        uploaded("a.json"), 1, failed="a.json", kind="dropped", not_stored=("a.json",)),
    # A GOAWAY at every head: the stream never processed goes again for free a few times,
    # then fails as a dropped connection does, with no retry left.
    Row("GOAWAY on every try ends the run",
        [("a.json", 2)],
        {"a.json": {"goaway": True}}, {"DORVS_RETRIES": "0"},
        uploaded("a.json"), 1, failed="a.json", kind="dropped", not_stored=("a.json",), within=20),
    # The 503 is lost to the reset; the HEAD finds nothing, so the POST is tried again and
    # nothing is said to exist.
    Row("an early passing answer lost to a reset with NO_ERROR is tried again",
        [("a.bin", 200 * KIB), ("b.json", 2)],
        {"POST a.bin": [dict(BUSY, early="reset"), {}]}, {"DORVS_RETRIES": "1"},
        uploaded("a.bin", "b.json") + done("a.bin", "b.json"), 0, stored=("a.bin", "b.json")),
    # With every path asked about first, b's HEAD is held when a fails: it is dropped at once.
    Row("a question after the failed path is dropped at once",
        [("a.json", 2), ("b.json", 2)],
        {"POST a.json": dict(NO_KEY, delay=0.2), "HEAD b.json": {"delay": 30}}, {"DORVS_SKIP_UNCHANGED": "1"},
        uploaded("a.json"), 1, failed="a.json", kind="no key", not_stored=("a.json", "b.json"), within=10,
        sent=("b.json",)),
    # a's answer is lost to the reset, and its HEAD is held when b fails: dropped at once too.
    Row("a lost answer's question after the failed path is dropped at once",
        [("b.json", 2), ("a.bin", 200 * KIB)],
        {"b.json": dict(NO_KEY, delay=0.5), "POST a.bin": {"early": "reset"}, "HEAD a.bin": {"delay": 30}}, {},
        uploaded("b.json"), 1, failed="b.json", kind="no key", existing=("a.bin",), not_stored=("a.bin", "b.json"),
        within=10, sent=("a.bin",)),
]


@needs_binary
@needs_h2
class ToldAsOneTest(JobsTestCase):
    def test_four_jobs_over_http2_tell_what_one_job_over_http1_tells(self):
        for row in ROWS:
            with self.subTest(row.case):
                self.check_row(row)

    def check_row(self, row: Row) -> None:
        contents = {path: os.urandom(size) for path, size in row.files}
        workspace = self.workspace(contents.items())
        paths = [path for path, _ in row.files]
        runs = {}
        for jobs in ("1", "4"):
            existing = {path: b"older " + path.encode() for path in row.existing}
            with H2Peer(existing, row.behaviours, receive_buffer=RECEIVE_BUFFER) as peer:
                run, seconds = self.timed_run(paths, workspace, dict(peer.env(jobs), **row.settings), row.within)
                runs[jobs] = (run, peer.finish(), seconds)
        (single, single_report, _), (parallel, parallel_report, seconds) = runs["1"], runs["4"]
        told = lines(*row.stdout)
        self.assertEqual((single.stdout, single.status), (told, row.status), single.stderr)
        self.assertEqual(self.stored_after_the_failure(row, paths, contents, single_report), [],
                         "one job started a path after the failure")
        # The same, but for the later paths stored meanwhile, told after the failed path's lines.
        later = self.stored_after_the_failure(row, paths, contents, parallel_report)
        self.assertEqual((parallel.stdout, parallel.status), (told + lines(*uploaded(*later)), row.status),
                         parallel.stderr)
        for jobs, (run, report, _) in runs.items():
            self.assert_error_line(row, paths, run, jobs)
            self.assertEqual(set(report["protocols"]), {"http/1.1" if jobs == "1" else "h2"}, report["protocols"])
            held = report["objects"]
            for path in row.stored:
                self.assertTrue(held.get(path) == contents[path], f"{jobs} job(s): {path} is not stored byte for byte")
            for path in row.not_stored:
                self.assertNotEqual(held.get(path), contents[path], f"{jobs} job(s): {path} is stored")
        requested = {request["name"] for request in parallel_report["requests"]}
        self.assertLessEqual(set(row.sent), requested, "four jobs never sent a request the row needs")
        if row.within is not None:
            self.assertLess(seconds, row.within, f"four jobs took {seconds:.1f} s")

    def timed_run(self, paths, workspace: Path, env: dict, within: float | None) -> tuple[Run, float]:
        """Runs dorvs, and fails the row when it outlives twice the time the row allows."""
        timeout = 2 * within if within else RUN_TIMEOUT_SECONDS
        started = time.monotonic()
        try:
            run = run_dorvs(paths, workspace, env, timeout)
        except subprocess.TimeoutExpired as expired:
            raise self.failureException(
                f"the run was still going after {timeout} s; it printed {expired.stdout!r}, {expired.stderr!r}") from None
        return run, time.monotonic() - started

    @staticmethod
    def stored_after_the_failure(row: Row, paths, contents, report: dict) -> list[str]:
        """The paths after the failed one that the peer holds byte for byte."""
        if row.failed is None:
            return []
        after = paths[paths.index(row.failed) + 1:]
        return [path for path in after if report["objects"].get(path) == contents[path]]

    def assert_error_line(self, row: Row, paths, run: Run, jobs: str) -> None:
        errors = run.stderr.decode(errors="replace").splitlines()
        if row.failed is None:
            for line in errors:
                self.assertRegex(line, NOTICE, f"{jobs} job(s)")
            return
        self.assertTrue(errors, f"{jobs} job(s): nothing on the error stream")
        last = errors[-1]
        self.assertRegex(last, KINDS[row.kind], f"{jobs} job(s)")
        for line in errors[:-1]:
            if given_up := GIVE_UP.match(line):
                self.assertEqual(given_up.group(1), row.failed, f"{jobs} job(s): {line}")
        for path in paths:
            if re.search(rf"(?<![\w.]){re.escape(path)}(?![\w.])", last):
                self.assertEqual(path, row.failed, f"{jobs} job(s): the error names another path: {last}")


if __name__ == "__main__":
    unittest.main()
