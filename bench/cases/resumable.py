"""Cases 8 to 10: resumable uploads (DORVS_RESUMABLE=1), straight to the local storage
server, each run against a fresh one on a loopback of its own (sinks/network.py).

    8. Cost: one file of 512 MiB, resumable against one POST: dorvs's own CPU time (user +
       system) at most 1.15 times the POST's, the same peak memory, and the wall times.
    9. Cuts: a 64 MiB file whose upload the server cuts once as it reaches each of the
       offsets 16, 32 and 48 MiB: the bytes on the wire with DORVS_RESUMABLE=1 against
       DORVS_RETRIES=5 alone. Resuming, with the server keeping the cut bytes, sends at most
       1.2 times the file; sending it again from its first byte, 2.5 times (16 + 32 + 48 + 64
       MiB). With the server dropping cut bytes, as behind nginx, the count is shown too.
   10. Many cuts: a 256 MiB file whose upload the server cuts once as it reaches each
       multiple of 16 MiB (15 cuts), as a relay that breaks the connection every 16 MiB
       would: the bytes on the wire resuming, the cut bytes kept (at most 1.2 times the
       file) and dropped.

They run only when named (--cases 8,9,10): they need a dorvs that knows DORVS_RESUMABLE, a
storage server that speaks the resumable protocol and can cut an upload, and root for the
loopback. When one is missing, the case is skipped with a line that says which."""

import concurrent.futures
import dataclasses
import shutil
import subprocess

from measure import MIB, NOISY_RETRIES, NOISY_SPREAD, OtherWork, Sample, fail, load_average, log, median, peak
from measure import spread, timed_run, walls_text
from sinks import StorageService
from sinks.control import OBJECT_PREFIX, RESUMABLE_PATH, Control
from sinks.nginx import free_port
from sinks.network import PrivateNetwork, loopback_bytes

from .tools import Runner

# Case 8's targets: dorvs's CPU time resumable at most this times the POST's, and its peak
# memory at most the POST's and this much more (what one run's peak differs by from another's).
CPU_AT_MOST = 1.15
RSS_OVER_POST_MIB = 1.0
# Case 9's cuts, and case 10's: every 16 MiB of its file.
CUT_OFFSETS = (16 * MIB, 32 * MIB, 48 * MIB)
RELAY_OFFSETS = tuple(range(16 * MIB, 256 * MIB, 16 * MIB))


@dataclasses.dataclass(frozen=True)
class ResumableCase:
    number: int
    label: str
    folder: str
    size: int

    def paths(self) -> list[str]:
        return [f"{self.folder}/big.bin"]


# Case 8 uploads case 3's file.
COST = ResumableCase(8, "one file of 512 MiB", "c3", 512 * MIB)
CUTS = ResumableCase(9, "64 MiB cut at 16, 32 and 48 MiB", "r9", 64 * MIB)
RELAY = ResumableCase(10, "256 MiB cut every 16 MiB", "r10", 256 * MIB)
RESUMABLE_CASES = [COST, CUTS, RELAY]


@dataclasses.dataclass(frozen=True)
class Way:
    """dorvs's settings for one way of doing a case's upload; the server keeps or drops the
    bytes of a cut PATCH."""

    name: str
    settings: tuple[tuple[str, str], ...]
    keep_cut_bytes: bool = True
    # In case 9, the bytes on the wire it may take, in file sizes, when it has a target.
    wire_at_most: float | None = None

    @property
    def resumable(self) -> bool:
        return ("DORVS_RESUMABLE", "1") in self.settings


ONE_POST = Way("one POST", ())
RESUMABLE = Way("DORVS_RESUMABLE=1", (("DORVS_RESUMABLE", "1"),))
RETRIES = Way("DORVS_RETRIES=5", (("DORVS_RETRIES", "5"),))
# The same retries, so that only resuming differs: behind nginx a cut PATCH moves nothing,
# and each such try counts against DORVS_RETRIES.
RESUMING_KEPT = Way(
    "DORVS_RESUMABLE=1, cut bytes kept", (("DORVS_RESUMABLE", "1"), ("DORVS_RETRIES", "5")), wire_at_most=1.2
)
RESUMING_DROPPED = Way(
    "DORVS_RESUMABLE=1, cut bytes dropped", (("DORVS_RESUMABLE", "1"), ("DORVS_RETRIES", "5")), keep_cut_bytes=False
)


@dataclasses.dataclass
class CostResult:
    samples: dict[Way, list[Sample]]
    other_load: float = 0.0

    def cpu_ratio(self) -> float:
        return median(self.samples[RESUMABLE], "cpu") / median(self.samples[ONE_POST], "cpu")

    def misses(self) -> list[str]:
        missed = []
        if self.cpu_ratio() > CPU_AT_MOST:
            missed.append(f"case 8: CPU time {self.cpu_ratio():.2f}x the POST's > {CPU_AT_MOST}x")
        resumable, post = peak(self.samples[RESUMABLE]), peak(self.samples[ONE_POST])
        if resumable > post + RSS_OVER_POST_MIB:
            missed.append(f"case 8: peak memory {resumable:.1f} MiB > the POST's {post:.1f} MiB + {RSS_OVER_POST_MIB}")
        return missed


