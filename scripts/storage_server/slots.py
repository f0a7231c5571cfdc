"""Connection slots, so that connections without the key cannot keep a key holder out."""

import dataclasses
import socket
import threading
import time

from .log import log

# dorvs opens up to 32 connections at once (DORVS_JOBS=32); each must find a head slot
# while its TLS handshake and first head are under way, and a served slot after.
MAX_CONNECTIONS = 32
MAX_PENDING_HEADS = 32
# How often a wait for a slot looks whether the server is stopping.
SLOT_POLL_SECONDS = 0.2


class Slots:
    """The server's room for connections: MAX_PENDING_HEADS head slots for connections whose
    first request has not passed the key check, and MAX_CONNECTIONS slots for those served.

    A new connection always gets a head slot: when all are held, the oldest holder is closed
    (through a duplicate of its socket, which wakes its thread), so connections that dribble
    their heads or send none cannot keep a client with the key out."""

    def __init__(self, stopping: threading.Event):
        self._stopping = stopping
        self._lock = threading.Lock()
        self._heads: dict[int, socket.socket] = {}  # by connection number, oldest first
        self._served = threading.BoundedSemaphore(MAX_CONNECTIONS)

    def arrive(self, number: int, sock: socket.socket) -> None:
        """Gives a new connection a head slot, closing the oldest holder when all are held."""
        with self._lock:
            evicted = None
            if len(self._heads) >= MAX_PENDING_HEADS:
                evicted = self._heads.pop(next(iter(self._heads)))
            self._heads[number] = sock.dup()
        if evicted is not None:
            log(f"closing a connection without a keyed request to make room for #{number}")
            close_now(evicted)

    def admit(self, number: int, wait_seconds: float) -> bool:
        """Moves a connection from its head slot to a served slot, waiting up to `wait_seconds`
        for one; returns whether it got one."""
        self.leave_heads(number)
        deadline = time.monotonic() + wait_seconds
        while not self._served.acquire(timeout=max(0, min(SLOT_POLL_SECONDS, deadline - time.monotonic()))):
            if self._stopping.is_set() or time.monotonic() >= deadline:
                return False
        return True

    def leave_heads(self, number: int) -> None:
        """Frees a connection's head slot, if it still holds one."""
        with self._lock:
            held = self._heads.pop(number, None)
        if held is not None:
            held.close()

    def release_served(self) -> None:
        self._served.release()


def close_now(sock: socket.socket) -> None:
    """Ends a connection at once, also for the thread that is blocked reading from it."""
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass  # gone already
    sock.close()


@dataclasses.dataclass
class Gate:
    """One connection's times and its place in the server's slots."""

    slots: Slots
    number: int
    idle_seconds: float
    head_seconds: float
    admitted: bool = False

    def admit(self) -> bool:
        """Takes a served slot for a request that passed the key check, once per connection."""
        if not self.admitted:
            self.admitted = self.slots.admit(self.number, self.idle_seconds)
        return self.admitted

    def leave(self) -> None:
        """Frees whatever slot the connection holds."""
        self.slots.leave_heads(self.number)
        if self.admitted:
            self.admitted = False
            self.slots.release_served()
