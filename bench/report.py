"""The report: the tables of a benchmark run, its samples and targets, the machine it ran
on, and the two blocks of results in bench/README.md that it rewrites: one for cases 1 to 7,
one for the resumable cases 8 to 10, so that a run of either kind keeps the other's."""

import datetime
import fractions
import os
import platform
import subprocess
from pathlib import Path

from cases import GroupResult, Result, ResumableResults
from cases.many_at_once import MEMORY_BOUND_MIB, MEMORY_JOBS
from cases.resumable import COST, CPU_AT_MOST, RSS_OVER_POST_MIB, CostResult, CutsResult
from measure import BENCH_DIR, MIB, cpus_text, median, peak, walls_text
from sinks import NGINX

# The marks around each block of results in bench/README.md.
LATEST_RESULTS = "latest results"
RESUMABLE_RESULTS = "resumable results"
DELAYED_RESULTS = "delayed results"


def markdown_table(head: str, rule: str, rows: list[str]) -> str:
    return "\n".join([head, rule, *rows])


def table(results: list[Result]) -> str:
    rows = [
        f"| {result.case.number}. {result.case.label} | {median(result.dorvs, 'wall'):.3f} | "
        f"{median(result.curl, 'wall'):.3f} | {result.ratio:.2f} | "
        f"{peak(result.dorvs):.1f} | {peak(result.curl):.1f} |"
        for result in results
    ]
    head = "| case | dorvs median s | curl median s | ratio dorvs/curl | dorvs peak RSS MiB | curl peak RSS MiB |"
    return markdown_table(head, "|---|---:|---:|---:|---:|---:|", rows)


def samples_text(results: list[Result]) -> str:
    lines = []
    for result in results:
        for tool, samples in (("dorvs", result.dorvs), ("curl", result.curl)):
            lines.append(
                f"case {result.case.number} {tool:5}: wall s {walls_text(samples)}; "
                f"median CPU (user+sys) s {median(samples, 'cpu'):.3f}"
            )
        lines.append(other_work_line(f"case {result.case.number}", result.other_load))
    return "\n".join(lines)


def other_work_line(cases: str, load: float) -> str:
    return f"{cases} other work on the machine: {load:.2f} of {os.cpu_count()} cores"


def targets_text(results: list[Result]) -> str:
    missed = [miss for result in results for miss in result.misses()]
    targets = "ratio at most 1.0 in every case; case 3 dorvs peak at most curl's + 8 MiB"
    return f"Targets ({targets}): " + ("all met." if not missed else "missed: " + "; ".join(missed) + ".")


def fraction_text(value: float) -> str:
    share = fractions.Fraction(value).limit_denominator(12)
    return f"{value:.3f}" if share.denominator == 1 else f"{share} = {value:.3f}"


def group_table(results: list[GroupResult]) -> str:
    rows = []
    for result in results:
        for target in result.group.targets:
            rows.append(
                f"| {target.number}. {result.group.label} | {target.measured.name} | "
                f"{result.median(target.measured):.3f} | {target.baseline.name} | "
                f"{result.median(target.baseline):.3f} | {result.ratio(target):.3f} | "
                f"{fraction_text(target.at_most)} | {'yes' if result.met(target) else 'NO'} |"
            )
    head = "| case | measured | median s | against | median s | ratio | target: at most | met |"
    return markdown_table(head, "|---|---|---:|---|---:|---:|---:|---|", rows)


def memory_table(results: list[GroupResult]) -> str:
    rows = []
    for result in results:
        memory = result.memory_peak()
        rows.append(
            f"| {result.group.numbers_text()}. {result.group.label} | {memory:.1f} | {MEMORY_BOUND_MIB} | "
            f"{'yes' if memory <= MEMORY_BOUND_MIB else 'NO'} |"
        )
    head = f"| cases | dorvs N={MEMORY_JOBS} peak RSS MiB | target: at most MiB | met |"
    return markdown_table(head, "|---|---:|---:|---|", rows)


def group_samples_text(results: list[GroupResult]) -> str:
    lines = []
    for result in results:
        numbers = result.group.numbers_text()
        for variant, samples in result.samples.items():
            lines.append(
                f"cases {numbers} {variant.name:24}: wall s {walls_text(samples)}; median CPU (user+sys) s "
                f"{median(samples, 'cpu'):.3f}; peak RSS MiB {peak(samples):.1f}; "
                f"{result.seen.get(variant, '?')}"
            )
        lines.append(other_work_line(f"cases {numbers}", result.other_load))
    return "\n".join(lines)


def group_targets_text(results: list[GroupResult]) -> str:
    met, missed = [], []
    for result in results:
        for target in result.group.targets:
            text = f"{target.number} ({target.label})"
            (met if result.met(target) else missed).append(text)
        numbers = result.group.numbers_text()
        memory = f"{numbers} (peak memory at N={MEMORY_JOBS})"
        (met if result.memory_peak() <= MEMORY_BOUND_MIB else missed).append(memory)
    return "Targets met: " + ("; ".join(met) or "none") + ". Missed: " + ("; ".join(missed) or "none") + "."


def dorvs_version(dorvs: Path) -> str:
    """The first line of `dorvs --version`, or "?" when it has none."""
    try:
        shown = subprocess.run([str(dorvs), "--version"], capture_output=True, text=True, timeout=10).stdout
    except (OSError, subprocess.TimeoutExpired):
        shown = ""
    return (shown.strip().split("\n")[0] or "?") + f" ({dorvs})"


