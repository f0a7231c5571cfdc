"""Cases 11 to 15: the local storage server behind nginx (HTTP/2 offered), reached through a
link delayed 25 ms each way (sinks/delayed_link.py: this kernel has no netem, so a relay on
the loopback holds each byte 25 ms each way, with a window of 4 MiB on the way). They run
only when named (--cases 11,...,15).

    11. a 256 MiB file, DORVS_JOBS=8 against DORVS_JOBS=1: at most 1.2x;
    12. 300 small files of 1-64 KiB, DORVS_JOBS=8: at most 1.0x the baseline binary's time
        (--baseline, the build before the change);
    13. 30,000 unchanged files of 1 KiB in 300 folders, one run, DORVS_SKIP_UNCHANGED=1
        DORVS_JOBS=8: requests by kind from nginx's log (at most one listing page per 1,000
        objects of each folder and no other request), at most 1/40 of the HEAD-per-path time
        (the baseline binary's, which asks each path with HEAD), peak memory at most 48 MiB;
    14. the same with 1 % of the files changed: only those sent;
    15. 100,000 unchanged paths through DORVS_PATHS_FROM=- (find -print0), DORVS_JOBS=8, one
        process: peak memory at most 48 MiB, connections counted.

Every store is filled before the delay is put on the link (straight to nginx), so that filling costs no round
trips. The sizes of cases 13 to 15 can be made smaller for a quick look
(DORVS_BENCH_UNCHANGED_FILES, DORVS_BENCH_PATHS_FROM_FILES), and they run once unless
DORVS_BENCH_SCALE_RUNS asks for more."""

import collections
import dataclasses
import os
import random
import shutil
import selectors
import subprocess
import sys
import time
from pathlib import Path

from measure import MIB, TIME, Sample, cpu_seconds, fail, load_average, log, median, peak, peak_rss_mib, walls_text
from sinks import Sink, StorageService
from sinks.process import stop_process

from .tools import Runner

