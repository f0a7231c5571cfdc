"""The run's report (DORVS_REPORT: a JSON object a line for every path read, the summary
last) and its summary line (DORVS_SUMMARY=1), through the binary against the local storage
server: a run with uploads, a replacement, an unchanged file and a refusal; a run aborted by a
missing file with several jobs; a dry run; SIGINT while a path waits for its new try; a report file that
cannot be one; and the key, which no field holds.
"""

import json
import os
import re
import signal
import stat
import subprocess
import time
import unittest

from server_harness import answer, for_target
from support import DorvsProcess, PublishTestCase, assert_files_hold_no_key, lines, refusal, run_dorvs, summary

WAIT_SECONDS = 30
OBJECT = "/storage/v1/object/dorv/"
FIELDS = ["path", "object", "outcome", "status", "message", "bytes", "size", "tries", "resumed", "seconds"]
SUMMARY_LINE = re.compile(
    rb"dorvs: (\d+) uploaded, (\d+) replaced, (\d+) unchanged, (\d+) refused, (\d+) failed, (\d+) not started"
    rb"(?:, (\d+) interrupted)?; [0-9.]+ (?:B|KiB|MiB|GiB) sent in \d+\.\d\d s\n"
)


def read_report(path) -> tuple[list[dict], dict]:
    """The report's path objects, each checked for its fields in order, and its summary."""
    rows = [json.loads(line) for line in path.read_text(encoding="utf-8").splitlines()]
    assert rows and list(rows[-1]) == ["summary"], rows
    for row in rows[:-1]:
        assert list(row) == FIELDS, row
    return rows[:-1], rows[-1]["summary"]


def told(rows: list[dict]) -> list[tuple]:
    return [(row["path"], row["outcome"]) for row in rows]


