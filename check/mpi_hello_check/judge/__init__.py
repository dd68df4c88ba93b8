"""Judging, from what was gathered to findings: pure functions, with no
processes, files or clocks, over what the launches left and the steps so
far.

- ``text``: text as the user reads it;
- ``output``: a launcher's output, split by rank;
- ``hosts``: a host's pre-flight report becomes its findings;
- ``group``: a group's captured output becomes its result and findings;
- ``probe``: the pair probe's lines become links, and its verdict;
- ``plans``: the steps become the groups to run next, and what their
  retests settle;
- ``conclusions``: the steps become the conclusions, and their suspects.
"""

from .conclusions import Conclusions, infer_suspects
from .group import (
    KNOWN_HANG,
    Judgement,
    death_hint,
    diagnose_group,
    unproven_placement,
)
from .hosts import HostReport, judge_entry, judge_host_report
from .output import (
    Split,
    group_output_complete,
    lines_of,
    plan_launcher,
    ranks_that_wrote,
    split_output,
)
from .plans import Settlement, plan_follow_ups, plan_retests, settle_links
from .probe import (
    GIVE_UP_AFTER,
    GiveUp,
    ProbeJudgement,
    ProbeLinks,
    diagnose_probe,
    evidence_row,
    link_evidence,
    link_finding,
    probe_links,
)
from .text import first_line, greeting_received, listed, plain, visible

__all__ = [
    "Conclusions",
    "GIVE_UP_AFTER",
    "GiveUp",
    "HostReport",
    "Judgement",
    "KNOWN_HANG",
    "ProbeJudgement",
    "ProbeLinks",
    "Settlement",
    "Split",
    "death_hint",
    "diagnose_group",
    "unproven_placement",
    "diagnose_probe",
    "first_line",
    "greeting_received",
    "group_output_complete",
    "infer_suspects",
    "judge_entry",
    "judge_host_report",
    "lines_of",
    "evidence_row",
    "link_evidence",
    "link_finding",
    "listed",
    "plain",
    "plan_follow_ups",
    "plan_launcher",
    "plan_retests",
    "probe_links",
    "ranks_that_wrote",
    "settle_links",
    "split_output",
    "visible",
]
