"""The server's log: one line per event on the error stream."""

import sys


def log(message: str) -> None:
    """Writes one line to the error stream, which is the server's log."""
    print(f"storage-server: {message}", file=sys.stderr, flush=True)


def die(message: str, status: int = 1) -> None:
    """Ends the program with a message on the error stream."""
    log(message)
    sys.exit(status)