class ReportTest(PublishTestCase):
    def reporting(self, server, workspace, **settings) -> dict:
        return {**self.environment(server), "DORVS_REPORT": str(workspace / "report.jsonl"), **settings}

    def test_a_run_tells_every_path_with_its_fields_and_ends_with_the_summary(self):
        with self.serving() as (server, workspace):
            for name in ("same.json", "old.json", "new.json", "bad.json", "dots/x.json"):
                self.write(workspace, name, b'{"v":1}')
            env = self.reporting(server, workspace, DORVS_SKIP_UNCHANGED="1", DORVS_SUMMARY="1")
            self.assertEqual(run_dorvs(["same.json", "old.json"], workspace, env).status, 0)
            self.write(workspace, "old.json", b'{"v":22}')
            server.reset()
            server.script(for_target(refusal("415", "invalid mime type for " + env["DORVS_API_KEY"]), OBJECT + "bad.json"))
            (workspace / os.fsdecode(b"caf\xe9.json")).write_bytes(b"{}")
            args = ["same.json", "old.json", "new.json", "bad.json", "dots/../dots/x.json", "../out.json",
                    os.fsdecode(b"caf\xe9.json")]
            run = run_dorvs(args, workspace, env)
            self.assertEqual(run.status, 1)
            self.assertEqual(run.stdout.count(b"\n"), 13, run.stdout)  # the lines as without the settings
            self.assertRegex(run.stderr, SUMMARY_LINE)
            self.assertEqual(SUMMARY_LINE.fullmatch(run.stderr).groups(), (b"2", b"1", b"1", b"3", b"0", b"0", None))
            report = workspace / "report.jsonl"
            self.assertEqual(stat.S_IMODE(report.stat().st_mode), 0o600)
            rows, ended = read_report(report)
            self.assertEqual(told(rows), [("same.json", "unchanged"), ("old.json", "replaced"), ("new.json", "uploaded"),
                                          ("bad.json", "refused"), ("dots/../dots/x.json", "uploaded"),
                                          ("../out.json", "refused"), ("caf\ufffd.json", "refused")])
            same, old, new, bad, dots, out, cafe = rows
            self.assertEqual((same["bytes"], same["tries"], same["size"]), (0, None, 7))
            self.assertEqual((old["status"], old["bytes"], old["size"], old["tries"], old["resumed"]), (200, 8, 8, 1, False))
            self.assertEqual((new["object"], new["status"], new["message"]), ("new.json", 200, None))
            self.assertEqual(bad["status"], 400)
            # The key is masked as on every printed line; a byte that is not UTF-8 is U+FFFD.
            self.assertEqual(bad["message"], "invalid mime type for ***")
            self.assertEqual((cafe["object"], cafe["status"]), ("caf\ufffd.json", 400))
            self.assertEqual(dots["object"], "dots/x.json")
            self.assertEqual((out["object"], out["status"], out["bytes"], out["seconds"] is not None), (None, None, 0, True))
            self.assertEqual(out["message"], "Refused ../out.json: the path leads out of the bucket dorv")
            self.assertEqual(ended["outcome"], "done")
            self.assertEqual(ended["exit"], 1)
            self.assertEqual(ended["bytes"], sum(row["bytes"] for row in rows))
            self.assertEqual(ended["requests"], len(server.requests(bodies=False)))
            self.assertEqual(ended["counts"], {"uploaded": 2, "replaced": 1, "unchanged": 1, "refused": 3, "failed": 0,
                                               "not started": 0, "interrupted": 0})
            assert_files_hold_no_key(env["DORVS_API_KEY"], [report])
            self.assertEqual([entry.name for entry in workspace.iterdir() if entry.name.startswith(".report")], [])

    def test_a_dry_run_tells_what_would_go_and_counts_it_so(self):
        with self.serving() as (server, workspace):
            for name in ("old.json", "same.json"):
                self.write(workspace, name, b'{"v":1}')
            self.assertEqual(self.publish(server, workspace, "old.json", "same.json").status, 0)
            self.write(workspace, "old.json", b'{"v":22}')
            self.write(workspace, "new.json")
            server.reset()
            env = self.reporting(server, workspace, DORVS_DRY_RUN="1", DORVS_SKIP_UNCHANGED="1", DORVS_SUMMARY="1")
            run = run_dorvs(["new.json", "old.json", "same.json", "missing.json"], workspace, env)
            self.assertEqual(run.status, 1)
            self.assertRegex(run.stderr, rb"^dorvs: 1 would upload, 1 would replace, 1 unchanged, 1 refused, 0 failed, "
                                         rb"0 not started; 0 B sent in \d+\.\d\d s\n$")
            rows, ended = read_report(workspace / "report.jsonl")
            self.assertEqual(told(rows), [("new.json", "would upload"), ("old.json", "would replace"),
                                          ("same.json", "unchanged"), ("missing.json", "refused")])
            self.assertEqual([(row["bytes"], row["tries"]) for row in rows], [(0, None)] * 4)
            self.assertEqual(ended["counts"], {"would upload": 1, "would replace": 1, "unchanged": 1, "refused": 1,
                                               "failed": 0, "not started": 0, "interrupted": 0})
            self.assertEqual((ended["bytes"], ended["requests"]), (0, len(server.requests(bodies=False))))

    def test_tries_are_the_transports_and_requests_count_every_one_sent(self):
        with self.serving() as (server, workspace):
            self.write(workspace, "a.json")
            server.script(for_target(answer(503, b"", headers=[("Retry-After", "0")]), OBJECT + "a.json"))
            env = self.reporting(server, workspace, DORVS_RETRIES="1", DORVS_SKIP_UNCHANGED="1")
            self.assertEqual(run_dorvs(["a.json"], workspace, env).status, 0)
            (row,), ended = read_report(workspace / "report.jsonl")
            self.assertEqual((row["outcome"], row["status"], row["tries"]), ("uploaded", 200, 2))
            made = server.requests(bodies=False)
            self.assertEqual(len(made), 3)  # the folder's listing, then the POST twice
            self.assertEqual(ended["requests"], len(made))

    def test_a_resumable_path_tells_its_last_status_and_its_patches_as_tries(self):
        with self.serving() as (server, workspace):
            size = 2 * 1024 * 1024 + 5
            self.write(workspace, "big.bin", bytes(index % 251 for index in range(size)))
            env = self.reporting(server, workspace, DORVS_RESUMABLE="1", DORVS_CHUNK_MIB="1",
                                 XDG_STATE_HOME=str(workspace / "state"))
            self.assertEqual(run_dorvs(["big.bin"], workspace, env).status, 0)
            (row,), ended = read_report(workspace / "report.jsonl")
            patches = [each for each in server.requests(bodies=False) if each.method == "PATCH"]
            self.assertEqual(len(patches), 3)
            self.assertEqual((row["outcome"], row["status"], row["tries"], row["size"], row["bytes"], row["resumed"]),
                             ("uploaded", 200, 3, size, size, False))
            self.assertEqual(ended["requests"], len(server.requests(bodies=False)))

    def test_an_aborted_run_tells_the_paths_after_the_failure_as_not_started(self):
        with self.serving() as (server, workspace):
            names = [f"f{index}.json" for index in range(12)]
            for name in names:
                self.write(workspace, name)
            args = names[:5] + ["missing.json"] + names[5:]
            run = run_dorvs(args, workspace, self.reporting(server, workspace, DORVS_JOBS="8", DORVS_SUMMARY="1"))
            self.assertEqual(run.status, 1)
            diagnostic, summary_line = run.stderr.splitlines(keepends=True)
            self.assertIn(b"missing.json", diagnostic)
            self.assertRegex(summary_line, SUMMARY_LINE)
            rows, ended = read_report(workspace / "report.jsonl")
            self.assertEqual(told(rows), [(name, "not started") for name in names[:5]] + [("missing.json", "failed")]
                             + [(name, "not started") for name in names[5:]])
            self.assertIn("missing.json", rows[5]["message"])
            self.assertEqual((ended["outcome"], ended["exit"], ended["requests"], ended["bytes"]), ("aborted", 1, 0, 0))
            self.assertEqual(server.requests(bodies=False), [])

    def test_sigint_writes_the_paths_not_ended_as_interrupted_and_ends_by_the_signal(self):
        with self.serving() as (server, workspace):
            for name in ("a.json", "b.json", "c.json"):
                self.write(workspace, name)
            # b.json's answer asks for a new try in a minute: the run waits when SIGINT comes.
            server.script(for_target(answer(503, b"", headers=[("Retry-After", "60")]), OBJECT + "b.json"))
            env = self.reporting(server, workspace, DORVS_SUMMARY="1", DORVS_RETRIES="3")
            with DorvsProcess(["a.json", "b.json", "c.json"], workspace, env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE) as process:
                deadline = time.monotonic() + WAIT_SECONDS
                while len(server.requests(bodies=False)) < 2:
                    self.assertLess(time.monotonic(), deadline, "b.json was never sent")
                    time.sleep(0.02)
                time.sleep(0.2)
                process.send_signal(signal.SIGINT)
                out, err = process.communicate(timeout=WAIT_SECONDS)
            self.assertEqual(process.returncode, -signal.SIGINT)
            self.assertEqual(out, lines("Uploading a.json", "Uploading b.json"))
            self.assertEqual(SUMMARY_LINE.search(err).groups(), (b"1", b"0", b"0", b"0", b"0", b"0", b"2"))
            rows, ended = read_report(workspace / "report.jsonl")
            self.assertEqual(told(rows), [("a.json", "uploaded"), ("b.json", "interrupted"), ("c.json", "interrupted")])
            # b.json's file was opened: its object and size are known; c.json's never was.
            self.assertEqual([(row["object"], row["size"]) for row in rows[1:]],
                             [("b.json", (workspace / "b.json").stat().st_size), (None, None)])
            self.assertEqual((ended["outcome"], ended["exit"], ended["counts"]["interrupted"]), ("interrupted", 130, 2))
            self.assertEqual([entry.name for entry in workspace.iterdir() if entry.name.startswith(".report")], [])

    def test_settings_that_cannot_make_a_report_end_the_run_before_anything_is_sent(self):
        with self.serving() as (server, workspace):
            self.write(workspace, "a.json")
            (workspace / "folder").mkdir()
            pass
            cases = [
                ({"DORVS_REPORT": str(workspace / "folder")}, b"dorvs: DORVS_REPORT must name a regular file"),
                ({"DORVS_REPORT": str(workspace / "no-such-folder" / "r.jsonl")}, b"dorvs: DORVS_REPORT names a file that cannot be made"),
                ({"DORVS_SUMMARY": "yes"}, b"dorvs: DORVS_SUMMARY must be 1"),
            ]
            for settings, message in cases:
                for args in (["a.json"], []):
                    with self.subTest(settings=settings, args=args):
                        run = run_dorvs(args, workspace, {**self.environment(server), **settings})
                        self.assertEqual((run.stdout, run.status), (b"", 2))
                        self.assertTrue(run.stderr.startswith(message), run.stderr)
                        self.assertEqual(run.stderr.count(b"\n"), 1)
            self.assertEqual(server.requests(bodies=False), [])
            self.assertEqual(sorted(entry.name for entry in workspace.iterdir()), ["a.json", "folder"])
            # Empty, both are off: the run is the one without them.
            run = run_dorvs(["a.json"], workspace, {**self.environment(server), "DORVS_REPORT": "", "DORVS_SUMMARY": ""})
            self.assert_run(run, lines("Uploading a.json") + summary("a.json"), 0)


if __name__ == "__main__":
    unittest.main()
