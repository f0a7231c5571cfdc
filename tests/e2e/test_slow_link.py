"""Runs dorvs over a link the kernel itself slows down, as a narrow uplink does.

Each case runs in a private network namespace (`unshare -n`): its loopback is brought up
with an MTU of 1500 and limited by a token bucket to about 190 KB/s, so that the sender's
socket buffer fills with megabytes that the link has not carried yet. The server, the
peers and dorvs all run inside; this module re-runs itself there (`inside CASE`) and
prints what it found as one JSON line for the test outside to judge.

Needs root, `unshare` (util-linux), and `ip` and `tc` (iproute2); skips, saying why,
without them.
"""

import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

import support
from support import BINARY
STALL_SECONDS = 2
HELD_STALL_SECONDS = 3
RATE = "1600kbit"
MIB = 1 << 20
LINK_SETUP = [
    ["ip", "link", "set", "lo", "up", "mtu", "1500"],
    ["tc", "qdisc", "add", "dev", "lo", "root", "tbf", "rate", RATE, "burst", "16kb", "latency", "2s"],
]
INSIDE_TIMEOUT_SECONDS = 500


def slow_link_unavailable() -> str | None:
    """Returns why a slowed namespace cannot be made here, or None when it can."""
    if os.geteuid() != 0:
        return "making a network namespace needs root"
    for tool in ("unshare", "ip", "tc"):
        if shutil.which(tool) is None:
            return f"{tool} is missing (util-linux, iproute2)"
    probe = subprocess.run(["unshare", "-n", "--", "sh", "-c", " && ".join(" ".join(c) for c in LINK_SETUP)],
                           capture_output=True, text=True)
    if probe.returncode != 0:
        return f"cannot slow a namespace's loopback here: {probe.stderr.strip()}"
    return None


class SlowLinkTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not BINARY:
            raise unittest.SkipTest("DORVS_BINARY is not set")
        reason = slow_link_unavailable()
        if reason:
            raise unittest.SkipTest(reason)

    def inside(self, case: str) -> dict:
        result = subprocess.run(["unshare", "-n", "--", sys.executable, __file__, "inside", case],
                                capture_output=True, text=True, timeout=INSIDE_TIMEOUT_SECONDS, cwd=Path(__file__).parent)
        self.assertEqual(result.returncode, 0, result.stderr)
        return json.loads(result.stdout.splitlines()[-1])

    def test_files_of_4_and_12_mib_go_through_with_a_2_second_stall_limit(self):
        for run in self.inside("store")["runs"]:
            with self.subTest(size=run["size"]):
                self.assertEqual((run["status"], run["stderr"]), (0, ""))
                self.assertEqual(run["stdout"], f"Uploading {run['name']}\nPositional arguments: [{run['name']}]\nDone\n")
                self.assertTrue(run["stored_exactly"], "the stored object differs from the file")
                print(f"\n{run['size'] // MIB} MiB over {RATE}: {run['seconds']:.1f} s", file=sys.stderr)

    def test_four_files_in_flight_share_the_link_without_a_stall(self):
        found = self.inside("jobs")
        self.assertEqual((found["status"], found["stderr"]), (0, ""))
        names = found["names"]
        self.assertEqual(found["stdout"], "".join(f"Uploading {name}\n" for name in names)
                         + f"Positional arguments: [{', '.join(names)}]\nDone\n")
        self.assertTrue(found["stored_exactly"], "a stored object differs from its file")
        print(f"\n4 x 512 KiB with DORVS_JOBS=4 over {RATE}: {found['seconds']:.1f} s", file=sys.stderr)

    def test_a_peer_that_stops_reading_ends_the_run_within_n_plus_2_seconds(self):
        found = self.inside("stops_reading")
        self.assertEqual(found["status"], 1, found["stderr"])
        self.assertIn("Sending the request to https://127.0.0.1:", found["stderr"])
        self.assertIn(f"stalled: fewer than {STALL_SECONDS} bytes moved in {STALL_SECONDS} s", found["stderr"])
        self.assertLess(found["after_last_read"], STALL_SECONDS + 2)
        print(f"\nended {found['after_last_read']:.1f} s after the peer's last read", file=sys.stderr)


    def test_a_stream_held_while_the_others_move_stalls_on_its_own(self):
        # Over HTTP/2, the first of four 1 MiB files never gets a window past its first; the
        # other three keep the connection's bytes moving for some 15 s. The held path's
        # stall is its own: told about 3 s in, and the run ends then.
        found = self.inside("held_stream")
        if found.get("skipped"):
            self.skipTest(found["skipped"])
        self.assertEqual(set(found["protocols"]), {"h2"})
        self.assertEqual(found["status"], 1, found["stderr"])
        self.assertTrue(found["stdout"].startswith("Uploading h0.bin\n"), found["stdout"])
        last = found["stderr"].splitlines()[-1]
        self.assertIn(f"stalled: fewer than {HELD_STALL_SECONDS} bytes moved in {HELD_STALL_SECONDS} s", last)
        self.assertIn("h0.bin", last)
        self.assertLess(found["seconds"], 10, found["stderr"])
        print(f"\nthe held stream's stall ended the run after {found['seconds']:.1f} s", file=sys.stderr)


