"""Republishes with DORVS_SKIP_UNCHANGED=1 against the local storage server, which lists a
folder as the service does (list-v2, and the older listing where list-v2 is "not
available") and answers HEAD with the object's size and the quoted MD5 of its content.

With the server's S3 ETags, an object stored in parts has a multipart ETag instead.

A path its folder's listing tells of is decided from it: "Unchanged {path}" for a file the
service holds byte for byte, with nothing sent; a PUT at once for another object; the POST
for a path the whole listing does not hold. A path no listing can tell of (a failed
listing, an empty segment, an object the run sent) is asked with HEAD, as before listings.

The cases of ListingTest need the binary's own listing; they are skipped when the binary
makes no listing request (its listing not built), which a probe run finds out once.
"""

import hashlib
import json
import tempfile
import unittest
from pathlib import Path

from server_harness import StorageServer, answer, for_target
from support import LIST_OLDER, LIST_V2, PublishTestCase, json_answer, lines, object_name, run_dorvs, summary

LISTINGS = (LIST_V2, LIST_OLDER)
NOT_AVAILABLE = json_answer(400, {"message": "This feature is not available for your tenant"})


def multipart_etag(data: bytes, part_size: int) -> str:
    """S3's ETag of data stored in parts of part_size: the MD5 of the parts' binary MD5s, "-N"."""
    parts = [data[start : start + part_size] for start in range(0, len(data), part_size)]
    return '"%s-%d"' % (hashlib.md5(b"".join(hashlib.md5(part).digest() for part in parts)).hexdigest(), len(parts))


def head_answer(size: int, etag: str) -> dict:
    return answer(200, b"", headers=[("Content-Length", str(size)), ("ETag", etag)])


class SkippingTestCase(PublishTestCase):
    def skipping(self, server, **settings) -> dict:
        return {**self.environment(server), "DORVS_SKIP_UNCHANGED": "1", **settings}

    @staticmethod
    def object_requests(server) -> list[tuple[str, str]]:
        """(method, object name) of each request but the listings', on any connection."""
        made = [(record.method, object_name(record.target)) for record in server.requests(bodies=False)]
        return [(method, name) for method, name in made if name not in LISTINGS]

    @staticmethod
    def listings(server) -> list[tuple[str, str]]:
        """(target, folder asked) of each listing request: list-v2's prefix, or the older
        listing's prefix and offset."""
        asked = []
        for record in server.requests():
            if record.target in LISTINGS:
                body = json.loads(record.body)
                # The older listing's prefix is the folder, with or without its last "/".
                where = body["prefix"] if record.target == LIST_V2 else f'{body["prefix"].rstrip("/")} from {body.get("offset", 0)}'
                asked.append((record.target, where))
        return asked


