"""Runs the built dorvs against peers that misbehave: silent, slow, hostile or in the way.

Every wait of dorvs has a deadline (DORVS_STALL_SECONDS, 2 s here), every answer a bound,
every file is sent exactly as it was or not at all, and the key never goes through a proxy
in clear. Each case checks what dorvs printed, its exit status and what the peer received.

DORVS_BINARY names the binary. Timeouts here only keep a broken build from hanging the
suite; they are far above the deadlines under test.
"""

import contextlib
import functools
import hashlib
import os
import socket
import subprocess
import tempfile
import threading
import time
import unittest
from pathlib import Path

import peers
from peers import Peer, base_environment, read_head
from support import BINARY, run_dorvs_measured, tunnel_to

SANITIZED = bool(os.environ.get("DORVS_SANITIZED"))
STALL_SECONDS = 2
# Far above any deadline under test; only a run that ignores its deadlines comes near it.
HANG_GUARD_SECONDS = 60
MIB = 1 << 20


@functools.cache
def own_network() -> tuple[list[str], str]:
    """The command that runs a program in a network namespace of its own, with only loopback,
    or none and why: as root `unshare -n` (which a chroot allows), else `unshare -rn`
    (a user namespace, which a chroot and some kernels refuse)."""
    commands = ([["unshare", "-n"]] if os.geteuid() == 0 else []) + [["unshare", "-rn"]]
    refusals = []
    for command in commands:
        try:
            probe = subprocess.run([*command, "--", "true"], env=base_environment(), capture_output=True,
                                   text=True, timeout=30)
        except OSError as error:
            return [], f"unshare cannot run here (util-linux): {error}"
        if probe.returncode == 0:
            return command, ""
        refusals.append(f"{' '.join(command)}: {probe.stderr.strip() or f'exit {probe.returncode}'}")
    return [], "no network namespace of its own here: " + "; ".join(refusals)


def setUpModule():
    if not BINARY:
        raise unittest.SkipTest("DORVS_BINARY is not set")


def tearDownModule():
    peers.remove_tls_files()