def machine_text() -> str:
    model = "unknown CPU"
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            model = line.split(":", 1)[1].strip()
            break
    curl_version = subprocess.run(["curl", "--version"], capture_output=True, text=True).stdout.split("\n")[0]
    nginx_version = subprocess.run([NGINX, "-v"], capture_output=True, text=True).stderr.strip()
    memory = int(Path("/proc/meminfo").read_text().split()[1]) // (1024 * 1024)
    return (
        f"{os.cpu_count()} cores ({model}), {memory} GiB RAM, Linux {platform.release()}; "
        f"{curl_version.split(' (')[0]} with {' '.join(curl_version.split(') ', 1)[-1].split(' ')[:2])}; "
        f"{nginx_version.replace('nginx version: ', '')}"
    )


def write_readme(section: str, block: str = LATEST_RESULTS) -> None:
    """Puts section between the block's marks in bench/README.md, or at its end under its own
    heading when the marks are not there yet."""
    readme = BENCH_DIR / "README.md"
    text = readme.read_text() if readme.exists() else ""
    start, end = f"<!-- {block}: start -->", f"<!-- {block}: end -->"
    marked = f"{start}\n{section}\n{end}"
    if start in text and end in text:
        before, rest = text.split(start, 1)
        after = rest.split(end, 1)[1]
        text = before + marked + after
    else:
        heading = block[0].upper() + block[1:]
        text = text.rstrip("\n") + ("\n\n" if text else "") + f"## {heading}\n\n" + marked + "\n"
    readme.write_text(text)


def cost_table(cost: CostResult) -> str:
    rows = [
        f"| 8. {COST.label} | {way.name} | {median(samples, 'wall'):.3f} | {median(samples, 'cpu'):.3f} | "
        f"{peak(samples):.1f} |"
        for way, samples in cost.samples.items()
    ]
    head = "| case | way | median wall s | median CPU (user+sys) s | peak RSS MiB |"
    return markdown_table(head, "|---|---|---:|---:|---:|", rows)


def cuts_table(cuts: CutsResult) -> str:
    rows = []
    for cut in cuts.cuts:
        at_most = cut.way.wire_at_most
        target = "- | -" if at_most is None else f"{at_most} | {'yes' if cut.met() else 'NO'}"
        rows.append(
            f"| {cut.case.number}. {cut.case.label} | {cut.way.name} | {cut.wire_bytes / MIB:.1f} | {cut.of_file:.2f} | {target} | "
            f"{cut.sample.wall:.3f} | {cut.sample.cpu:.3f} |"
        )
    head = "| case | way | MiB on the wire | times the file | target: at most | met | wall s | CPU (user+sys) s |"
    return markdown_table(head, "|---|---|---:|---:|---:|---|---:|---:|", rows)


def resumable_parts(resumable: ResumableResults) -> list[str]:
    """The tables of cases 8 to 10, their targets and samples, and the cases skipped."""
    parts = ["Resumable uploads, straight to the local storage server:", *resumable.skipped]
    missed = []
    if resumable.cost:
        cost = resumable.cost
        parts.append(cost_table(cost))
        parts.append(
            f"Case 8: dorvs's CPU time resumable is {cost.cpu_ratio():.2f}x the POST's (target: at most "
            f"{CPU_AT_MOST}x); peak memory at most the POST's + {RSS_OVER_POST_MIB} MiB."
        )
        missed += cost.misses()
        samples = [
            f"case 8 {way.name:20}: wall s {walls_text(taken)}; CPU (user+sys) s {cpus_text(taken)}"
            for way, taken in cost.samples.items()
        ]
        samples.append(other_work_line("case 8", cost.other_load))
        parts.append("Samples:\n\n```\n" + "\n".join(samples) + "\n```")
    if resumable.cuts:
        parts.append(cuts_table(resumable.cuts))
        parts.append(
            "Bytes on the wire: every byte the loopback of the run carried, both ways, TCP/IP headers included; "
            "without resuming the aim's reckoning is 2.5x (16 + 32 + 48 + 64 MiB)."
        )
        missed += resumable.cuts.misses()
    if resumable.relay:
        parts.append(cuts_table(resumable.relay))
        parts.append("Case 10: the same count, for 15 cuts, one at each multiple of 16 MiB.")
        missed += resumable.relay.misses()
    if resumable.cost or resumable.cuts or resumable.relay:
        parts.append("Targets: " + ("all met." if not missed else "missed: " + "; ".join(missed) + "."))
    return parts


def header(dorvs: Path, runs: int, load_before: str, load_after: str) -> str:
    """The first line of a report: when, where, which dorvs, how many runs, and the load."""
    when = datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M %Z")
    return (
        f"Measured {when} on {machine_text()}; {dorvs_version(dorvs)}. Medians of {runs} "
        f"runs (more where a case was noisy: see the samples); load average {load_before} before, "
        f"{load_after} after."
    )


def section(dorvs: Path, runs: int, load_before: str, load_after: str, results: list[Result],
            group_results: list[GroupResult]) -> str:
    """The report of cases 1 to 7, as printed and as written into bench/README.md."""
    parts = [header(dorvs, runs, load_before, load_after)]
    if results:
        parts += [
            "One request at a time, dorvs against curl:",
            table(results),
            targets_text(results),
            "Samples:\n\n```\n" + samples_text(results) + "\n```",
        ]
    if group_results:
        parts += [
            "Many files at once, each case measured against another way of doing the same uploads "
            "(the ratio is measured/against):",
            group_table(group_results),
            memory_table(group_results),
            group_targets_text(group_results),
            "Samples:\n\n```\n" + group_samples_text(group_results) + "\n```",
        ]
    return "\n\n".join(parts)


def resumable_section(dorvs: Path, runs: int, load_before: str, load_after: str,
                      resumable: ResumableResults) -> str:
    """The report of cases 8 to 10, as printed and as written into bench/README.md."""
    return "\n\n".join([header(dorvs, runs, load_before, load_after), *resumable_parts(resumable)])
