"""Checks of the local storage server itself, driven with http.client and raw TLS sockets."""

import base64
import contextlib
import gzip
import hashlib
import http.client
import json
import os
import queue
import re
import socket
import ssl
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import uuid
from pathlib import Path

from server_harness import (
    SERVER_SCRIPT,
    StorageServer,
    answer,
    cut_after,
    cut_at_offset,
    dropped_before_head,
    dropped_during_body,
    for_target,
    flip_at,
    fresh_key,
    raw_answer,
    short_by,
)

BUCKET = "/storage/v1/object/dorv/"
BOUNDARY = "dorvs-test-boundary-" + "x" * 50
MIB = 1 << 20
# The server's MAX_CONNECTIONS: how many connections it serves at once.
CONNECTION_LIMIT = 32
# The server's MAX_PENDING_HEADS: how many connections may be reading their first head.
PENDING_HEAD_LIMIT = 32


def form_body(content: bytes, media_type="application/json", filename="a.json", field_name="", cache="3600"):
    """Builds a body the way dorvs does: the cacheControl field, then the file."""
    body = (
        f'--{BOUNDARY}\r\ncontent-disposition: form-data; name="cacheControl"\r\n\r\n{cache}\r\n'
        f"--{BOUNDARY}\r\ncontent-type: {media_type}\r\n"
        f'content-disposition: form-data; name="{field_name}"; filename="{filename}"\r\n\r\n'
    ).encode() + content + f"\r\n--{BOUNDARY}--\r\n".encode()
    return body, f"multipart/form-data; boundary={BOUNDARY}"


def raw_exchange(server: StorageServer, data: bytes) -> bytes:
    """Sends raw bytes over TLS and returns everything the server sends until it closes.

    A reset instead of a clean end fails the test, even after a complete answer; so does a
    server that keeps the connection open for 30 seconds."""
    with socket.create_connection(("127.0.0.1", server.port), timeout=30) as plain:
        with server.ssl_context().wrap_socket(plain, server_hostname="127.0.0.1") as tls:
            tls.sendall(data)
            received = b""
            while chunk := tls.recv(65536):
                received += chunk
            return received


def refusal(status_code: str, error: str, message: str, code: str | None = None) -> dict:
    return {"statusCode": status_code, "error": error, "message": message, "code": code or error}


DUPLICATE = refusal("409", "Duplicate", "The resource already exists")
UNAUTHORIZED = refusal("403", "Unauthorized", "Invalid key or token")


class ServerTestCase(unittest.TestCase):
    control = True
    server_options: dict = {}

    @classmethod
    def setUpClass(cls):
        cls.server = StorageServer(control=cls.control, **cls.server_options).start()
        cls.addClassCleanup(cls.server.stop)

    def setUp(self):
        if self.control:
            self.server.reset()

    def send(self, method, target, body=None, headers=None, connection=None):
        """Sends one request and returns (status, headers, body); keeps `connection` open if given."""
        own = connection is None
        connection = connection or self.server.connection()
        try:
            connection.request(method, target, body=body, headers=headers or {})
            response = connection.getresponse()
            return response.status, response.getheaders(), response.read()
        finally:
            if own:
                connection.close()

    def upload(self, method, name_in_url, content=b"{}", headers=None, **form):
        body, content_type = form_body(content, **form)
        all_headers = {**self.server.auth_headers(), "Content-Type": content_type, **(headers or {})}
        status, _, answer_body = self.send(method, BUCKET + name_in_url, body, all_headers)
        return status, json.loads(answer_body)

    def get(self, name_in_url, headers=None):
        return self.send("GET", BUCKET + name_in_url, headers=headers or self.server.auth_headers())

    def raw_exchange(self, data: bytes) -> bytes:
        return raw_exchange(self.server, data)

    def assertRefused(self, status, answer_body, expected: dict):
        self.assertEqual(status, 400)
        self.assertEqual(answer_body, expected)