def unused_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class HostileTestCase(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory(prefix="dorvs-hostile-")
        self.addCleanup(folder.cleanup)
        self.folder = Path(folder.name)

    def sparse(self, name: str, size: int) -> str:
        with open(self.folder / name, "wb") as file:
            file.truncate(size)
        return name

    def run_against(self, peer: Peer | None, env: dict, *paths: str):
        """Runs dorvs while the peer serves, if there is one; stops it afterwards."""
        with peer if peer else contextlib.nullcontext():
            return self.run_dorvs(env, *paths)

    def run_dorvs(self, env: dict, *paths: str, preexec_fn=None, wrapper=()):
        """Runs dorvs in the case's folder; returns its status, its two streams and its peak
        resident memory (None where it cannot be measured)."""
        run, peak = run_dorvs_measured(paths, self.folder, env, HANG_GUARD_SECONDS, preexec_fn, wrapper)
        return run.status, run.stdout, run.stderr, peak

    def assert_aborted(self, run, path: str, *phrases: str):
        """One diagnostic line with every phrase, after the path's "Uploading" line; status 1."""
        status, out, err, _ = run
        self.assertEqual(out, f"Uploading {path}\n".encode())
        self.assertTrue(err.startswith(b"dorvs: ") and err.count(b"\n") == 1 and err.endswith(b"\n"), err)
        for phrase in phrases:
            self.assertIn(phrase.encode(), err)
        self.assertEqual(status, 1, err)


class DeadlineTest(HostileTestCase):
    def env(self, peer: Peer) -> dict:
        return dict(peer.client_env(base_environment()), DORVS_STALL_SECONDS=str(STALL_SECONDS))

    def test_each_wait_ends_with_the_phase_that_stalled(self):
        cases = [
            ("TLS never finishes", peers.never_handshakes, False, "Connecting to {origin} did not finish within 2 s"),
            ("peer stops reading the body", peers.stops_reading_the_body, True,
             "Sending the request to {origin} stalled: fewer than 2 bytes moved in 2 s"),
            ("silent after the request", peers.silent_after_request, True,
             "Waiting for the answer from {origin} stalled: its head was not whole within 2 s of the request's end"),
            ("head trickles a byte every 2 s", peers.trickles_the_head, True,
             "Waiting for the answer from {origin} stalled: its head was not whole within 2 s of the request's end"),
            ("body trickles a byte every 2 s", peers.trickles_the_body, True,
             "Reading the answer from {origin} stalled: its body was not whole within 2 s of the request's end"),
        ]
        self.sparse("big.bin", 64 * MIB)  # more than the socket buffers hold
        for case, behaviour, handshake, message in cases:
            # A file over 8 MiB is asked about with HEAD first: the peer refuses it, or, when
            # it never finishes a handshake, the HEAD's own connection stalls before the POST's.
            connections = 1 if handshake else 2
            with self.subTest(case), Peer(peers.refuses_head(behaviour) if handshake else behaviour,
                                          handshake=handshake) as peer:
                run = self.run_dorvs(self.env(peer), "big.bin", "never.bin")
                origin = f"https://127.0.0.1:{peer.port}"
                self.assert_aborted(run, "big.bin", "Connection failed with " + message.format(origin=origin))
                self.assertEqual(peer.connections, connections)

    def test_connecting_ends_at_its_deadline_not_later(self):
        self.sparse("a.json", 2)
        with Peer(peers.never_handshakes, handshake=False) as peer:
            started = time.monotonic()
            run = self.run_dorvs(self.env(peer), "a.json")
            elapsed = time.monotonic() - started
            self.assert_aborted(run, "a.json", f"Connecting to https://127.0.0.1:{peer.port} did not finish within 2 s")
            self.assertGreaterEqual(elapsed, STALL_SECONDS - 0.1)
            self.assertLess(elapsed, STALL_SECONDS + 3, "connecting outlived its deadline")

    def test_a_connect_timeout_leads_with_what_to_check(self):
        self.sparse("a.bin", 10)
        with Peer(peers.never_handshakes, handshake=False) as peer:
            status, _, err, _ = self.run_dorvs(self.env(peer), "a.bin")
        origin = f"https://127.0.0.1:{peer.port}"
        self.assertEqual(status, 1)
        self.assertTrue(
            err.startswith(
                f"dorvs: a.bin: Is {origin} reachable from here, and answering? DORVS_STALL_SECONDS sets how long "
                f"connecting may take (2 s now) (Connection failed with Connecting to {origin} "
                "did not finish within 2 s".encode()
            ),
            err,
        )

    def test_a_malformed_stall_limit_stops_before_anything_is_sent(self):
        self.sparse("a.bin", 10)
        for value in ["", "0", "3601", "1.5", " 5", "sixty"]:
            with self.subTest(value=value), Peer(peers.answers_stored) as peer:
                env = dict(peer.client_env(base_environment()), DORVS_STALL_SECONDS=value)
                status, out, err, _ = self.run_dorvs(env, "a.bin")
                self.assertEqual((status, out), (2, b""))
                self.assertEqual(
                    err,
                    b"dorvs: DORVS_STALL_SECONDS must be a whole number of seconds from 1 to 3600, "
                    b"in digits only (unset, it is 60)\n",
                )
                self.assertEqual(peer.connections, 0)


class EarlyAnswerTest(HostileTestCase):
    """An answer that starts before the request ends is bounded by the same deadlines."""

    def test_an_answer_that_starts_early_ends_the_run_within_the_deadline(self):
        cases = [
            ("401 at once, body trickled, request read", peers.early_refusal(True),
             "Reading the answer from {origin} stalled: its body was not whole within 2 s of its first byte"),
            ("401 at once, body trickled, request never read", peers.early_refusal(False),
             "Reading the answer from {origin} stalled: its body was not whole within 2 s of its first byte"),
            ("102 Processing every half second", peers.keeps_processing,
             "Waiting for the answer from {origin} stalled: its head was not whole within 2 s of the request's end"),
        ]
        self.sparse("big.bin", 64 * MIB)
        for case, behaviour, message in cases:
            with self.subTest(case), Peer(peers.refuses_head(behaviour)) as peer:
                started = time.monotonic()
                run = self.run_dorvs(DeadlineTest.env(self, peer), "big.bin", "never.bin")
                elapsed = time.monotonic() - started
                origin = f"https://127.0.0.1:{peer.port}"
                self.assert_aborted(run, "big.bin", "Connection failed with " + message.format(origin=origin))
                self.assertLess(elapsed, STALL_SECONDS + 8, "the run outlived its deadline")
                self.assertEqual(peer.connections, 1)


    def test_interim_heads_while_the_request_goes_out_start_no_deadline(self):
        self.sparse("big.bin", 8 * MIB)  # sent over about 4 s, twice the stall limit
        with Peer(peers.processing_while_reading_slowly) as peer:
            status, out, err, _ = self.run_dorvs(DeadlineTest.env(self, peer), "big.bin")
            self.assertEqual((status, err), (0, b""))
            [note] = peer.wait_for_notes(1, HANG_GUARD_SECONDS)
            self.assertEqual(note["received"], note["length"])


class ClosedConnectionTest(HostileTestCase):
    """A kept connection that the server closed while idle is not a failed upload."""

    def test_a_request_meeting_a_closed_kept_connection_goes_again_on_a_fresh_one(self):
        # Every request after the first meets a closed connection: more than libcurl's five
        # silent resends of one handle, each allowed once per request.
        names = [self.write_small(f"f{index}.json", index) for index in range(8)]
        with Peer(peers.answers_once_then_closes_at_the_next_head) as peer:
            status, out, err, _ = self.run_dorvs(peer.client_env(base_environment()), *names)
            self.assertEqual((status, err), (0, b""))
            expected = "".join(f"Uploading {name}\n" for name in names)
            self.assertEqual(out, (expected + f"Positional arguments: [{', '.join(names)}]\nDone\n").encode())
            notes = peer.wait_for_notes(len(names), HANG_GUARD_SECONDS)
            self.assertEqual([note["received"] for note in notes], [note["length"] for note in notes])
            self.assertEqual(peer.connections, len(names))

    def test_a_peer_that_closes_after_every_head_fails_the_run_without_looping(self):
        name = self.write_small("a.json", 1)
        with Peer(peers.closes_after_each_head) as peer:
            run = self.run_dorvs(dict(peer.client_env(base_environment()), DORVS_STALL_SECONDS=str(STALL_SECONDS)), name)
            self.assert_aborted(run, name, "dorvs: a.json: Connection failed with ")
            # The try and its five free resends, each on a connection of its own.
            self.assertLessEqual(peer.connections, 6)

    def test_a_request_sent_again_on_a_fresh_connection_gets_a_fresh_answer_deadline(self):
        # b is read on the kept connection, which closes 1.5 s later with no answer; libcurl
        # sends it again on a new one, answered 1.5 s after its end: 3 s after the first
        # request's end, but within 2 s of its own.
        names = [self.write_small(name, index) for index, name in enumerate(["a.json", "b.json"])]
        with Peer(closes_late_then_answers_late(1.5)) as peer:
            run = self.run_dorvs(dict(peer.client_env(base_environment()), DORVS_STALL_SECONDS=str(STALL_SECONDS)), *names)
            self.assertEqual(run[:3], (0, lines(*(f"Uploading {name}" for name in names)) + summary(names), b""))
            self.assertEqual(peer.connections, 2)

    def write_small(self, name: str, index: int) -> str:
        (self.folder / name).write_bytes(b'{"file":%d}' % index)
        return name


class HeadBoundTest(HostileTestCase):
    """An answer's header lines, interim heads and trailers hold 256 KiB together at most."""

    def test_a_head_past_256_kib_aborts_with_bounded_memory(self):
        line = lambda size: b"X-Pad: " + b"p" * (size - 9) + b"\r\n"
        cases = [
            ("trailers without end", peers.long_head([line(1000)] * 64, trailers=True, endless=True)),
            ("one line of 300 KiB", peers.long_head([line(300 * 1024)])),
            ("small lines, 300 KiB in all", peers.long_head([line(1000)] * 300)),
        ]
        self.sparse("a.json", 2)
        for case, behaviour in cases:
            with self.subTest(case), Peer(behaviour) as peer:
                run = self.run_dorvs(peer.client_env(base_environment()), "a.json")
                self.assert_aborted(
                    run, "a.json",
                    f"The answer from https://127.0.0.1:{peer.port} is too large: its head passed the limit of 256 KiB")
                if not SANITIZED and run[3] is not None:
                    self.assertLess(run[3], 64 * MIB, "peak resident memory")

    def test_a_head_of_exactly_256_kib_is_taken_and_one_byte_more_is_not(self):
        # The status line, "Content-Type" and "Content-Length" (71 bytes with the empty line
        # that ends the head), then padding lines under libcurl's own limit of 100 KiB each.
        pad = lambda size: b"X-Pad: " + b"p" * (size - 9) + b"\r\n"
        self.sparse("a.json", 2)
        for size, taken in ((256 * 1024, True), (256 * 1024 + 1, False)):
            with self.subTest(size=size), Peer(peers.long_head([pad(50000)] * 5 + [pad(size - 71 - 250000)])) as peer:
                status, out, err, _ = self.run_dorvs(peer.client_env(base_environment()), "a.json")
                if taken:
                    self.assertEqual((status, err), (0, b""))
                else:
                    self.assertIn(b"its head passed the limit of 256 KiB", err)
                    self.assertEqual(status, 1)

    def test_a_head_of_250_kib_in_lines_under_100_kib_is_taken(self):
        line = b"X-Pad: " + b"p" * (50 * 1024 - 9) + b"\r\n"
        self.sparse("a.json", 2)
        with Peer(peers.long_head([line] * 5)) as peer:
            status, out, err, _ = self.run_dorvs(peer.client_env(base_environment()), "a.json")
            self.assertEqual((status, err), (0, b""))


class NeverAgainTest(HostileTestCase):
    """A failure that is not passing is told at once, however many retries are left."""

    def test_an_answer_over_its_bound_is_not_tried_again(self):
        self.sparse("a.json", 2)
        cases = [
            # Lines under libcurl's own limit of 100 KiB each, so that the bound of dorvs stops it.
            ("head of 300 KiB", peers.long_head([b"X-Pad: " + b"p" * 991 + b"\r\n"] * 300), "its head"),
            ("endless chunked body", peers.endless_chunks, "its body"),
        ]
        for case, behaviour, phrase in cases:
            with self.subTest(case), Peer(behaviour) as peer:
                run = self.run_dorvs(dict(peer.client_env(base_environment()), DORVS_RETRIES="2"), "a.json")
                self.assert_aborted(run, "a.json", f"is too large: {phrase} passed the limit")
                self.assertEqual(peer.connections, 1)

    def test_a_file_changed_while_it_is_sent_is_not_tried_again(self):
        with Peer(peers.refuses_head(peers.holds_the_body_half_read)) as peer:
            self.sparse("scene.bin", 64 * MIB)
            result = {}
            env = dict(peer.client_env(base_environment()), DORVS_RETRIES="2")
            running = threading.Thread(target=lambda: result.update(run=self.run_dorvs(env, "scene.bin")))
            running.start()
            self.assertTrue(peer.half_read.wait(HANG_GUARD_SECONDS), "the body never came")
            os.truncate(self.folder / "scene.bin", MIB)
            peer.go_on.set()
            running.join(HANG_GUARD_SECONDS)
            self.assert_aborted(result["run"], "scene.bin", "Cannot read scene.bin: The file changed while it was sent")
            self.assertEqual(len(peer.wait_for_notes(1, HANG_GUARD_SECONDS)), 1)
            self.assertEqual(peer.connections, 1)


class RetryTest(HostileTestCase):
    def test_a_hundred_files_through_passing_failures_are_all_stored_with_five_retries(self):
        names = []
        for index in range(100):
            name = f"f{index:03d}.bin"
            (self.folder / name).write_bytes(os.urandom(1000 + index * 37))
            names.append(name)
        with Peer(peers.fails_a_seeded_share(seed=12)) as peer:
            env = dict(peer.client_env(base_environment()), DORVS_RETRIES="5")
            status, out, err, _ = self.run_dorvs(env, *names)
            self.assertEqual(status, 0, err)
            self.assertTrue(out.endswith(b"Done\n"), out)
            notices = err.decode().splitlines()
            self.assertGreater(len(notices), 10, "the peer failed too few requests to show anything")
            for line in notices:
                self.assertRegex(line, r"^dorvs: f\d{3}\.bin: .+; trying again in \d+\.\d s \([1-5] of 5\)$")
            stored = {note["target"].rsplit("/", 1)[1]: note["content"] for note in peer.notes}
            self.assertEqual(sorted(stored), names)
            for name in names:
                self.assertTrue(stored[name] == (self.folder / name).read_bytes(), f"{name} differs")


class AnswerBoundTest(HostileTestCase):
    def test_an_answer_past_one_mebibyte_aborts_with_bounded_memory(self):
        cases = [
            ("gzip bomb of 256 MiB", peers.gzip_bomb),
            ("endless chunked body", peers.endless_chunks),
            ("a terabyte promised", peers.huge_content_length),
        ]
        self.sparse("a.json", 2)
        for case, behaviour in cases:
            with self.subTest(case), Peer(behaviour) as peer:
                run = self.run_dorvs(peer.client_env(base_environment()), "a.json")
                self.assert_aborted(
                    run, "a.json", f"The answer from https://127.0.0.1:{peer.port} is too large: its body passed the limit of 1 MiB"
                )
                if not SANITIZED and run[3] is not None:
                    self.assertLess(run[3], 64 * MIB, "peak resident memory")


class FileChangeTest(HostileTestCase):
    def test_a_file_changed_while_it_is_sent_never_reaches_the_peer_whole(self):
        changes = [
            ("truncated", lambda path: os.truncate(path, MIB)),
            ("appended to", append_to),
            ("rewritten in place, its time set back", rewrite_in_place),
        ]
        for case, change in changes:
            with self.subTest(case), Peer(peers.refuses_head(peers.holds_the_body_half_read)) as peer:
                self.sparse("scene.bin", 64 * MIB)
                result = {}
                running = threading.Thread(
                    target=lambda: result.update(run=self.run_dorvs(peer.client_env(base_environment()), "scene.bin"))
                )
                running.start()
                self.assertTrue(peer.half_read.wait(HANG_GUARD_SECONDS), "the body never came")
                change(self.folder / "scene.bin")
                peer.go_on.set()
                running.join(HANG_GUARD_SECONDS)
                self.assert_aborted(result["run"], "scene.bin", "Cannot read scene.bin: The file changed while it was sent")
                [note] = peer.wait_for_notes(1, HANG_GUARD_SECONDS)
                self.assertLess(note["received"], note["length"])

    def test_a_file_that_reports_no_size_but_has_bytes_is_refused(self):
        os.symlink("/proc/cpuinfo", self.folder / "cpu.txt")
        with Peer(peers.hashes_the_body) as peer:
            run = self.run_dorvs(peer.client_env(base_environment()), "cpu.txt")
            self.assert_aborted(run, "cpu.txt", "Cannot read cpu.txt: The file's reported size is not its content")
            [note] = peer.wait_for_notes(1, HANG_GUARD_SECONDS)
            self.assertLess(note["received"], note["length"])


def rewrite_in_place(path: Path) -> None:
    """Overwrites bytes not yet sent at the same size, then puts the modification time back
    as touch -r, cp -p and tar do: only the status change time still tells."""
    before = os.stat(path)
    fd = os.open(path, os.O_WRONLY)
    try:
        os.pwrite(fd, b"new bytes" * 1024, before.st_size - 4 * MIB)
    finally:
        os.close(fd)
    os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))
    after = os.stat(path)
    assert (after.st_size, after.st_mtime_ns) == (before.st_size, before.st_mtime_ns)


