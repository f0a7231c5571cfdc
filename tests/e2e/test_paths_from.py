"""Paths read from DORVS_PATHS_FROM, against the local storage server: standard input fed by
`find -print0`, a file, an empty input, a missing path among eight jobs, an input that holds
back its paths, settings that stop the run before anything is sent, and SIGINT while the
input never ends.

The input's paths come after the command line's, each told as a command-line path is;
"Positional arguments:" lists the command line's paths only.
"""

import os
import signal
import subprocess
import time
import unittest

from support import RUN_TIMEOUT_SECONDS, DorvsProcess, PublishTestCase, lines, object_name, run_dorvs, summary

WAIT_SECONDS = 30


def nul_ended(*paths: str) -> bytes:
    return b"".join(path.encode() + b"\0" for path in paths)


class PathsFromTest(PublishTestCase):
    def reading(self, server, source: str, **more) -> dict:
        return {**self.environment(server), "DORVS_PATHS_FROM": source, **more}

    def run_fed(self, workspace, env: dict, args, data: bytes):
        """Runs dorvs with `data` on its standard input; returns the run's output and status."""
        with DorvsProcess(list(args), workspace, env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE) as process:
            out, err = process.communicate(data, timeout=RUN_TIMEOUT_SECONDS)
        return out, err, process.returncode

    def wait_for_requests(self, server, count: int) -> None:
        deadline = time.monotonic() + WAIT_SECONDS
        while len(server.requests(bodies=False)) < count:
            self.assertLess(time.monotonic(), deadline, "no request reached the server")
            time.sleep(0.02)

    def test_find_print0_on_standard_input_comes_after_the_command_line(self):
        with self.serving() as (server, workspace):
            files = {"first.json": b'{"f":1}', "site/a.json": b'{"a":1}', "site/b/c.json": b"{}",
                     "site/b/d e.json": b'{"d":1}'}
            for path, data in files.items():
                self.write(workspace, path, data)
            found = subprocess.run(["find", "./site", "-type", "f", "-print0"], cwd=workspace, check=True,
                                   capture_output=True).stdout
            in_order = [path.decode() for path in found.split(b"\0") if path]
            with subprocess.Popen(["find", "./site", "-type", "f", "-print0"], cwd=workspace,
                                  stdout=subprocess.PIPE) as finding:
                with DorvsProcess(["first.json"], workspace, self.reading(server, "-"), stdin=finding.stdout,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE) as process:
                    finding.stdout.close()
                    out, err = process.communicate(timeout=RUN_TIMEOUT_SECONDS)
            self.assertEqual((out, err, process.returncode),
                             (lines("Uploading first.json", *(f"Uploading {p}" for p in in_order))
                              + summary("first.json"), b"", 0))
            self.assertEqual(self.requested(server), [("POST", "first.json")] + [("POST", p[2:]) for p in in_order])
            self.assert_stored(server, files)

    def test_a_file_of_paths_and_an_empty_input(self):
        with self.serving() as (server, workspace):
            names = ["a.json", "two words.json", "a, b.json"]
            for name in names:
                self.write(workspace, name)
            (workspace / "list").write_bytes(nul_ended(*names)[:-1])  # the last without its NUL
            run = run_dorvs([], workspace, self.reading(server, "list"))
            self.assert_run(run, lines(*(f"Uploading {n}" for n in names)) + summary(), 0)
            self.assertEqual(self.requested(server), [("POST", n) for n in names])

            server.reset()
            (workspace / "empty").write_bytes(b"")
            self.assert_run(run_dorvs([], workspace, self.reading(server, "empty")), summary(), 0)
            self.assertEqual(self.run_fed(workspace, self.reading(server, "-", DORVS_JOBS="8"), [], b""),
                             (summary(), b"", 0))
            self.assertEqual(self.requested(server), [])

    def test_a_missing_path_among_eight_jobs_is_told_as_with_one(self):
        names = [f"f{index:02}.json" for index in range(20)]
        told = {}
        for jobs in ("1", "8"):
            with self.serving() as (server, workspace):
                for name in names:
                    self.write(workspace, name)
                listed = [*names[:9], "missing.json", *names[10:]]
                told[jobs] = self.run_fed(workspace, self.reading(server, "-", DORVS_JOBS=jobs), ["f19.json"],
                                          nul_ended(*listed))
                self.assertEqual(sorted(name for _, name in self.requested_any(server)), sorted(["f19.json", *names[:9]]))
        self.assertEqual(told["8"], told["1"])
        out, err, status = told["1"]
        self.assertEqual(out, lines("Uploading f19.json", *(f"Uploading {n}" for n in names[:9]),
                                    "Uploading missing.json"))
        self.assertEqual(err, b"dorvs: missing.json: Cannot read missing.json: No such file or directory\n")
        self.assertEqual(status, 1)

    @staticmethod
    def requested_any(server):
        """(method, object name) of each request, on any number of connections."""
        return [(record.method, object_name(record.target)) for record in server.requests(bodies=False)]

    def test_publishing_starts_before_the_input_ends(self):
        names = ["a.json", "b.json", "c.json"]
        for jobs in ("1", "8"):
            with self.subTest(jobs=jobs), self.serving() as (server, workspace):
                for name in names:
                    self.write(workspace, name)
                read_end, write_end = os.pipe()
                with DorvsProcess([], workspace, self.reading(server, "-", DORVS_JOBS=jobs), stdin=read_end,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE) as process:
                    os.close(read_end)
                    with os.fdopen(write_end, "wb") as feed:
                        feed.write(nul_ended("a.json"))
                        feed.flush()
                        # The rest is held back until the first path's request has come.
                        self.wait_for_requests(server, 1)
                        feed.write(nul_ended(*names[1:]))
                    out, err = process.communicate(timeout=RUN_TIMEOUT_SECONDS)
                self.assertEqual((out, err, process.returncode),
                                 (lines(*(f"Uploading {n}" for n in names)) + summary(), b"", 0))
                self.assertEqual(sorted(self.requested_any(server)), [("POST", n) for n in names])

    def test_settings_that_stop_the_run_before_anything_is_sent(self):
        with self.serving() as (server, workspace):
            self.write(workspace, "a.json")
            # (value, the error line's start)
            cases = [
                ("", b"dorvs: DORVS_PATHS_FROM is empty: "),
                ("missing.list", b"dorvs: DORVS_PATHS_FROM names a file that cannot be opened: missing.list: "
                                 b"No such file or directory\n"),
            ]
            for value, message in cases:
                with self.subTest(value=value):
                    run = run_dorvs(["a.json"], workspace, self.reading(server, value))
                    self.assertEqual((run.stdout, run.status), (b"", 2))
                    self.assertTrue(run.stderr.startswith(message), run.stderr)
                    self.assertEqual(run.stderr.count(b"\n"), 1)
            # Neither --help nor a malformed command line opens it.
            self.assertEqual(run_dorvs(["--help"], workspace, self.reading(server, "missing.list")).status, 0)
            self.assertEqual(run_dorvs(["--bad"], workspace, self.reading(server, "missing.list")).status, 2)
            self.assertEqual(self.requested(server), [])
            # A folder opens, but cannot be read: the run aborts once the paths before have gone.
            (workspace / "folder").mkdir()
            run = run_dorvs(["a.json"], workspace, self.reading(server, "folder"))
            self.assert_aborted(run, lines("Uploading a.json"), b"dorvs: Cannot read the paths from folder: Is a directory\n")
            self.assertEqual(self.requested(server), [("POST", "a.json")])

    def test_sigint_ends_a_run_whose_input_never_ends(self):
        with self.serving() as (server, workspace):
            self.write(workspace, "a.json")
            read_end, write_end = os.pipe()
            try:
                with DorvsProcess([], workspace, self.reading(server, "-"), stdin=read_end, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE) as process:
                    os.close(read_end)
                    os.write(write_end, nul_ended("a.json"))
                    self.wait_for_requests(server, 1)
                    process.send_signal(signal.SIGINT)
                    out, err = process.communicate(timeout=WAIT_SECONDS)
            finally:
                os.close(write_end)
            self.assertEqual((out, err, process.returncode), (lines("Uploading a.json"), b"", -signal.SIGINT))


if __name__ == "__main__":
    unittest.main()
