"""Cases 1 to 3: one request at a time, dorvs against curl, each sending one multipart POST
per file over one keep-alive HTTP/1.1 connection to the sink's plain server."""

import dataclasses

from measure import KIB, MIB, NOISY_RETRIES, NOISY_SPREAD, OtherWork, Sample, fail, load_average, log, median, peak
from measure import spread, timed_run, walls_text

from .tools import Runner, write_curl_config


@dataclasses.dataclass(frozen=True)
class Case:
    number: int
    label: str
    folder: str
    count: int
    size: int
    ratio_target: float
    # How far dorvs's peak memory may rise above curl's, when the case sets a bound.
    rss_over_curl_mib: float | None = None

    def paths(self) -> list[str]:
        """The files as dorvs is given them, relative to the files folder."""
        if self.count == 1:
            return [f"{self.folder}/big.bin"]
        return [f"{self.folder}/f{index:04d}.bin" for index in range(self.count)]


CASES = [
    Case(1, "1,000 files of 1 KiB", "c1", 1000, KIB, 1.0),
    Case(2, "100 files of 1 MiB", "c2", 100, MIB, 1.0),
    Case(3, "one file of 512 MiB", "c3", 1, 512 * MIB, 1.0, rss_over_curl_mib=8),
]


@dataclasses.dataclass
class Result:
    case: Case
    dorvs: list[Sample]
    curl: list[Sample]
    # Cores kept busy on average by work other than the two tools and the sink.
    other_load: float = 0.0

    @property
    def ratio(self) -> float:
        return median(self.dorvs, "wall") / median(self.curl, "wall")

    def misses(self) -> list[str]:
        missed = []
        if self.ratio > self.case.ratio_target:
            missed.append(f"case {self.case.number}: ratio {self.ratio:.2f} > {self.case.ratio_target}")
        bound = self.case.rss_over_curl_mib
        if bound is not None and peak(self.dorvs) > peak(self.curl) + bound:
            missed.append(
                f"case {self.case.number}: dorvs peak {peak(self.dorvs):.1f} MiB > curl's "
                f"{peak(self.curl):.1f} MiB + {bound} MiB"
            )
        return missed


def check_requests(runner: Runner, tool: str, case: Case) -> None:
    """Checks that the last run sent one POST per file and the sink read every body whole;
    dorvs first asks about a file over 8 MiB with HEAD, which the sink answers 410."""
    heads = case.count if tool == "dorvs" and case.size > 8 * MIB else 0
    lines = runner.sink.take_log_lines(case.count + heads)
    expected = {f"/storage/v1/object/dorv/{path}" for path in case.paths()}
    seen = set()
    connections = {line[5] for line in lines}
    if len(connections) != 1:
        fail(f"{tool}: case {case.number} used {len(connections)} connections, not one")
    asked = [line for line in lines if line[0] == "HEAD"]
    if len(asked) != heads or any(line[2] != "410" or line[1] not in expected for line in asked):
        fail(f"{tool}: case {case.number} sent {len(asked)} HEAD requests, not {heads} answered 410")
    lines = [line for line in lines if line[0] != "HEAD"]
    for method, uri, status, content_length, request_length, *_ in lines:
        if method != "POST" or status != "200" or uri not in expected:
            fail(f"{tool}: unexpected request in case {case.number}: {method} {uri} {status}")
        if int(content_length) <= case.size or int(request_length) <= int(content_length):
            fail(f"{tool}: body of {uri} not read whole ({request_length} bytes read, body {content_length})")
        seen.add(uri)
    if len(lines) != case.count or seen != expected:
        fail(f"{tool}: case {case.number} sent {len(lines)} requests for {case.count} files")


def run_dorvs(runner: Runner, case: Case) -> Sample:
    env = runner.dorvs_env(runner.sink.base_url, runner.sink.ca_file)
    sample, printed = timed_run("dorvs", [str(runner.dorvs), *case.paths()], runner.files, env, runner.scratch)
    runner.tool_cpu += sample.cpu
    uploads = sum(line.startswith(b"Uploading ") for line in printed.split(b"\n"))
    if not printed.endswith(b"Done\n") or uploads != case.count:
        report = printed[-2000:].decode(errors="replace")
        fail(f"dorvs printed an unexpected report in case {case.number}:\n{report}")
    check_requests(runner, "dorvs", case)
    return sample


def run_curl(runner: Runner, case: Case) -> Sample:
    config = runner.scratch / f"curl-case{case.number}.conf"
    if not config.exists():
        write_curl_config(config, case.paths(), runner.sink.base_url, runner.sink.ca_file, runner.api_key)
    sample, _ = timed_run("curl", ["curl", "--config", str(config)], runner.files, runner.base_env, runner.scratch)
    runner.tool_cpu += sample.cpu
    check_requests(runner, "curl", case)
    return sample


def measure_rounds(runner: Runner, case: Case, runs: int) -> tuple[list[Sample], list[Sample]]:
    """One untimed run of each, then runs of each, alternating which goes first."""
    run_dorvs(runner, case)
    run_curl(runner, case)
    dorvs, curl = [], []
    for index in range(runs):
        order = [(run_dorvs, dorvs), (run_curl, curl)]
        for run, samples in order if index % 2 == 0 else reversed(order):
            samples.append(run(runner, case))
    return dorvs, curl


def measure_case(runner: Runner, case: Case, runs: int) -> Result:
    """Measures a case; measures it again while the samples of either tool are noisy, and
    keeps every sample, so that the medians rest on more runs rather than on a chosen set."""
    result = Result(case, [], [])
    other_work = OtherWork(runner.sink_cpu_and_tools)
    for attempt in range(1 + NOISY_RETRIES):
        log(f"case {case.number} ({case.label}), attempt {attempt + 1}, load {load_average()}")
        dorvs, curl = measure_rounds(runner, case, runs)
        result.dorvs += dorvs
        result.curl += curl
        noise = max(spread(dorvs), spread(curl))
        log(f"  dorvs {walls_text(dorvs)}")
        log(f"  curl  {walls_text(curl)}")
        if noise <= NOISY_SPREAD:
            break
        log(f"case {case.number}: spread {noise:.0%} of the median; measuring again")
    result.other_load = other_work.cores()
    return result