def append_to(path: Path) -> None:
    with open(path, "ab") as file:
        file.write(b"late bytes")


class ProxyTest(HostileTestCase):
    """A proxy that records what reaches it, tunnels CONNECT to a peer, or refuses."""

    def proxy_variables(self, proxy_url: str) -> dict:
        names = ["http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"]
        return {name: proxy_url for name in names}

    def test_a_loopback_service_is_reached_directly_whatever_the_proxy_variables_say(self):
        self.sparse("a.json", 2)
        with Peer(peers.answers_stored) as proxy:
            # Every form that libcurl connects to this machine, not only the usual two.
            # (The peers' certificate names 127.0.0.1 and localhost only.)
            forms = ["127.0.0.1", "localhost", "127.1", "0x7f.1", "2130706433"]
            for tls in (False, True):
                for host in forms + ([] if tls else ["[::ffff:127.0.0.1]", "a.localhost"]):
                    with self.subTest(tls=tls, host=host), Peer(peers.answers_stored, tls=tls) as service:
                        url = f"{'https' if tls else 'http'}://{host}:{service.port}"
                        env = dict(service.client_env(base_environment(), url), **self.proxy_variables(f"http://127.0.0.1:{proxy.port}"))
                        status, out, err, _ = self.run_dorvs(env, "a.json")
                        self.assertEqual((status, err), (0, b""))
                        self.assertEqual(service.connections, 1)
            self.assertEqual(proxy.connections, 0)

    def test_another_host_goes_through_a_connect_tunnel_and_no_proxy_is_honoured(self):
        self.sparse("a.json", 2)
        with Peer(peers.answers_stored) as service, Peer(tunnel_to(service.port), tls=False) as proxy:
            url = f"https://{peers.TUNNEL_HOST}:{service.port}"
            env = dict(service.client_env(base_environment(), url), HTTPS_PROXY=f"http://127.0.0.1:{proxy.port}")
            status, out, err, _ = self.run_dorvs(env, "a.json")
            self.assertEqual((status, err), (0, b""))
            [note] = [note for note in proxy.notes if "request_line" in note]
            self.assertEqual(note["request_line"], f"CONNECT {peers.TUNNEL_HOST}:{service.port} HTTP/1.1")
            self.assertGreater(len(proxy.relayed), 0)
            self.assertNotIn(service.key.encode(), bytes(proxy.relayed), "the key crossed the proxy in clear")

            env = dict(env, NO_PROXY=peers.TUNNEL_HOST, DORVS_STALL_SECONDS=str(STALL_SECONDS))
            status, _, _, _ = self.run_dorvs(env, "a.json")
            self.assertEqual(status, 1)  # the name resolves nowhere without the tunnel
            self.assertEqual(proxy.connections, 1)

    def test_several_jobs_go_through_tunnels_of_their_own(self):
        names = [f"f{index}.json" for index in range(6)]
        for name in names:
            self.sparse(name, 2)
        with Peer(peers.answers_stored) as service, Peer(tunnel_to(service.port), tls=False) as proxy:
            url = f"https://{peers.TUNNEL_HOST}:{service.port}"
            env = dict(service.client_env(base_environment(), url), HTTPS_PROXY=f"http://127.0.0.1:{proxy.port}",
                       DORVS_JOBS="4")
            status, out, err, _ = self.run_dorvs(env, *names)
            self.assertEqual((status, err), (0, b""))
            self.assertTrue(out.startswith("".join(f"Uploading {name}\n" for name in names).encode()), out)
            tunnels = [note["request_line"] for note in proxy.notes if "request_line" in note]
            self.assertEqual(set(tunnels), {f"CONNECT {peers.TUNNEL_HOST}:{service.port} HTTP/1.1"})
            # HTTP/1.1 behind the tunnel: more than one request at once needs more than one.
            self.assertGreater(len(tunnels), 1)
            self.assertLessEqual(len(tunnels), 4)

    def test_a_host_that_no_proxy_sends_directly_gets_no_proxy_hint(self):
        # In a network namespace of its own with only loopback, so that nothing leaves the
        # machine and an address elsewhere is refused at once.
        namespace, refused = own_network()
        if not namespace:
            self.skipTest(refused)
        self.sparse("a.json", 2)
        env = dict(
            base_environment(),
            DORVS_BASE_URL="https://192.0.2.1",
            DORVS_API_KEY=peers.fresh_key(),
            HTTPS_PROXY="http://127.0.0.1:9",
            NO_PROXY="192.0.2.0/24",
            DORVS_STALL_SECONDS=str(STALL_SECONDS),
        )
        status, out, err, _ = self.run_dorvs(env, "a.json", wrapper=namespace)
        self.assertEqual(status, 1, err)
        self.assertIn(b"Nothing accepted the connection at https://192.0.2.1:443: is the service running there?", err)
        self.assertNotIn(b"proxy", err)

    def test_a_proxy_failure_names_the_proxy_but_never_its_credentials(self):
        self.sparse("a.json", 2)
        cases = [
            ("refuses the credentials", refuse_connect(b"407 Proxy Authentication Required"),
             "refused the credentials in its URL (407)"),
            ("denies the tunnel", refuse_connect(b"403 Forbidden"), "refused the tunnel to https://dorvs.test:443 (403)"),
            ("is not running", None, "Nothing accepted the connection at https://dorvs.test:443 or at the proxy"),
        ]
        for case, behaviour, phrase in cases:
            with self.subTest(case):
                proxy = Peer(behaviour, tls=False) if behaviour else None
                port = proxy.port if proxy else unused_port()
                env = through_proxy(f"http://builder:pass-w0rd@127.0.0.1:{port}")
                run = self.run_against(proxy, env, "a.json")
                self.assert_aborted(run, "a.json", phrase, f"127.0.0.1:{port}")
                self.assertNotIn(b"pass-w0rd", run[2])
                self.assertNotIn(b"builder", run[2])

    def test_no_piece_of_a_proxy_user_part_is_ever_printed(self):
        self.sparse("a.json", 2)
        port = unused_port()
        user = "buildQx"
        cases = [  # password, host and port, scheme, exit status
            ("s3crW#tQz", f"127.0.0.1:{port}", "http", 1),
            ("s3crW/tQz", f"127.0.0.1:{port}", "http", 1),
            ("s3crW?tQz", f"127.0.0.1:{port}", "http", 1),
            ("s3crW@tQz", f"127.0.0.1:{port}", "http", 1),
            ("s3crW tQz", f"127.0.0.1:{port}", "http", 1),
            ("s3crW#tQz/kV?jP@mZ", "127.0.0.1:99999", "http", 2),
            ("s3crW#tQz", f"127.0.0.1:{port}", "ftp", 2),
            ("s3crW/tQz", "proxy.invalid:3128/", "ftp", 2),
        ]
        pieces = [user.encode(), b"s3crW", b"tQz", b"kV", b"jP", b"mZ"]
        for password, address, scheme, expected in cases:
            url = f"{scheme}://{user}:{password}@{address}"
            with self.subTest(url=url):
                status, out, err, _ = self.run_dorvs(through_proxy(url), "a.json")
                self.assertEqual(status, expected, err)
                for piece in pieces:
                    self.assertNotIn(piece, out + err)
                if expected == 2:  # refused before anything is sent, the user part hidden
                    self.assertEqual(out, b"")
                    self.assertIn(f"dorvs: HTTPS_PROXY holds the proxy URL {scheme}://***{address[address.find('/'):] if '/' in address else ''}, which ".encode(), err)
                else:
                    self.assertIn(f"or at the proxy 127.0.0.1:{port}".encode(), err)