@dataclasses.dataclass
class Cut:
    """One run of case 9 or 10: the bytes its loopback carried (both ways, headers included)."""

    case: ResumableCase
    way: Way
    wire_bytes: int
    sample: Sample

    @property
    def of_file(self) -> float:
        return self.wire_bytes / self.case.size

    def met(self) -> bool:
        return self.way.wire_at_most is None or self.of_file <= self.way.wire_at_most


@dataclasses.dataclass
class CutsResult:
    cuts: list[Cut]

    def misses(self) -> list[str]:
        return [
            f"case {cut.case.number}: {cut.way.name} sent {cut.of_file:.2f}x the file > {cut.way.wire_at_most}x"
            for cut in self.cuts
            if not cut.met()
        ]


@dataclasses.dataclass
class ResumableResults:
    """What cases 8 to 10 measured, and why one that was asked for was not run."""

    cost: CostResult | None = None
    cuts: CutsResult | None = None
    relay: CutsResult | None = None
    skipped: list[str] = dataclasses.field(default_factory=list)


def dorvs_knows_resumable(runner: Runner) -> bool:
    """Whether the binary checks DORVS_RESUMABLE: one that knows it refuses a malformed
    value with status 2 and sends nothing; one that does not tries to reach the (closed)
    port and fails otherwise."""
    probe = runner.scratch / "resumable-probe.bin"
    probe.write_bytes(b"probe\n")
    env = dict(runner.base_env, DORVS_BASE_URL=f"https://127.0.0.1:{free_port()}", DORVS_API_KEY=runner.api_key)
    env["DORVS_RESUMABLE"] = "malformed"
    finished = subprocess.run(
        [str(runner.dorvs), probe.name], cwd=runner.scratch, env=env, capture_output=True, timeout=60
    )
    probe.unlink()
    return finished.returncode == 2


class ResumableRunner:
    """Runs each upload against a storage server of its own, started for it on the private
    loopback. A checked upload's server has --control, and its record of requests shows
    which protocol the upload took. The timed uploads of case 8 are not checked: with
    --control the server also copies every PATCH's body into its record, and that would
    weigh on the resumable upload's wall time alone."""

    def __init__(self, runner: Runner, network: PrivateNetwork):
        self.runner = runner
        self.network = network
        self._servers = 0
        # One CA and certificate for all the servers, made by the first.
        self._tls_dir = runner.scratch / "storage-tls"

    def _server(self, control: bool = True) -> StorageService:
        self._servers += 1
        options = ("--tls-dir", str(self._tls_dir), *(["--control"] if control else []))
        return StorageService(self.runner.scratch / f"storage-{self._servers}", self.runner.api_key, options)

    def missing(self, case: ResumableCase) -> str | None:
        """Why case cannot run here, or None."""
        if not dorvs_knows_resumable(self.runner):
            return (
                f"{self.runner.dorvs} does not know DORVS_RESUMABLE yet (one that does exits 2 on a malformed"
                " value); the case needs the client's resumable uploads"
            )
        service = self.network.run(self._server().start)
        try:
            control = Control(service)
            if not self.network.run(control.speaks_resumable):
                return f"the storage server does not speak the resumable protocol (OPTIONS {RESUMABLE_PATH})"
            if case in (CUTS, RELAY) and not self.network.run(control.cuts_known):
                return "the storage server has no control that cuts an upload at an offset (/__control/faults)"
        finally:
            service.stop()
            shutil.rmtree(service.folder, ignore_errors=True)
        return None

    def upload(
        self, case: ResumableCase, way: Way, cuts: tuple[int, ...] = (), checked: bool = True
    ) -> tuple[Sample, int]:
        """Uploads the case's file one way to a fresh server, cut at cuts; returns the sample
        and the bytes the loopback carried meanwhile."""
        service = self._server(control=checked or bool(cuts))
        try:
            return self.network.run(self._upload_to, service, case, way, cuts)
        finally:
            service.stop()
            shutil.rmtree(service.folder, ignore_errors=True)

    def _upload_to(
        self, service: StorageService, case: ResumableCase, way: Way, cuts: tuple[int, ...]
    ) -> tuple[Sample, int]:
        """Runs in the private network's thread, so that the server and dorvs are there."""
        runner = self.runner
        service.start()
        control = Control(service) if "--control" in service.options else None
        if cuts and not control.cut(list(cuts), way.keep_cut_bytes):
            fail(f"the storage server refused the cuts of case {case.number}")
        env = dict(runner.dorvs_env(service.url, service.ca_file), **dict(way.settings))
        before = loopback_bytes()
        sample, printed = timed_run("dorvs", [str(runner.dorvs), *case.paths()], runner.files, env, runner.scratch)
        wire = loopback_bytes() - before
        runner.tool_cpu += sample.cpu
        if not printed.startswith(f"Uploading {case.paths()[0]}\n".encode()) or not printed.endswith(b"Done\n"):
            report = printed[-2000:].decode(errors="replace")
            fail(f"{way.name} printed an unexpected report in case {case.number}:\n{report}")
        if control:
            check_protocol(control.requests(), case, way, len(cuts))
        return sample, wire


