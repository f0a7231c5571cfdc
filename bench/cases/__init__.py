"""The benchmark's cases, by number: 1 to 3 one request at a time (one_at_a_time), 4 to 7
many files at once (many_at_once), 8 to 10 resumable uploads, run only when named
(resumable), 11 to 15 through a delayed link, run only when named (delayed); tools holds
how either tool is run."""

from .delayed import DELAYED_NUMBERS, DelayedResults, delayed_section, measure_delayed
from .many_at_once import GROUPS, Group, GroupResult, measure_group
from .one_at_a_time import CASES, Case, Result, measure_case
from .resumable import RESUMABLE_CASES, ResumableCase, ResumableResults, measure_resumable
from .tools import Runner

__all__ = [
    "CASES", "DELAYED_NUMBERS", "DelayedResults", "delayed_section", "measure_delayed", "GROUPS", "RESUMABLE_CASES", "Case", "Group", "GroupResult", "Result", "ResumableCase",
    "ResumableResults", "Runner", "measure_case", "measure_group", "measure_resumable",
]  # fmt: skip


def numbers() -> set[int]:
    """Every case's number."""
    numbered = {case.number for case in [*CASES, *RESUMABLE_CASES]} | set(DELAYED_NUMBERS)
    return numbered | {number for group in GROUPS for number in group.numbers()}