class RefusingProxyTest(HostileTestCase):
    """A proxy that refuses every CONNECT. With four jobs as with one, the failure told is
    the first path's; a 407 is never asked again, a 502 is a passing failure."""

    NAMES = [f"f{index}.json" for index in range(6)]
    RETRIES = 3

    def setUp(self):
        super().setUp()
        for name in self.NAMES:
            self.sparse(name, 2)

    def run_through(self, status_line: bytes, jobs: str, credentials: str = "") -> tuple:
        with Peer(counts_connects(status_line), tls=False) as proxy:
            env = through_proxy(f"http://{credentials}127.0.0.1:{proxy.port}", DORVS_RETRIES=str(self.RETRIES),
                                DORVS_JOBS=jobs)
            run = self.run_dorvs(env, *self.NAMES)
            return run, len(proxy.notes), proxy.port

    def test_the_first_path_is_told_every_time(self):
        for status_line in (b"407 Proxy Authentication Required", b"502 Bad Gateway"):
            for jobs in ("1", "4", "4", "4"):
                with self.subTest(status=status_line.decode(), jobs=jobs):
                    run, connects, _ = self.run_through(status_line, jobs)
                    self.assert_told_first(run, f"({status_line[:3].decode()})")
                    if status_line.startswith(b"407"):
                        # Asked once by each path that started: never again after a refusal.
                        self.assertLessEqual(connects, int(jobs))
                    else:
                        # The first path's every try, and no more than every started path's.
                        self.assertGreaterEqual(connects, self.RETRIES + 1)
                        self.assertLessEqual(connects, int(jobs) * (self.RETRIES + 1))

    def test_refused_credentials_are_said_to_be_refused(self):
        run, connects, port = self.run_through(b"407 Proxy Authentication Required", "1", "builder:pass-w0rd@")
        self.assertEqual(connects, 1)
        self.assert_told_first(run, f"The proxy 127.0.0.1:{port} refused the credentials in its URL (407)")
        self.assertNotIn(b"pass-w0rd", run[2])
        self.assertNotIn(b"builder", run[2])
        run, connects, port = self.run_through(b"407 Proxy Authentication Required", "1")
        self.assertEqual(connects, 1)
        self.assert_told_first(run, f"The proxy 127.0.0.1:{port} asks for credentials (407)")

    def assert_told_first(self, run, phrase: str):
        """The first path's line alone on standard output, the phrase in the error stream's last line, status 1."""
        status, out, err, _ = run
        self.assertEqual(out, f"Uploading {self.NAMES[0]}\n".encode(), err)
        self.assertIn(phrase.encode(), err.splitlines()[-1] if err else b"")
        self.assertEqual(status, 1, err)


