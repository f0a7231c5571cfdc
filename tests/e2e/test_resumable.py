"""Publishes files by resumable uploads (DORVS_RESUMABLE=1) against the local storage server,
which speaks the resumable protocol as the service does, cutting, shortening and flipping
what it receives when told to.

Each case checks what a user would: the object stored byte for byte (or nothing stored),
the lines of a plain upload on standard output, the notices on the error stream, and the
requests the server received: where each PATCH began, and how many bytes went over the wire.

DORVS_BINARY names the binary.
"""

import contextlib
import fcntl
import hashlib
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import unittest
import urllib.parse
from pathlib import Path

import peers
from server_harness import StorageServer, answer, cut_after, cut_at_offset, dropped_before_head, flip_at, for_target, short_by
from support import (
    NGINX,
    RUN_TIMEOUT_SECONDS,
    DorvsProcess,
    Nginx,
    assert_files_hold_no_key,
    lines,
    needs_binary,
    refusal,
    run_dorvs,
    summary,
)

MIB = 1 << 20
RESUMABLE_PATH = "/storage/v1/upload/resumable"
OBJECT_PREFIX = "/storage/v1/object/dorv/"


needs_nginx = unittest.skipUnless(os.access(NGINX, os.X_OK), f"{NGINX} is missing (the nginx-light package)")

shared_tls_dir: Path | None = None


def setUpModule():
    global shared_tls_dir
    shared_tls_dir = Path(tempfile.mkdtemp(prefix="dorvs-resumable-tls-")) / "tls"


def tearDownModule():
    shutil.rmtree(shared_tls_dir.parent, ignore_errors=True)
    peers.remove_tls_files()


def header(head: bytes, name: str) -> str | None:
    """Returns the value of a request's header, by its name in any case."""
    for line in head.decode("latin-1").split("\r\n")[1:]:
        field, _, value = line.partition(":")
        if field.strip().lower() == name.lower():
            return value.strip()
    return None


