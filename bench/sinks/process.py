"""Ending a server that the benchmark started."""

import signal
import subprocess


def stop_process(process: subprocess.Popen) -> None:
    """Asks process to end (SIGTERM), kills it when it has not after 10 s, and reaps it."""
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