def through_proxy(proxy_url: str, **settings: str) -> dict:
    """The environment of a run whose service, dorvs.test, is reached through the proxy at proxy_url."""
    return dict(base_environment(), DORVS_BASE_URL=f"https://{peers.TUNNEL_HOST}", DORVS_API_KEY=peers.fresh_key(),
                HTTPS_PROXY=proxy_url, DORVS_STALL_SECONDS=str(STALL_SECONDS), **settings)


def counts_connects(status_line: bytes):
    """Answers every CONNECT on the connection with the status line, noting each."""

    def behaviour(connection, peer):
        while True:
            head, _ = read_head(connection)
            peer.note(request_line=head.split(b"\r\n")[0].decode("latin-1"))
            connection.sendall(b"HTTP/1.1 " + status_line + b"\r\nContent-Length: 0\r\n\r\n")

    return behaviour


def closes_late_then_answers_late(seconds: float):
    """On the first connection: answers the first request, reads the second whole and closes
    `seconds` later with no answer. On every later one: answers each request `seconds` late."""
    lock = threading.Lock()
    served = []

    def behaviour(connection, peer):
        with lock:
            first = not served
            served.append(connection)
        if first:
            peers.read_request(connection)
            connection.sendall(peers.stored_answer())
            peers.read_request(connection)
            peer.stopping.wait(seconds)
            return
        while not peer.stopping.is_set():
            peers.read_request(connection)
            peer.stopping.wait(seconds)
            connection.sendall(peers.stored_answer())

    return behaviour


