"""Cases 4 to 7: many files at once. The uploads of a group of files are done several ways
(dorvs with DORVS_JOBS and DORVS_SKIP_UNCHANGED, curl --parallel) in interleaved rounds, and
each case compares two of them; dorvs's peak memory with DORVS_JOBS=32 is bounded too."""

import dataclasses

from measure import KIB, MIB, NOISY_RETRIES, NOISY_SPREAD, OtherWork, Sample, fail, load_average, log, median, peak
from measure import spread, timed_run, walls_text
from sinks import Sink

from .tools import Runner, write_curl_config


@dataclasses.dataclass(frozen=True)
class Variant:
    """One way to do a group's uploads: dorvs with DORVS_JOBS (and DORVS_SKIP_UNCHANGED),
    or curl with --parallel-max."""

    tool: str
    jobs: int
    skip_unchanged: bool = False

    @property
    def name(self) -> str:
        if self.tool == "curl":
            return f"curl --parallel-max {self.jobs}"
        return f"dorvs N={self.jobs}" + (" skip" if self.skip_unchanged else "")


@dataclasses.dataclass(frozen=True)
class Target:
    """A case of a group: measured's median at most `at_most` times baseline's."""

    number: int
    label: str
    measured: Variant
    baseline: Variant
    at_most: float


@dataclasses.dataclass(frozen=True)
class Group:
    """Uploads of the same files done several ways, in interleaved rounds; its cases compare
    them. server is the sink's server; republish means the files are in the storage server
    already (put there by an untimed run first)."""

    label: str
    folder: str
    count: int
    size: int
    server: str
    variants: tuple[Variant, ...]
    targets: tuple[Target, ...]
    republish: bool = False

    def paths(self) -> list[str]:
        return [f"{self.folder}/f{index:04d}.bin" for index in range(self.count)]

    def numbers(self) -> list[int]:
        return [target.number for target in self.targets]

    def numbers_text(self) -> str:
        """The numbers of its cases, each once: "4,5"."""
        return ",".join(map(str, sorted(set(self.numbers()))))


def dorvs_jobs(jobs: int, skip_unchanged: bool = False) -> Variant:
    return Variant("dorvs", jobs, skip_unchanged)


def curl_parallel(jobs: int) -> Variant:
    return Variant("curl", jobs)


# Peak memory of dorvs with DORVS_JOBS=32, in every group.
MEMORY_BOUND_MIB = 48
MEMORY_JOBS = 32

GROUPS = [
    Group(
        "200 files of 1 KiB, answered after 50 ms",
        "g4",
        200,
        KIB,
        "delay",
        (dorvs_jobs(1), dorvs_jobs(8), curl_parallel(8), dorvs_jobs(32), curl_parallel(32)),
        (
            Target(4, "N=8 against N=1", dorvs_jobs(8), dorvs_jobs(1), 1 / 6),
            Target(4, "N=8 against curl --parallel-max 8", dorvs_jobs(8), curl_parallel(8), 1.0),
            Target(5, "N=32 against N=1", dorvs_jobs(32), dorvs_jobs(1), 1 / 6),
            Target(5, "N=32 against curl --parallel-max 32", dorvs_jobs(32), curl_parallel(32), 1.0),
        ),
    ),
    Group(
        "1,000 files of 1 KiB, no delay",
        "c1",
        1000,
        KIB,
        "plain",
        (dorvs_jobs(1), dorvs_jobs(8), dorvs_jobs(32), curl_parallel(8)),
        (Target(6, "N=8 against N=1", dorvs_jobs(8), dorvs_jobs(1), 1.0),),
    ),
    Group(
        "republishing 200 unchanged files of 1 MiB, no delay",
        "g7",
        200,
        MIB,
        "store",
        (dorvs_jobs(8), dorvs_jobs(8, True), dorvs_jobs(32), dorvs_jobs(32, True)),
        (Target(7, "N=8, skip unchanged against not", dorvs_jobs(8, True), dorvs_jobs(8), 1 / 4),),
        republish=True,
    ),
]