class StorageApiTest(ServerTestCase):
    def test_head_tells_whether_an_object_is_stored_with_its_md5_as_etag(self):
        content = os.urandom(3 * MIB + 7)
        self.assertEqual(self.upload("POST", "big.bin", content, media_type="application/octet-stream")[0], 200)
        connection = self.server.connection()
        try:
            # One connection: a HEAD answer carries no body that would break the next one.
            for name, expected in (("big.bin", 200), ("absent.bin", 400), ("big.bin", 200)):
                with self.subTest(name=name):
                    status, headers, body = self.send("HEAD", BUCKET + name, headers=self.server.auth_headers(),
                                                      connection=connection)
                    self.assertEqual((status, body), (expected, b""))
                    headers = {name.lower(): value for name, value in headers}
                    if expected == 200:
                        self.assertEqual(headers["content-length"], str(len(content)))
                        self.assertEqual(headers["etag"], '"%s"' % hashlib.md5(content).hexdigest())
                    else:
                        self.assertEqual(headers["content-length"], "0")
                        self.assertNotIn("etag", headers)
        finally:
            connection.close()

    def test_head_etag_follows_a_replacement_and_objects_stored_without_a_kept_md5(self):
        """The MD5 is kept as an object is stored; a replacement keeps its own, and an object
        whose metadata holds none (stored by an older server) has its content hashed."""
        first, second = os.urandom(MIB + 1), os.urandom(MIB + 1)
        self.assertEqual(self.upload("POST", "again.bin", first, media_type="application/octet-stream")[0], 200)
        self.assertEqual(self.upload("PUT", "again.bin", second, media_type="application/octet-stream")[0], 200)
        expected = '"%s"' % hashlib.md5(second).hexdigest()
        for metadata_kept in (True, False):
            with self.subTest(metadata_kept=metadata_kept):
                if not metadata_kept:
                    for path in (self.server.data_dir / "objects").glob("*.json"):
                        metadata = json.loads(path.read_text())
                        metadata.pop("md5", None)
                        path.write_text(json.dumps(metadata))
                status, headers, _ = self.send("HEAD", BUCKET + "again.bin", headers=self.server.auth_headers())
                self.assertEqual(status, 200)
                self.assertEqual({name.lower(): value for name, value in headers}["etag"], expected)

    def test_upload_duplicate_and_replacement(self):
        status, body = self.upload("POST", "scene.json", b'{"v":1}')
        self.assertEqual(status, 200)
        self.assertEqual(body["Key"], "dorv/scene.json")
        self.assertEqual(uuid.UUID(body["Id"]).version, 4)

        self.assertRefused(*self.upload("POST", "scene.json", b'{"v":2}', {"x-upsert": "false"}), DUPLICATE)
        self.assertEqual(self.server.object_bytes("scene.json"), b'{"v":1}')
        self.assertEqual(self.upload("POST", "scene.json", b'{"v":3}', {"x-upsert": "true"})[0], 200)
        self.assertEqual(self.server.object_bytes("scene.json"), b'{"v":3}')

        status, replaced = self.upload("PUT", "scene.json", b"<svg/>", media_type="image/svg+xml", cache="60")
        self.assertEqual((status, replaced["Key"]), (200, "dorv/scene.json"))
        self.assertNotEqual(replaced["Id"], body["Id"])
        status, headers, content = self.get("scene.json")
        self.assertEqual((status, content), (200, b"<svg/>"))
        self.assertEqual(dict(headers)["Content-Type"], "image/svg+xml")
        self.assertEqual(dict(headers)["Cache-Control"], "max-age=60")

    def test_success_answer_is_utf8_json(self):
        status, headers, body = self.send("PUT", BUCKET + "fresh.bin", *self.form_and_headers(b"\x00\xff"))
        self.assertEqual(status, 200)
        self.assertEqual(dict(headers)["Content-Type"], "application/json; charset=utf-8")
        self.assertEqual(list(json.loads(body)), ["Key", "Id"])
        self.assertEqual(self.server.object_bytes("fresh.bin"), b"\x00\xff")

    def form_and_headers(self, content, **form):
        body, content_type = form_body(content, **form)
        return body, {**self.server.auth_headers(), "Content-Type": content_type}

    def test_credentials_are_checked(self):
        key = self.server.key
        cases = [
            ("wrong apikey", {"apikey": key + "x", "Authorization": f"Bearer {key}"}),
            ("wrong token", {"apikey": key, "Authorization": f"Bearer {key[:-1]}"}),
            ("no apikey", {"Authorization": f"Bearer {key}"}),
            ("no Authorization", {"apikey": key}),
            ("not Bearer", {"apikey": key, "Authorization": f"Basic {key}"}),
            ("nothing", {}),
        ]
        for label, credentials in cases:
            with self.subTest(label):
                body, content_type = form_body(b"{}")
                headers = {**credentials, "Content-Type": content_type}
                status, _, answer_body = self.send("POST", BUCKET + "locked.json", body, headers)
                self.assertRefused(status, json.loads(answer_body), UNAUTHORIZED)
                status, _, answer_body = self.get("locked.json", headers=credentials or {"x": "y"})
                self.assertRefused(status, json.loads(answer_body), UNAUTHORIZED)
        self.assertIsNone(self.server.object_bytes("locked.json"))

    def test_object_names_are_percent_decoded_and_checked(self):
        accepted = [
            ("my%20scene.json", "my scene.json"),
            ("a/b/(c)!'*&$=@;:+,-_.txt", "a/b/(c)!'*&$=@;:+,-_.txt"),
            ("q%3Fx.json", "q?x.json"),
            ("only-path.json?x-upsert=true", "only-path.json"),
            ("/tmp/a.json", "/tmp/a.json"),
        ]
        for in_url, name in accepted:
            with self.subTest(in_url):
                status, body = self.upload("PUT", in_url)
                self.assertEqual((status, body["Key"]), (200, f"dorv/{name}"))
        refused = [
            ("%C3%A9t%C3%A9.png", "été.png"),
            ("shot%232.png", "shot#2.png"),
            ("tab%09x", "tab\tx"),
            ("100%25", "100%"),
            ("brace%7B%7D", "brace{}"),
            ("", ""),
        ]
        for in_url, name in refused:
            with self.subTest(in_url):
                self.assertRefused(*self.upload("POST", in_url), refusal("400", "InvalidKey", f"Invalid key: {name}"))

    def test_no_object_name_reaches_outside_the_store(self):
        names = ["../../escape.json", "..%2F..%2Fescape2.json", "/etc/passwd", "a/../../b"]
        for in_url in names:
            self.assertEqual(self.upload("PUT", in_url, b"inside")[0], 200)
        # data/control holds the bodies of recorded requests, under numbers of the server's own.
        own = [self.server.data_dir / "objects", self.server.data_dir / "control"]
        outside = [
            path
            for path in self.server.root.rglob("*")
            if path.is_file() and not any(folder in path.parents for folder in own)
        ]
        self.assertEqual(
            sorted(path.relative_to(self.server.root).as_posix() for path in outside),
            ["data/tls/ca.key", "data/tls/ca.pem", "data/tls/server.key", "data/tls/server.pem", "server.log"],
        )
        self.assertEqual(self.server.object_bytes("../../escape.json"), b"inside")

    def test_get_of_a_missing_object(self):
        status, _, body = self.get("never-stored.json")
        self.assertRefused(status, json.loads(body), refusal("404", "not_found", "Object not found", "NoSuchKey"))

    def test_file_part_is_found_whatever_its_field_name(self):
        cases = [
            ("empty field name", form_body(b"one", field_name="")[0]),
            ("field named file", form_body(b"two", field_name="file")[0]),
            (
                "no name, file first, no cacheControl",
                f'--{BOUNDARY}\r\nContent-Disposition: form-data; filename="x"\r\n\r\nthree\r\n--{BOUNDARY}--'.encode(),
            ),
            (
                "preamble, padding and epilogue",
                f'preamble\r\n--{BOUNDARY} \t\r\ncontent-disposition: form-data; name=""; filename="x"\r\n'
                f"content-type: text/csv\r\n\r\nfour\r\n--{BOUNDARY}--\r\nepilogue".encode(),
            ),
        ]
        for label, body in cases:
            with self.subTest(label):
                headers = {**self.server.auth_headers(), "Content-Type": f'multipart/form-data; boundary="{BOUNDARY}"'}
                status, _, answer_body = self.send("PUT", BUCKET + "field.txt", body, headers)
                self.assertEqual(status, 200, answer_body)
        stored = {name: (size, media_type) for name, size, media_type in self.server.stored_objects()}
        self.assertEqual(stored["field.txt"], (4, "text/csv"))

    def test_content_that_looks_like_a_boundary_is_kept(self):
        # Only CRLF "--" boundary delimits a part; the boundary elsewhere, or a shorter one, is content.
        content = os.urandom(3 << 20) + f"\r\n--{BOUNDARY[:-1]}\r\nx--{BOUNDARY}--\r\n".encode()
        self.assertEqual(self.upload("PUT", "tricky.bin", content)[0], 200)
        self.assertEqual(self.server.object_bytes("tricky.bin"), content)

    def test_malformed_bodies_are_refused(self):
        field = f'--{BOUNDARY}\r\ncontent-disposition: form-data; name="cacheControl"\r\n\r\n3600\r\n'
        file = f'--{BOUNDARY}\r\ncontent-disposition: form-data; name=""; filename="a"\r\n\r\n{{}}\r\n'
        close = f"--{BOUNDARY}--\r\n"
        form = f"multipart/form-data; boundary={BOUNDARY}"
        cases = [
            ("no Content-Type", None, field + file + close),
            ("not multipart", "application/json", field + file + close),
            ("no boundary", "multipart/form-data", field + file + close),
            ("boundary too long", "multipart/form-data; boundary=" + "b" * 71, field + file + close),
            ("other boundary", "multipart/form-data; boundary=other", field + file + close),
            ("no closing line", form, field + file),
            ("no file", form, field + close),
            ("two files", form, field + file + file + close),
            ("text after a boundary", form, file.replace(BOUNDARY, BOUNDARY + "x", 1) + close),
            ("part headers unfinished", form, file.replace("\r\n\r\n", "\r\n") + close),
            ("no content-disposition", form, f"--{BOUNDARY}\r\ncontent-type: text/plain\r\n\r\nx\r\n" + close),
            ("not form-data", form, file.replace("form-data", "attachment") + close),
            ("unterminated quote", form, file.replace('filename="a"', 'filename="a') + close),
        ]
        for label, content_type, body in cases:
            with self.subTest(label):
                headers = self.server.auth_headers()
                if content_type:
                    headers["Content-Type"] = content_type
                status, _, answer_body = self.send("POST", BUCKET + "malformed.json", body.encode(), headers)
                refused = json.loads(answer_body)
                self.assertEqual((status, refused["statusCode"], refused["error"]), (400, "400", "InvalidRequest"))
                self.assertEqual(list(refused), ["statusCode", "error", "message", "code"])
        self.assertIsNone(self.server.object_bytes("malformed.json"))

    def test_a_body_needs_a_content_length(self):
        host = f"Host: 127.0.0.1:{self.server.port}\r\n"
        cases = [
            ("chunked", f"POST {BUCKET}c.json HTTP/1.1\r\n{host}Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"),
            ("no length", f"PUT {BUCKET}c.json HTTP/1.1\r\n{host}\r\n"),
        ]
        for label, request in cases:
            with self.subTest(label):
                received = self.raw_exchange(request.encode())
                head, _, body = received.partition(b"\r\n\r\n")
                self.assertTrue(head.startswith(b"HTTP/1.1 400 "), head)
                self.assertIn(b"\r\nConnection: close", head)
                self.assertEqual(json.loads(body)["statusCode"], "411")

    def test_a_large_body_is_stored_without_being_held_in_memory(self):
        content = os.urandom(64 * MIB)
        held_before = self.server.reset_peak_memory()
        self.assertEqual(self.upload("POST", "large.bin", content, media_type="application/octet-stream")[0], 200)
        growth = self.server.memory_kib("VmHWM") - held_before
        self.assertLess(growth, 16 * 1024, "the server's peak memory rose by a quarter of the body or more")
        self.assertEqual(self.server.object_bytes("large.bin"), content)
        self.assertIn(("large.bin", 64 * MIB, "application/octet-stream"), self.server.stored_objects())

    def test_a_refused_head_is_answered_without_reading_its_body(self):
        # The head promises 4 GiB; the client sends the first 256 KiB and then only reads.
        key = self.server.key
        cases = [
            ("no key", f"PUT {BUCKET}huge.bin", "", UNAUTHORIZED),
            ("wrong key", f"POST {BUCKET}huge.bin", f"apikey: {key}x\r\nAuthorization: Bearer {key}\r\n", UNAUTHORIZED),
            (
                "no such route",
                "POST /storage/v1/object/other/huge.bin",
                f"apikey: {key}\r\nAuthorization: Bearer {key}\r\n",
                refusal("404", "not_found", "Route POST:/storage/v1/object/other/huge.bin not found", "NotFound"),
            ),
        ]
        for label, request_line, credentials, expected in cases:
            with self.subTest(label):
                head = f"{request_line} HTTP/1.1\r\nHost: h\r\n{credentials}Content-Length: {4 << 30}\r\n\r\n"
                held_before = self.server.reset_peak_memory()
                received = self.raw_exchange(head.encode() + bytes(256 * 1024))
                self.assertLess(self.server.memory_kib("VmHWM") - held_before, 200 * 1024)
                answer_head, _, body = received.partition(b"\r\n\r\n")
                self.assertTrue(answer_head.startswith(b"HTTP/1.1 400 "), answer_head)
                self.assertIn(b"\r\nConnection: close", answer_head)
                self.assertEqual(json.loads(body), expected)
        self.assertIsNone(self.server.object_bytes("huge.bin"))

    def test_connections_beyond_the_limit_wait_for_a_free_one(self):
        held = [self.server.connection() for _ in range(CONNECTION_LIMIT)]
        for connection in held:  # each stays open after its answer
            self.addCleanup(connection.close)
            status = self.send("GET", BUCKET + "held", headers=self.server.auth_headers(), connection=connection)[0]
            self.assertEqual(status, 400)
        answers = queue.Queue()
        late = [threading.Thread(target=lambda: answers.put(self.get("late")[0]), daemon=True) for _ in range(4)]
        for thread in late:
            thread.start()
        late[0].join(timeout=1)
        self.assertTrue(answers.empty(), "a connection beyond the limit was served while every slot was held")
        for connection in held:
            connection.close()
        for thread in late:
            thread.join(timeout=60)
        self.assertEqual([answers.get_nowait() for _ in late], [400] * len(late))

    def test_list_prints_name_size_and_media_type_sorted(self):
        self.upload("PUT", "listing/b%20b.png", b"12345", media_type="image/png")
        self.upload("PUT", "listing/a.json", b"{}")
        listing = subprocess.run(
            [sys.executable, str(SERVER_SCRIPT), "--list", str(self.server.data_dir)],
            capture_output=True, text=True, check=True,
        ).stdout  # fmt: skip
        rows = [line for line in listing.splitlines() if line.startswith("listing/")]
        self.assertEqual(rows, ["listing/a.json\t2\tapplication/json", "listing/b b.png\t5\timage/png"])
        self.assertEqual(listing.splitlines(), sorted(listing.splitlines()))