def lines(*texts: str) -> bytes:
    return "".join(text + "\n" for text in texts).encode()


def summary(names) -> bytes:
    return lines(f"Positional arguments: [{', '.join(names)}]", "Done")


def refuse_connect(status_line: bytes):
    def behaviour(connection, peer):
        read_head(connection)
        connection.sendall(b"HTTP/1.1 " + status_line + b"\r\nContent-Length: 0\r\n\r\n")
        peer.stopping.wait()

    return behaviour


class DiagnosticTest(HostileTestCase):
    """Failures that a person can mend say how, before the error's own text."""

    def test_the_diagnostic_leads_with_what_to_do_next(self):
        self.sparse("a.json", 2)
        # (case, peer, base URL of the run, trust the peers' CA, what the line starts with)
        cases = [
            ("untrusted certificate", Peer(peers.answers_stored), "https://127.0.0.1:{port}", False,
             "dorvs: a.json: The certificate of https://127.0.0.1:{port} is not trusted: a private certificate authority is "
             "trusted through SSL_CERT_FILE (a file) or SSL_CERT_DIR (a folder) (Secure connection failed: "),
            ("certificate for another name", Peer(peers.answers_stored, host="127.0.0.2"), "https://127.0.0.2:{port}", True,
             "dorvs: a.json: The certificate of https://127.0.0.2:{port} was issued for another name: DORVS_BASE_URL may name "
             "the host otherwise than its certificate does (Secure connection failed: "),
            ("https to a plain http port", Peer(peers.answers_stored, tls=False), "https://127.0.0.1:{port}", True,
             "dorvs: a.json: The server at https://127.0.0.1:{port} may not speak TLS: is it a plain http port? DORVS_BASE_URL "
             "says https:// (Secure connection failed: "),
            ("plain http to a TLS port", Peer(peers.answers_stored), "http://127.0.0.1:{port}", True,
             "dorvs: a.json: The server at http://127.0.0.1:{port} may speak only TLS: try https:// in DORVS_BASE_URL ("),
            ("nothing listening", None, "https://127.0.0.1:{port}", True,
             "dorvs: a.json: Nothing accepted the connection at https://127.0.0.1:{port}: is the service running there? "
             "(Connection failed with "),
        ]
        ca_file = str(peers.tls_files()[0])
        for case, peer, url, trusted, start in cases:
            with self.subTest(case):
                port = peer.port if peer else unused_port()
                env = dict(
                    base_environment(),
                    DORVS_BASE_URL=url.format(port=port),
                    DORVS_API_KEY=peers.fresh_key(),
                    DORVS_STALL_SECONDS=str(STALL_SECONDS),
                )
                if trusted:
                    env["SSL_CERT_FILE"] = ca_file
                run = self.run_against(peer, env, "a.json")
                self.assert_aborted(run, "a.json")
                self.assertTrue(run[2].startswith(start.format(port=port).encode()), run[2])


