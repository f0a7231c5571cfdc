"""Publishes many paths with several requests in flight (DORVS_JOBS), over HTTP/1.1 to the
local storage server, over HTTP/2 through nginx in front of it, and over HTTP/2 to a peer
that holds, fails or resets chosen paths (h2_peer.py).

Whatever the number of requests in flight, a run prints what the same run with one prints
and sends the same requests; a failure that ends a run with one ends it with many, with
nothing reported stored that was not.

The HTTP/2 peer needs python3-h2, which only the system's Python has here, so it runs as
a process of its own under /usr/bin/python3.

DORVS_BINARY names the binary.
"""

import base64
import os
import re
import socket
import subprocess
import threading
import time
import unittest
import urllib.parse

import peers
from server_harness import answer, for_target
from support import (
    LIST_V2,
    OBJECT_PREFIX,
    RUN_TIMEOUT_SECONDS,
    DorvsProcess,
    Run,
    H2Peer,
    JobsTestCase,
    Nginx,
    environment,
    lines,
    needs_binary,
    needs_h2,
    needs_nginx,
    run_dorvs,
    tunnel_to,
)
from support import summary as support_summary

BOUNDARY = re.compile(rb"dorvs-form-boundary[^\r;\"]{51}")
BOUNDARY_MASK = b"dorvs-form-boundary" + b"#" * 51


def tearDownModule():
    peers.remove_tls_files()


needs_jobs = needs_binary


def summary(paths) -> bytes:
    return support_summary(*paths)


def path_lines(path: str, existed: bool) -> bytes:
    """What a run prints for a path that it stores."""
    return lines(f"Uploading {path}", *([f"File exists, updating {path} instead"] if existed else []))


def masked(data: bytes, port: int) -> bytes:
    """The bytes with the form's boundary and the server's port masked."""
    return BOUNDARY.sub(BOUNDARY_MASK, data).replace(b"127.0.0.1:%d" % port, b"127.0.0.1:PORT")


# -- the files ----------------------------------------------------------------


def site_files(seed: int = 7, count: int = 24) -> list[tuple[str, bytes]]:
    """`count` paths of a built site: empty, small and a few of 300 KiB, some in folders."""
    import random

    draw = random.Random(seed)
    files = []
    for index in range(count):
        folder = ["", "assets/", "sub dir/"][index % 3]
        extension = ["json", "png", "bin", "txt"][index % 4]
        size = 0 if index == 5 else 300 * 1024 if index % 7 == 3 else draw.randrange(1, 4096)
        files.append((f"{folder}f{index:02}.{extension}", draw.randbytes(size)))
    return files


def existing(files) -> dict[str, bytes]:
    """Every fourth path is there already, with older bytes."""
    return {path: b"older " + path.encode() for index, (path, _) in enumerate(files) if index % 4 == 1}


def expected_stdout(files, held: dict) -> bytes:
    paths = [path for path, _ in files]
    return b"".join(path_lines(path, path in held) for path in paths) + summary(paths)


def by_target(records) -> dict[str, list[str]]:
    """The methods of each target, in the order they came."""
    methods: dict[str, list[str]] = {}
    for record in records:
        methods.setdefault(record.target, []).append(record.method)
    return methods


# -- the cases ----------------------------------------------------------------


