"""The benchmark's cases, by number: 1 to 3 one request at a time (one_at_a_time), 4 to 7
many files at once (many_at_once); tools holds how either tool is run."""

from .many_at_once import GROUPS, Group, GroupResult, measure_group
from .one_at_a_time import CASES, Case, Result, measure_case
from .tools import Runner

__all__ = ["CASES", "GROUPS", "Case", "Group", "GroupResult", "Result", "Runner", "measure_case", "measure_group"]


def numbers() -> set[int]:
    """Every case's number."""
    return {case.number for case in CASES} | {number for group in GROUPS for number in group.numbers()}