class HeadWhenNoListingTellsTest(SkippingTestCase):
    """Every folder's listing fails here (503, no new try), so that each path is asked with
    HEAD as before listings; a binary without its listing asks the same way."""

    def failing_listings(self, server, count: int) -> None:
        server.script(*(for_target(answer(503, b""), LIST_V2) for _ in range(count)))

    def test_only_files_whose_bytes_differ_are_sent(self):
        with self.serving() as (server, workspace):
            files = {"a.json": b'{"a":1}', "b.json": b'{"b":1}', "c/d.json": b"{}"}
            for path, data in files.items():
                self.write(workspace, path, data)
            self.assert_run(self.publish(server, workspace, *files), lines(*(f"Uploading {p}" for p in files)) + summary(*files), 0)
            server.reset()
            # Same size, other bytes: only the digest tells them apart.
            files["b.json"] = self.write(workspace, "b.json", b'{"b":2}')
            files["e.json"] = self.write(workspace, "e.json", b'{"e":1}')
            self.failing_listings(server, 2)

            run = run_dorvs(list(files), workspace, self.skipping(server, DORVS_RETRIES="0"))
            self.assert_run(
                run,
                lines(
                    "Unchanged a.json",
                    "Uploading b.json",
                    "File exists, updating b.json instead",
                    "Unchanged c/d.json",
                    "Uploading e.json",
                )
                + summary(*files),
                0,
            )
            self.assertEqual(
                self.object_requests(server),
                [("HEAD", "a.json"), ("HEAD", "b.json"), ("PUT", "b.json"), ("HEAD", "c/d.json"), ("HEAD", "e.json"), ("POST", "e.json")],
            )
            self.assert_stored(server, files)

    def test_any_other_answer_to_the_head_publishes_the_file(self):
        data = b'{"v":1}'
        md5 = hashlib.md5(data).hexdigest()
        other = hashlib.md5(b"other").hexdigest()
        # (case, canned answer to the HEAD, requests after it)
        cases = [
            ("weak ETag", head_answer(len(data), f'W/"{md5}"'), ["PUT"]),
            ("multipart ETag", head_answer(len(data), f'"{md5}-2"'), ["PUT"]),
            ("ETag without quotes", head_answer(len(data), md5), ["PUT"]),
            ("another digest", head_answer(len(data), f'"{other}"'), ["PUT"]),
            ("another size", head_answer(len(data) + 1, f'"{md5}"'), ["PUT"]),
            ("no ETag", answer(200, b"", headers=[("Content-Length", str(len(data)))]), ["PUT"]),
            ("a failed HEAD", answer(503, b""), ["POST", "PUT"]),
        ]

        for case, head, after in cases:
            with self.subTest(case), self.serving() as (server, workspace):
                self.write(workspace, "a.json", data)
                self.assertEqual(self.publish(server, workspace, "a.json").status, 0)
                server.reset()
                self.failing_listings(server, 1)
                server.script(for_target(head, "/storage/v1/object/dorv/a.json"))
                run = run_dorvs(["a.json"], workspace, self.skipping(server, DORVS_RETRIES="0"))
                self.assert_run(run, lines("Uploading a.json", "File exists, updating a.json instead") + summary("a.json"), 0)
                self.assertEqual(self.object_requests(server), [("HEAD", "a.json")] + [(method, "a.json") for method in after])
                self.assert_stored(server, {"a.json": data})

    def test_objects_stored_in_parts_on_s3_are_found_unchanged_by_their_multipart_etag(self):
        mib = 1 << 20
        big = bytes(range(256)) * (20 * mib // 256)  # a simple upload of 16 MiB parts: "-2"
        # A resumable upload in chunks of 7 MiB, a size no other part size shares: "-2" of 7 + 3.
        chunked = bytes(range(255, -1, -1)) * (10 * mib // 256)
        resumable = {"DORVS_RESUMABLE": "1", "DORVS_CHUNK_MIB": "7"}
        with self.serving() as (server, workspace):
            server.settings(etags="s3")
            self.write(workspace, "big.bin", big)
            self.write(workspace, "chunked.bin", chunked)
            self.assertEqual(self.publish(server, workspace, "big.bin").status, 0)
            env = {**self.environment(server), **resumable}
            self.assertEqual(run_dorvs(["chunked.bin"], workspace, env).status, 0)
            self.assertEqual(server.head_etag("big.bin"), multipart_etag(big, 16 * mib))
            self.assertEqual(server.head_etag("chunked.bin"), multipart_etag(chunked, 7 * mib))
            server.reset()
            self.failing_listings(server, 1)
            run = run_dorvs(["big.bin", "chunked.bin"], workspace, {**self.skipping(server, DORVS_RETRIES="0"), **resumable})
            self.assert_run(run, lines("Unchanged big.bin", "Unchanged chunked.bin") + summary("big.bin", "chunked.bin"), 0)
            self.assertEqual(self.object_requests(server), [("HEAD", "big.bin"), ("HEAD", "chunked.bin")])
            # The same size, one byte other: the multipart ETag tells them apart.
            server.reset()
            self.failing_listings(server, 1)
            big = self.write(workspace, "big.bin", big[:-1] + b"x")
            run = run_dorvs(["big.bin"], workspace, self.skipping(server, DORVS_RETRIES="0"))
            self.assert_run(run, lines("Uploading big.bin", "File exists, updating big.bin instead") + summary("big.bin"), 0)
            self.assertEqual(self.object_requests(server), [("HEAD", "big.bin"), ("PUT", "big.bin")])

    def test_a_missing_file_prints_its_uploading_line_before_the_abort(self):
        # gone.json is stored, but its local file is gone: that is found before any request
        # for it, so no HEAD asks about it.
        with self.serving() as (server, workspace):
            self.write(workspace, "a.json")
            self.write(workspace, "gone.json")
            self.assertEqual(self.publish(server, workspace, "a.json", "gone.json").status, 0)
            (workspace / "gone.json").unlink()
            server.reset()
            self.failing_listings(server, 1)
            run = run_dorvs(["a.json", "gone.json", "a.json"], workspace, self.skipping(server, DORVS_RETRIES="0"))
            self.assert_aborted(run, lines("Unchanged a.json", "Uploading gone.json"))
            self.assertEqual(self.object_requests(server), [("HEAD", "a.json")])


def binary_lists() -> bool:
    """Whether the binary lists a folder when skipping unchanged files: one probe run."""
    with tempfile.TemporaryDirectory(prefix="dorvs-probe-") as root, StorageServer() as server:
        (Path(root) / "a.json").write_bytes(b"{}")
        env = server.client_env({"PATH": "/usr/bin:/bin", "LC_ALL": "C", "DORVS_SKIP_UNCHANGED": "1"})
        run_dorvs(["a.json"], Path(root), env)
        return any(record.target == LIST_V2 for record in server.requests(bodies=False))


class ListingTest(SkippingTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if not binary_lists():
            raise unittest.SkipTest("the binary's listing of a folder is not built")

    def published_site(self, server, workspace, files: dict[str, bytes]) -> None:
        for path, data in files.items():
            self.write(workspace, path, data)
        self.assertEqual(self.publish(server, workspace, *files).status, 0)
        server.reset()

    def test_a_listing_decides_unchanged_changed_and_absent_paths(self):
        # Over 8 MiB or not, no path a listing told of is asked with HEAD.
        big = bytes(range(256)) * (9 * 4096)
        with self.serving() as (server, workspace):
            files = {"a.json": b'{"a":1}', "b.json": b'{"b":1}', "c/d.json": b"{}", "c/big.bin": big}
            self.published_site(server, workspace, files)
            files["b.json"] = self.write(workspace, "b.json", b'{"b":2}')
            files["c/e.json"] = self.write(workspace, "c/e.json", b'{"e":1}')
            paths = list(files)
            run = run_dorvs(paths, workspace, self.skipping(server))
            self.assert_run(
                run,
                lines("Unchanged a.json", "Uploading b.json", "File exists, updating b.json instead", "Unchanged c/d.json", "Unchanged c/big.bin", "Uploading c/e.json")
                + summary(*paths),
                0,
            )
            self.assertEqual(self.listings(server), [(LIST_V2, ""), (LIST_V2, "c/")])
            self.assertEqual(self.object_requests(server), [("PUT", "b.json"), ("POST", "c/e.json")])
            self.assertEqual(server.object_bytes("b.json"), b'{"b":2}')

            server.reset()
            run = run_dorvs(paths, workspace, self.skipping(server))
            self.assert_run(run, lines(*(f"Unchanged {p}" for p in paths)) + summary(*paths), 0)
            self.assertEqual(self.object_requests(server), [])

    def test_a_listed_multipart_etag_is_compared_as_a_heads(self):
        big = bytes(range(256)) * (20 * (1 << 20) // 256)  # stored in 16 MiB parts: "-2"
        with self.serving() as (server, workspace):
            server.settings(etags="s3")
            self.published_site(server, workspace, {"big.bin": big, "other.bin": big})
            self.write(workspace, "other.bin", big[:-1] + b"x")
            run = run_dorvs(["big.bin", "other.bin"], workspace, self.skipping(server))
            self.assert_run(
                run, lines("Unchanged big.bin", "Uploading other.bin", "File exists, updating other.bin instead") + summary("big.bin", "other.bin"), 0
            )
            self.assertEqual(self.object_requests(server), [("PUT", "other.bin")])

    def test_eight_jobs_tell_what_one_job_tells_with_one_page_a_folder(self):
        site = {f"{folder}/{i}.json": f'{{"{folder}":{i}}}'.encode() for folder in ("p", "q", "p/r") for i in range(20)}
        changed = ["p/3.json", "q/7.json", "p/r/19.json"]
        paths = list(site) + ["q/new.json", "./p/0.json"]
        runs = {}
        for jobs in ("1", "8"):
            with self.subTest(jobs=jobs), self.serving() as (server, workspace):
                self.published_site(server, workspace, site)
                for path in changed:
                    self.write(workspace, path, b'{"new":1}')
                self.write(workspace, "q/new.json", b"{}")
                runs[jobs] = run_dorvs(paths, workspace, self.skipping(server, DORVS_JOBS=jobs))
                self.assertEqual(runs[jobs].status, 0, runs[jobs].stderr)
                self.assertEqual(sorted(folder for _, folder in self.listings(server)), ["p/", "p/r/", "q/"])
                self.assertEqual(sorted(self.object_requests(server)), sorted([("PUT", path) for path in changed] + [("POST", "q/new.json")]))
        self.assertIn(b"Unchanged ./p/0.json\n", runs["1"].stdout)
        self.assertEqual(runs["8"].stdout, runs["1"].stdout)
        self.assertEqual(runs["8"].stderr, runs["1"].stderr)

    def test_a_project_without_list_v2_is_listed_by_the_older_listing(self):
        with self.serving() as (server, workspace):
            files = {"a/x.json": b"{}", "a/sub/y.json": b"{}", "b/z.json": b"{}"}
            self.published_site(server, workspace, files)
            self.write(workspace, "a/sub.json", b"{}")
            server.script(for_target(NOT_AVAILABLE, LIST_V2))
            paths = ["a/x.json", "a/sub.json", "b/z.json"]
            run = run_dorvs(paths, workspace, self.skipping(server))
            self.assert_run(run, lines("Unchanged a/x.json", "Uploading a/sub.json", "Unchanged b/z.json") + summary(*paths), 0)
            self.assertEqual(self.listings(server), [(LIST_V2, "a/"), (LIST_OLDER, "a from 0"), (LIST_OLDER, "b from 0")])
            self.assertEqual(self.object_requests(server), [("POST", "a/sub.json")])

    def test_paths_no_listing_tells_of_are_asked_with_head(self):
        # An empty segment; and the same path twice, the second after the first was sent.
        with self.serving() as (server, workspace):
            self.published_site(server, workspace, {"a//b.json": b"{}"})
            self.write(workspace, "new.json", b'{"n":1}')
            paths = ["a//b.json", "new.json", "new.json"]
            run = run_dorvs(paths, workspace, self.skipping(server))
            self.assert_run(run, lines("Unchanged a//b.json", "Uploading new.json", "Unchanged new.json") + summary(*paths), 0)
            self.assertEqual(self.object_requests(server), [("HEAD", "a//b.json"), ("POST", "new.json"), ("HEAD", "new.json")])


if __name__ == "__main__":
    unittest.main()
