"""Publishes files with the built dorvs binary against the local storage server.

Each case starts its own server (fresh key, fresh data folder) and runs dorvs in a fresh
folder, then compares what dorvs printed, byte for byte, its exit status, the requests the
server received and the objects it stored. Canned answers script the service's refusals and
faults. Every run goes through the support module's runner, which also checks that the API key
shows up on neither output stream.

DORVS_BINARY names the binary; DORVS_SOURCE_DIR the source tree (for the server script).
"""

import os
import re
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from server_harness import StorageServer, answer, dropped_before_head, dropped_during_body, for_target
from support import (
    JSON_UTF8,
    OBJECT_PREFIX,
    DorvsProcess,
    PublishTestCase,
    Run,
    json_answer,
    lines,
    object_name,
    refusal,
    run_dorvs,
    summary,
)

USAGE = (
    b"Usage: dorvs <flags> [arguments]\n"
    b"-h, --help       Print this usage information.\n"
    b"-v, --verbose    Show additional command output.\n"
    b"    --version    Print the tool version.\n"
)


def stored_answer(name: str) -> dict:
    return json_answer(200, {"Key": f"dorv/{name}", "Id": "00000000-0000-4000-8000-000000000000"})


DUPLICATE = refusal("409", "The resource already exists", error="Duplicate")


# -- the cases ----------------------------------------------------------------


class ReplacementTest(PublishTestCase):
    def test_the_same_path_twice_is_uploaded_then_replaced(self):
        with self.serving() as (server, workspace):
            data = self.write(workspace, "a.json", b'{"v":1}')
            run = self.publish(server, workspace, "a.json", "a.json")
            self.assert_run(
                run,
                lines("Uploading a.json", "Uploading a.json", "File exists, updating a.json instead")
                + summary("a.json", "a.json"),
                0,
            )
            self.assertEqual(self.requested(server), [("POST", "a.json"), ("POST", "a.json"), ("PUT", "a.json")])
            self.assert_stored(server, {"a.json": data})

    def test_a_later_run_replaces_the_object_with_the_new_bytes(self):
        with self.serving() as (server, workspace):
            self.write(workspace, "a.json", b'{"v":1}')
            self.assert_run(self.publish(server, workspace, "a.json"), lines("Uploading a.json") + summary("a.json"), 0)
            newer = self.write(workspace, "a.json", b'{"v":22}')
            self.assert_run(
                self.publish(server, workspace, "a.json"),
                lines("Uploading a.json", "File exists, updating a.json instead") + summary("a.json"),
                0,
            )
            self.assert_stored(server, {"a.json": newer})


class RequestBytesTest(PublishTestCase):
    """A default run's requests and output, pinned byte for byte (boundaries masked)."""

    def expected_head(self, server, method: str, name: str, boundary: bytes, length: int) -> bytes:
        return (
            f"{method} {OBJECT_PREFIX}{name} HTTP/1.1\r\nHost: 127.0.0.1:{server.port}\r\n"
            "Accept-Encoding: gzip\r\nX-Client-Info: dorvs/0.0.1\r\nx-upsert: false\r\n"
            "Authorization: Bearer [redacted]\r\napikey: [redacted]\r\n"
            f"content-type: multipart/form-data; boundary={BOUNDARY_MASK}\r\nContent-Length: {length}\r\n\r\n"
        ).encode()

    @staticmethod
    def expected_body(name: str, media_type: str, data: bytes) -> bytes:
        mask = BOUNDARY_MASK.encode()
        return (
            b"--%s\r\ncontent-disposition: form-data; name=\"cacheControl\"\r\n\r\n3600\r\n--%s\r\n"
            b"content-type: %s\r\ncontent-disposition: form-data; name=\"\"; filename=\"%s\"\r\n\r\n"
            % (mask, mask, media_type.encode(), name.encode())
        ) + data + b"\r\n--%s--\r\n" % mask

    def test_an_upload_and_a_replacement_send_exactly_these_requests(self):
        with self.serving() as (server, workspace):
            data = self.write(workspace, "a.json", b'{"v":1}')
            run = self.publish(server, workspace, "a.json", "a.json")
            self.assert_run(
                run,
                lines("Uploading a.json", "Uploading a.json", "File exists, updating a.json instead")
                + summary("a.json", "a.json"),
                0,
            )
            records = server.requests()
            self.assertEqual([record.method for record in records], ["POST", "POST", "PUT"])
            body = self.expected_body("a.json", "application/json", data)
            for record in records:
                with self.subTest(record.method):
                    boundaries = set(re.findall(rb"dorvs-form-boundary[^\r;\"]{51}", record.head + record.body))
                    self.assertEqual(len(boundaries), 1, boundaries)
                    [boundary] = boundaries
                    mask = lambda raw: raw.replace(boundary, BOUNDARY_MASK.encode())
                    self.assertEqual(mask(record.head), self.expected_head(server, record.method, "a.json", boundary, len(body)))
                    self.assertEqual(mask(record.body), body)