# -- inside the namespace --------------------------------------------------------------


def slow_the_link() -> None:
    for command in LINK_SETUP:
        subprocess.run(command, check=True)


def run_dorvs(env: dict, folder: Path, *paths: str) -> tuple[subprocess.CompletedProcess, float]:
    started = time.monotonic()
    run = support.run_dorvs(paths, folder, env, INSIDE_TIMEOUT_SECONDS)
    result = subprocess.CompletedProcess([BINARY, *paths], run.status, run.stdout.decode(), run.stderr.decode())
    return result, time.monotonic() - started


def object_etag(server, name: str) -> str | None:
    connection = server.connection()
    try:
        connection.request("HEAD", "/storage/v1/object/dorv/" + name, headers=server.auth_headers())
        response = connection.getresponse()
        response.read()
        return response.getheader("ETag") if response.status == 200 else None
    finally:
        connection.close()


def store_inside() -> dict:
    from peers import base_environment
    from server_harness import StorageServer

    runs = []
    with tempfile.TemporaryDirectory(prefix="dorvs-slow-") as folder, StorageServer() as server:
        env = dict(server.client_env(base_environment()), DORVS_STALL_SECONDS=str(STALL_SECONDS))
        for size in (4 * MIB, 12 * MIB):
            name = f"f{size // MIB}.bin"
            data = os.urandom(size)
            (Path(folder) / name).write_bytes(data)
            result, seconds = run_dorvs(env, Path(folder), name)
            expected = '"%s"' % hashlib.md5(data).hexdigest()
            runs.append({"name": name, "size": size, "status": result.returncode, "stdout": result.stdout,
                         "stderr": result.stderr, "seconds": seconds,
                         "stored_exactly": object_etag(server, name) == expected})
    return {"runs": runs}


def stops_reading_inside() -> dict:
    import peers

    last_read = []

    def stops_reading_mid_body(connection, peer) -> None:
        peers.read_head(connection)
        wanted = 1 * MIB
        received = len(connection.pending)
        while received < wanted:
            chunk = connection.recv(min(65536, wanted - received))
            if not chunk:
                return
            received += len(chunk)
        last_read.append(time.monotonic())
        peer.stopping.wait()

    with tempfile.TemporaryDirectory(prefix="dorvs-slow-") as folder:
        (Path(folder) / "f.bin").write_bytes(os.urandom(6 * MIB))  # no HEAD first: 8 MiB or less
        with peers.Peer(stops_reading_mid_body, receive_buffer=64 * 1024) as peer:
            env = dict(peer.client_env(peers.base_environment()), DORVS_STALL_SECONDS=str(STALL_SECONDS))
            result, _ = run_dorvs(env, Path(folder), "f.bin")
            ended = time.monotonic()
    return {"status": result.returncode, "stderr": result.stderr, "after_last_read": ended - last_read[0] if last_read else None}


def jobs_inside() -> dict:
    from peers import base_environment
    from server_harness import StorageServer

    with tempfile.TemporaryDirectory(prefix="dorvs-slow-") as folder, StorageServer() as server:
        env = dict(server.client_env(base_environment()), DORVS_STALL_SECONDS=str(STALL_SECONDS),
                   DORVS_JOBS="4")
        contents = {f"j{index}.bin": os.urandom(MIB // 2) for index in range(4)}
        for name, data in contents.items():
            (Path(folder) / name).write_bytes(data)
        result, seconds = run_dorvs(env, Path(folder), *contents)
        stored_exactly = all(object_etag(server, name) == '"%s"' % hashlib.md5(data).hexdigest()
                             for name, data in contents.items())
    return {"names": list(contents), "status": result.returncode, "stdout": result.stdout,
            "stderr": result.stderr, "seconds": seconds, "stored_exactly": stored_exactly}


def held_stream_inside() -> dict:
    from support import H2Peer, h2_available

    if not h2_available():
        return {"skipped": "the system's Python cannot import h2 (the python3-h2 package)"}
    with tempfile.TemporaryDirectory(prefix="dorvs-slow-") as folder:
        names = [f"h{index}.bin" for index in range(4)]
        for name in names:
            (Path(folder) / name).write_bytes(os.urandom(MIB))
        with H2Peer(paths={names[0]: {"hold": True}}) as peer:
            env = dict(peer.env("4"), DORVS_STALL_SECONDS=str(HELD_STALL_SECONDS))
            result, seconds = run_dorvs(env, Path(folder), *names)
            report = peer.finish()
    return {"status": result.returncode, "stdout": result.stdout, "stderr": result.stderr, "seconds": seconds,
            "protocols": report["protocols"]}


if __name__ == "__main__" and sys.argv[1:2] == ["inside"]:
    slow_the_link()
    case = {"store": store_inside, "stops_reading": stops_reading_inside, "jobs": jobs_inside,
            "held_stream": held_stream_inside}[sys.argv[2]]
    print(json.dumps(case()))
    sys.exit(0)

if __name__ == "__main__":
    unittest.main()
