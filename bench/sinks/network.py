"""A loopback of its own, whose kernel counters tell how many bytes went over it.

One thread leaves the benchmark's network namespace for a new one and brings its loopback
up; every function handed to `PrivateNetwork.run` runs in that thread, so the sockets it
opens and the processes it starts (a server, dorvs) are in the new namespace and meet no
one else's traffic. Making a namespace takes root (CAP_SYS_ADMIN)."""

import concurrent.futures
import ctypes
import os
import subprocess
from pathlib import Path
from typing import Callable, TypeVar

CLONE_NEWNET = 0x40000000
Result = TypeVar("Result")


def enter_new_network() -> None:
    """Moves the calling thread into a new network namespace and brings its loopback up."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        error = ctypes.get_errno()
        raise OSError(error, f"unshare(CLONE_NEWNET): {os.strerror(error)}")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True, capture_output=True, timeout=10)


def loopback_bytes() -> int:
    """The bytes the calling thread's loopback has carried: on a loopback each packet is
    sent once and received once, so its transmit count is every byte, both ways."""
    for line in Path("/proc/thread-self/net/dev").read_text().splitlines():
        name, _, counters = line.partition(":")
        if name.strip() == "lo":
            return int(counters.split()[8])
    raise OSError("no loopback in /proc/thread-self/net/dev")


class PrivateNetwork:
    """A thread in a network namespace of its own (see the module's comment)."""

    def __init__(self):
        self._thread = concurrent.futures.ThreadPoolExecutor(max_workers=1, initializer=enter_new_network)

    def __enter__(self) -> "PrivateNetwork":
        return self

    def __exit__(self, *exc_info) -> None:
        self._thread.shutdown()

    def run(self, function: Callable[..., Result], *arguments) -> Result:
        """Runs function in the namespace's thread and returns what it returns. Raises
        concurrent.futures.BrokenExecutor when the namespace could not be made."""
        return self._thread.submit(function, *arguments).result()

    def loopback_bytes(self) -> int:
        return self.run(loopback_bytes)
