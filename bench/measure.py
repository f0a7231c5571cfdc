"""How the benchmark measures: one run of a tool under /usr/bin/time, the samples it gives,
their medians and spread, and the CPU time the rest of the machine takes meanwhile."""

import dataclasses
import os
import re
import statistics
import subprocess
import sys
import time
from pathlib import Path

BENCH_DIR = Path(__file__).resolve().parent
SOURCE_DIR = BENCH_DIR.parent
TIME = "/usr/bin/time"
KIB = 1024
MIB = 1024 * KIB
RUN_TIMEOUT_SECONDS = 900
# A case whose samples spread (see `spread`) beyond this share of their median is measured
# again, at most NOISY_RETRIES times, and the medians are taken over all its samples.
NOISY_SPREAD = 0.25
NOISY_RETRIES = 2


@dataclasses.dataclass
class Sample:
    wall: float
    cpu: float
    rss_mib: float


def log(message: str) -> None:
    print(message, file=sys.stderr, flush=True)


def fail(message: str) -> None:
    raise SystemExit(f"bench/run: {message}")


def peak_rss_mib(report: str) -> float:
    match = re.search(r"Maximum resident set size \(kbytes\): (\d+)", report)
    if not match:
        fail(f"no peak memory in the report of /usr/bin/time:\n{report}")
    return int(match.group(1)) / 1024


def cpu_seconds(report: str) -> float:
    user = re.search(r"User time \(seconds\): ([\d.]+)", report)
    system = re.search(r"System time \(seconds\): ([\d.]+)", report)
    return float(user.group(1)) + float(system.group(1))


def timed_run(tool: str, command: list[str], cwd: Path, env: dict, scratch: Path) -> tuple[Sample, bytes]:
    """Runs command under /usr/bin/time -v; returns the sample and what it printed."""
    report_path = scratch / "time.txt"
    output_path = scratch / "stdout.txt"
    with open(output_path, "wb") as output:
        started = time.perf_counter()
        finished = subprocess.run(
            [TIME, "-v", "-o", str(report_path), *command],
            cwd=cwd,
            env=env,
            stdin=subprocess.DEVNULL,
            stdout=output,
            stderr=subprocess.PIPE,
            timeout=RUN_TIMEOUT_SECONDS,
        )
        wall = time.perf_counter() - started
    report = report_path.read_text()
    if finished.returncode != 0:
        fail(f"{tool} exited with status {finished.returncode}:\n{finished.stderr.decode(errors='replace')[-2000:]}")
    return Sample(wall, cpu_seconds(report), peak_rss_mib(report)), output_path.read_bytes()


def spread(samples: list[Sample]) -> float:
    """The spread of the wall times around the median, as a share of it; with four samples
    or more, the fastest and the slowest are left out, so one hiccup does not count."""
    walls = sorted(sample.wall for sample in samples)
    middle = walls[1:-1] if len(walls) >= 4 else walls
    return (middle[-1] - middle[0]) / statistics.median(walls)


def median(samples: list[Sample], field: str) -> float:
    return statistics.median(getattr(sample, field) for sample in samples)


def peak(samples: list[Sample]) -> float:
    return max(sample.rss_mib for sample in samples)


def walls_text(samples: list[Sample]) -> str:
    """The wall times of samples, in the order they were taken."""
    return " ".join(f"{sample.wall:.3f}" for sample in samples)


def cpus_text(samples: list[Sample]) -> str:
    """The CPU times (user + system) of samples, in the order they were taken."""
    return " ".join(f"{sample.cpu:.2f}" for sample in samples)


def busy_cpu_seconds() -> float:
    """CPU time spent by the whole machine since boot, idle and I/O wait excluded."""
    fields = [int(value) for value in Path("/proc/stat").read_text().split("\n")[0].split()[1:]]
    idle = fields[3] + fields[4]
    return (sum(fields[:8]) - idle) / os.sysconf("SC_CLK_TCK")


def process_cpu_seconds(pid: int) -> float:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def load_average() -> str:
    return " ".join(Path("/proc/loadavg").read_text().split()[:3])


class OtherWork:
    """The cores kept busy on average, from its creation to `cores()`, by work other than
    what own_cpu() counts (the tools and the sink)."""

    def __init__(self, own_cpu):
        self._own_cpu = own_cpu
        self._started, self._busy = time.monotonic(), busy_cpu_seconds()
        self._own_before = own_cpu()

    def cores(self) -> float:
        own = self._own_cpu() - self._own_before
        return max(0.0, busy_cpu_seconds() - self._busy - own) / (time.monotonic() - self._started)