DELAY_MS = 25
LINK = Path(__file__).resolve().parent.parent / "sinks" / "delayed_link.py"
# Each folder of cases 13 and 14 holds 100 files, and a listing page holds at most 1,000.
UNCHANGED_FILES = int(os.environ.get("DORVS_BENCH_UNCHANGED_FILES", "30000"))
UNCHANGED_FOLDERS = max(1, UNCHANGED_FILES // 100)
PATHS_FROM_FILES = int(os.environ.get("DORVS_BENCH_PATHS_FROM_FILES", "100000"))
PATHS_FROM_FOLDERS = max(1, PATHS_FROM_FILES // 100)
# Cases 13 to 15 take minutes a run through the delay when each path is asked with HEAD: they
# run once unless DORVS_BENCH_SCALE_RUNS asks for more (at most --runs).
SCALE_RUNS = int(os.environ.get("DORVS_BENCH_SCALE_RUNS", "1"))
PAGE = 1000
LARGE_AT_MOST = 1.2
SMALL_AT_MOST = 1.0
LISTED_AT_MOST = 1 / 40
RSS_AT_MOST_MIB = 48
RUN_TIMEOUT_SECONDS = 1800

# The cases' numbers, after the resumable ones.
LARGE, SMALL, UNCHANGED, CHANGED, PATHS_FROM = 11, 12, 13, 14, 15
DELAYED_NUMBERS = (LARGE, SMALL, UNCHANGED, CHANGED, PATHS_FROM)
LABELS = {
    LARGE: "a 256 MiB file",
    SMALL: "300 small files of 1-64 KiB",
    UNCHANGED: f"{UNCHANGED_FILES:,} unchanged files of 1 KiB in {UNCHANGED_FOLDERS} folders",
    CHANGED: "the same with 1 % of the files changed",
    PATHS_FROM: f"{PATHS_FROM_FILES:,} unchanged paths through DORVS_PATHS_FROM=-",
}


@dataclasses.dataclass
class Run:
    """One timed run: its sample, and nginx's log of its requests."""

    sample: Sample
    requests: list[list[str]]

    def kinds(self) -> collections.Counter:
        """Requests by method, status and kind of target (an object, a listing, elsewhere)."""
        counted = collections.Counter()
        for fields in self.requests:
            method, uri, status = fields[0], fields[1], fields[2]
            kind = "listing" if "/object/list" in uri else "object" if "/object/" in uri else uri
            counted[f"{method} {kind} {status}"] += 1
        return counted

    def protocols(self) -> str:
        connections = {fields[5] for fields in self.requests}
        protocols = sorted({fields[6] for fields in self.requests})
        return f"{'+'.join(protocols)} over {len(connections)} connection{'s' if len(connections) != 1 else ''}"


class DelayedLink:
    """The storage server behind nginx, and the delayed link to nginx once the store is filled."""

    def __init__(self, runner: Runner):
        self.runner = runner
        self.count = 0
        self.service: StorageService | None = None
        self.sink: Sink | None = None
        self.link: subprocess.Popen | None = None
        self.link_port = 0

    def __enter__(self) -> "DelayedLink":
        return self

    def __exit__(self, *exc_info) -> None:
        self.stop()

    def start(self) -> None:
        """A fresh, empty store behind a fresh nginx, reached without delay."""
        self.stop()
        self.count += 1
        folder = self.runner.scratch / f"delayed-{self.count}"
        folder.mkdir()
        self.service = StorageService(folder / "storage", self.runner.api_key).start()
        self.sink = Sink(folder / "nginx", MIB, self.service.port)
        self.sink.folder.mkdir()
        self.sink.start()

    def stop(self) -> None:
        self.delay(None)
        if self.sink:
            self.sink.stop()
        if self.service:
            self.service.stop()
        self.sink = self.service = None

    def delay(self, delay_ms: int | None) -> None:
        """Puts the delayed link in front of nginx, or takes it away (None)."""
        if self.link:
            stop_process(self.link)
            self.link.stdout.close()
            self.link = None
        if not delay_ms:
            return
        command = [sys.executable, str(LINK), "--to", str(self.sink.ports["remote"]), "--delay-ms", str(delay_ms)]
        self.link = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        with selectors.DefaultSelector() as selector:
            selector.register(self.link.stdout, selectors.EVENT_READ)
            ready = self.link.stdout.readline() if selector.select(10) else b""
        if not ready.strip().isdigit():
            fail("the delayed link did not start")
        self.link_port = int(ready)

    def url(self) -> str:
        return f"https://127.0.0.1:{self.link_port}" if self.link else self.sink.url("remote")

    def run(self, dorvs: Path, paths: list[str], cwd: Path, settings: dict, stdin: Path | None = None) -> Run:
        """Runs dorvs against the store; checks its exit status and "Done"."""
        env = dict(self.runner.dorvs_env(self.url(), self.sink.ca_file), **settings)
        self.sink.take_log_lines(0, "remote")
        sample, printed = timed([str(dorvs), *paths], cwd, env, self.runner.scratch, stdin)
        self.runner.tool_cpu += sample.cpu
        if not printed.endswith(b"Done\n"):
            fail(f"{dorvs} did not end with Done:\n{printed[-2000:].decode(errors='replace')}")
        return Run(sample, self.sink.take_log_lines(1, "remote"))


def timed(command: list[str], cwd: Path, env: dict, scratch: Path, stdin: Path | None) -> tuple[Sample, bytes]:
    """Runs command under /usr/bin/time -v, its standard input from stdin; returns the sample
    and what it printed."""
    report_path, output_path = scratch / "delayed-time.txt", scratch / "delayed-stdout.txt"
    with open(output_path, "wb") as output, open(stdin or os.devnull, "rb") as source:
        started = time.perf_counter()
        finished = subprocess.run([TIME, "-v", "-o", str(report_path), *command], cwd=cwd, env=env, stdin=source,
                                  stdout=output, stderr=subprocess.PIPE, timeout=RUN_TIMEOUT_SECONDS)
        wall = time.perf_counter() - started
    report = report_path.read_text()
    if finished.returncode != 0:
        fail(f"{command[0]} exited with status {finished.returncode}:\n{finished.stderr.decode(errors='replace')[-2000:]}")
    return Sample(wall, cpu_seconds(report), peak_rss_mib(report)), output_path.read_bytes()


def write_tree(folder: Path, files: int, folders: int, size_of) -> list[str]:
    """Writes files spread over folders under folder; returns their paths, folder by folder."""
    generator = random.Random(files)
    paths = []
    for index in range(files):
        path = f"d{index % folders:04}/f{index // folders:05}.txt"
        paths.append(path)
    paths.sort()
    for path in paths:
        target = folder / path
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(generator.randbytes(size_of(generator)))
    return paths


def knows_paths_from(runner: Runner, dorvs: Path) -> bool:
    """Whether the binary reads DORVS_PATHS_FROM: one that does refuses an empty value with
    status 2 and sends nothing; one that does not publishes nothing and says Done."""
    env = dict(runner.base_env, DORVS_BASE_URL="https://127.0.0.1:9", DORVS_API_KEY=runner.api_key,
               DORVS_PATHS_FROM="")
    finished = subprocess.run([str(dorvs)], cwd=runner.scratch, env=env, capture_output=True, timeout=60)
    return finished.returncode == 2


@dataclasses.dataclass
class Line:
    """One row of the delayed cases' table."""

    case: int
    way: str
    runs: list[Run]
    target: str = "-"
    met: str = "-"

    def samples(self) -> list[Sample]:
        return [run.sample for run in self.runs]

    def wall(self) -> float:
        return median(self.samples(), "wall")


@dataclasses.dataclass
class DelayedResults:
    lines: list[Line] = dataclasses.field(default_factory=list)
    notes: list[str] = dataclasses.field(default_factory=list)


def rounds(link: DelayedLink, ways: list[tuple[str, Path, list[str], Path, dict]], runs: int,
           prepare=None) -> dict[str, list[Run]]:
    """Runs every way `runs` times, each round starting one later than the round before."""
    taken = {name: [] for name, *_ in ways}
    for index in range(runs):
        for offset in range(len(ways)):
            name, dorvs, paths, cwd, settings = ways[(index + offset) % len(ways)]
            if prepare:
                prepare()
            taken[name].append(link.run(dorvs, paths, cwd, settings))
    for name, each in taken.items():
        log(f"  {name:34} wall s {walls_text([run.sample for run in each])}; {each[-1].protocols()}")
    return taken


def large_file(link: DelayedLink, dorvs: Path, runs: int, results: DelayedResults) -> None:
    folder = link.runner.scratch / "large"
    folder.mkdir()
    (folder / "film.bin").write_bytes(os.urandom(256 * MIB))
    link.start()
    link.run(dorvs, ["film.bin"], folder, {"DORVS_JOBS": "1"})  # stored: each timed run replaces it
    link.delay(DELAY_MS)
    log(f"case {LARGE} ({LABELS[LARGE]}), load {load_average()}")
    ways = [(f"DORVS_JOBS={jobs}", dorvs, ["film.bin"], folder, {"DORVS_JOBS": jobs}) for jobs in ("1", "8")]
    taken = rounds(link, ways, runs)
    one, eight = Line(LARGE, "DORVS_JOBS=1", taken["DORVS_JOBS=1"]), Line(LARGE, "DORVS_JOBS=8", taken["DORVS_JOBS=8"])
    ratio = eight.wall() / one.wall()
    eight.target, eight.met = f"{ratio:.2f}x one job, at most {LARGE_AT_MOST}x", "yes" if ratio <= LARGE_AT_MOST else "no"
    results.lines += [one, eight]
    shutil.rmtree(folder)


def small_files(link: DelayedLink, dorvs: Path, baseline: Path | None, runs: int, results: DelayedResults) -> None:
    folder = link.runner.scratch / "small"
    paths = write_tree(folder, 300, 10, lambda generator: generator.randint(1024, 64 * 1024))
    link.start()
    link.run(dorvs, paths, folder, {"DORVS_JOBS": "8"})  # stored: each timed run replaces them
    link.delay(DELAY_MS)
    log(f"case {SMALL} ({LABELS[SMALL]}), load {load_average()}")
    ways = [("DORVS_JOBS=8", dorvs, paths, folder, {"DORVS_JOBS": "8"})]
    if baseline:
        ways.append(("baseline DORVS_JOBS=8", baseline, paths, folder, {"DORVS_JOBS": "8"}))
    taken = rounds(link, ways, runs)
    measured = Line(SMALL, "DORVS_JOBS=8", taken["DORVS_JOBS=8"])
    if baseline:
        against = Line(SMALL, f"baseline DORVS_JOBS=8 ({baseline})", taken["baseline DORVS_JOBS=8"])
        ratio = measured.wall() / against.wall()
        measured.target, measured.met = f"{ratio:.2f}x the baseline, at most {SMALL_AT_MOST}x", (
            "yes" if ratio <= SMALL_AT_MOST else "no")
        results.lines += [measured, against]
    else:
        results.lines.append(measured)
        results.notes.append(f"Case {SMALL}: no --baseline given, so no ratio.")
    shutil.rmtree(folder)


def listing_bound(counts: collections.Counter, folders: int, per_folder: int) -> tuple[int, int]:
    """The listing pages sent, and the most the target allows; with the requests of other kinds."""
    pages = sum(count for kind, count in counts.items() if " listing " in kind)
    return pages, folders * -(-per_folder // PAGE)


def unchanged_files(link: DelayedLink, dorvs: Path, baseline: Path | None, runs: int, numbers: set[int],
                    results: DelayedResults) -> None:
    folder = link.runner.scratch / "unchanged"
    paths = write_tree(folder, UNCHANGED_FILES, UNCHANGED_FOLDERS, lambda generator: 1024)
    link.start()
    link.run(dorvs, paths, folder, {"DORVS_JOBS": "32"})
    link.delay(DELAY_MS)
    skip = {"DORVS_JOBS": "8", "DORVS_SKIP_UNCHANGED": "1"}
    if UNCHANGED in numbers:
        log(f"case {UNCHANGED} ({LABELS[UNCHANGED]}), load {load_average()}")
        ways = [("DORVS_SKIP_UNCHANGED=1", dorvs, paths, folder, skip)]
        taken = rounds(link, ways, runs)
        measured = Line(UNCHANGED, "DORVS_SKIP_UNCHANGED=1 DORVS_JOBS=8", taken["DORVS_SKIP_UNCHANGED=1"])
        counts = measured.runs[-1].kinds()
        pages, allowed = listing_bound(counts, UNCHANGED_FOLDERS, 100)
        others = sum(count for kind, count in counts.items() if " listing " not in kind)
        results.notes.append(f"Case {UNCHANGED} requests by kind: {dict(counts)}; listing pages {pages} (at most {allowed}),"
                             f" other requests {others} (none allowed).")
        met = [pages <= allowed and others == 0, peak(measured.samples()) <= RSS_AT_MOST_MIB]
        measured.target = f"{pages} listing pages (at most {allowed}), {others} other requests (none allowed); peak {peak(measured.samples()):.1f} MiB (at most {RSS_AT_MOST_MIB})"
        if baseline:
            log("  the baseline, asking each path with HEAD (one run)")
            heads = Line(UNCHANGED, f"HEAD per path: baseline ({baseline})", [link.run(baseline, paths, folder, skip)])
            ratio = measured.wall() / heads.wall()
            measured.target += f"; {ratio:.3f}x HEAD per path (at most 1/40 = {LISTED_AT_MOST:.3f})"
            met.append(ratio <= LISTED_AT_MOST)
            results.notes.append(f"Case {UNCHANGED} HEAD per path requests by kind: {dict(heads.runs[0].kinds())}.")
            results.lines += [measured, heads]
        else:
            results.lines.append(measured)
        measured.met = "yes" if all(met) else "no"
    if CHANGED in numbers:
        log(f"case {CHANGED} ({LABELS[CHANGED]}), load {load_average()}")
        changed = paths[:: 100]
        generator = random.Random(13)

        def change() -> None:
            for path in changed:
                (folder / path).write_bytes(generator.randbytes(1024))

        taken = rounds(link, [("1 % changed", dorvs, paths, folder, skip)], runs, prepare=change)
        measured = Line(CHANGED, "DORVS_SKIP_UNCHANGED=1 DORVS_JOBS=8, 1 % changed", taken["1 % changed"])
        counts = measured.runs[-1].kinds()
        sent = sum(count for kind, count in counts.items() if kind.split()[0] in ("POST", "PUT") and " object " in kind)
        results.notes.append(f"Case {CHANGED} requests by kind: {dict(counts)}; {len(changed)} files changed.")
        measured.target = f"{sent} bodies sent for {len(changed)} changed"
        measured.met = "yes" if sent == len(changed) else "no"
        results.lines.append(measured)
    shutil.rmtree(folder)


def paths_from(link: DelayedLink, dorvs: Path, runs: int, results: DelayedResults) -> None:
    if not knows_paths_from(link.runner, dorvs):
        results.notes.append(f"Case {PATHS_FROM} ({LABELS[PATHS_FROM]}): not supported by this binary ({dorvs} does not know"
                             " DORVS_PATHS_FROM: one that does exits 2 on an empty value).")
        return
    folder = link.runner.scratch / "paths-from"
    paths = write_tree(folder, PATHS_FROM_FILES, PATHS_FROM_FOLDERS, lambda generator: 64)
    listed = link.runner.scratch / "paths-from.list"
    listed.write_bytes(subprocess.run(["find", ".", "-type", "f", "-print0"], cwd=folder, check=True,
                                      capture_output=True).stdout)
    settings = {"DORVS_JOBS": "8", "DORVS_PATHS_FROM": "-"}
    link.start()
    link.run(dorvs, [], folder, {"DORVS_JOBS": "32", "DORVS_PATHS_FROM": "-"}, stdin=listed)
    link.delay(DELAY_MS)
    log(f"case {PATHS_FROM} ({LABELS[PATHS_FROM]}), load {load_average()}")
    skip = dict(settings, DORVS_SKIP_UNCHANGED="1")
    taken = []
    for _ in range(runs):
        taken.append(link.run(dorvs, [], folder, skip, stdin=listed))
    log(f"  wall s {walls_text([run.sample for run in taken])}; {taken[-1].protocols()}")
    line = Line(PATHS_FROM, "DORVS_PATHS_FROM=- DORVS_SKIP_UNCHANGED=1 DORVS_JOBS=8", taken)
    line.target = f"peak {peak([run.sample for run in taken]):.1f} MiB (at most {RSS_AT_MOST_MIB}); {taken[-1].protocols()}"
    line.met = "yes" if peak([run.sample for run in taken]) <= RSS_AT_MOST_MIB else "no"
    results.notes.append(f"Case {PATHS_FROM} requests by kind: {dict(taken[-1].kinds())}.")
    results.lines.append(line)
    shutil.rmtree(folder)


def measure_delayed(runner: Runner, numbers: set[int], runs: int, baseline: Path | None) -> DelayedResults:
    results = DelayedResults()
    with DelayedLink(runner) as link:
        if LARGE in numbers:
            large_file(link, runner.dorvs, runs, results)
        if SMALL in numbers:
            small_files(link, runner.dorvs, baseline, runs, results)
        if numbers & {UNCHANGED, CHANGED}:
            unchanged_files(link, runner.dorvs, baseline, min(runs, SCALE_RUNS), numbers, results)
        if PATHS_FROM in numbers:
            paths_from(link, runner.dorvs, min(runs, SCALE_RUNS), results)
    return results


def delayed_section(header: str, results: DelayedResults) -> str:
    """The report of cases 11 to 15, as printed and as written into bench/README.md."""
    rows = [
        f"| {line.case}. {LABELS[line.case]} | {line.way} | {line.wall():.3f} | "
        f"{median([run.sample for run in line.runs], 'cpu'):.3f} | {peak([run.sample for run in line.runs]):.1f} | "
        f"{line.runs[-1].protocols()} | {line.target} | {line.met} |"
        for line in results.lines
    ]
    table = "\n".join([
        "| case | way | median wall s | median CPU s | peak RSS MiB | protocol | target | met |",
        "|---|---|---:|---:|---:|---|---|---|",
        *rows,
    ])
    samples = "\n".join(f"case {line.case} {line.way}: wall s {walls_text([run.sample for run in line.runs])}"
                        for line in results.lines)
    parts = [header, f"Through a link delayed {DELAY_MS} ms each way (a relay; the kernel has no netem), nginx in"
             " front of the local storage server:", table, *results.notes, f"Samples:\n\n```\n{samples}\n```"]
    return "\n\n".join(parts)