def check_protocol(records: list[dict], case: ResumableCase, way: Way, cuts: int) -> None:
    """A resumable upload creates its upload and sends PATCHes, and no POST of the object,
    and asks where the upload stands (HEAD) after each cut; any other sends no request to the
    resumable endpoint, and one POST of the object more than the cuts."""
    sent = [(record["method"], endpoint(record["target"])) for record in records]
    if way.resumable:
        took = ("POST", RESUMABLE_PATH) in sent and ("PATCH", RESUMABLE_PATH) in sent
        if not took or ("POST", OBJECT_PREFIX) in sent or sent.count(("HEAD", RESUMABLE_PATH)) < cuts:
            fail(f"{way.name}: case {case.number} was not sent resuming after {cuts} cuts: {sent}")
    elif any(where == RESUMABLE_PATH for _, where in sent) or sent.count(("POST", OBJECT_PREFIX)) != cuts + 1:
        fail(f"{way.name}: case {case.number} did not send {cuts + 1} POSTs and nothing else: {sent}")


def endpoint(target: str) -> str:
    """Where a request went: the resumable endpoint (an upload's Location is below it), an
    object, or elsewhere (the target itself)."""
    return next((prefix for prefix in (RESUMABLE_PATH, OBJECT_PREFIX) if target.startswith(prefix)), target)


def measure_cost(resumable: ResumableRunner, runs: int) -> CostResult:
    """One untimed upload each way, checked, then `runs` of each, alternating which goes
    first; again while the samples of either way are noisy (as measure_case)."""
    ways = [ONE_POST, RESUMABLE]
    result = CostResult({way: [] for way in ways})
    other_work = OtherWork(lambda: resumable.runner.tool_cpu)
    for way in ways:
        resumable.upload(COST, way)
    for attempt in range(1 + NOISY_RETRIES):
        log(f"case 8 ({COST.label}), attempt {attempt + 1}, load {load_average()}")
        taken: dict[Way, list[Sample]] = {way: [] for way in ways}
        for index in range(runs):
            for way in ways if index % 2 == 0 else reversed(ways):
                taken[way].append(resumable.upload(COST, way, checked=False)[0])
        for way in ways:
            result.samples[way] += taken[way]
            log(f"  {way.name:20} {walls_text(taken[way])}")
        if max(spread(samples) for samples in taken.values()) <= NOISY_SPREAD:
            break
    result.other_load = other_work.cores()
    return result


def measure_cuts(resumable: ResumableRunner, case: ResumableCase) -> CutsResult:
    """One upload each way, cut at the same offsets: the bytes do not depend on the load.
    Case 10 has no way without resuming: fifteen cuts are more than its retries."""
    log(f"case {case.number} ({case.label}), load {load_average()}")
    offsets, ways = (CUT_OFFSETS, (RETRIES, RESUMING_KEPT, RESUMING_DROPPED))
    if case == RELAY:
        offsets, ways = (RELAY_OFFSETS, (RESUMING_KEPT, RESUMING_DROPPED))
    cuts = []
    for way in ways:
        sample, wire = resumable.upload(case, way, offsets)
        cuts.append(Cut(case, way, wire, sample))
        log(f"  {way.name:36} {wire / MIB:.1f} MiB on the wire, {sample.wall:.3f} s")
    return CutsResult(cuts)


def measure_resumable(runner: Runner, cases: list[ResumableCase], runs: int) -> ResumableResults:
    results = ResumableResults()
    with PrivateNetwork() as network:
        try:
            network.run(int)
        except concurrent.futures.BrokenExecutor as error:
            reason = f"no loopback of its own could be made (it takes root): {error}"
            results.skipped = [skip_line(case, reason) for case in cases]
            return results
        resumable = ResumableRunner(runner, network)
        for case in cases:
            reason = resumable.missing(case)
            if reason:
                results.skipped.append(skip_line(case, reason))
                log(results.skipped[-1])
            elif case == COST:
                results.cost = measure_cost(resumable, runs)
            elif case == CUTS:
                results.cuts = measure_cuts(resumable, CUTS)
            else:
                results.relay = measure_cuts(resumable, RELAY)
    return results


def skip_line(case: ResumableCase, reason: str) -> str:
    return f"Case {case.number} ({case.label}) skipped: {reason}."