class ControlTest(ServerTestCase):
    def test_canned_answer_is_sent_as_given_and_the_request_recorded(self):
        self.server.script(answer(418, b"tea", headers=[("X-B", "2"), ("x-a", "1"), ("X-B", "3")], reason="Teapot"))
        body, headers = form_body(b"{}")[0], {"Content-Type": "text/plain", **self.server.auth_headers()}
        status, answer_headers, answer_body = self.send("POST", BUCKET + "canned.json?x=1", body, headers)
        self.assertEqual((status, answer_body), (418, b"tea"))
        self.assertEqual(answer_headers, [("X-B", "2"), ("x-a", "1"), ("X-B", "3"), ("Content-Length", "3")])
        self.assertIsNone(self.server.object_bytes("canned.json"), "a canned answer replaces the handling")

        [record] = [r for r in self.server.requests() if r.method == "POST"]
        self.assertEqual((record.method, record.target, record.body), ("POST", BUCKET + "canned.json?x=1", body))
        self.assertTrue(record.head.startswith(f"POST {BUCKET}canned.json?x=1 HTTP/1.1\r\n".encode()))
        self.assertTrue(record.head.endswith(b"\r\napikey: [redacted]\r\nAuthorization: Bearer [redacted]\r\n\r\n"))
        self.assertIn(f"\r\nContent-Length: {len(body)}\r\n".encode(), record.head)

    def test_record_holds_the_exact_head_bytes(self):
        request = f"GET {BUCKET}x.json HTTP/1.1\r\nHost: h\r\nX-Odd:  spaced\t\r\nConnection: close\r\n\r\n".encode()
        self.raw_exchange(request)
        [record] = self.server.requests()
        self.assertEqual((record.head, record.body), (request, b""))

    def test_script_is_consumed_in_order_then_normal_handling_resumes(self):
        self.server.script(answer(500, b"first"), answer(201, b'{"Key":"k"}', gzip=True))
        self.assertEqual(self.get("order.json")[::2], (500, b"first"))
        status, headers, body = self.get("order.json")
        self.assertEqual((status, dict(headers)["Content-Encoding"]), (201, "gzip"))
        self.assertEqual(gzip.decompress(body), b'{"Key":"k"}')
        self.assertEqual(self.get("order.json")[0], 400)
        self.assertEqual(len(self.server.requests()), 3)

    def test_a_targeted_answer_waits_for_its_target_and_others_pass_it_by(self):
        # Requests sent in parallel arrive in any order: each gets the answer meant for it.
        self.server.script(for_target(answer(503, b"b"), BUCKET + "b.json"), answer(500, b"any"),
                           for_target(answer(418, b"a"), BUCKET + "a.json"))
        self.assertEqual(self.get("a.json")[::2], (500, b"any"))
        self.assertEqual(self.get("a.json")[::2], (418, b"a"))
        self.assertEqual(self.get("c.json")[0], 400)
        self.assertEqual(self.get("b.json")[::2], (503, b"b"))
        self.assertEqual(self.get("b.json")[0], 400)

    def test_raw_answers_and_dropped_connections(self):
        key = self.server.key
        credentials = f"apikey: {key}\r\nAuthorization: Bearer {key}\r\n"
        keyed_get = f"GET {BUCKET}r HTTP/1.1\r\nHost: h\r\n{credentials}\r\n".encode()
        raw = b"HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=\"utf-8\"\r\n\r\n{}"
        self.server.script(raw_answer(raw))
        self.assertEqual(self.raw_exchange(keyed_get), raw)

        self.server.script(dropped_before_head())
        with self.assertRaises(http.client.RemoteDisconnected):
            self.get("dropped.json")

        self.server.script(dropped_during_body(body=b'{"Key":'))
        received = self.raw_exchange(keyed_get)
        head, _, body = received.partition(b"\r\n\r\n")
        self.assertEqual(body, b'{"Key":')
        self.assertIn(b"\r\nContent-Length: 1007", head)
        self.assertEqual(len(self.server.requests()), 3)

    def test_keep_alive_shares_the_connection_number(self):
        connection = self.server.connection()
        self.addCleanup(connection.close)
        self.send("GET", BUCKET + "a", headers=self.server.auth_headers(), connection=connection)
        self.send("GET", BUCKET + "b", headers=self.server.auth_headers(), connection=connection)
        self.get("c")
        first, second, third = self.server.requests()
        self.assertEqual(first.connection, second.connection)
        self.assertNotEqual(first.connection, third.connection)

    def test_expect_100_continue_gets_an_interim_answer(self):
        body, content_type = form_body(b"{}")
        request = (
            f"PUT {BUCKET}expect.json HTTP/1.1\r\nHost: h\r\napikey: {self.server.key}\r\n"
            f"Authorization: Bearer {self.server.key}\r\nContent-Type: {content_type}\r\n"
            f"Content-Length: {len(body)}\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n"
        ).encode() + body
        received = self.raw_exchange(request)
        self.assertTrue(received.startswith(b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n"), received)

    def test_bad_scripts_are_refused(self):
        for script in [b"{}", b"[1]", b'[{"status": "200"}]', b'[{"drop": "later"}]', b'[{"body_b64": "!"}]', b'[{"x": 1}]',
                       b'[{"target": 1}]']:
            with self.subTest(script):
                status, _, body = self.send("POST", "/__control/script", script, self.server.auth_headers())
                self.assertEqual((status, json.loads(body)["statusCode"]), (400, "400"))
        self.assertEqual(self.get("unscripted.json")[0], 400)

    def test_bad_faults_and_settings_are_refused(self):
        cases = [
            ("faults", b'{"cut_after": 1}'),
            ("faults", b'[{"cut_after": -1}]'),
            ("faults", b'[{"cut_after": 1, "flip_at": 2}]'),
            ("faults", b'[{"cut_at_offset": 1, "count": 2}]'),
            ("faults", b'[{"short_by": "1"}]'),
            ("faults", b'[{"cut_after": 1, "when": "now"}]'),
            ("settings", b'{"cut_uploads": "lose"}'),
            ("settings", b'{"keep": true}'),
            ("settings", b'{"etags": "multipart"}'),
        ]
        for action, body in cases:
            with self.subTest(action=action, body=body):
                status, _, answer_body = self.send("POST", "/__control/" + action, body, self.server.auth_headers())
                self.assertEqual((status, json.loads(answer_body)["statusCode"]), (400, "400"))

    def test_a_canned_answer_waits_for_a_request_with_the_key(self):
        # Without the key a request gets the refusal, not the queued answer, and its body,
        # promised at 20 MB and partly sent, is neither read nor kept.
        self.server.script(answer(418, b"tea"))
        key = self.server.key
        wrong = f"apikey: {key}x\r\nAuthorization: Bearer {key}x\r\n"
        for label, credentials in [("no key", ""), ("wrong key", wrong)]:
            with self.subTest(label):
                head = f"POST {BUCKET}canned.bin HTTP/1.1\r\nHost: h\r\n{credentials}Content-Length: {20 * 10**6}\r\n\r\n"
                received = self.raw_exchange(head.encode() + bytes(256 * 1024))
                self.assertEqual(json.loads(received.partition(b"\r\n\r\n")[2]), UNAUTHORIZED)
        self.assertEqual([(r.method, r.body) for r in self.server.requests()], [("POST", b""), ("POST", b"")])
        self.assertEqual(list((self.server.data_dir / "control").iterdir()), [], "a body was kept")
        self.assertEqual(self.get("canned.bin")[::2], (418, b"tea"), "the canned answer is still queued")

    def test_control_asks_for_the_key(self):
        key = self.server.key
        credentials = [("no key", {}), ("wrong key", {"apikey": key + "x", "Authorization": f"Bearer {key}x"})]
        for method, action in [("GET", "requests"), ("POST", "script"), ("POST", "reset")]:
            for label, headers in credentials:
                with self.subTest(action=action, credentials=label):
                    body = b"[]" if method == "POST" else None
                    status, _, answer_body = self.send(method, "/__control/" + action, body, headers)
                    self.assertRefused(status, json.loads(answer_body), UNAUTHORIZED)

    def test_recorded_heads_hold_the_key_redacted(self):
        def head(apikey, token):
            return (
                f"GET {BUCKET}k HTTP/1.1\r\nHost: h\r\napikey: {apikey}\r\n"
                f"Authorization: Bearer {token}\r\nConnection: close\r\n\r\n"
            ).encode()

        key, other = self.server.key, fresh_key()
        cases = [  # (apikey, token) as sent, then as recorded: only the server's own key is hidden
            ((key, key), ("[redacted]", "[redacted]")),
            ((other, other), (other, other)),
            ((key + "x", key), ("[redacted]x", "[redacted]")),
        ]
        for sent, recorded in cases:
            with self.subTest(recorded):
                self.server.reset()
                self.raw_exchange(head(*sent))
                [record] = self.server.requests()
                # Masked here too, so that a failure does not print the key.
                self.assertEqual(record.head.replace(key.encode(), b"<the key>"), head(*recorded))


RESUMABLE = "/storage/v1/upload/resumable"
OFFSET_STREAM = "application/offset+octet-stream"
EXISTS = (409, b"The resource already exists")


def b64(text: str) -> str:
    return base64.b64encode(text.encode()).decode()


def upload_metadata(name: str, media_type="application/x-scene", cache="60", bucket="dorv") -> str:
    return f"bucketName {b64(bucket)},objectName {b64(name)},contentType {b64(media_type)},cacheControl {b64(cache)}"


class ResumableTestCase(ServerTestCase):
    """Requests of the resumable upload protocol (TUS 1.0.0) at /storage/v1/upload/resumable."""

    def tus_headers(self, upsert: bool | None = None, **more) -> dict:
        headers = {**self.server.auth_headers(), "Tus-Resumable": "1.0.0", **more}
        if upsert is not None:
            headers["x-upsert"] = "true" if upsert else "false"
        return headers

    def create(self, name: str, length: int, upsert: bool | None = None, body=b"", **headers):
        """Sends a creation; returns (status, headers as a dict, body, the upload's path)."""
        headers = self.tus_headers(upsert, **{"Upload-Length": str(length), "Upload-Metadata": upload_metadata(name),
                                              **headers})
        headers.setdefault("Content-Length", str(len(body)))
        if body:
            headers["Content-Type"] = OFFSET_STREAM
        status, answer_headers, answer_body = self.send("POST", RESUMABLE, body, headers)
        answer_headers = dict(answer_headers)
        location = answer_headers.get("Location", "")
        return status, answer_headers, answer_body, location.removeprefix(self.server.url)

    def upload_path(self, name: str, length: int, upsert: bool | None = None) -> str:
        status, _, _, path = self.create(name, length, upsert)
        self.assertEqual(status, 201)
        return path

    def patch(self, path: str, offset: int, data: bytes, upsert: bool | None = None, **headers):
        headers = self.tus_headers(upsert, **{"Upload-Offset": str(offset), "Content-Type": OFFSET_STREAM, **headers})
        status, answer_headers, body = self.send("PATCH", path, data, headers)
        return status, dict(answer_headers), body

    def cut_patch(self, path: str, offset: int, data: bytes) -> None:
        """Sends a PATCH that the server cuts: the connection closes without an answer."""
        with self.assertRaises((OSError, http.client.HTTPException)):
            self.patch(path, offset, data)

    @contextlib.contextmanager
    def stalled_patch(self, path: str, length: int, sent: bytes):
        """Yields the TLS socket of a PATCH from offset 0 that promised `length` bytes and
        sent only `sent`."""
        key = self.server.key
        head = (f"PATCH {path} HTTP/1.1\r\nHost: h\r\napikey: {key}\r\nAuthorization: Bearer {key}\r\n"
                f"Tus-Resumable: 1.0.0\r\nUpload-Offset: 0\r\nContent-Type: {OFFSET_STREAM}\r\n"
                f"Content-Length: {length}\r\n\r\n")
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=30) as plain:
            with self.server.ssl_context().wrap_socket(plain, server_hostname="127.0.0.1") as tls:
                tls.sendall(head.encode() + sent)
                yield tls

    def offset_of(self, path: str) -> int | None:
        status, headers, _ = self.send("HEAD", path, headers=self.tus_headers())
        return int(dict(headers)["Upload-Offset"]) if status == 200 else None

    def upload_file(self, path: str) -> Path:
        """Where the server keeps the bytes of the upload at `path`."""
        return self.server.data_dir / "uploads" / f"{path.rpartition('/')[2]}.part"

    def etag(self, name: str) -> str | None:
        status, headers, _ = self.send("HEAD", BUCKET + name, headers=self.server.auth_headers())
        return dict(headers)["ETag"] if status == 200 else None


class ResumableTest(ResumableTestCase):
    def test_an_upload_is_stored_whole_when_its_last_byte_arrives(self):
        status, headers, _ = self.send("OPTIONS", RESUMABLE, headers=self.server.auth_headers())
        self.assertEqual(status, 204)
        self.assertEqual(headers[1:3], [("Tus-Version", "1.0.0"), (
            "Tus-Extension", "creation,creation-with-upload,creation-defer-length,termination,expiration")])
        self.assertGreaterEqual(int(dict(headers)["Tus-Max-Size"]), 8 << 30)

        content = os.urandom(3 * MIB + 5)
        # The Location is on the server's own origin, whatever Host and X-Forwarded-* say.
        elsewhere = {"Host": "other.example:8443", "X-Forwarded-Host": "proxy.example", "X-Forwarded-Proto": "http"}
        status, headers, body, path = self.create("tus/scene.bin", len(content), **elsewhere)
        self.assertEqual((status, body, headers["Content-Length"]), (201, b"", "0"))
        self.assertRegex(headers["Location"], rf"^{re.escape(self.server.url)}{RESUMABLE}/[^/]+$")
        self.assertIn("Upload-Expires", headers)
        self.assertEqual(self.send("HEAD", path, headers=self.tus_headers())[1][1:3],
                         [("Upload-Offset", "0"), ("Upload-Length", str(len(content)))])
        chunks = [(0, 2 * MIB), (2 * MIB, len(content))]
        for start, end in chunks:
            self.assertIsNone(self.server.object_bytes("tus/scene.bin"), "stored before its last byte")
            status, headers, _ = self.patch(path, start, content[start:end])
            self.assertEqual((status, headers["Upload-Offset"]), (204, str(end)))
            self.assertEqual(headers.get("Tus-Complete"), "1" if end == len(content) else None)
        self.assertEqual(self.offset_of(path), len(content))
        self.assertEqual(self.server.object_bytes("tus/scene.bin"), content)
        self.assertEqual(self.etag("tus/scene.bin"), '"%s"' % hashlib.md5(content).hexdigest())
        headers = dict(self.get("tus/scene.bin")[1])
        self.assertEqual((headers["Content-Type"], headers["Cache-Control"]), ("application/x-scene", "max-age=60"))
        sizes = [record.size for record in self.server.requests(bodies=False) if record.method == "PATCH"]
        self.assertEqual(sizes, [2 * MIB, MIB + 5])

    def test_creation_with_upload_and_a_deferred_length(self):
        content = os.urandom(1000)
        status, headers, _, path = self.create("tus/first.bin", len(content), body=content[:600])
        self.assertEqual((status, headers["Upload-Offset"]), (201, "600"))
        self.assertEqual(self.patch(path, 600, content[600:])[1]["Tus-Complete"], "1")
        self.assertEqual(self.server.object_bytes("tus/first.bin"), content)

        headers = self.tus_headers(**{"Upload-Defer-Length": "1", "Upload-Metadata": upload_metadata("tus/later.bin"),
                                      "Content-Length": "0"})
        status, headers, _ = self.send("POST", RESUMABLE, b"", headers)
        path = dict(headers)["Location"].removeprefix(self.server.url)
        self.assertEqual(self.patch(path, 0, content[:600])[0], 204)
        self.assertEqual(dict(self.send("HEAD", path, headers=self.tus_headers())[1])["Upload-Defer-Length"], "1")
        status, headers, _ = self.patch(path, 600, content[600:], **{"Upload-Length": str(len(content))})
        self.assertEqual((status, headers["Tus-Complete"]), (204, "1"))
        self.assertEqual(self.server.object_bytes("tus/later.bin"), content)

    def test_refusals(self):
        path = self.upload_path("tus/refused.bin", 100)
        self.assertEqual(self.patch(path, 0, b"x" * 40)[0], 204)
        key = self.server.key
        plain = [  # (label, target, offset, size, other headers, status, plain-text body or None for any)
            ("offset behind", path, 0, 1, {}, 409, b"Upload-Offset conflict"),
            ("offset ahead", path, 41, 1, {}, 409, b"Upload-Offset conflict"),
            ("past the length", path, 40, 61, {}, 413, None),
            ("no Tus-Resumable", path, 40, 1, {"Tus-Resumable": "0.2.2"}, 412, None),
            ("not an offset stream", path, 40, 1, {"Content-Type": "application/json"}, 415, None),
            ("unknown upload", RESUMABLE + "/nothing-here", 0, 1, {}, 404, None),
        ]
        for label, target, offset, size, headers, status, text in plain:
            with self.subTest(label):
                answer_status, answer_headers, body = self.patch(target, offset, b"y" * size, **headers)
                self.assertEqual(answer_status, status, body)
                self.assertEqual(answer_headers["Tus-Resumable"], "1.0.0")
                if text is not None:
                    self.assertEqual(body, text)
        self.assertEqual(self.offset_of(path), 40, "a refused PATCH moved the offset")
        self.assertIsNone(self.offset_of(RESUMABLE + "/nothing-here"))

        as_json = [  # (label, creation headers, refusal as the other routes word it)
            ("no key", {"apikey": "", "Authorization": f"Bearer {key}"}, UNAUTHORIZED),
            *((f"name {name}", {"Upload-Metadata": upload_metadata(name)},
               refusal("400", "InvalidKey", f"Invalid key: {name}")) for name in ("été.png", "a#b", "100%")),
            ("other bucket", {"Upload-Metadata": upload_metadata("a", bucket="other")},
             refusal("404", "Bucket not found", "Bucket not found")),
        ]
        for label, headers, expected in as_json:
            with self.subTest(label):
                status, _, body, _ = self.create("tus/a.bin", 10, **headers)
                self.assertRefused(status, json.loads(body), expected)
        for label, headers in [("no length", {"Upload-Length": ""}), ("bad metadata", {"Upload-Metadata": "a !"})]:
            with self.subTest(label):
                self.assertEqual(self.create("tus/a.bin", 10, **headers)[0], 400)

    def test_an_existing_object_is_replaced_only_with_upsert_on_every_request(self):
        self.assertEqual(self.upload("POST", "tus/taken.bin", b"old")[0], 200)
        status, _, body, _ = self.create("tus/taken.bin", 10, upsert=False)
        self.assertEqual((status, body), EXISTS)
        path = self.upload_path("tus/taken.bin", 10, upsert=True)
        self.assertEqual(self.patch(path, 0, b"01234", upsert=True)[0], 204)
        self.assertEqual(self.patch(path, 5, b"56789", upsert=False)[::2], EXISTS, "the last PATCH checks it too")
        self.assertEqual(self.send("DELETE", path, headers=self.tus_headers(upsert=False))[::2], EXISTS)
        self.assertEqual(self.patch(path, 5, b"56789", upsert=True)[0], 204)
        self.assertEqual(self.server.object_bytes("tus/taken.bin"), b"0123456789")

        # An object that appears while an upload made without upsert runs.
        path = self.upload_path("tus/appears.bin", 10, upsert=False)
        self.assertEqual(self.patch(path, 0, b"01234", upsert=False)[0], 204)
        self.assertEqual(self.upload("POST", "tus/appears.bin", b"other")[0], 200)
        self.assertEqual(self.patch(path, 5, b"56789", upsert=False)[::2], EXISTS)
        self.assertEqual(self.server.object_bytes("tus/appears.bin"), b"other")
        upserts = [re.search(rb"\r\nx-upsert: (\w+)\r\n", record.head)[1].decode()
                   for record in self.server.requests(bodies=False) if record.target.startswith(RESUMABLE)]
        self.assertEqual(" ".join(upserts), "false true true false false true false false false")

    def test_a_deleted_or_expired_upload_is_gone(self):
        path = self.upload_path("tus/dropped.bin", 10)
        self.assertEqual(self.patch(path, 0, b"01234")[0], 204)
        self.assertEqual(self.send("DELETE", path, headers=self.tus_headers())[0], 204)
        for method, data in [("HEAD", None), ("PATCH", b"56789"), ("DELETE", None)]:
            with self.subTest(method):
                headers = self.tus_headers(**{"Upload-Offset": "5", "Content-Type": OFFSET_STREAM})
                self.assertEqual(self.send(method, path, data, headers)[0], 404)
        self.assertIsNone(self.server.object_bytes("tus/dropped.bin"))
        self.assertFalse(self.upload_file(path).exists())

    def test_a_cut_request_keeps_what_arrived_unless_told_to_drop_it(self):
        content = os.urandom(4 * MIB)
        half = 2 * MIB
        cases = [  # (label, setting, fault, bytes that arrive of the cut PATCH, offset after it)
            ("kept", "keep", cut_after(100_000, method="PATCH"), 100_000, half + 100_000),
            ("dropped", "drop", cut_after(100_000, method="PATCH"), 100_000, half),
            ("kept, by offset", "keep", cut_at_offset(3 * MIB), MIB, 3 * MIB),
        ]
        for label, setting, fault, arrived, offset in cases:
            with self.subTest(label):
                self.server.reset()
                self.server.settings(cut_uploads=setting)
                name = f"tus/cut-{setting}-{offset}.bin"
                path = self.upload_path(name, len(content))
                self.assertEqual(self.patch(path, 0, content[:half])[0], 204)
                self.server.faults(fault)
                self.cut_patch(path, half, content[half:])
                self.assertEqual(self.offset_of(path), offset)
                status, headers, _ = self.patch(path, offset, content[offset:])
                self.assertEqual((status, headers["Tus-Complete"]), (204, "1"))
                self.assertEqual(self.server.object_bytes(name), content)
                self.assertEqual(self.etag(name), '"%s"' % hashlib.md5(content).hexdigest())
                sizes = [r.size for r in self.server.requests(bodies=False) if r.method == "PATCH"]
                self.assertEqual(sizes, [half, arrived, len(content) - offset])

    def test_a_plain_upload_is_cut_at_each_offset_once(self):
        # The benchmark's cuts: as the body reaches 1, 2 and 3 MiB, then whole.
        body, content_type = form_body(os.urandom(4 * MIB))
        self.server.faults(*(cut_at_offset(size * MIB) for size in (1, 2, 3)))
        headers = {**self.server.auth_headers(), "Content-Type": content_type}
        for _ in range(3):
            with self.assertRaises((OSError, http.client.HTTPException)):
                self.send("POST", BUCKET + "cut.bin", body, headers)
            self.assertIsNone(self.server.object_bytes("cut.bin"))
        self.assertEqual(self.send("POST", BUCKET + "cut.bin", body, headers)[0], 200)
        self.assertEqual([r.size for r in self.server.requests(bodies=False) if r.method == "POST"],
                         [MIB, 2 * MIB, 3 * MIB, len(body)])

    def test_a_short_offset_and_a_flipped_byte(self):
        content = os.urandom(3000)
        path = self.upload_path("tus/short.bin", len(content))
        self.server.faults(short_by(700), flip_at(2500))
        status, headers, _ = self.patch(path, 0, content[:2000])
        self.assertEqual((status, headers["Upload-Offset"], headers.get("Tus-Complete")), (204, "1300", None))
        self.assertEqual(self.offset_of(path), 1300)
        self.assertEqual(self.patch(path, 1300, content[1300:])[1]["Tus-Complete"], "1")
        stored = bytearray(content)
        stored[2500] ^= 0xFF
        self.assertEqual(self.server.object_bytes("tus/short.bin"), bytes(stored))
        self.assertEqual(self.etag("tus/short.bin"), '"%s"' % hashlib.md5(stored).hexdigest())

    def test_a_newer_request_takes_the_upload_from_a_stalled_patch(self):
        # The older PATCH sends part of its body and falls silent; a HEAD is answered at
        # once with what arrived, and the older connection is closed.
        path = self.upload_path("tus/stalled.bin", 4000)
        with self.stalled_patch(path, 4000, bytes(1500)) as stalled:
            time.sleep(1)  # for the server to read what was sent
            self.assertEqual(self.offset_of(path), 1500)
            self.assertTrue(closed_by_server(stalled, 5))
        self.assertEqual(self.patch(path, 1500, bytes(2500))[1]["Tus-Complete"], "1")

    def test_a_large_patch_is_appended_without_being_held_in_memory(self):
        content = os.urandom(64 * MIB)
        path = self.upload_path("tus/large.bin", len(content))
        held_before = self.server.reset_peak_memory()
        self.assertEqual(self.patch(path, 0, content)[0], 204)
        self.assertLess(self.server.memory_kib("VmHWM") - held_before, 16 * 1024)
        self.assertEqual(self.etag("tus/large.bin"), '"%s"' % hashlib.md5(content).hexdigest())



def multipart_etag(data: bytes, ends: list[int]) -> str:
    """S3's multipart ETag of data stored in parts that end at `ends`, the last at its end."""
    starts = [0] + ends[:-1]
    digests = b"".join(hashlib.md5(data[start:end]).digest() for start, end in zip(starts, ends))
    return '"%s-%d"' % (hashlib.md5(digests).hexdigest(), len(ends))


class S3EtagsTest(ResumableTestCase):
    """The ETags of a service that keeps objects in S3, switched on by the control (the
    flag --s3-etags is the one the binary's tests start the server with)."""

    def setUp(self):
        super().setUp()
        status, _, body = self.send("POST", "/__control/settings", b'{"etags": "s3"}', self.server.auth_headers())
        self.assertEqual((status, json.loads(body)["etags"]), (200, "s3"))

    def test_a_simple_upload_over_16_mib_is_stored_in_parts_of_16_mib(self):
        for size in (16 * MIB, 16 * MIB + 1, 33 * MIB):
            with self.subTest(size=size):
                content = os.urandom(size)
                self.assertEqual(self.upload("PUT", "s3.bin", content, media_type="application/octet-stream")[0], 200)
                expected = ('"%s"' % hashlib.md5(content).hexdigest() if size <= 16 * MIB else
                            multipart_etag(content, list(range(16 * MIB, size, 16 * MIB)) + [size]))
                self.assertEqual(self.etag("s3.bin"), expected)
        # A reset goes back to the flag's choice: the quoted MD5.
        self.server.reset()
        content = os.urandom(16 * MIB + 1)
        self.assertEqual(self.upload("PUT", "s3.bin", content, media_type="application/octet-stream")[0], 200)
        self.assertEqual(self.etag("s3.bin"), '"%s"' % hashlib.md5(content).hexdigest())

    def test_a_resumable_upload_is_stored_in_a_part_per_patch_of_at_least_5_mib(self):
        content = os.urandom(13 * MIB)
        # (case, the PATCHes' ends, where the parts end)
        cases = [
            ("chunks of 6 MiB", [6 * MIB, 12 * MIB, 13 * MIB], [6 * MIB, 12 * MIB, 13 * MIB]),
            ("short PATCHes joined", [2 * MIB, 4 * MIB, 6 * MIB, 8 * MIB, 10 * MIB, 12 * MIB, 13 * MIB],
             [6 * MIB, 12 * MIB, 13 * MIB]),
            ("a short last PATCH joined to the held ones", [6 * MIB, 9 * MIB, 13 * MIB], [6 * MIB, 13 * MIB]),
            ("one PATCH: still one part of a multipart ETag", [13 * MIB], [13 * MIB]),
            ("PATCHes of exactly 5 MiB are parts", [5 * MIB, 10 * MIB, 13 * MIB], [5 * MIB, 10 * MIB, 13 * MIB]),
        ]
        for case, patch_ends, part_ends in cases:
            with self.subTest(case):
                path = self.upload_path("s3/up.bin", len(content), upsert=True)
                for start, end in zip([0] + patch_ends[:-1], patch_ends):
                    self.assertEqual(self.patch(path, start, content[start:end], upsert=True)[0], 204)
                self.assertEqual(self.etag("s3/up.bin"), multipart_etag(content, part_ends))

    def test_a_cut_patch_ends_where_its_kept_bytes_end(self):
        content = os.urandom(12 * MIB)
        path = self.upload_path("s3/cut.bin", len(content))
        self.server.faults(cut_at_offset(5 * MIB + 3, method="PATCH"))
        self.cut_patch(path, 0, content[: 6 * MIB])
        self.assertEqual(self.offset_of(path), 5 * MIB + 3)
        self.assertEqual(self.patch(path, 5 * MIB + 3, content[5 * MIB + 3 :])[0], 204)
        self.assertEqual(self.etag("s3/cut.bin"), multipart_etag(content, [5 * MIB + 3, 12 * MIB]))


class ResumableTimesTest(ResumableTestCase):
    server_options = {"upload_expiry_seconds": 3, "idle_seconds": 1}

    def test_an_unfinished_upload_is_dropped_after_its_time(self):
        path = self.upload_path("tus/late.bin", 10)
        self.assertEqual(self.offset_of(path), 0)
        time.sleep(3.2)
        self.assertIsNone(self.offset_of(path))
        self.assertFalse(self.upload_file(path).exists())

    def test_a_patch_whose_client_falls_silent_keeps_what_arrived(self):
        path = self.upload_path("tus/silent.bin", 4000)
        with self.stalled_patch(path, 4000, bytes(1500)) as stalled:
            self.assertTrue(closed_by_server(stalled, 5))
        self.assertEqual(self.offset_of(path), 1500)

def dribble(connections: list, head: bytes, pause: float, stop: threading.Event) -> None:
    """Sends `head` a byte at a time on every connection, one byte on each every `pause` seconds."""
    for byte in head:
        for connection in connections:
            try:
                connection.sendall(bytes([byte]))
            except OSError:
                pass  # closed by the server
        if stop.wait(pause):
            return


def closed_by_server(tls, seconds: float) -> bool:
    """Whether the server closes the connection within `seconds`, sending nothing."""
    tls.settimeout(seconds)
    try:
        return tls.recv(1) == b""
    except TimeoutError:
        return False
    except OSError:
        return True


class SlowHeadTest(unittest.TestCase):
    """Connections that send a head a byte at a time, which no key holder should have to wait for."""

    def open_tls(self, server: StorageServer):
        plain = socket.create_connection(("127.0.0.1", server.port), timeout=30)
        tls = server.ssl_context().wrap_socket(plain, server_hostname="127.0.0.1")
        self.addCleanup(tls.close)
        return tls

    def test_dribbled_heads_on_every_slot_do_not_keep_a_key_holder_out(self):
        # Each byte comes within the idle time, and the heads have time enough, so only the
        # head slots can stop them; more of them than there are slots of either kind.
        with StorageServer(idle_seconds=5, head_seconds=60) as server:
            kept = server.connection(timeout=8)  # a key holder's connection, open before them
            self.addCleanup(kept.close)
            kept.request("GET", BUCKET + "before", headers=server.auth_headers())
            response = kept.getresponse()
            response.read()
            self.assertEqual(response.status, 400)

            slow = [self.open_tls(server) for _ in range(max(CONNECTION_LIMIT, PENDING_HEAD_LIMIT) + 4)]
            stop = threading.Event()
            dribbler = threading.Thread(target=dribble, args=(slow, f"GET {BUCKET}x HTTP/1.1\r\n".encode(), 4, stop))
            dribbler.start()
            self.addCleanup(dribbler.join)
            self.addCleanup(stop.set)

            # Served within a few seconds, long before any dribbled head runs out of time.
            connection = server.connection(timeout=8)
            self.addCleanup(connection.close)
            connection.request("GET", BUCKET + "now", headers=server.auth_headers())
            self.assertEqual(connection.getresponse().status, 400)
            kept.request("GET", BUCKET + "again", headers=server.auth_headers())
            self.assertEqual(kept.getresponse().status, 400, "the key holder's open connection was closed")

            # Room was made by closing the oldest slow connections, as many as came beyond
            # the head slots; the newest is still open (asked first: it falls idle 5 s after
            # its last byte, 1 s after the stop or later).
            stop.set()
            dribbler.join()
            self.assertFalse(closed_by_server(slow[-1], 0.3))
            beyond = len(slow) + 1 - PENDING_HEAD_LIMIT
            self.assertEqual([closed_by_server(tls, 1) for tls in slow[:beyond]], [True] * beyond)

    def test_a_head_has_to_come_whole_in_time(self):
        # A byte every half second never leaves the connection idle for 5 s, yet the head,
        # which would take 20 s, is cut off 2 s after its first byte; a client that opens a
        # connection and sends nothing, not even its TLS handshake, has the same 2 s.
        with StorageServer(idle_seconds=5, head_seconds=2) as server:
            tls = self.open_tls(server)
            stop = threading.Event()
            self.addCleanup(stop.set)
            head = f"GET {BUCKET}x HTTP/1.1\r\nHost: h\r\nX-Slow: {'x' * 10}\r\n\r\n".encode()
            threading.Thread(target=dribble, args=([tls], head, 0.5, stop), daemon=True).start()
            started = time.monotonic()
            # The dribbler writes on the same TLS connection from its own thread, so the
            # close can reach this read as a broken record rather than a clean end.
            try:
                answer = tls.recv(1024)
            except (ssl.SSLError, ConnectionResetError):
                answer = b""
            self.assertEqual(answer, b"", "the server answered a head that never came whole")
            self.assertLess(time.monotonic() - started, 4.5)
            self.assertIn("its request head took longer than 2 s", server.log_text())

            with socket.create_connection(("127.0.0.1", server.port), timeout=30) as silent:
                started = time.monotonic()
                self.assertEqual(silent.recv(1024), b"")
                self.assertLess(time.monotonic() - started, 4.5)


LIST_V2 = "/storage/v1/object/list-v2/dorv"
OLDER_LIST = "/storage/v1/object/list/dorv"
NOT_AVAILABLE = {"message": "This feature is not available for your tenant"}


class ListingTest(ServerTestCase):
    """Both listings as the service speaks them; the objects are stored once for the class."""

    # Byte order: upper case before lower, "sub.txt" before "sub/" ('.' < '/').
    NAMES = ["a/b/B.txt", "a/b/a.txt", "a/b/sub.txt", "a/b/sub/deep/x.txt", "a/b/sub/y.txt", "a/c.txt", "top.txt"]
    MANY = [f"many/f{i:04d}.txt" for i in range(1001)]

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        connection = cls.server.connection()
        try:
            for name in cls.NAMES + cls.MANY:
                body, content_type = form_body(name.encode() * 3, media_type="text/plain", filename=name)
                headers = {**cls.server.auth_headers(), "Content-Type": content_type}
                connection.request("POST", BUCKET + name, body=body, headers=headers)
                response = connection.getresponse()
                response.read()
                assert response.status == 200, name
        finally:
            connection.close()

    def listing(self, route, asked, key_headers=None):
        headers = {**(key_headers or self.server.auth_headers()), "Content-Type": "application/json"}
        status, _, body = self.send("POST", route, json.dumps(asked).encode(), headers)
        return status, json.loads(body)

    def pages(self, asked):
        """Follows list-v2's cursor to the last page; returns the pages."""
        pages, cursor = [], None
        while len(pages) < 100:
            status, page = self.listing(LIST_V2, asked | ({"cursor": cursor} if cursor else {}))
            self.assertEqual(status, 200, page)
            pages.append(page)
            if not page["hasNext"]:
                self.assertNotIn("nextCursor", page)
                return pages
            cursor = page["nextCursor"]
        self.fail("the cursor never reached the last page")

    def test_list_v2_pages_a_folder_by_cursor_in_byte_order(self):
        pages = self.pages({"prefix": "a/b/", "limit": 2, "with_delimiter": True})
        self.assertEqual([len(page["objects"]) + len(page["folders"]) for page in pages], [2, 2])
        self.assertEqual([o["name"] for page in pages for o in page["objects"]], ["a/b/B.txt", "a/b/a.txt", "a/b/sub.txt"])
        self.assertEqual([f for page in pages for f in page["folders"]], [{"key": "sub", "name": "a/b/sub/"}])
        self.assertEqual(pages[0]["nextCursorKey"], "a/b/a.txt")
        top = self.pages({"prefix": "", "limit": 1000, "with_delimiter": True})
        self.assertEqual([o["name"] for page in top for o in page["objects"]], ["top.txt"])
        self.assertEqual([f["name"] for page in top for f in page["folders"]], ["a/", "many/"])

    def test_list_v2_without_the_delimiter_goes_through_every_folder_below(self):
        pages = self.pages({"prefix": "a/", "limit": 3})
        self.assertEqual([o["name"] for page in pages for o in page["objects"]], sorted(n for n in self.NAMES if n.startswith("a/")))
        self.assertEqual([page["folders"] for page in pages], [[], []])

    def test_list_v2_gives_at_most_a_thousand_objects_a_page(self):
        pages = self.pages({"prefix": "many/", "limit": 5000, "with_delimiter": True})
        self.assertEqual([len(page["objects"]) for page in pages], [1000, 1])
        self.assertEqual([o["name"] for page in pages for o in page["objects"]], self.MANY)

    def test_a_listed_etag_and_size_are_what_head_gives(self):
        [page] = self.pages({"prefix": "a/", "with_delimiter": True})
        [listed] = page["objects"]
        status, headers, _ = self.send("HEAD", BUCKET + "a/c.txt", headers=self.server.auth_headers())
        self.assertEqual(status, 200)
        metadata = listed["metadata"]
        self.assertEqual((metadata["eTag"], metadata["size"]), (dict(headers)["ETag"], int(dict(headers)["Content-Length"])))
        self.assertEqual(metadata["eTag"], '"' + hashlib.md5(b"a/c.txt" * 3).hexdigest() + '"')
        self.assertEqual((metadata["mimetype"], metadata["cacheControl"], metadata["httpStatusCode"]), ("text/plain", "max-age=3600", 200))

    def test_a_replaced_object_is_listed_once_with_its_new_content(self):
        self.assertEqual(self.upload("PUT", "a/c.txt", b"new", media_type="text/plain")[0], 200)
        try:
            [page] = self.pages({"prefix": "a/", "with_delimiter": True})
            self.assertEqual([(o["name"], o["metadata"]["size"]) for o in page["objects"]], [("a/c.txt", 3)])
        finally:
            self.upload("PUT", "a/c.txt", b"a/c.txt" * 3, media_type="text/plain")

    def test_the_switch_answers_list_v2_not_available_and_the_older_listing_pages_by_offset(self):
        self.server.settings(list_v2="off")
        self.assertEqual(self.listing(LIST_V2, {"prefix": "a/b/", "with_delimiter": True}), (400, NOT_AVAILABLE))
        entries, offset = [], 0
        while offset < 100:
            status, page = self.listing(OLDER_LIST, {"prefix": "a/b", "limit": 2, "offset": offset})
            self.assertEqual(status, 200, page)
            entries += page
            offset += 2
            if len(page) < 2:
                break
        self.assertEqual([(e["name"], e["id"] is None) for e in entries], [("sub", True), ("B.txt", False), ("a.txt", False), ("sub.txt", False)])
        self.assertIsNone(entries[0]["metadata"])
        self.assertEqual(entries[1]["metadata"]["size"], len(b"a/b/B.txt" * 3))
        self.server.reset()
        self.assertEqual(self.listing(LIST_V2, {"prefix": "a/b/"})[0], 200, "a reset offers list-v2 again")

    def test_a_bad_key_or_body_is_refused_as_on_every_route(self):
        wrong = {"apikey": "wrong", "Authorization": "Bearer wrong"}
        refused = {"statusCode": "403", "error": "Unauthorized", "message": "Invalid key or token", "code": "Unauthorized"}
        for route in (LIST_V2, OLDER_LIST):
            with self.subTest(route=route):
                self.assertEqual(self.listing(route, {"prefix": ""}, wrong), (400, refused))
                status, answer_body = self.listing(route, {"prefix": 7})
                self.assertEqual((status, answer_body["statusCode"]), (400, "400"))
        status, answer_body = self.listing(OLDER_LIST, {"limit": 10})
        self.assertEqual((status, answer_body["message"]), (400, "body must have required property 'prefix'"))


class WithoutListV2Test(ServerTestCase):
    server_options = {"without_list_v2": True}

    def test_the_flag_answers_list_v2_not_available_even_after_a_reset(self):
        for _ in range(2):
            status, _, body = self.send("POST", LIST_V2, b'{"prefix": ""}', self.server.auth_headers())
            self.assertEqual((status, json.loads(body)), (400, NOT_AVAILABLE))
            status, _, body = self.send("POST", OLDER_LIST, b'{"prefix": ""}', self.server.auth_headers())
            self.assertEqual((status, json.loads(body)), (200, []))
            self.server.reset()


class WithoutControlTest(ServerTestCase):
    control = False

    def test_control_endpoints_are_absent(self):
        for method, action in [("GET", "requests"), ("POST", "script"), ("POST", "reset")]:
            status, _, body = self.send(method, "/__control/" + action, b"[]" if method == "POST" else None)
            self.assertEqual((status, json.loads(body)["statusCode"]), (400, "404"))


class LifecycleTest(unittest.TestCase):
    def run_server(self, args, env):
        return subprocess.run([sys.executable, str(SERVER_SCRIPT), *args], env=env, capture_output=True, text=True, timeout=60)

    def test_refuses_to_start_without_a_key_or_off_loopback(self):
        env = {k: v for k, v in os.environ.items() if k != "DORVS_API_KEY"}
        with tempfile.TemporaryDirectory() as data:
            missing = self.run_server(["--data", data], env)
            self.assertEqual(missing.returncode, 2)
            self.assertIn("DORVS_API_KEY", missing.stderr)
            spaced = self.run_server(["--data", data], {**env, "DORVS_API_KEY": "a b"})
            self.assertEqual(spaced.returncode, 2)
            elsewhere = self.run_server(["--host", "0.0.0.0", "--data", data], {**env, "DORVS_API_KEY": "k"})
            self.assertEqual(elsewhere.returncode, 2)
            self.assertIn("127.0.0.1", elsewhere.stderr)
            self.assertEqual(os.listdir(data), [], "nothing is made before the checks pass")

    def test_certificates_and_key_handling(self):
        key = fresh_key()
        first = StorageServer(key=key).start()
        self.addCleanup(first.stop)
        tls = first.tls_dir
        for name in ("ca.key", "server.key"):
            self.assertEqual(stat.S_IMODE((tls / name).stat().st_mode), 0o600, name)
        self.assertEqual(first.ca_file, str((tls / "ca.pem").resolve()))
        self.assertRegex(first.url, r"^https://127\.0\.0\.1:[0-9]+$")
        self.assertIn(f"export SSL_CERT_FILE={first.ca_file}", first.log_text())

        # A second server on the same folder reuses the CA; a client trusting it reaches both, by IP and by name.
        ca_before = (tls / "ca.pem").read_bytes()
        with StorageServer(key=key, tls_dir=tls) as second:
            self.assertEqual((tls / "ca.pem").read_bytes(), ca_before)
            context = first.ssl_context()
            for host in ("127.0.0.1", "localhost"):
                connection = http.client.HTTPSConnection(host, second.port, context=context, timeout=30)
                connection.request("GET", BUCKET + "x", headers=second.auth_headers())
                self.assertEqual(connection.getresponse().status, 400)
                connection.close()
            second_log = second.log_text()
        self.assertEqual(first.stop(), 0, "SIGTERM stops the server cleanly")
        self.assertNotIn(key, second_log)

    def test_an_idle_connection_is_closed(self):
        with StorageServer(idle_seconds=1) as server:
            credentials = f"apikey: {server.key}\r\nAuthorization: Bearer {server.key}\r\n"
            cases = [  # (case, bytes sent before falling silent, whether they get an answer)
                ("nothing sent", b"", False),
                ("half a head", f"GET {BUCKET}x HTTP/1.1\r\nHost: h\r\n".encode(), False),
                ("after an answer", f"GET {BUCKET}x HTTP/1.1\r\nHost: h\r\n{credentials}\r\n".encode(), True),
            ]
            for label, sent, answered in cases:
                with self.subTest(label):
                    received = raw_exchange(server, sent)
                    self.assertEqual(received.startswith(b"HTTP/1.1 400 "), answered, received)

    def test_key_never_reaches_the_log(self):
        with StorageServer() as server:
            key = server.key
            connection = server.connection()
            connection.request("GET", BUCKET + "x", headers={"apikey": key + "x", "Authorization": f"Bearer {key}"})
            self.assertNotIn(key.encode(), connection.getresponse().read())
            connection.close()
            self.assertFalse(re.search(re.escape(key), server.log_text()))


if __name__ == "__main__":
    unittest.main()