class LargeFileTest(HostileTestCase):
    """A file far larger than the memory dorvs may use is sent whole, byte for byte."""

    SIZE = 2 << 30
    ADDRESS_SPACE_LIMIT = 512 * MIB

    def test_a_2_gib_file_goes_out_byte_exact_under_a_512_mib_address_space_limit(self):
        if SANITIZED:
            self.skipTest("AddressSanitizer reserves terabytes of address space")
        import resource

        def limit():
            resource.setrlimit(resource.RLIMIT_AS, (self.ADDRESS_SPACE_LIMIT, self.ADDRESS_SPACE_LIMIT))

        try:
            self.sparse("scene.bin", self.SIZE)
        except OSError as error:
            self.skipTest(f"cannot make a sparse file of 2 GiB here: {error}")
        with Peer(peers.refuses_head(peers.hashes_the_body)) as peer:
            status, out, err, peak = self.run_dorvs(peer.client_env(base_environment()), "scene.bin", preexec_fn=limit)
            self.assertEqual((status, err), (0, b""))
            self.assertEqual(out, b"Uploading scene.bin\nPositional arguments: [scene.bin]\nDone\n")
            [note] = peer.wait_for_notes(1, HANG_GUARD_SECONDS)
            self.assertEqual(note["received"], note["length"])
            self.assertEqual(note["sha256"], expected_body_digest(note["content_type"], "scene.bin", self.SIZE))
            if peak is not None:
                self.assertLess(peak, 32 * MIB, "peak resident memory")


def expected_body_digest(content_type: str, filename: str, zeros: int) -> str:
    """The digest of the multipart body that carries `zeros` NUL bytes as the file."""
    boundary = content_type.split("boundary=", 1)[1].encode()
    digest = hashlib.sha256(
        b"--%s\r\ncontent-disposition: form-data; name=\"cacheControl\"\r\n\r\n3600\r\n--%s\r\n"
        b"content-type: application/octet-stream\r\ncontent-disposition: form-data; name=\"\"; "
        b"filename=\"%s\"\r\n\r\n" % (boundary, boundary, filename.encode())
    )
    block = bytes(MIB)
    for _ in range(zeros // MIB):
        digest.update(block)
    digest.update(b"\r\n--%s--\r\n" % boundary)
    return digest.hexdigest()


if __name__ == "__main__":
    unittest.main()
