"""DORVS_DRY_RUN=1 against the local storage server: the key proved by one listing of one
object, then each path listed or asked (HEAD) as a run would, and nothing sent, made or
removed. Each path's line tells what a run would do with it; a path that would not go is
told in its place, and the run goes on."""

import json
import unittest

from support import LIST_OLDER, LIST_V2, PublishTestCase, lines, run_dorvs, summary

LISTINGS = (LIST_V2, LIST_OLDER)
STORED = {"a.json": b'{"a":1}', "b/c.json": b'{"c":1}'}
PATHS = ("a.json", "../x.json", "missing.json", "b/c.json", "new.json")
REFUSED_OUTSIDE = "Refused ../x.json: the path leads out of the bucket dorv"
MISSING = "Cannot read missing.json: No such file or directory"


class DryRunTest(PublishTestCase):
    def dry(self, server, **settings) -> dict:
        return {**self.environment(server), "DORVS_DRY_RUN": "1", **settings}

    def store_earlier(self, server, workspace) -> None:
        for path, data in STORED.items():
            self.write(workspace, path, data)
        self.assertEqual(self.publish(server, workspace, *STORED).status, 0)
        # Since then: one file changed, one new.
        self.write(workspace, "b/c.json", b'{"c":2}')
        self.write(workspace, "new.json")
        server.reset()

    def assert_only_read(self, server) -> None:
        """The requests: first the key's listing of one object, then listings and HEADs only."""
        made = server.requests()
        self.assertTrue(made)
        first = made[0]
        self.assertIn(first.target, LISTINGS)
        self.assertEqual(json.loads(first.body)["limit"], 1)
        for record in made:
            listing = record.method == "POST" and record.target in LISTINGS
            self.assertTrue(listing or record.method == "HEAD", (record.method, record.target))

    def test_tells_what_a_run_would_do_and_sends_nothing(self):
        # (DORVS_SKIP_UNCHANGED, list-v2 offered, DORVS_JOBS; the line of the unchanged a.json)
        cases = [
            ("1", "on", "1", "Unchanged a.json"),
            ("1", "off", "4", "Unchanged a.json"),
            ("", "on", "4", "Would replace a.json"),  # each path asked with HEAD
        ]
        for skip, list_v2, jobs, unchanged in cases:
            with self.subTest(skip=skip, list_v2=list_v2, jobs=jobs), self.serving() as (server, workspace):
                self.store_earlier(server, workspace)
                server.settings(list_v2=list_v2)
                state = workspace / "state"
                env = self.dry(server, DORVS_SKIP_UNCHANGED=skip, DORVS_JOBS=jobs, DORVS_RESUMABLE="1",
                               DORVS_CHUNK_MIB="1", XDG_STATE_HOME=str(state))
                run = run_dorvs(list(PATHS), workspace, env)
                told = lines(unchanged, REFUSED_OUTSIDE, MISSING, "Would replace b/c.json", "Would upload new.json")
                self.assert_run(run, told + summary(*PATHS), 1)
                self.assert_only_read(server)
                self.assert_stored(server, STORED)
                self.assertFalse(state.exists())
                # Every path would go: success.
                server.reset()
                self.assert_run(run_dorvs(["new.json"], workspace, env), lines("Would upload new.json") + summary("new.json"), 0)

    def test_a_refused_key_ends_the_run_before_any_path(self):
        with self.serving() as (server, workspace):
            self.write(workspace, "a.json")
            wrong = "not-the-key-" + "x" * 20
            run = run_dorvs(["a.json"], workspace, self.dry(server, DORVS_API_KEY=wrong))
            self.assertEqual(run.stdout, b"")
            self.assertEqual(run.stderr, b"dorvs: Invalid key or token; check DORVS_API_KEY and DORVS_BASE_URL\n")
            self.assertEqual(run.status, 1)
            self.assertEqual([(r.method, r.target) for r in server.requests(bodies=False)], [("POST", LIST_V2)])

    def test_a_malformed_setting_is_misuse_with_nothing_sent(self):
        with self.serving() as (server, workspace):
            # Only 1 turns it on: none of what other tools take for "on" does.
            for value in ("yes", "true", "01", " 1", "1 "):
                for args in ([], ["a.json"]):
                    with self.subTest(value=value, args=args):
                        run = run_dorvs(args, workspace, self.dry(server, DORVS_DRY_RUN=value))
                        self.assertEqual(run.stdout, b"")
                        self.assertTrue(run.stderr.startswith(b"dorvs: DORVS_DRY_RUN must be 1 "), run.stderr)
                        self.assertEqual(run.status, 2)
            self.assertEqual(server.requests(bodies=False), [])


if __name__ == "__main__":
    unittest.main()
