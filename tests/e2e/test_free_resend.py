"""A request whose connection closes before any byte of its answer came is sent once more
on a new connection, at no cost in retries and at most five times, whatever the number of
jobs: on a kept connection (where libcurl would resend it itself) as on a new one. Over
HTTP/2, a stalled stream is given up before the wait for its retry, not with the retry.

The local storage server drops chosen requests (`dropped_before_head`); the HTTP/2 peer
(h2_peer.py, see test_jobs) holds a stream's flow-control window.
"""

import os
import re
import unittest
import urllib.parse

from server_harness import answer, dropped_before_head, for_target
from support import LIST_V2
from test_jobs import (OBJECT_PREFIX, H2Peer, JobsTestCase, Run, environment, expected_stdout, lines, needs_h2,
                       run_dorvs)

FREE_RESENDS = 5
# A line of ours that names no type of the code and no HTTP/2 stream by its number.
TYPE_NAMES = re.compile(rb"TransportError|SocketError|TlsError|stream \d")


def name_of(target: str) -> str:
    return urllib.parse.unquote(target.removeprefix(OBJECT_PREFIX))


def first_on_their_connection(records) -> list[bool]:
    """For each request, whether it is the first request of its connection."""
    seen = set()
    firsts = []
    for record in records:
        firsts.append(record.connection not in seen)
        seen.add(record.connection)
    return firsts


class FreeResendTest(JobsTestCase):
    def test_a_connection_closed_before_the_answer_is_told_alike_whatever_the_jobs(self):
        files = [(f"s{index:02}.json", b'{"i":%d}' % index) for index in range(18)]
        paths = [path for path, _ in files]
        workspace = self.workspace(files)
        for jobs in ("1", "2", "8", "32"):
            with self.subTest(jobs=jobs), self.server() as server:
                server.script(for_target(dropped_before_head(), OBJECT_PREFIX + "s06.json"))
                env = dict(environment(server.url, server.key, server.ca_file, jobs), DORVS_RETRIES="0")
                run = run_dorvs(paths, workspace, env)
                records = server.requests(bodies=False)  # before the look at what is stored
                self.assertEqual(run, Run(expected_stdout(files, {}), b"", 0))
                self.assert_stored(server, dict(files))
                firsts = first_on_their_connection(records)
                sent = [first for record, first in zip(records, firsts) if name_of(record.target) == "s06.json"]
                # The first went out as libcurl placed it; the second on a connection of its own.
                self.assertEqual(len(sent), 2, [(r.connection, r.target) for r in records])
                self.assertTrue(sent[1], "the resend went out on a kept connection")

    def test_a_connection_closed_before_every_answer_is_sent_six_times_each_on_a_new_one(self):
        # With one job, x.json leaves its connection open: a.json's first try goes out on it.
        # With four, the connections of the x paths stay open beside a.json's while it is
        # sent again, and none of them may carry a resend.
        slow = [(f"x{index}.json", b"{}") for index in range(3)]
        cases = [("POST", "1", {}), ("HEAD", "1", {"DORVS_SKIP_UNCHANGED": "1"}), ("POST", "4", {})]
        for method, jobs, settings in cases:
            files = [("x.json", b"{}")] + (slow if jobs != "1" else []) + [("a.json", b"[]"), ("b.json", b"1")]
            workspace = self.workspace(files)
            with self.subTest(method=method, jobs=jobs), self.server() as server:
                drops = [dict(dropped_before_head(), target=OBJECT_PREFIX + "a.json")] * (FREE_RESENDS + 3)
                # Skipping unchanged files, the folder's listing fails, so that each path is
                # asked with HEAD.
                server.script(*drops, dict(answer(503), target=LIST_V2))
                env = dict(environment(server.url, server.key, server.ca_file, jobs), DORVS_RETRIES="0", **settings)
                run = run_dorvs([path for path, _ in files], workspace, env)
                records = server.requests(bodies=False)
                firsts = first_on_their_connection(records)
                sent = [(record.method, first) for record, first in zip(records, firsts)
                        if name_of(record.target) == "a.json"]
                # One try and five free resends, each after the first on a new connection.
                asked = [first for each_method, first in sent if each_method == method]
                self.assertEqual(len(asked), 1 + FREE_RESENDS, sent)
                if jobs == "1":
                    self.assertFalse(asked[0], "x.json's connection was not kept")
                self.assertEqual(asked[1:], [True] * FREE_RESENDS, sent)
                if method == "POST" and jobs == "1":
                    self.assertEqual((run.stdout, run.status), (lines("Uploading x.json", "Uploading a.json"), 1))
                    self.assertRegex(run.stderr, rb"^dorvs: a\.json: Connection failed with .+, uri=https://"
                                                 rb"127\.0\.0\.1:\d+/storage/v1/object/dorv/a\.json\n$")
                    self.assertIsNone(TYPE_NAMES.search(run.stderr), run.stderr)

    @needs_h2
    def test_a_stalled_stream_is_given_up_before_the_wait_for_its_retry(self):
        # Alone on its connection, held.bin never gets past its first window. Its retry waits
        # at least half a second: the stream must end (reset, or its connection closed) well
        # before the retry's request comes, or the peer may finish the abandoned upload.
        workspace = self.workspace([("held.bin", os.urandom(200 * 1024))])
        with H2Peer(paths={"held.bin": [{"hold": True}, {}]}) as peer:
            env = dict(peer.env("4"), DORVS_RETRIES="1", DORVS_STALL_SECONDS="2")
            run = run_dorvs(["held.bin"], workspace, env)
            report = peer.finish()
        self.assertEqual(run.status, 0, run.stderr)
        first, retry = [request for request in report["requests"] if request["name"] == "held.bin"]
        ends = [reset["at"] for reset in report["resets"] if reset["connection"] == first["connection"]
                and reset["stream"] == first["stream"]]
        ends += [closed["at"] for closed in report["closed"] if closed["connection"] == first["connection"]]
        self.assertTrue(ends, report)
        self.assertLess(min(ends), retry["at"] - 0.3, "the stream ended only with its retry")


if __name__ == "__main__":
    unittest.main()