BOUNDARY_MASK = "dorvs-form-boundary" + "#" * 51


class RefusalTest(PublishTestCase):
    """A refusal prints its message (or the update's) and the run goes on; exit status 1."""

    # (case, first path, canned answers for it, lines after "Uploading {first}", its requests)
    CASES = [
        (
            "error in small letters",
            "a.json",
            [refusal("409", "The resource already exists", error="duplicate")],
            ["The resource already exists"],
            ["POST"],
        ),
        ("error absent", "a.json", [refusal("409", "Object is there already")], ["Object is there already"], ["POST"]),
        (
            "error with a trailing blank",
            "a.json",
            [refusal("409", "Exists", error="Duplicate ")],
            ["Exists"],
            ["POST"],
        ),
        ("empty message", "a.json", [refusal("400", "", error="InvalidRequest")], [""], ["POST"]),
        (
            "plain-text answer",
            "a.json",
            [answer(503, b"Service Unavailable", headers=[("Content-Type", "text/plain")])],
            ["Service Unavailable"],
            ["POST"],
        ),
        (
            "refused update",
            "a.json",
            [DUPLICATE, refusal("403", "Update not allowed", error="Unauthorized")],
            ["File exists, updating a.json instead", "Update not allowed"],
            ["POST", "PUT"],
        ),
        # Not canned: the server refuses a name outside its alphabet.
        ("invalid key", "é.json", [], ["Invalid key: é.json"], ["POST"]),
    ]

    def test_prints_the_message_and_goes_on_with_the_next_path(self):
        for case, first, script, printed, methods in self.CASES:
            with self.subTest(case), self.serving() as (server, workspace):
                self.write(workspace, first)
                second = self.write(workspace, "b.json", b'{"b":true}')
                if script:
                    server.script(*script)
                run = self.publish(server, workspace, first, "b.json")
                self.assert_run(
                    run,
                    lines(f"Uploading {first}", *printed, "Uploading b.json") + summary(first, "b.json"),
                    1,
                )
                self.assertEqual(
                    self.requested(server), [(method, first) for method in methods] + [("POST", "b.json")]
                )
                self.assert_stored(server, {"b.json": second})