class SameRunTest(JobsTestCase):
    """Eight requests in flight print and send what one at a time does."""

    def test_over_http1_the_output_and_every_request_are_those_of_one_at_a_time(self):
        files = site_files(count=48)
        held = existing(files)
        paths = [path for path, _ in files]
        workspace = self.workspace(files)
        outcomes = {}
        for jobs in ("1", "8", "32"):
            with self.subTest(jobs=jobs), self.server(held) as server:
                run = self.publish(server, workspace, paths, jobs)
                self.assertEqual(run, Run(expected_stdout(files, held), b"", 0))
                outcomes[jobs] = (server.requests(), server.port)
                self.assert_stored(server, dict(files))
        single, single_port = outcomes.pop("1")
        self.assertEqual(len({record.connection for record in single}), 1)
        for jobs, (parallel, parallel_port) in outcomes.items():
            with self.subTest(jobs=jobs):
                connections = {record.connection for record in parallel}
                self.assertGreater(len(connections), 1, f"{jobs} requests in flight over HTTP/1.1 took one connection")
                self.assertLessEqual(len(connections), int(jobs))
                self.assertEqual(by_target(parallel), by_target(single))
                # Each request byte for byte, boundary and port aside, in whatever order they came.
                self.assertEqual(
                    sorted((masked(r.head, parallel_port), masked(r.body, parallel_port)) for r in parallel),
                    sorted((masked(r.head, single_port), masked(r.body, single_port)) for r in single),
                )

    @needs_nginx
    def test_over_http2_through_nginx_one_connection_carries_the_requests(self):
        files = site_files(seed=11)
        held = existing(files)
        paths = [path for path, _ in files]
        workspace = self.workspace(files)
        for jobs in ("1", "8"):
            with self.subTest(jobs=jobs), self.server(held) as server, Nginx(server.port, http2=True, upstream_tls=True) as nginx:
                run = self.publish(server, workspace, paths, jobs, nginx)
                self.assertEqual(run, Run(expected_stdout(files, held), b"", 0))
                self.assert_stored(server, dict(files))
                log = self.access_log(nginx, len(paths) + len(held))
                # One at a time stays on HTTP/1.1; eight go as streams of one HTTP/2 connection.
                self.assertEqual({line.split()[0] for line in log}, {"HTTP/1.1" if jobs == "1" else "HTTP/2.0"}, log)
                self.assertEqual(len({line.split()[1] for line in log}), 1, log)

    @needs_nginx
    def test_over_http2_through_nginx_that_ends_each_connection_after_five_requests_every_path_is_stored(self):
        # nginx sends GOAWAY after every fifth stream of a connection (keepalive_requests):
        # the streams after it go again on a new connection, with no retries to spend.
        files = [(f"p{index:03}.json", b'{"i":%d}' % index) for index in range(200)]
        paths = [path for path, _ in files]
        workspace = self.workspace(files)
        with self.server() as server, \
                Nginx(server.port, http2=True, upstream_tls=True, server_lines="keepalive_requests 5;") as nginx:
            run = self.publish(server, workspace, paths, "8", nginx)
            self.assertEqual(run, Run(expected_stdout(files, {}), b"", 0))
            self.assertEqual([(name, size) for name, size, _ in server.stored_objects()],
                             [(path, len(data)) for path, data in files])
            connections = {line.split()[1] for line in self.access_log(nginx, len(paths))}
            self.assertGreaterEqual(len(connections), len(paths) // 5)

    @staticmethod
    def access_log(nginx: Nginx, count: int) -> list[str]:
        """The access log's lines, once `count` requests are in it (or after 10 s)."""
        deadline = time.monotonic() + 10
        while True:
            path = nginx.folder / "access.log"
            logged = path.read_text().splitlines() if path.exists() else []
            if len(logged) >= count or time.monotonic() > deadline:
                return logged
            time.sleep(0.05)

    @needs_h2
    def test_over_http2_streams_on_one_connection_send_what_one_at_a_time_sends_over_http1(self):
        # Every answer comes 0.2 s late, so that eight are open at once, and the first path's
        # a second late, so that the others finish before it.
        files = site_files(seed=13)
        held = existing(files)
        paths = [path for path, _ in files]
        workspace = self.workspace(files)
        with self.server(held) as server:
            single = self.publish(server, workspace, paths, "1")
            single_records = server.requests()
            port = server.port
        with H2Peer(held, {path: {"delay": 1 if path == paths[0] else 0.2} for path in paths}) as peer:
            run = run_dorvs(paths, workspace, peer.env("8"))
            report = peer.finish()
        self.assertEqual(run, single)
        self.assertEqual(run, Run(expected_stdout(files, held), b"", 0))
        self.assertEqual(report["connections"], 1)
        self.assertEqual(report["most_open_streams"], 8)
        self.assertEqual(report["resets"], [])
        self.assertEqual(report["objects"], dict(files))
        # The same requests as over HTTP/1.1: method, target, the headers but Host in order
        # (names in small letters), the body; the key as the server records it.
        seen = sorted(
            (request["method"], request["path"], tuple(
                (name, masked(value.replace(peer.key, "[redacted]").encode(), peer.port).decode())
                for name, value in request["headers"] if not name.startswith(":")), masked(request["body"], peer.port))
            for request in report["requests"]
        )
        expected = sorted(
            (record.method, record.target, tuple(http1_fields(masked(record.head, port))), masked(record.body, port))
            for record in single_records
        )
        self.assertEqual(seen, expected)


    @needs_h2
    def test_through_a_connect_tunnel_the_streams_share_one_tunnel(self):
        files = site_files(seed=17)
        held = existing(files)
        paths = [path for path, _ in files]
        workspace = self.workspace(files)
        with H2Peer(held, {path: {"delay": 0.2} for path in paths}) as peer, \
                peers.Peer(tunnel_to(peer.port), tls=False) as proxy:
            env = dict(peer.env("8"), DORVS_BASE_URL=f"https://{peers.TUNNEL_HOST}:{peer.port}",
                       HTTPS_PROXY=f"http://127.0.0.1:{proxy.port}")
            run = run_dorvs(paths, workspace, env)
            report = peer.finish()
            self.assertEqual(run, Run(expected_stdout(files, held), b"", 0))
            self.assertEqual(proxy.connections, 1)
            self.assertEqual([note["request_line"] for note in proxy.notes],
                             [f"CONNECT {peers.TUNNEL_HOST}:{peer.port} HTTP/1.1"])
            self.assertNotIn(peer.key.encode(), bytes(proxy.relayed), "the key crossed the proxy in clear")
        self.assertEqual(report["connections"], 1)
        self.assertEqual(report["most_open_streams"], 8)
        self.assertEqual(report["objects"], dict(files))


def http1_fields(head: bytes) -> list[tuple[str, str]]:
    """The header fields of an HTTP/1.1 head but Host, names in small letters."""
    fields = []
    for line in head.decode("latin-1").split("\r\n")[1:]:
        if line:
            name, _, value = line.partition(":")
            if name.lower() != "host":
                fields.append((name.lower(), value.strip()))
    return fields


class SettingTest(JobsTestCase):
    MALFORMED = ["0", "33", "-1", "+8", "1.5", " 8", "8 ", "", "x", "0x8", "99999999999999999999"]
    ACCEPTED = ["1", "2", "32", "08", "032"]

    def test_a_malformed_value_exits_2_before_anything_is_sent(self):
        files = [("a.json", b"{}"), ("b.json", b"[]")]
        workspace = self.workspace(files)
        with self.server() as server:
            for value in self.MALFORMED:
                with self.subTest(value=value):
                    run = self.publish(server, workspace, ["a.json", "b.json"], value)
                    self.assertEqual(run.stdout, b"")
                    self.assertTrue(run.stderr.startswith(b"dorvs: DORVS_JOBS "), run.stderr)
                    self.assertEqual(run.stderr.count(b"\n"), 1, run.stderr)
                    self.assertEqual(run.status, 2)
                    self.assertEqual(server.requests(), [])

    def test_digits_from_1_to_32_are_taken_leading_zeros_too(self):
        files = [("a.json", b"{}"), ("b.json", b"[]")]
        workspace = self.workspace(files)
        for value in self.ACCEPTED:
            with self.subTest(value=value), self.server() as server:
                run = self.publish(server, workspace, ["a.json", "b.json"], value)
                self.assertEqual(run, Run(expected_stdout(files, {}), b"", 0))


class MissingPathTest(JobsTestCase):
    """A path that cannot be read ends the run before anything is sent, as one at a time ends it."""

    def test_nothing_is_sent_and_the_run_ends_as_one_at_a_time_ends_it(self):
        files = [(f"f{index:02}.json", b'{"i":%d}' % index) for index in range(16)]
        for case, bad in [("missing file", "missing.json"), ("folder", "folder")]:
            with self.subTest(case):
                workspace = self.workspace(files)
                (workspace / "folder").mkdir()
                paths = [path for path, _ in files[:10]] + [bad] + [path for path, _ in files[10:]]
                with self.server() as server:
                    single = self.publish(server, workspace, paths, "1")
                    self.assertEqual(len(server.requests()), 10)
                with self.server() as server:
                    parallel = self.publish(server, workspace, paths, "8")
                    self.assertEqual(server.requests(), [])
                    self.assertEqual(server.stored_objects(), [])
                self.assertNotEqual(single.status, 0)
                self.assertEqual((parallel.stderr, parallel.status), (single.stderr, single.status))
                self.assertNotIn(b"File exists", parallel.stdout)


    def test_an_earlier_refused_path_keeps_its_lines(self):
        # One job prints the refused path's lines, sends a.json, then ends on missing.json.
        # Several check every file before the first request: nothing is sent, and of the
        # lines before the failed path, only those of paths that send nothing are printed.
        workspace = self.workspace([("run/a.json", b"{}"), ("run/b.json", b"[]")])
        paths = ["../escape.json", "a.json", "missing.json", "b.json"]
        refused = lines("Uploading ../escape.json", "Refused ../escape.json: the path leads out of the bucket dorv")
        with self.server() as server:
            single = self.publish(server, workspace / "run", paths, "1")
        self.assertEqual(single.stdout, refused + lines("Uploading a.json", "Uploading missing.json"))
        with self.server() as server:
            parallel = self.publish(server, workspace / "run", paths, "4")
            self.assertEqual(server.requests(), [])
        self.assertEqual(parallel, Run(refused + lines("Uploading missing.json"), single.stderr, single.status))


class FailureTest(JobsTestCase):
    """A failure that ends a run one at a time ends it with four in flight: no path starts
    after it, and the output tells only what the service stored."""

    def test_over_http1_an_answer_without_a_key_ends_the_run(self):
        files = [(f"f{index:02}.json", b'{"i":%d}' % index + b" " * 30000) for index in range(40)]
        paths = [path for path, _ in files]
        failed = 6
        held = {paths[1]: b"older", paths[9]: b"older"}
        workspace = self.workspace(files)
        no_key = for_target(answer(200, b"{}", headers=[("Content-Type", "application/json")]),
                            OBJECT_PREFIX + paths[failed])
        with self.server(held) as server:
            server.script(no_key)
            single = self.publish(server, workspace, paths, "1")
        self.assertEqual(single.status, 1)
        self.assertEqual(single.stdout, b"".join(path_lines(path, path in held) for path in paths[:failed + 1]))
        with self.server(held) as server:
            server.script(no_key)
            run = self.publish(server, workspace, paths, "4")
            requested = [urllib.parse.unquote(target.removeprefix(OBJECT_PREFIX))
                         for target in by_target(server.requests(bodies=False))]
            stored = {path for path, data in files if server.object_bytes(path) == data}
        self.assertEqual((run.stderr, run.status), (single.stderr, single.status))
        # In argument order, the lines of each path this run stored and the failed path's.
        # A path before the failed one may still have been under way and been dropped (an
        # object that was there may be left as it was): it prints nothing.
        self.assertNotIn(paths[failed], stored)
        self.assertEqual(run.stdout, b"".join(path_lines(path, path in held) for path in paths
                                               if path in stored or path == paths[failed]))
        # Paths start in order (over several connections they may arrive out of it), and
        # none after the failure: far from all of them came.
        self.assertEqual(sorted(requested), paths[:len(requested)])
        self.assertLess(len(requested), len(paths) // 2, requested)


    def test_over_http1_paths_before_the_failure_go_on_while_their_connections_open(self):
        # A busy server takes new connections slowly: the first connection carries f00, then
        # f04, f05 and f06, which fails, while f01 to f03 still wait for theirs. They come
        # before the failure, so they go on to their end, as with one job.
        files = [(f"f{index:02}.json", b'{"i":%d}' % index) for index in range(10)]
        paths = [path for path, _ in files]
        failed = 6
        workspace = self.workspace(files)
        no_key = for_target(answer(200, b"{}", headers=[("Content-Type", "application/json")]),
                            OBJECT_PREFIX + paths[failed])
        with self.server() as server:
            server.script(no_key)
            single = self.publish(server, workspace, paths, "1")
        self.assertEqual(single.stdout, lines(*(f"Uploading {path}" for path in paths[:failed + 1])))
        with self.server() as server, peers.Peer(slow_to_connect(server.port, 1.0), tls=False) as relay:
            server.script(no_key)
            env = environment(f"https://127.0.0.1:{relay.port}", server.key, server.ca_file, "4")
            run = run_dorvs(paths, workspace, env)
            requested = [urllib.parse.unquote(target.removeprefix(OBJECT_PREFIX))
                         for target in by_target(server.requests(bodies=False))]
            stored = [name for name, _, _ in server.stored_objects()]
        self.assertEqual(run, single)
        self.assertEqual(sorted(requested), paths[:failed + 1])
        self.assertEqual(stored, paths[:failed])


def slow_to_connect(port: int, seconds: float):
    """Relays each connection to 127.0.0.1:port, every one after the first `seconds` late."""
    lock = threading.Lock()
    accepted = []

    def behaviour(connection, peer) -> None:
        with lock:
            later = bool(accepted)
            accepted.append(connection)
        if later and peer.stopping.wait(seconds):
            return
        upstream = socket.create_connection(("127.0.0.1", port))

        def back():
            try:
                while data := upstream.recv(65536):
                    connection.sendall(data)
            except OSError:
                pass

        threading.Thread(target=back, daemon=True).start()
        try:
            while data := connection.recv(65536):
                upstream.sendall(data)
        finally:
            upstream.shutdown(socket.SHUT_RDWR)
            upstream.close()

    return behaviour


@needs_h2
class DroppedRequestTest(JobsTestCase):
    """Over HTTP/2: a request still sending its body when the run ends is reset, and nothing
    is stored for it; the failure told is the one a run one at a time would meet."""

    def test_a_held_upload_is_reset_when_an_earlier_path_fails(self):
        # With four in flight: "held.bin" never gets past its first window, "b.json" before
        # it fails 1.2 s late while the later paths take half a second each. (A held path
        # before the failed one would go on to its own end: its stall.)
        later = [f"later{index:02}.json" for index in range(20)]
        files = [("a.json", b"{}"), ("b.json", b"[]"), ("held.bin", os.urandom(1 << 20))] + [
            (path, path.encode()) for path in later]
        paths = [path for path, _ in files]
        workspace = self.workspace(files)
        no_key = answer(200, b"{}", headers=[("Content-Type", "application/json")])
        with self.server() as server:
            server.script(for_target(no_key, OBJECT_PREFIX + "b.json"))
            single = self.publish(server, workspace, ["a.json", "b.json"], "1")
        self.assertEqual(single.status, 1)
        behaviours = {"held.bin": {"hold": True},
                      "b.json": {"answer": {"status": 200, "headers": [["content-type", "application/json"]],
                                            "body_b64": base64.b64encode(b"{}").decode()}, "delay": 1.2}}
        behaviours.update({path: {"delay": 0.5} for path in later})
        with H2Peer(paths=behaviours) as peer:
            run = run_dorvs(paths, workspace, peer.env("4"))
            report = peer.finish()
        stored_later = [path for path in later if path in report["objects"]]
        self.assertEqual((run.stderr, run.status), (single.stderr, single.status))
        # The held path was dropped, not stored: it prints nothing ("Uploading held.bin" with
        # no message after it would read as stored).
        self.assertEqual(run.stdout, lines("Uploading a.json", "Uploading b.json",
                                           *(f"Uploading {path}" for path in stored_later)))
        self.assertEqual(sorted(report["objects"]), sorted(["a.json", *stored_later]))
        held_streams = [request["stream"] for request in report["requests"] if request["name"] == "held.bin"]
        self.assertEqual(len(held_streams), 1)
        self.assertIn(held_streams[0], [reset["stream"] for reset in report["resets"]])
        requested = [request["name"] for request in report["requests"]]
        self.assertEqual(sorted(requested), sorted(paths[:len(requested)]))
        self.assertLess(len(requested), len(paths) - 5, requested)
        self.assertEqual(report["connections"], 1)

    def test_over_http1_a_body_left_in_the_socket_is_dropped_and_never_arrives(self):
        # With four jobs over HTTP/1.1, a.json fails at 0.5 s. By then libcurl has sent all of
        # held.bin's body into the socket, but the peer has read nothing past its head and
        # holds 64 KiB unread, so the rest is still unsent: the body has not gone out whole.
        # Its request is dropped at once, its connection reset, and when the peer reads on
        # at 1.5 s, the rest never comes.
        files = [("a.json", b"{}"), ("held.bin", os.urandom(200 * 1024))]
        workspace = self.workspace(files)
        behaviours = {"held.bin": {"pause": 1.5},
                      "a.json": {"answer": {"status": 200, "headers": [["content-type", "application/json"]],
                                            "body_b64": base64.b64encode(b"{}").decode()}, "delay": 0.5}}
        with H2Peer(paths=behaviours, receive_buffer=64 * 1024, protocols=["http/1.1"]) as peer:
            run = run_dorvs([path for path, _ in files], workspace, dict(peer.env("4"), DORVS_STALL_SECONDS="30"))
            report = peer.finish()  # once the peer has read on, and what came has come
        self.assertEqual((run.stdout, run.status), (lines("Uploading a.json"), 1), run.stderr)
        self.assertIn(b'member "Key"', run.stderr)
        self.assertEqual(report["protocols"], ["http/1.1", "http/1.1"])
        self.assertEqual(report["objects"], {})
        self.assertEqual([request["complete"] for request in report["requests"] if request["name"] == "held.bin"], [False])

    def test_the_failure_told_is_the_first_in_argument_order_and_later_paths_only_when_stored(self):
        # "b.json" fails a second late; meanwhile the service refuses "refused.json" and
        # resets "reset.json", both after it. The run tells b's failure, as one at a time
        # would, and of the later paths only those stored.
        later = [f"later{index:02}.json" for index in range(20)]
        files = [("a.json", b"{}"), ("b.json", b"[]"), ("refused.json", b"1"), ("reset.json", b"2")] + [
            (path, path.encode()) for path in later]
        paths = [path for path, _ in files]
        workspace = self.workspace(files)
        no_key = answer(200, b"{}", headers=[("Content-Type", "application/json")])
        with self.server() as server:
            server.script(for_target(no_key, OBJECT_PREFIX + "b.json"))
            single = self.publish(server, workspace, ["a.json", "b.json", "refused.json"], "1")
        self.assertEqual(single.status, 1)
        refusal = b'{"statusCode":"403","error":"Unauthorized","message":"new row violates row-level security policy"}'
        behaviours = {
            "b.json": {"answer": {"status": 200, "headers": [["content-type", "application/json"]],
                                  "body_b64": base64.b64encode(b"{}").decode()}, "delay": 1},
            "refused.json": {"answer": {"status": 400, "headers": [["content-type", "application/json"]],
                                        "body_b64": base64.b64encode(refusal).decode()}, "delay": 0.2},
            "reset.json": {"reset": True, "delay": 0.3},
        }
        behaviours.update({path: {"delay": 0.2} for path in later})
        with H2Peer(paths=behaviours) as peer:
            run = run_dorvs(paths, workspace, peer.env("4"))
            report = peer.finish()
        self.assertEqual((run.stderr, run.status), (single.stderr, single.status))
        stored_later = [path for path in later if path in report["objects"]]
        self.assertEqual(run.stdout, lines("Uploading a.json", "Uploading b.json",
                                           *(f"Uploading {path}" for path in stored_later)))
        self.assertEqual(sorted(report["objects"]), sorted(["a.json", *stored_later]))
        requested = [request["name"] for request in report["requests"]]
        self.assertLess(len(requested), len(paths) - 5, requested)


@needs_jobs
@needs_h2
class RetryWaitTest(JobsTestCase):
    """A wait before a new try holds back its own path alone."""

    def test_a_path_waiting_to_try_again_leaves_the_others_running(self):
        workspace = self.workspace([("b.json", b"[]"), ("a.json", b"{}")])
        busy = {"answer": {"status": 503, "headers": [["retry-after", "4"]],
                           "body_b64": base64.b64encode(b"busy").decode()}}
        with H2Peer(paths={"a.json": busy, "b.json": {"delay": 1.5}}) as peer:
            env = dict(peer.env("2"), DORVS_RETRIES="1")
            started = time.monotonic()
            process = DorvsProcess(["b.json", "a.json"], workspace, env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            try:
                first = process.checked("standard output", process.stdout.readline())
                first_after = time.monotonic() - started
                _, errors = process.communicate(timeout=RUN_TIMEOUT_SECONDS)
            finally:
                if process.poll() is None:
                    process.kill()
                    process.wait()
            peer.finish()
        self.assertEqual(first, b"Uploading b.json\n")
        self.assertIn(b"dorvs: a.json: HTTP 503; trying again in 4.0 s (1 of 1)\n", errors)
        # b.json is answered 1.5 s in; a wait that held back both would keep it past 4 s.
        self.assertLess(first_after, 3.5)


@needs_jobs
@needs_h2
class FreeResendTest(JobsTestCase):
    """A stream that the peer refused before anything of it moved goes again at once, with no
    retry spent, and never on the connection that refused it."""

    def test_a_question_reset_before_its_answer_goes_again_on_a_fresh_connection(self):
        workspace = self.workspace([("a.json", b"{}")])
        # The folder's listing fails, so that a.json is asked with HEAD.
        paths = {"HEAD a.json": [{"reset": True}, {}], "POST " + LIST_V2: {"answer": {"status": 503}}}
        with H2Peer(paths=paths) as peer:
            env = dict(peer.env("4"), DORVS_RETRIES="0", DORVS_SKIP_UNCHANGED="1")
            run = run_dorvs(["a.json"], workspace, env)
            report = peer.finish()
        self.assertEqual((run.stdout, run.stderr, run.status), (lines(
            "Uploading a.json", "Positional arguments: [a.json]", "Done"), b"", 0))
        sent = [(request["method"], request["connection"]) for request in report["requests"]
                if request["name"] == "a.json"]
        self.assertEqual([method for method, _ in sent], ["HEAD", "HEAD", "POST"])
        # The reset leaves the connection open: only a fresh one keeps the resend off it.
        self.assertNotEqual(sent[0][1], sent[1][1], sent)
        self.assertEqual(report["objects"], {"a.json": b"{}"})


@needs_jobs
@needs_h2
class LostAnswerTest(JobsTestCase):
    """Over HTTP/2, a POST whose stream the peer closes with NO_ERROR and no answer head may
    have been stored or answered "Duplicate": a HEAD asks, and an object found is replaced."""

    def test_a_stream_closed_cleanly_before_its_head_asks_and_replaces(self):
        workspace = self.workspace([("a.json", b"{}"), ("b.json", b"[]")])
        with H2Peer({"a.json": b"older"}, paths={"POST a.json": {"reset": "NO_ERROR"}}) as peer:
            run = run_dorvs(["a.json", "b.json"], workspace, dict(peer.env("4"), DORVS_RETRIES="0"))
            report = peer.finish()
        self.assertEqual((run.stdout, run.status), (lines(
            "Uploading a.json", "File exists, updating a.json instead", "Uploading b.json",
            "Positional arguments: [a.json, b.json]", "Done"), 0), run.stderr)
        asked = [request["method"] for request in report["requests"] if request["name"] == "a.json"]
        self.assertEqual(asked, ["POST", "HEAD", "PUT"])
        self.assertEqual(report["objects"], {"a.json": b"{}", "b.json": b"[]"})


if __name__ == "__main__":
    unittest.main()