def patterned(size: int, seed: int = 0) -> bytes:
    """Bytes that differ at every offset within a chunk, cheap to make."""
    block = bytes((index * 7 + seed) % 251 for index in range(251 * 64))
    return (block * (size // len(block) + 1))[:size]


@needs_binary
class ResumableTestCase(unittest.TestCase):
    def setUp(self):
        root = tempfile.TemporaryDirectory(prefix="dorvs-resumable-")
        self.addCleanup(root.cleanup)
        self.root = Path(root.name)
        self.workspace = self.root / "work"
        self.workspace.mkdir()
        self.state = self.root / "state"
        self.keys = set()

    @contextlib.contextmanager
    def serving(self, **options):
        with StorageServer(tls_dir=shared_tls_dir, **options) as server:
            yield server

    def write(self, name: str, data: bytes) -> bytes:
        path = self.workspace / name
        path.write_bytes(data)
        return data

    def env(self, server, base_url: str | None = None, **settings) -> dict:
        env = server.client_env()
        self.keys.add(server.key)
        env.update(DORVS_RESUMABLE="1", DORVS_CHUNK_MIB="1", XDG_STATE_HOME=str(self.state))
        if base_url is not None:
            env.update(DORVS_BASE_URL=base_url, SSL_CERT_FILE=str(peers.tls_files()[0]))
        env.update({name: str(value) for name, value in settings.items()})
        return {name: value for name, value in env.items() if value != "unset"}

    def publish(self, server, *paths, **settings):
        return run_dorvs(list(paths), self.workspace, self.env(server, **settings))

    def upload_requests(self, server):
        return [each for each in server.requests() if each.target.startswith(RESUMABLE_PATH)]

    def patch_offsets(self, server) -> list[int]:
        return [int(header(each.head, "Upload-Offset")) for each in self.upload_requests(server) if each.method == "PATCH"]

    def records(self) -> list[Path]:
        """The records of the state folder, each checked for the keys of the case's runs."""
        folder = self.state / "dorvs" / "uploads"
        records = sorted(folder.glob("*.json")) if folder.exists() else []
        for key in self.keys:
            assert_files_hold_no_key(key, records)
        return records

    def assert_stored(self, server, name: str, data: bytes):
        self.assertTrue(server.object_bytes(name) == data, f"{name} is not stored byte for byte")

    def assert_plain_lines(self, run, *paths, replaced=()):
        expected = []
        for path in paths:
            expected.append(f"Uploading {path}")
            if path in replaced:
                expected.append(f"File exists, updating {path} instead")
        self.assertEqual(run.stdout, lines(*expected) + summary(*paths), run.stderr)


class WithinARunTest(ResumableTestCase):
    def test_a_cut_upload_goes_on_from_the_service_offset(self):
        # 40 MiB in chunks of 6 MiB, cut inside the third and the fifth chunk.
        size, chunk = 40 * MIB, 6 * MIB
        cuts = [13 * MIB + 4321, 29 * MIB + 1234]
        data = self.write("video.bin", patterned(size))
        # (case, cut bytes the server keeps, retries the run needs, offsets the PATCHes after the cuts start at)
        cases = [
            ("kept", "keep", 0, cuts),
            ("dropped", "drop", 1, [12 * MIB, 24 * MIB]),
        ]
        for case, kept, retries, resumed_at in cases:
            with self.subTest(case), self.serving() as server:
                server.settings(cut_uploads=kept)
                server.faults(*(cut_at_offset(offset, method="PATCH") for offset in cuts))
                run = self.publish(server, "video.bin", DORVS_CHUNK_MIB=6, DORVS_RETRIES=retries)
                self.assertEqual(run.status, 0, run.stderr)
                self.assert_plain_lines(run, "video.bin")
                self.assert_stored(server, "video.bin", data)
                notices = re.findall(rb"dorvs: video\.bin: .*; resuming at (\d+) of (\d+)\n", run.stderr)
                self.assertEqual(notices, [(str(at).encode(), str(size).encode()) for at in resumed_at])
                offsets = self.patch_offsets(server)
                for at in resumed_at:
                    self.assertIn(at, offsets)
                sent = sum(each.size for each in self.upload_requests(server) if each.method == "PATCH")
                self.assertLessEqual(sent, size + chunk * len(cuts))
                self.assertEqual(self.records(), [])

    def test_a_short_offset_is_followed_to_the_next_chunk_edge(self):
        with self.serving() as server:
            data = self.write("a.bin", patterned(2 * MIB + 5))
            server.faults(short_by(1000))
            run = self.publish(server, "a.bin")
            self.assertEqual(run.status, 0, run.stderr)
            self.assert_stored(server, "a.bin", data)
            self.assertEqual(self.patch_offsets(server), [0, MIB - 1000, MIB, 2 * MIB])
            patches = [each for each in self.upload_requests(server) if each.method == "PATCH"]
            self.assertEqual(patches[1].size, 1000)  # up to the chunk's edge, no further

    def test_an_existing_object_is_replaced_with_upsert_on_every_later_request(self):
        # (case, size: small files go to POST at once, larger ones are asked about first)
        for case, size in [("created, then refused", 3 * MIB), ("asked about first", 9 * MIB)]:
            with self.subTest(case), self.serving() as server:
                self.write("a.bin", b"old")
                self.assertEqual(self.publish(server, "a.bin").status, 0)
                server.reset()
                data = self.write("a.bin", patterned(size, seed=3))
                run = self.publish(server, "a.bin")
                self.assertEqual(run.status, 0, run.stderr)
                self.assert_plain_lines(run, "a.bin", replaced=("a.bin",))
                self.assert_stored(server, "a.bin", data)
                upserts = [(each.method, header(each.head, "x-upsert")) for each in self.upload_requests(server)]
                if size > 8 * MIB:
                    self.assertEqual(upserts[0], ("POST", "true"))
                else:
                    self.assertEqual(upserts[:2], [("POST", "false"), ("POST", "true")])
                    upserts = upserts[1:]
                self.assertTrue(all(value == "true" for _, value in upserts), upserts)

    def test_an_object_stored_during_the_upload_is_replaced_with_upsert_from_then_on(self):
        with self.serving() as server:
            data = self.write("a.bin", patterned(3 * MIB))
            server.settings(cut_uploads="drop")
            server.faults(cut_after(MIB // 2, method="PATCH"))
            process = DorvsProcess(["a.bin"], self.workspace, self.env(server, DORVS_RETRIES=1),
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            # In the wait before the next try, another run stores the object.
            self.assertIn(b"resuming at 0 of", process.checked("the error stream", process.stderr.readline()))
            other = self.root / "other"
            other.mkdir()
            (other / "a.bin").write_bytes(b"theirs")
            self.assertEqual(run_dorvs(["a.bin"], other, self.env(server)).status, 0)
            try:
                stdout, stderr = process.communicate(timeout=60)
            except subprocess.TimeoutExpired:
                process.kill()
                process.communicate()
                self.fail("the upload goes on without end")
            self.assertEqual(process.returncode, 0, stderr)
            self.assertEqual(stdout, lines("Uploading a.bin", "File exists, updating a.bin instead") + summary("a.bin"))
            self.assert_stored(server, "a.bin", data)
            requests = [(each.method, header(each.head, "x-upsert")) for each in self.upload_requests(server)]
            refused = requests.index(("PATCH", "false"), 2)  # the first PATCH after the cut
            self.assertTrue(all(value == "true" for _, value in requests[refused + 1:]), requests)
            self.assertIn(("PATCH", "true"), requests[refused + 1:])
            self.assertEqual(self.records(), [])

    def test_an_upload_the_service_no_longer_has_starts_afresh(self):
        # (case, the answers before the server's own, the methods up to the fresh creation)
        cases = [
            ("PATCH answered 404", [], ["POST", "PATCH", "POST"]),
            ("HEAD after a cut answered 404", [dropped_before_head()], ["POST", "PATCH", "HEAD", "POST"]),
        ]
        for case, canned, start in cases:
            with self.subTest(case), self.serving() as server:
                data = self.write("a.bin", patterned(3 * MIB))
                # A made-up upload, which the server itself does not know.
                created = answer(201, headers=[("Location", server.url + RESUMABLE_PATH + "/gone"),
                                                ("Tus-Resumable", "1.0.0")])
                server.script(created, *canned)
                run = self.publish(server, "a.bin")
                self.assertEqual(run.status, 0, run.stderr)
                self.assert_plain_lines(run, "a.bin")
                self.assert_stored(server, "a.bin", data)
                methods = [each.method for each in self.upload_requests(server)]
                self.assertEqual(methods[:len(start)], start)
                self.assertEqual(self.records(), [])

    def test_uploads_that_expire_at_once_end_the_path_after_one_more(self):
        # Each upload is gone by the time its first PATCH comes.
        with StorageServer(tls_dir=shared_tls_dir, upload_expiry_seconds=0.001) as server:
            self.write("a.bin", patterned(3 * MIB))
            run = self.publish(server, "a.bin", DORVS_RETRIES=3)
            self.assertEqual(run.status, 1, run.stderr)
            self.assertIn(b"dorvs: a.bin: The service lost the upload of a.bin again\n", run.stderr)
            self.assertEqual([each.method for each in self.upload_requests(server)].count("POST"), 2)
            self.assertEqual(server.stored_objects(), [])

    def test_a_refused_patch_ends_the_path_and_its_record(self):
        # (case, the PATCH's answer, the path's note)
        cases = [
            ("refused", refusal("403", "new row violates row-level security policy", error="Unauthorized"),
             "new row violates row-level security policy"),
            ("too large", answer(413, b"Payload Too Large", headers=[("Content-Type", "text/plain")]),
             "Payload Too Large"),
        ]
        for case, refused, note in cases:
            with self.subTest(case), self.serving() as server:
                self.write("a.bin", patterned(3 * MIB))
                created = answer(201, headers=[("Location", server.url + RESUMABLE_PATH + "/canned"),
                                                ("Tus-Resumable", "1.0.0")])
                server.script(created, refused)
                run = self.publish(server, "a.bin")
                self.assertEqual(run.status, 1, run.stderr)
                self.assertEqual(run.stdout, lines("Uploading a.bin", note) + summary("a.bin"))
                self.assertEqual([each.method for each in self.upload_requests(server)], ["POST", "PATCH"])
                self.assertEqual(self.records(), [])

    def test_the_end_check_compares_the_multipart_etag_of_the_chunks_on_s3(self):
        # A 7 MiB file in chunks of 6 MiB: the service keeps a part per PATCH, and the object's
        # ETag is "{md5 of the parts' MD5s}-2". Other bytes under the same size are caught,
        # mended by one more upload, or the path's failure after it.
        data = patterned(7 * MIB)
        parts = hashlib.md5(data[: 6 * MIB]).digest() + hashlib.md5(data[6 * MIB :]).digest()
        expected_etag = '"%s-2"' % hashlib.md5(parts).hexdigest()
        flip = flip_at(MIB + 17, method="PATCH")
        # (case, faults, exit status, DELETEs, PATCHes)
        cases = [("the same bytes", [], 0, 0, 2), ("other bytes once", [flip], 0, 1, 4),
                 ("other bytes twice", [flip, flip], 1, 1, 4)]
        for case, faults, status, deletes, patches in cases:
            with self.subTest(case), self.serving(s3_etags=True) as server:
                self.write("a.bin", data)
                server.faults(*faults)
                run = self.publish(server, "a.bin", DORVS_CHUNK_MIB=6)
                self.assertEqual(run.status, status, run.stderr)
                methods = [each.method for each in self.upload_requests(server)]
                self.assertEqual((methods.count("DELETE"), methods.count("PATCH")), (deletes, patches), methods)
                if status == 0:
                    self.assertEqual(self.patch_offsets(server)[-2:], [0, 6 * MIB])
                    self.assert_stored(server, "a.bin", data)
                    self.assertEqual(server.head_etag("a.bin"), expected_etag)
                else:
                    self.assertIn(b"dorvs: a.bin: The service holds other bytes than were sent for a.bin\n", run.stderr)

    def test_other_bytes_or_no_object_at_two_ends_fail_the_path_with_the_message(self):
        # (case, what the server does to each of the two uploads, the message)
        unseen = for_target(answer(400), OBJECT_PREFIX + "a.bin")
        cases = [
            ("a flipped byte",
             lambda server: server.faults(flip_at(MIB + 17, method="PATCH"), flip_at(MIB + 17, method="PATCH")),
             b"dorvs: a.bin: The service holds other bytes than were sent for a.bin\n"),
            ("no object after the last chunk", lambda server: server.script(unseen, unseen),
             b"dorvs: a.bin: The service holds no object for a.bin after its upload ended\n"),
        ]
        for case, spoil, message in cases:
            with self.subTest(case), self.serving() as server:
                self.write("a.bin", patterned(3 * MIB))
                spoil(server)
                run = self.publish(server, "a.bin")
                self.assertEqual(run.status, 1)
                self.assertIn(message, run.stderr)
                # The first upload is deleted, and no third one is made.
                self.assertEqual([each.method for each in self.upload_requests(server)].count("DELETE"), 1)
                self.assertEqual(self.records(), [])

    def test_an_end_not_seen_stored_is_mended_by_one_more_upload(self):
        # The service answers a HEAD of a missing object 400 with no body: such an end, or
        # other bytes, is never told stored, and one more upload mends it.
        cases = [
            ("not seen", lambda server: server.script(for_target(answer(400), OBJECT_PREFIX + "a.bin"))),
            ("a flipped byte", lambda server: server.faults(flip_at(MIB + 17, method="PATCH"))),
        ]
        for case, spoil in cases:
            with self.subTest(case), self.serving() as server:
                data = self.write("a.bin", patterned(3 * MIB))
                spoil(server)
                run = self.publish(server, "a.bin")
                self.assertEqual(run.status, 0, run.stderr)
                self.assert_stored(server, "a.bin", data)
                methods = [each.method for each in self.upload_requests(server)]
                self.assertEqual((methods.count("DELETE"), methods[-3:]), (1, ["PATCH"] * 3), methods)
                self.assertEqual(self.records(), [])

    def test_an_end_check_that_fails_in_passing_is_asked_again(self):
        with self.serving() as server:
            data = self.write("a.bin", patterned(3 * MIB))
            server.script(for_target(answer(503, headers=[("Retry-After", "0")]), OBJECT_PREFIX + "a.bin"))
            run = self.publish(server, "a.bin", DORVS_RETRIES=1)
            self.assertEqual(run.status, 0, run.stderr)
            self.assertIn(b"dorvs: a.bin: HTTP 503; trying again in 0.0 s (1 of 1)\n", run.stderr)
            self.assert_stored(server, "a.bin", data)
            run = None
        with self.serving() as server:
            self.write("a.bin", patterned(3 * MIB))
            server.script(for_target(answer(503), OBJECT_PREFIX + "a.bin"))
            run = self.publish(server, "a.bin")
            self.assertEqual(run.status, 1, run.stderr)
            self.assertIn(b"dorvs: a.bin: The service did not tell whether it holds a.bin: HTTP 503\n", run.stderr)

    def test_a_file_changed_between_chunks_stores_nothing_and_deletes_the_upload(self):
        with self.serving() as server:
            self.write("a.bin", patterned(4 * MIB))
            server.settings(cut_uploads="drop")
            server.faults(cut_after(MIB // 2, method="PATCH"))
            env = self.env(server, DORVS_RETRIES=3)
            process = DorvsProcess(["a.bin"], self.workspace, env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            # The notice comes before the wait for the next try: the file changes in it.
            notice = process.checked("the error stream", process.stderr.readline())
            self.assertIn(b"resuming at 0 of", notice)
            with open(self.workspace / "a.bin", "r+b") as file:
                file.write(b"changed")
            stdout, stderr = process.communicate(timeout=RUN_TIMEOUT_SECONDS)
            self.assertEqual(process.returncode, 1, stderr)
            self.assertIn(b"The file changed while it was sent", stderr)
            self.assertEqual(server.stored_objects(), [])
            # The chunk after the change sends none of its bytes, and the upload is deleted.
            tried = [(each.method, each.size) for each in self.upload_requests(server)]
            self.assertEqual(tried[-3:], [("HEAD", 0), ("PATCH", 0), ("DELETE", 0)], tried)
            self.assertEqual(self.records(), [])

    def test_each_try_that_moved_nothing_counts_and_the_default_ends_the_run(self):
        with self.serving() as server:
            self.write("a.bin", patterned(3 * MIB))
            server.settings(cut_uploads="drop")
            server.faults(cut_after(1000, method="PATCH"))
            run = self.publish(server, "a.bin")
            self.assertEqual(run.status, 1)
            # The line names the path and the object's URL: no upload's address, which differs
            # from run to run.
            object_url = re.escape((server.url + OBJECT_PREFIX + "a.bin").encode())
            self.assertRegex(run.stderr, rb"^dorvs: a\.bin: Connection failed with .+, uri=" + object_url + rb"\n\Z")
            self.assertNotIn(b"/upload/resumable", run.stderr)
            self.assertEqual(server.stored_objects(), [])
            self.assertEqual([each.method for each in self.upload_requests(server)], ["POST", "PATCH", "HEAD"])
            self.assertEqual(len(self.records()), 1)  # a later run resumes it


    def test_resumable_uploads_run_beside_small_files_with_four_jobs(self):
        with self.serving() as server:
            files = {"a.json": b'{"a":1}', "big1.bin": patterned(3 * MIB, seed=1), "b.json": b'{"b":2}',
                     "big2.bin": patterned(3 * MIB + 77, seed=2), "c.json": b'{"c":3}'}
            for name, data in files.items():
                self.write(name, data)
            # Two PATCHes are cut halfway, the bytes that arrived kept: each resumes where it was cut.
            server.faults(cut_after(MIB // 2, method="PATCH", count=2))
            run = self.publish(server, *files, DORVS_JOBS=4)
            self.assertEqual(run.status, 0, run.stderr)
            self.assert_plain_lines(run, *files)
            for name, data in files.items():
                self.assert_stored(server, name, data)
            self.assertEqual(len(re.findall(rb"; resuming at \d+ of", run.stderr)), 2, run.stderr)
            # The chunks of one upload go one after another, each from where the last one ended.
            offsets: dict[str, list[int]] = {}
            for each in self.upload_requests(server):
                if each.method == "PATCH":
                    offsets.setdefault(each.target, []).append(int(header(each.head, "Upload-Offset")))
            self.assertEqual(len(offsets), 2)
            for sent in offsets.values():
                self.assertEqual(sent, sorted(set(sent)), offsets)
            self.assertEqual(self.records(), [])


@needs_nginx
class BehindNginxTest(ResumableTestCase):
    def test_the_location_comes_rewritten_and_a_cut_costs_one_try(self):
        size = 5 * MIB
        data = self.write("a.bin", patterned(size))
        # (retries, exit status, stored)
        for retries, status, stored in [(1, 0, True), (0, 1, False)]:
            with self.subTest(retries=retries), self.serving() as server, \
                    Nginx(server.port, upstream_tls=True) as nginx:
                server.settings(cut_uploads="drop")
                server.faults(cut_at_offset(2 * MIB + 999, method="PATCH"))
                front = f"https://127.0.0.1:{nginx.port}"
                run = run_dorvs(["a.bin"], self.workspace, self.env(server, base_url=front, DORVS_RETRIES=retries))
                self.assertEqual(run.status, status, run.stderr)
                if stored:
                    self.assert_stored(server, "a.bin", data)
                    self.assertIn(b"; resuming at 2097152 of", run.stderr)
                else:
                    self.assertEqual(server.stored_objects(), [])
                shutil.rmtree(self.state, ignore_errors=True)


class AcrossRunsTest(ResumableTestCase):
    def leave_unfinished(self, server, name: str, cut: int, stop: int = signal.SIGKILL) -> str:
        """Runs dorvs until its upload of the file is cut at `cut` (the cut bytes dropped, so
        the service holds the chunks before it) and ends it with the signal `stop` while it
        waits to resume; returns the Location its record keeps. A try that moved the offset
        goes on at once, so the try after it is cut at the same offset too: it moves nothing,
        and the run waits before the next."""
        server.settings(cut_uploads="drop")
        server.faults(cut_at_offset(cut, method="PATCH"), cut_at_offset(cut, method="PATCH"))
        env = self.env(server, DORVS_RETRIES=10)
        # Started as a shell starts a command in the foreground, whatever this process ignores
        # (a job started in the background by a script ignores SIGINT, and so would dorvs).
        process = DorvsProcess([name], self.workspace, env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                               preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        try:
            self.assertIn(b"; resuming at", process.checked("the error stream", process.stderr.readline()))
        finally:
            process.send_signal(stop)
            process.communicate()
        self.assertEqual(process.returncode, -stop)
        server.reset()
        [record] = self.records()
        return json.loads(record.read_text())["location"]

    def test_a_killed_run_is_resumed_by_the_next(self):
        with self.serving() as server:
            data = self.write("a.bin", patterned(5 * MIB))
            self.leave_unfinished(server, "a.bin", 2 * MIB + 777)
            run = self.publish(server, "a.bin")
            self.assertEqual(run.status, 0, run.stderr)
            self.assert_plain_lines(run, "a.bin")
            self.assertIn(b"dorvs: a.bin: resuming an earlier upload at 2097152 of 5242880\n", run.stderr)
            methods = [each.method for each in self.upload_requests(server)]
            self.assertEqual(methods[:2], ["HEAD", "PATCH"])
            self.assertEqual(self.patch_offsets(server)[0], 2 * MIB)
            self.assert_stored(server, "a.bin", data)
            self.assertEqual(self.records(), [])

    def test_an_upload_found_whole_is_checked_and_told_as_new(self):
        with self.serving() as server:
            data = self.write("a.bin", patterned(3 * MIB))
            self.leave_unfinished(server, "a.bin", MIB + 5)
            [record] = self.records()
            kept = record.read_bytes()
            self.assertEqual(self.publish(server, "a.bin").status, 0)
            # As if the run that sent the last byte ended before it checked the object.
            record.write_bytes(kept)
            server.reset()
            run = self.publish(server, "a.bin")
            self.assertEqual(run.status, 0, run.stderr)
            self.assert_plain_lines(run, "a.bin")
            self.assertEqual([each.method for each in self.upload_requests(server)], ["HEAD"])
            self.assertNotIn(b"resuming", run.stderr)
            self.assert_stored(server, "a.bin", data)
            self.assertEqual(self.records(), [])

    def test_a_resumed_replacement_keeps_its_upsert(self):
        with self.serving() as server:
            self.write("a.bin", b"old")
            self.assertEqual(self.publish(server, "a.bin").status, 0)
            data = self.write("a.bin", patterned(3 * MIB))
            self.leave_unfinished(server, "a.bin", MIB + 5)
            [record] = self.records()
            self.assertIs(json.loads(record.read_text())["upsert"], True)
            run = self.publish(server, "a.bin")
            self.assertEqual(run.status, 0, run.stderr)
            self.assert_plain_lines(run, "a.bin", replaced=("a.bin",))
            self.assert_stored(server, "a.bin", data)
            upserts = [(each.method, header(each.head, "x-upsert")) for each in self.upload_requests(server)]
            self.assertEqual(upserts[:2], [("HEAD", "true"), ("PATCH", "true")])
            self.assertTrue(all(value == "true" for _, value in upserts), upserts)

    def test_an_ending_signal_keeps_the_record_for_the_next_run(self):
        for stop in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=stop.name), self.serving() as server:
                data = self.write("a.bin", patterned(3 * MIB))
                self.leave_unfinished(server, "a.bin", MIB + 5, stop=stop)
                run = self.publish(server, "a.bin")
                self.assertEqual(run.status, 0, run.stderr)
                self.assertIn(b"dorvs: a.bin: resuming an earlier upload at 1048576 of 3145728\n", run.stderr)
                self.assertEqual(self.patch_offsets(server)[0], MIB)
                self.assert_stored(server, "a.bin", data)
                self.assertEqual(self.records(), [])

    def test_a_changed_or_lost_upload_starts_afresh(self):
        # (case, what happens between the runs, the requests of the second run's start)
        def change_file(server, location):
            self.write("a.bin", patterned(5 * MIB, seed=9))

        def lose_upload(server, location):
            connection = server.connection()
            connection.request("DELETE", urllib.parse.urlsplit(location).path,
                               headers={"Tus-Resumable": "1.0.0", **server.auth_headers()})
            self.assertEqual(connection.getresponse().status, 204)
            connection.close()
            server.reset()

        changed = b"dorvs: a.bin: the file changed since an earlier run began its upload; starting afresh\n"
        for case, between, start, notice in [("file changed", change_file, ["DELETE", "POST"], changed),
                                             ("upload gone", lose_upload, ["HEAD", "POST"], b"")]:
            with self.subTest(case), self.serving() as server:
                self.write("a.bin", patterned(5 * MIB))
                location = self.leave_unfinished(server, "a.bin", 2 * MIB + 777)
                between(server, location)
                data = (self.workspace / "a.bin").read_bytes()
                run = self.publish(server, "a.bin")
                self.assertEqual(run.status, 0, run.stderr)
                requests = self.upload_requests(server)
                self.assertEqual([each.method for each in requests[:2]], start)
                self.assertEqual(run.stderr.count(b"changed"), notice.count(b"changed"), run.stderr)
                self.assertIn(notice, run.stderr)
                self.assertEqual(requests[0].target, urllib.parse.urlsplit(location).path)
                self.assertEqual(self.patch_offsets(server)[0], 0)
                self.assert_stored(server, "a.bin", data)

    def test_an_upload_the_service_keeps_saying_exists_ends_with_one_line(self):
        # Every PATCH is answered 409 "The resource already exists", with upsert on or not:
        # the path is told replaced once, and the tries that move nothing run out.
        with self.serving() as server:
            self.write("a.bin", patterned(3 * MIB))
            target = urllib.parse.urlsplit(self.leave_unfinished(server, "a.bin", MIB + 5)).path
            offset = answer(200, headers=[("Tus-Resumable", "1.0.0"), ("Upload-Offset", str(MIB)),
                                          ("Upload-Length", str(3 * MIB)), ("Cache-Control", "no-store")])
            exists = answer(409, b"The resource already exists",
                            headers=[("Tus-Resumable", "1.0.0"), ("Content-Type", "text/plain; charset=utf-8")])
            server.script(*(for_target(each, target) for each in [offset] + [exists, offset] * 4))
            run = self.publish(server, "a.bin", DORVS_RETRIES=1)
            self.assertEqual(run.status, 1, run.stderr)
            self.assertEqual(run.stdout, lines("Uploading a.bin", "File exists, updating a.bin instead",
                                               "The resource already exists") + summary("a.bin"))
            methods = [each.method for each in self.upload_requests(server)]
            self.assertEqual(methods, ["HEAD", "PATCH", "HEAD", "PATCH", "HEAD", "PATCH", "HEAD"], methods)

    def test_a_record_held_by_another_run_is_left_to_it(self):
        with self.serving() as server:
            data = self.write("a.bin", patterned(3 * MIB))
            location = self.leave_unfinished(server, "a.bin", MIB + 5)
            [record] = self.records()
            before = record.read_bytes()
            with open(record.with_suffix(".lock"), "rb") as lock:
                fcntl.flock(lock, fcntl.LOCK_EX)  # as the first run would, still running
                run = self.publish(server, "a.bin")
            self.assertEqual(run.status, 0, run.stderr)
            requests = self.upload_requests(server)
            self.assertEqual(requests[0].method, "POST")
            self.assertNotIn(urllib.parse.urlsplit(location).path, [each.target for each in requests])
            self.assert_stored(server, "a.bin", data)
            self.assertEqual(record.read_bytes(), before)

    def test_the_record_holds_no_key_and_is_private(self):
        with self.serving() as server:
            self.write("a.bin", patterned(3 * MIB))
            self.leave_unfinished(server, "a.bin", MIB + 5)
            [record] = self.records()
            text = record.read_text()
            self.assertNotIn(server.key, text)
            for piece in server.key.split("."):
                self.assertNotIn(piece, text)
            self.assertEqual(stat.S_IMODE(record.stat().st_mode), 0o600)
            for folder in (self.state / "dorvs", self.state / "dorvs" / "uploads"):
                self.assertEqual(stat.S_IMODE(folder.stat().st_mode), 0o700)

    def test_a_state_folder_that_cannot_be_made_gives_one_notice(self):
        with self.serving() as server:
            blocker = self.root / "blocker"
            blocker.write_text("a regular file")
            self.state = blocker / "state"
            files = {"a.bin": patterned(2 * MIB), "b.bin": patterned(2 * MIB, seed=1)}
            for name, data in files.items():
                self.write(name, data)
            run = self.publish(server, *files)
            self.assertEqual(run.status, 0, run.stderr)
            self.assert_plain_lines(run, *files)
            self.assertEqual(len(re.findall(rb"resumed within this run only", run.stderr)), 1, run.stderr)
            for name, data in files.items():
                self.assert_stored(server, name, data)


class SettingsTest(ResumableTestCase):
    def test_off_by_default_no_request_goes_to_the_resumable_route(self):
        with self.serving() as server:
            data = self.write("a.bin", patterned(3 * MIB))
            for value in ("unset", "0", ""):
                with self.subTest(DORVS_RESUMABLE=value):
                    server.reset()
                    run = self.publish(server, "a.bin", DORVS_RESUMABLE=value, DORVS_SKIP_UNCHANGED=1)
                    self.assertEqual(run.status, 0, run.stderr)
                    self.assertEqual(self.upload_requests(server), [])
            self.assert_stored(server, "a.bin", data)
            self.assertFalse(self.state.exists())

    def test_a_malformed_value_exits_2_before_anything_is_sent(self):
        with self.serving() as server:
            self.write("a.bin", patterned(3 * MIB))
            for name, value in [("DORVS_RESUMABLE", "yes"), ("DORVS_RESUMABLE", "2"), ("DORVS_CHUNK_MIB", ""),
                                ("DORVS_CHUNK_MIB", "0"), ("DORVS_CHUNK_MIB", "65"), ("DORVS_CHUNK_MIB", "6M")]:
                with self.subTest(name=name, value=value):
                    server.reset()
                    run = self.publish(server, "a.bin", **{name: value})
                    self.assertEqual(run.status, 2)
                    self.assertEqual(run.stdout, b"")
                    self.assertIn(name.encode(), run.stderr)
                    self.assertEqual(server.requests(), [])


if __name__ == "__main__":
    unittest.main()