class AbortTest(PublishTestCase):
    """Errors other than refusals end the run at once: no further path, no summary, status 1."""

    def test_a_missing_file_aborts_before_anything_is_sent_for_it(self):
        with self.serving() as (server, workspace):
            first = self.write(workspace, "a.json")
            self.write(workspace, "c.json")
            run = self.publish(server, workspace, "a.json", "missing.json", "c.json")
            self.assert_aborted(run, lines("Uploading a.json", "Uploading missing.json"))
            self.assertIn(b"missing.json", run.stderr)
            self.assertEqual(self.requested(server), [("POST", "a.json")])
            self.assert_stored(server, {"a.json": first})

    # (case, canned answers to the second path, start of the diagnostic, times it is sent)
    ANSWER_CASES = [
        ("success without a Key", [json_answer(200, {})], b"dorvs: ", 1),
        ("Key that is not a text", [json_answer(200, {"Key": 7})], b"dorvs: ", 1),
        # A connection closed before any byte of the answer: the request goes again on a new
        # connection, at most five times for free, and the sixth drop ends the run.
        ("connection dropped before the answer", [dropped_before_head()] * 7,
         b"dorvs: b.json: Connection failed with ", 6),
        ("connection dropped in the body", [dropped_during_body()], b"dorvs: ", 1),
    ]

    def test_an_unusable_answer_aborts_and_the_third_path_is_never_requested(self):
        for case, canned, diagnostic_start, sent in self.ANSWER_CASES:
            with self.subTest(case), self.serving() as (server, workspace):
                for name in ("a.json", "b.json", "c.json"):
                    self.write(workspace, name)
                server.script(stored_answer("a.json"), *canned)
                run = self.publish(server, workspace, "a.json", "b.json", "c.json")
                self.assert_aborted(run, lines("Uploading a.json", "Uploading b.json"), diagnostic_start)
                records = server.requests(bodies=False)
                self.assertEqual(
                    [(record.method, object_name(record.target)) for record in records],
                    [("POST", "a.json")] + [("POST", "b.json")] * sent,
                )

    def test_a_refused_connection_is_a_transport_error(self):
        workspace = Path(tempfile.mkdtemp(dir=self.root))
        self.write(workspace, "a.json")
        self.write(workspace, "b.json")
        server = StorageServer(tls_dir=self.tls_dir).start()
        env = self.environment(server)
        server.stop()
        run = run_dorvs(["a.json", "b.json"], workspace, env)
        self.assert_aborted(run, lines("Uploading a.json"), b"dorvs: a.json: Nothing accepted the connection at ")
        self.assertIn(b"is the service running there? (Connection failed with ", run.stderr)


class AskFirstTest(PublishTestCase):
    def test_only_a_file_over_8_mib_is_asked_about_and_an_existing_one_is_replaced_at_once(self):
        with self.serving() as (server, workspace):
            at_limit = self.write(workspace, "limit.bin", os.urandom(8 << 20))
            over = self.write(workspace, "over.bin", os.urandom((8 << 20) + 1))
            first = self.publish(server, workspace, "limit.bin", "over.bin")
            self.assert_run(first, lines("Uploading limit.bin", "Uploading over.bin") + summary("limit.bin", "over.bin"), 0)
            newer = self.write(workspace, "over.bin", os.urandom((8 << 20) + 1))
            again = self.publish(server, workspace, "over.bin")
            self.assert_run(again, lines("Uploading over.bin", "File exists, updating over.bin instead") + summary("over.bin"), 0)
            records = server.requests()
            self.assertEqual(
                [(record.method, object_name(record.target)) for record in records],
                [("POST", "limit.bin"), ("HEAD", "over.bin"), ("POST", "over.bin"), ("HEAD", "over.bin"), ("PUT", "over.bin")],
            )
            # The HEAD carries the POST's headers but no content type and no body.
            head = records[1].head.decode()
            self.assertTrue(head.startswith(f"HEAD {OBJECT_PREFIX}over.bin HTTP/1.1\r\n"), head)
            self.assertIn("\r\napikey: [redacted]\r\n", head)
            self.assertIn("\r\nAuthorization: Bearer [redacted]\r\n", head)
            self.assertNotIn("content-type", head.lower())
            self.assertEqual(records[1].body, b"")
            self.assert_stored(server, {"limit.bin": at_limit, "over.bin": newer}, "application/octet-stream")
            self.assertNotEqual(over, newer)

    def test_an_unchanged_file_over_8_mib_is_sent_again_without_the_setting(self):
        with self.serving() as (server, workspace):
            data = self.write(workspace, "over.bin", os.urandom((8 << 20) + 1))
            self.assert_run(self.publish(server, workspace, "over.bin"), lines("Uploading over.bin") + summary("over.bin"), 0)
            server.reset()
            again = self.publish(server, workspace, "over.bin")
            self.assert_run(again, lines("Uploading over.bin", "File exists, updating over.bin instead") + summary("over.bin"), 0)
            self.assertEqual(self.requested(server), [("HEAD", "over.bin"), ("PUT", "over.bin")])
            self.assert_stored(server, {"over.bin": data}, "application/octet-stream")

    def test_a_failed_head_is_asked_once_even_with_retries_and_the_post_follows(self):
        with self.serving() as (server, workspace):
            data = self.write(workspace, "over.bin", os.urandom((8 << 20) + 1))
            server.script(answer(503, headers=[("Retry-After", "0")]))  # a HEAD answer: no body
            run = run_dorvs(["over.bin"], workspace, dict(self.environment(server), DORVS_RETRIES="3"))
            self.assert_run(run, lines("Uploading over.bin") + summary("over.bin"), 0)
            self.assertEqual(self.requested(server), [("HEAD", "over.bin"), ("POST", "over.bin")])
            self.assert_stored(server, {"over.bin": data}, "application/octet-stream")