@dataclasses.dataclass
class GroupResult:
    group: Group
    samples: dict[Variant, list[Sample]]
    other_load: float = 0.0
    # How each variant reached the sink (see GroupRunner.seen).
    seen: dict[Variant, str] = dataclasses.field(default_factory=dict)

    def median(self, variant: Variant) -> float:
        return median(self.samples[variant], "wall")

    def ratio(self, target: Target) -> float:
        return self.median(target.measured) / self.median(target.baseline)

    def met(self, target: Target) -> bool:
        return self.ratio(target) <= target.at_most

    def memory_peak(self) -> float:
        return max(peak(samples) for variant, samples in self.samples.items() if variant.jobs == MEMORY_JOBS
                   and variant.tool == "dorvs")


# The folder listing a dorvs that skips unchanged files asks for, and the most objects a
# page of it holds.
LISTING_URI = "/storage/v1/object/list-v2/dorv"
LISTING_PAGE = 1000

# A request as the sink's log tells it: method, target ("object" or "listing") and status.
RequestKind = tuple[str, str, str]


def request_counts(lines: list[list[str]]) -> dict[RequestKind, int]:
    """How many of the log's requests there are of each method, target and status."""
    counted: dict[RequestKind, int] = {}
    for method, uri, status, *_ in lines:
        kind = (method, "listing" if uri == LISTING_URI else "object", status)
        counted[kind] = counted.get(kind, 0) + 1
    return counted


