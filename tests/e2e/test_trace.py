"""DORVS_TRACE=1 through the binary, against the local storage server: one line on the error
stream for each try a run makes, naming the request as the server received it, and never the
key; a malformed value ends the run with status 2 before anything is sent.

DORVS_BINARY names the binary.
"""

import re
import unittest

import peers
from server_harness import answer, for_target
from support import Nginx, PublishTestCase, environment, lines, needs_nginx, run_dorvs

TRACE = re.compile(
    rb"dorvs: trace: (?P<method>[A-Z]+) (?P<target>\S+) (?P<outcome>.+) (?P<bytes>[0-9]+) B [0-9]+ ms "
    rb"\((?P<protocol>HTTP/1\.1|HTTP/2), connection (?P<connection>[0-9]+), try (?P<try>[0-9]+)\)"
)


class TraceTest(PublishTestCase):
    def traced(self, run) -> list[re.Match]:
        """The trace lines of the run's error stream, each checked to be one whole."""
        found = []
        for line in run.stderr.splitlines():
            if line.startswith(b"dorvs: trace: "):
                match = TRACE.fullmatch(line)
                self.assertIsNotNone(match, line)
                found.append(match)
        return found

    def test_each_request_has_its_line_whatever_the_jobs(self):
        names = [f"f{index}.json" for index in range(12)]
        for jobs in ("1", "8"):
            with self.subTest(jobs=jobs), self.serving() as (server, workspace):
                for name in names:
                    self.write(workspace, name, b'{"n": 1}')
                # One path is there already: its POST meets "Duplicate" and a PUT follows.
                self.write(workspace, "there.json")
                self.assertEqual(self.publish(server, workspace, "there.json").status, 0)
                server.script(for_target(answer(503, b"busy"), "/storage/v1/object/dorv/f3.json"))
                env = dict(self.environment(server), DORVS_TRACE="1", DORVS_JOBS=jobs, DORVS_RETRIES="1")
                records_before = len(server.requests(bodies=False))
                run = run_dorvs(["there.json", *names], workspace, env)
                self.assertEqual(run.status, 0, run.stderr)
                received = server.requests(bodies=False)[records_before:]
                traces = self.traced(run)
                self.assertEqual(
                    sorted((t["method"].decode(), t["target"].decode()) for t in traces),
                    sorted((r.method, r.target) for r in received),
                )
                by_request = {(t["method"], t["target"], t["try"]): t for t in traces}
                failed = by_request[(b"POST", b"/storage/v1/object/dorv/f3.json", b"1")]
                self.assertEqual(failed["outcome"], b"503")
                self.assertEqual(by_request[(b"POST", b"/storage/v1/object/dorv/f3.json", b"2")]["outcome"], b"200")
                self.assertEqual(by_request[(b"PUT", b"/storage/v1/object/dorv/there.json", b"1")]["outcome"], b"200")
                self.assertEqual(by_request[(b"POST", b"/storage/v1/object/dorv/there.json", b"1")]["outcome"], b"400")
                # The body bytes sent are the whole multipart form each time.
                self.assertTrue(all(int(t["bytes"]) > len(b'{"n": 1}') for t in traces))
                connections = {int(t["connection"]) for t in traces}
                self.assertEqual(min(connections), 1)
                self.assertLessEqual(max(connections), 1 if jobs == "1" else 8)
                # Beside the trace, only the notice of the new try.
                others = [line for line in run.stderr.splitlines() if not line.startswith(b"dorvs: trace: ")]
                self.assertEqual(len(others), 1, others)
                self.assertTrue(others[0].startswith(b"dorvs: f3.json: HTTP 503; trying again"), others)

    @needs_nginx
    def test_streams_of_one_http2_connection_share_its_number_and_a_large_body_has_its_own(self):
        names = [f"f{index}.json" for index in range(6)]
        large = "large.bin"
        with self.serving() as (server, workspace):
            for name in names:
                self.write(workspace, name)
            self.write(workspace, large, b"x" * (8 * 1024 * 1024 + 1))
            with Nginx(server.port, http2=True, upstream_tls=True) as nginx:
                env = environment(f"https://127.0.0.1:{nginx.port}", server.key, str(peers.tls_files()[0]), "8")
                run = run_dorvs([*names, large], workspace, dict(env, DORVS_TRACE="1"))
            self.assertEqual(run.status, 0, run.stderr)
            traces = self.traced(run)
            # The large file is asked about first, then sent apart over HTTP/1.1.
            self.assertEqual(sorted((t["method"].decode(), t["target"].decode()) for t in traces),
                             sorted([("POST", f"/storage/v1/object/dorv/{name}") for name in [*names, large]]
                                    + [("HEAD", f"/storage/v1/object/dorv/{large}")]))
            sent_apart = [t for t in traces if t["method"] == b"POST" and t["target"].endswith(large.encode())]
            shared = [t for t in traces if t not in sent_apart]
            self.assertEqual({(t["protocol"], t["connection"], t["try"]) for t in shared}, {(b"HTTP/2", b"1", b"1")})
            self.assertEqual([(t["outcome"], t["protocol"], t["connection"]) for t in sent_apart],
                             [(b"200", b"HTTP/1.1", b"2")])
            self.assertGreater(int(sent_apart[0]["bytes"]), 8 * 1024 * 1024)

    def test_malformed_values_exit_with_status_2_before_any_request(self):
        for value in ("2", "yes", "on", " 1", "true"):
            with self.subTest(value=value), self.serving() as (server, workspace):
                self.write(workspace, "a.json")
                run = run_dorvs(["a.json"], workspace, dict(self.environment(server), DORVS_TRACE=value))
                self.assertEqual(
                    run.stderr,
                    lines("dorvs: DORVS_TRACE must be 1 (a line on the error stream for each try), or 0 or empty (none)"),
                )
                self.assertEqual((run.stdout, run.status), (b"", 2))
                self.assertEqual(server.requests(), [])
        with self.serving() as (server, workspace):
            self.write(workspace, "a.json")
            for value in ("0", ""):
                run = run_dorvs(["a.json"], workspace, dict(self.environment(server), DORVS_TRACE=value))
                self.assertEqual((run.status, run.stderr), (0, b""))


def tearDownModule():
    peers.remove_tls_files()


if __name__ == "__main__":
    unittest.main()