class RetryTest(PublishTestCase):
    def test_a_passing_failure_waits_as_retry_after_says_then_goes_again(self):
        with self.serving() as (server, workspace):
            data = self.write(workspace, "a.json")
            server.script(answer(503, b"busy", headers=[("Retry-After", "1")]))
            env = dict(self.environment(server), DORVS_RETRIES="2")
            started = time.monotonic()
            run = run_dorvs(["a.json"], workspace, env)
            elapsed = time.monotonic() - started
            self.assertEqual(run.stdout, lines("Uploading a.json") + summary("a.json"))
            self.assertEqual(run.stderr, b"dorvs: a.json: HTTP 503; trying again in 1.0 s (1 of 2)\n")
            self.assertEqual(run.status, 0)
            self.assertGreaterEqual(elapsed, 1.0)
            self.assertEqual(self.requested(server), [("POST", "a.json")] * 2)
            self.assert_stored(server, {"a.json": data})

    def test_a_constant_503_is_sent_r_plus_1_times_then_printed_as_today(self):
        with self.serving() as (server, workspace):
            self.write(workspace, "a.json")
            busy = answer(503, b"Service Unavailable", headers=[("Retry-After", "0"), ("Content-Type", "text/plain")])
            server.script(*[busy] * 3)
            run = run_dorvs(["a.json"], workspace, dict(self.environment(server), DORVS_RETRIES="2"))
            self.assertEqual(run.stdout, lines("Uploading a.json", "Service Unavailable") + summary("a.json"))
            self.assertEqual(
                run.stderr,
                b"dorvs: a.json: HTTP 503; trying again in 0.0 s (1 of 2)\n"
                b"dorvs: a.json: HTTP 503; trying again in 0.0 s (2 of 2)\n"
                b"dorvs: a.json: HTTP 503; no tries left (2 tried again)\n",
            )
            self.assertEqual(run.status, 1)
            self.assertEqual(self.requested(server), [("POST", "a.json")] * 3)

    def test_a_connection_dropped_on_every_try_says_that_no_tries_are_left_before_the_abort(self):
        with self.serving() as (server, workspace):
            self.write(workspace, "a.json")
            self.write(workspace, "b.json")
            # Every try, and each of the first try's five free resends, on a new connection; the
            # free resends are spent once, over the whole request.
            server.script(*[dropped_before_head()] * 8)
            run = run_dorvs(["a.json", "b.json"], workspace, dict(self.environment(server), DORVS_RETRIES="2"))
            self.assertEqual(run.stdout, lines("Uploading a.json"))
            self.assertEqual(run.status, 1)
            notices = run.stderr.decode().splitlines()
            self.assertEqual(len(notices), 4, run.stderr)
            for line in notices[:2]:
                self.assertRegex(line, r"^dorvs: a\.json: .+; trying again in \d+\.\d s \([12] of 2\)$")
            self.assertRegex(notices[2], r"^dorvs: a\.json: .+; no tries left \(2 tried again\)$")
            self.assertTrue(notices[3].startswith("dorvs: ") and "trying again" not in notices[3], notices[3])
            records = server.requests(bodies=False)
            self.assertEqual([(record.method, object_name(record.target)) for record in records], [("POST", "a.json")] * 8)
            self.assertEqual(len({record.connection for record in records}), 8)

    def test_a_retry_after_date_far_ahead_waits_the_longest_wait(self):
        # Any date more than 60 s ahead waits 60 s; the run is not waited for.
        dates = ["Fri, 31 Dec 9999 23:59:59 GMT", "Mon, 01 Jan 2263 00:00:00 GMT",
                 time.strftime("%a, %d %b %Y %H:%M:%S GMT", time.gmtime(time.time() + 300))]
        for date in dates:
            with self.subTest(date=date), self.serving() as (server, workspace):
                self.write(workspace, "a.json")
                server.script(answer(503, b"busy", headers=[("Retry-After", date)]))
                env = dict(self.environment(server), DORVS_RETRIES="1")
                process = DorvsProcess(["a.json"], workspace, env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                try:
                    notice = process.checked("the error stream", first_line(process.stderr, NOTICE_TIMEOUT_SECONDS))
                finally:
                    process.kill()
                    process.wait()
                    process.stderr.close()
                self.assertEqual(notice, b"dorvs: a.json: HTTP 503; trying again in 60.0 s (1 of 1)\n")


NOTICE_TIMEOUT_SECONDS = 30


def first_line(stream, timeout: float) -> bytes:
    """The first line of a child's stream, or what came of it within the timeout."""
    import selectors

    with selectors.DefaultSelector() as selector:
        selector.register(stream, selectors.EVENT_READ)
        if not selector.select(timeout):
            return b""
    return stream.readline()


class RedirectTest(PublishTestCase):
    def test_a_redirect_to_another_origin_is_the_paths_note_and_the_run_goes_on(self):
        for jobs in ("1", "4"):
            with self.subTest(jobs=jobs), self.serving() as (server, workspace):
                files = {name: self.write(workspace, name, b'{"%s":1}' % name.encode()) for name in ("a.json", "b.json", "c.json")}
                server.script(for_target(answer(307, headers=[("Location", "https://elsewhere.test/storage/v1/object/dorv/b.json")]),
                                         OBJECT_PREFIX + "b.json"))
                run = run_dorvs(list(files), workspace, dict(self.environment(server), DORVS_JOBS=jobs))
                self.assertEqual(run, Run(
                    lines("Uploading a.json", "Uploading b.json",
                          f"Not following the redirect to https://elsewhere.test:443: it leads away from "
                          f"https://127.0.0.1:{server.port}", "Uploading c.json") + summary(*files),
                    b"", 1))
                del files["b.json"]
                self.assert_stored(server, files)


class FormatReportTest(PublishTestCase):
    """An answer that cannot be read as text or JSON: message, empty line, usage, Done; status 1."""

    CASES = [
        ("success that is not JSON", answer(200, b"<html>stored</html>", headers=[("Content-Type", "text/html")])),
        ("success that is not UTF-8", answer(200, b'{"Key":"dorv/\xff"}', headers=[JSON_UTF8])),
        ("refusal that is not UTF-8", answer(400, b'{"message":"\xff"}', headers=[JSON_UTF8])),
    ]

    def test_reports_the_message_with_the_usage_text_and_takes_up_no_further_path(self):
        for case, canned in self.CASES:
            with self.subTest(case), self.serving() as (server, workspace):
                for name in ("a.json", "b.json", "c.json"):
                    self.write(workspace, name)
                server.script(stored_answer("a.json"), canned)
                run = self.publish(server, workspace, "-v", "a.json", "b.json", "c.json")
                uploading = lines("Uploading a.json", "Uploading b.json")
                report = b"\n\n" + USAGE + b"Done\n"
                self.assertTrue(run.stdout.startswith(uploading), run.stdout)
                self.assertTrue(run.stdout.endswith(report), run.stdout)
                message = run.stdout[len(uploading) : -len(report)]
                self.assertNotEqual(message, b"")
                self.assertNotIn(b"\n", message)
                self.assertEqual(run.stderr, b"")
                self.assertEqual(run.status, 1)
                self.assertEqual(self.requested(server), [("POST", "a.json"), ("POST", "b.json")])


class OutsideBucketTest(PublishTestCase):
    def test_a_path_leading_out_of_the_bucket_is_refused_and_the_run_goes_on(self):
        # "../dorv/n.txt" climbs out and back in under the bucket's own name: refused too,
        # whatever the folders above the working one are called.
        refused = ["../a.json", "x/../../b/c", "../dorv/n.txt", "/../a.json"]
        with self.serving() as (server, parent):
            workspace = parent / "run"
            self.write(parent, "a.json")
            self.write(parent, "b/c")
            self.write(parent, "dorv/n.txt")
            (workspace / "x").mkdir(parents=True)
            kept = self.write(workspace, "d.json")
            run = self.publish(server, workspace, *refused, "d.json")
            expected = []
            for path in refused:
                expected += [f"Uploading {path}", f"Refused {path}: the path leads out of the bucket dorv"]
            self.assert_run(run, lines(*expected, "Uploading d.json") + summary(*refused, "d.json"), 1)
            self.assertEqual(self.requested(server), [("POST", "d.json")])
            self.assert_stored(server, {"d.json": kept})

    # (path as typed, object it is stored as)
    INSIDE_CASES = [("x/../a.json", "a.json"), ("./a.json", "a.json"), ("x/./y/../b.json", "x/b.json")]

    def test_dot_segments_that_stay_in_the_bucket_are_resolved(self):
        for path, name in self.INSIDE_CASES:
            with self.subTest(path), self.serving() as (server, workspace):
                (workspace / "x" / "y").mkdir(parents=True)
                data = self.write(workspace, path, b'{"path":"%s"}' % path.encode())
                self.assert_run(self.publish(server, workspace, path), lines(f"Uploading {path}") + summary(path), 0)
                self.assertEqual(self.requested(server), [("POST", name)])
                # The form's filename keeps the path as typed.
                [record] = server.requests()
                self.assertIn(f'filename="{path}"'.encode(), record.body)
                self.assert_stored(server, {name: data})


class NoRequestTest(PublishTestCase):
    def test_no_paths_prints_the_summary_and_sends_nothing(self):
        cases = [
            ([], summary()),
            (
                ["--verbose", "--"],
                lines("Positional arguments: []", "[VERBOSE] All arguments: [--verbose, --]", "Done"),
            ),
        ]
        for args, stdout in cases:
            with self.subTest(args=args), self.serving() as (server, workspace):
                self.assert_run(self.publish(server, workspace, *args), stdout, 0)
                self.assertEqual(server.requests(), [])

    # (case, changes to the environment; None removes the variable)
    SETTINGS_CASES = [
        ("base URL not set", {"DORVS_BASE_URL": None}),
        ("API key not set", {"DORVS_API_KEY": None}),
        ("API key empty", {"DORVS_API_KEY": ""}),
        ("API key with a blank", {"DORVS_API_KEY": "first-half-of-the-key second-half-of-the-key"}),
        ("retries past 10", {"DORVS_RETRIES": "11"}),
        ("retries not in digits", {"DORVS_RETRIES": "three"}),
        ("skipping unchanged files asked with a word", {"DORVS_SKIP_UNCHANGED": "yes"}),
        ("progress turned off with a word", {"DORVS_PROGRESS": "off"}),
        ("progress turned off with false", {"DORVS_PROGRESS": "false"}),
        ("progress asked with 2", {"DORVS_PROGRESS": "2"}),
    ]

    def test_missing_or_malformed_settings_exit_with_status_2_before_any_request(self):
        for case, changes in self.SETTINGS_CASES:
            with self.subTest(case), self.serving() as (server, workspace):
                self.write(workspace, "a.json")
                env = self.environment(server)
                for name, value in changes.items():
                    if value is None:
                        del env[name]
                    else:
                        env[name] = value
                run = run_dorvs(["a.json"], workspace, env)
                self.assertEqual(run.stdout, b"")
                self.assertEqual(run.status, 2)
                self.assertTrue(run.stderr.startswith(b"dorvs: "), run.stderr)
                self.assertEqual(run.stderr.count(b"\n"), 1, run.stderr)
                self.assertEqual(server.requests(), [])

    def test_a_malformed_progress_setting_is_named_and_leaves_help_and_version_alone(self):
        with self.serving() as (server, workspace):
            self.write(workspace, "a.json")
            env = dict(self.environment(server), DORVS_PROGRESS="off")
            run = run_dorvs(["a.json"], workspace, env)
            self.assertEqual(run, Run(b"", lines("dorvs: DORVS_PROGRESS must be 0 (no progress line), or 1 or "
                                                 "empty (a progress line when the error stream is a terminal)"), 2))
            for flag, stdout in (("--help", USAGE), ("--version", lines("dorvs version: 0.0.1"))):
                with self.subTest(flag):
                    self.assertEqual(run_dorvs([flag], workspace, env), Run(stdout, b"", 0))
            for value in ("0", "1", ""):
                with self.subTest(value=value):
                    stored = run_dorvs(["a.json"], workspace, dict(env, DORVS_PROGRESS=value))
                    self.assertEqual(stored.status, 0, stored.stderr)
            self.assertEqual([record.method for record in server.requests(bodies=False)], ["POST", "POST", "PUT", "POST", "PUT"])


class VerboseTest(PublishTestCase):
    # (arguments, files to write, lines of the loop, positionals, status)
    CASES = [
        (
            ["-v", "a.json", "sub/b.json"],
            ["a.json", "sub/b.json"],
            ["Uploading a.json", "Uploading sub/b.json"],
            ["a.json", "sub/b.json"],
            0,
        ),
        (
            ["a.json", "--verbose", "--", "-c.json"],
            ["a.json", "-c.json"],
            ["Uploading a.json", "Uploading -c.json"],
            ["a.json", "-c.json"],
            0,
        ),
        (
            ["a.json", "-v", "../out.json"],
            ["a.json"],
            ["Uploading a.json", "Uploading ../out.json", "Refused ../out.json: the path leads out of the bucket dorv"],
            ["a.json", "../out.json"],
            1,
        ),
    ]

    def test_summary_lines_follow_the_uploads(self):
        for args, files, loop_lines, positionals, status in self.CASES:
            with self.subTest(args=args), self.serving() as (server, workspace):
                for name in files:
                    self.write(workspace, name)
                run = self.publish(server, workspace, *args)
                expected = lines(
                    *loop_lines,
                    f"Positional arguments: [{', '.join(positionals)}]",
                    f"[VERBOSE] All arguments: [{', '.join(args)}]",
                    "Done",
                )
                self.assert_run(run, expected, status)
                self.assertEqual(self.requested(server), [("POST", name) for name in files])


class StoredBytesTest(PublishTestCase):
    # (path, size, media type the extension gives)
    FILES = [
        ("empty.bin", 0, "application/octet-stream"),
        ("one.png", 1, "image/png"),
        ("mebibyte.json", 1 << 20, "application/json"),
        ("sub dir/scene one.glb", 4097, "model/gltf-binary"),
        ("big.bin", 64 << 20, "application/octet-stream"),
    ]

    def test_the_server_stores_each_file_byte_for_byte_with_its_media_type(self):
        with self.serving() as (server, workspace):
            data = {path: self.write(workspace, path, os.urandom(size)) for path, size, _ in self.FILES}
            paths = [path for path, _, _ in self.FILES]
            run = self.publish(server, workspace, *paths)
            self.assert_run(run, lines(*(f"Uploading {path}" for path in paths)) + summary(*paths), 0)
            # Only the file over 8 MiB is asked about first; its object is not there yet.
            self.assertEqual(
                self.requested(server),
                [("POST", path) for path in paths[:-1]] + [("HEAD", "big.bin"), ("POST", "big.bin")],
            )
            self.assertEqual(
                server.stored_objects(),
                sorted((path, size, media_type) for path, size, media_type in self.FILES),
            )
            for path in paths:
                self.assertTrue(server.object_bytes(path) == data[path], f"{path} differs from the local file")


if __name__ == "__main__":
    unittest.main()