class GroupRunner:
    """Runs a group's variants against the sink and checks what each sent."""

    def __init__(self, runner: Runner):
        self.runner = runner
        # How each variant's last run reached the sink: protocol and connections.
        self.seen: dict[Variant, str] = {}

    @property
    def sink(self) -> Sink:
        return self.runner.sink

    def run(self, group: Group, variant: Variant, fill: bool = False) -> Sample:
        if variant.tool == "curl":
            sample = self._run_curl(group, variant)
        else:
            sample = self._run_dorvs(group, variant, fill)
        self.runner.tool_cpu += sample.cpu
        self._check_requests(group, variant, fill)
        return sample

    def _run_dorvs(self, group: Group, variant: Variant, fill: bool) -> Sample:
        runner = self.runner
        env = dict(runner.dorvs_env(self.sink.url(group.server), self.sink.ca_file), DORVS_JOBS=str(variant.jobs))
        if variant.skip_unchanged:
            env["DORVS_SKIP_UNCHANGED"] = "1"
        sample, printed = timed_run("dorvs", [str(runner.dorvs), *group.paths()], runner.files, env, runner.scratch)
        lines = printed.split(b"\n")
        first_word = b"Unchanged " if variant.skip_unchanged and not fill else b"Uploading "
        said = sum(line.startswith(first_word) for line in lines)
        if not printed.endswith(b"Done\n") or said != group.count:
            report = printed[-2000:].decode(errors="replace")
            fail(f"{variant.name} printed an unexpected report ({group.label}):\n{report}")
        return sample

    def _run_curl(self, group: Group, variant: Variant) -> Sample:
        runner = self.runner
        config = runner.scratch / f"curl-{group.folder}-{variant.jobs}.conf"
        if not config.exists():
            url = self.sink.url(group.server)
            write_curl_config(config, group.paths(), url, self.sink.ca_file, runner.api_key, parallel=variant.jobs)
        command = ["curl", "--config", str(config)]
        sample, _ = timed_run("curl", command, runner.files, runner.base_env, runner.scratch)
        return sample

    def expected_requests(self, group: Group, variant: Variant, fill: bool) -> list[dict[RequestKind, int]]:
        """How many requests of each method, target and status the run should make: the
        ways it may go, one of which its log must show."""
        if not group.republish or fill:
            return [{("POST", "object", "200"): group.count}]
        if variant.skip_unchanged:
            # A dorvs that lists asks for the folder's pages (its files are one folder) and
            # decides every path from them; an older one asks about each path with HEAD.
            pages = -(-group.count // LISTING_PAGE)
            return [{("POST", "listing", "200"): pages}, {("HEAD", "object", "200"): group.count}]
        # The storage server refuses the POST of a name it holds with 400 "Duplicate".
        return [{("POST", "object", "400"): group.count, ("PUT", "object", "200"): group.count}]

    def _take_requests(self, group: Group, expected: list[dict[RequestKind, int]]) -> list[list[str]]:
        """The sink's log lines of the run: as many as the shortest way of expected takes,
        then more while they match none of them and the longest way could still come."""
        most = max(sum(way.values()) for way in expected)
        lines = self.sink.take_log_lines(min(sum(way.values()) for way in expected), group.server)
        while len(lines) < most and request_counts(lines) not in expected:
            more = self.sink.take_log_lines(most - len(lines), group.server)
            if not more:
                break
            lines += more
        return lines

    def _check_requests(self, group: Group, variant: Variant, fill: bool) -> None:
        """Checks the sink's log: each file's requests (or its folder's listing), each body
        read whole, and no more connections than the variant may open."""
        expected = self.expected_requests(group, variant, fill)
        lines = self._take_requests(group, expected)
        uris = {f"/storage/v1/object/dorv/{path}" for path in group.paths()}
        for method, uri, status, content_length, request_length, *_ in lines:
            if uri == LISTING_URI and method == "POST":
                continue
            if uri not in uris:
                fail(f"{variant.name}: request for an unexpected path {uri} ({group.label})")
            if method in ("POST", "PUT") and status == "200":
                # An HTTP/2 request may come without Content-Length ("-"): its END_STREAM ends it.
                length = group.size + 1 if content_length == "-" else int(content_length)
                if length <= group.size or int(request_length) <= length:
                    read = f"{request_length} bytes read, body {content_length}"
                    fail(f"{variant.name}: body of {uri} not read whole ({read})")
        counted = request_counts(lines)
        if counted not in expected:
            ways = " or ".join(map(str, expected))
            fail(f"{variant.name}: sent {counted}, expected {ways} ({group.label})")
        connections = {line[5] for line in lines}
        if len(connections) > variant.jobs:
            fail(f"{variant.name}: used {len(connections)} connections ({group.label})")
        protocols = ", ".join(sorted({line[6] for line in lines}))
        if variant.tool == "curl" and protocols != "HTTP/2.0":
            fail(f"{variant.name} spoke {protocols}, not HTTP/2 alone ({group.label})")
        self.seen[variant] = f"{protocols} over {len(connections)} connection{'s' if len(connections) > 1 else ''}"

    def measure(self, group: Group, runs: int, warm: bool) -> dict[Variant, list[Sample]]:
        """One untimed run to warm the page cache (for a republishing group, the run that
        fills the storage server) when warm is set, then `runs` rounds of every variant, each
        round starting one variant later than the one before. Every run is checked, so one
        warming run is enough; the slowest variant, which takes 10 s with the delay, is run
        only when timed."""
        if warm:
            if group.republish:
                self.run(group, dorvs_jobs(8), fill=True)
            else:
                self.run(group, group.variants[-1])
        samples: dict[Variant, list[Sample]] = {variant: [] for variant in group.variants}
        variants = list(group.variants)
        for index in range(runs):
            shift = index % len(variants)
            for variant in variants[shift:] + variants[:shift]:
                samples[variant].append(self.run(group, variant))
        return samples


def measure_group(runner: Runner, group: Group, runs: int) -> GroupResult:
    """Measures a group, again while the samples of a variant are noisy (as measure_case)."""
    groups = GroupRunner(runner)
    result = GroupResult(group, {variant: [] for variant in group.variants})
    other_work = OtherWork(runner.sink_cpu_and_tools)
    for attempt in range(1 + NOISY_RETRIES):
        log(f"cases {group.numbers_text()} ({group.label}), attempt {attempt + 1}, "
            f"load {load_average()}")
        samples = groups.measure(group, runs, warm=attempt == 0)
        for variant, taken in samples.items():
            result.samples[variant] += taken
            log(f"  {variant.name:24} {walls_text(taken)}")
        noise = max(spread(taken) for taken in samples.values())
        if noise <= NOISY_SPREAD:
            break
        log(f"spread {noise:.0%} of the median; measuring again")
    result.other_load = other_work.cores()
    result.seen = groups.seen
    for variant, seen in result.seen.items():
        if variant.tool == "dorvs" and variant.jobs > 1 and seen.startswith("HTTP/1.1 over 1 connection"):
            log(f"{variant.name} kept to one HTTP/1.1 connection: does this dorvs know DORVS_JOBS?")
    return result
