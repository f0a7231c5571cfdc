"""Republishes with DORVS_SKIP_UNCHANGED=1 against the local storage server, which answers
HEAD as the service does: the object's size and the quoted MD5 of its content as ETag.

With the server's S3 ETags, an object stored in parts has a multipart ETag instead.

A file the service holds byte for byte prints "Unchanged {path}" and sends nothing but the
HEAD; every other file is published as without the setting, the HEAD's 200 going straight
to the PUT.
"""

import hashlib
import unittest

from server_harness import answer
from support import PublishTestCase, lines, run_dorvs, summary

def multipart_etag(data: bytes, part_size: int) -> str:
    """S3's ETag of data stored in parts of part_size: the MD5 of the parts' binary MD5s, "-N"."""
    parts = [data[start : start + part_size] for start in range(0, len(data), part_size)]
    return '"%s-%d"' % (hashlib.md5(b"".join(hashlib.md5(part).digest() for part in parts)).hexdigest(), len(parts))


def head_answer(size: int, etag: str) -> dict:
    return answer(200, b"", headers=[("Content-Length", str(size)), ("ETag", etag)])

class SkipUnchangedTest(PublishTestCase):
    def skipping(self, server) -> dict:
        return {**self.environment(server), "DORVS_SKIP_UNCHANGED": "1"}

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

            run = run_dorvs(list(files), workspace, self.skipping(server))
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
                self.requested(server),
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
                server.script(head)
                run = run_dorvs(["a.json"], workspace, self.skipping(server))
                self.assert_run(run, lines("Uploading a.json", "File exists, updating a.json instead") + summary("a.json"), 0)
                self.assertEqual(self.requested(server), [("HEAD", "a.json")] + [(method, "a.json") for method in after])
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
            run = run_dorvs(["big.bin", "chunked.bin"], workspace, {**self.skipping(server), **resumable})
            self.assert_run(run, lines("Unchanged big.bin", "Unchanged chunked.bin") + summary("big.bin", "chunked.bin"), 0)
            self.assertEqual(self.requested(server), [("HEAD", "big.bin"), ("HEAD", "chunked.bin")])
            # The same size, one byte other: the multipart ETag tells them apart.
            server.reset()
            big = self.write(workspace, "big.bin", big[:-1] + b"x")
            run = run_dorvs(["big.bin"], workspace, self.skipping(server))
            self.assert_run(run, lines("Uploading big.bin", "File exists, updating big.bin instead") + summary("big.bin"), 0)
            self.assertEqual(self.requested(server), [("HEAD", "big.bin"), ("PUT", "big.bin")])

    def test_a_missing_file_prints_its_uploading_line_before_the_abort(self):
        # gone.json is stored, but its local file is gone: that is found before any request
        # for it, so no HEAD asks about it.
        with self.serving() as (server, workspace):
            self.write(workspace, "a.json")
            self.write(workspace, "gone.json")
            self.assertEqual(self.publish(server, workspace, "a.json", "gone.json").status, 0)
            (workspace / "gone.json").unlink()
            server.reset()
            run = run_dorvs(["a.json", "gone.json", "a.json"], workspace, self.skipping(server))
            self.assert_aborted(run, lines("Unchanged a.json", "Uploading gone.json"))
            self.assertEqual(self.requested(server), [("HEAD", "a.json")])


if __name__ == "__main__":
    unittest.main()
