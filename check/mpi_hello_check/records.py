"""The records of a check: the plan of a group, how its launch ended, the
steps and the links. A run's record is one versioned JSON document, from
which every report is drawn.

A group's plan and end are also files of its folder ("plan", "end"), as
the check keeps them beside the launcher's output, so that a kept group can
be judged again from its folder alone."""

from __future__ import annotations

import json
import os
import tempfile
from dataclasses import dataclass, field, fields, is_dataclass
from typing import Any

from . import RECORD_VERSION
from .states import Result


@dataclass
class Plan:
    """What a group is judged by: its launcher and program, the time limit,
    and for each rank the host it was planned on and the name that host
    gives itself (which the rank reports)."""

    launcher_flavour: str
    launcher_version: str
    launcher_path: str
    program_flavour: str
    program_path: str
    mode: str
    limit: int
    hosts: list[str]
    names: list[str]
    copies: int = 0
    # A probe's rounds (schedule.Schedule.word): "" for the whole schedule.
    schedule: str = ""

    @property
    def nprocs(self) -> int:
        return len(self.hosts)

    def text(self) -> str:
        lines = [
            f"launcher {self.launcher_flavour} {self.launcher_version} {self.launcher_path}",
            f"program {self.program_flavour} {self.program_path}",
            f"mode {self.mode}",
            f"limit {self.limit}",
            f"ranks {self.nprocs}",
        ]
        lines += [
            f"rank {rank} {host} {name}"
            for rank, (host, name) in enumerate(zip(self.hosts, self.names))
        ]
        if self.copies:
            lines.append(f"copies {self.copies}")
        if self.schedule:
            lines.append(f"schedule {self.schedule}")
        return "".join(f"{line}\n" for line in lines)

    @classmethod
    def parse(cls, text: str) -> "Plan":
        plan = cls("", "0.0", "", "unknown", "", "", 0, [], [])
        ranks: dict[int, tuple[str, str]] = {}
        for line in text.splitlines():
            key, _, rest = line.partition(" ")
            words = rest.split(" ")
            if key == "launcher" and len(words) >= 2:
                plan.launcher_flavour, plan.launcher_version = words[0], words[1]
                plan.launcher_path = " ".join(words[2:])
            elif key == "program" and words:
                plan.program_flavour, plan.program_path = words[0], " ".join(words[1:])
            elif key == "mode":
                plan.mode = rest
            elif key == "limit":
                plan.limit = int(rest)
            elif key == "rank" and len(words) >= 3:
                ranks[int(words[0])] = (words[1], " ".join(words[2:]))
            elif key == "copies":
                plan.copies = int(rest)
            elif key == "schedule":
                plan.schedule = rest
        for rank in sorted(ranks):
            plan.hosts.append(ranks[rank][0])
            plan.names.append(ranks[rank][1])
        return plan


@dataclass
class End:
    """How a launch ended: its exit status, its seconds, how (self,
    timeout, grace, stalled, detached, ...), when its output was complete
    (seconds from its start), where that was asked, and when its launcher
    first said that a member died, where it did."""

    status: int | None
    seconds: float | None
    ended: str
    complete: float | None = None
    died: float | None = None

    def text(self) -> str:
        def tenth(value: float | None) -> str:
            return "" if value is None else f"{value:.1f}"

        status = "-" if self.status is None else str(self.status)
        died = "" if self.died is None else f"died {tenth(self.died)}\n"
        return (
            f"status {status}\nseconds {tenth(self.seconds)}\nended {self.ended}\n"
            f"complete {tenth(self.complete)}\n{died}"
        )

    @classmethod
    def parse(cls, text: str) -> "End":
        values = {}
        for line in text.splitlines():
            key, _, value = line.partition(" ")
            values[key] = value.strip()

        def number(key: str) -> float | None:
            return float(values[key]) if values.get(key) else None

        status = values.get("status", "")
        return cls(
            int(status) if status.lstrip("-").isdigit() else None,
            number("seconds"),
            values.get("ended", ""),
            number("complete"),
            number("died"),
        )


@dataclass
class Step:
    """A step of the check: kind is preflight, group, probe, link, speed,
    packets, large, facts, cure, split, pair, retest, follow-up, back
    (launcher daemons that said they could not connect back) or flaps
    (links that went down and came back during the run), baseline (the
    links held to their past) or budget (the pairs a budget proved); result
    pass, warn, FAIL or skip (``states``);
    cause, for a group, what its faults were (greeting: only wrong bytes
    from rank 0; placement: ranks ran elsewhere than planned; start: the
    launcher waited for ranks that never started; "-" otherwise); source
    and dest the hosts of rank 0 and rank 1 ("-" for none); hosts every
    host of the step. A link's evidence is a step of index 0 that the table
    does not show."""

    index: int
    kind: str
    result: str
    cause: str
    seconds: float
    name: str
    source: str
    dest: str
    hosts: list[str]
    details: list[str] = field(default_factory=list)
    folder: str = ""

    @property
    def evidence(self) -> bool:
        return self.index == 0


@dataclass
class Speed:
    """What the probe measured of a directed link."""

    source: str
    dest: str
    rtt: float
    bandwidth: float
    # Of its messages larger than a network packet: the size of those that
    # never arrived while the smaller ones did (0: none were lost), of one
    # whose bytes arrived changed (0: none), and the size of the large
    # message where it arrived intact (0: lost, or not sent on a link too
    # slow for it).
    lost: int = 0
    garbled: int = 0
    carried: int = 0
    # Whether a ping was answered late, or never: a message of a few bytes
    # lost, and sent again by TCP if it was answered.
    pings_lost: bool = False
    # Whether its round was one that sends a large message at all: over
    # many hosts, each host sends its own over a few of its links.
    large_due: bool = True


@dataclass
class TcpCounters:
    """What TCP did on a host while the probe ran there, in segments:
    received, sent, sent again, arrived out of order (after a gap), and of
    those sent again, the needless: the receiver reported it had them (a
    duplicate SACK), so that they were no loss; and its links' flaps."""

    host: str
    received: int
    sent: int
    resent: int
    out_of_order: int
    needless: int = 0
    # How often its interfaces lost or got back their carrier meanwhile
    # (None: not known).
    flaps: int | None = None

    @property
    def lost(self) -> int:
        """The segments sent again that the receiver did not already have."""
        return max(self.resent - self.needless, 0)


@dataclass
class LinkState:
    """A directed link of the probe: its verdict (pass, FAIL, unproven),
    what its greeting met over the connection its sender opened and over
    the one its receiver opened, and what arrived where it was wrong."""

    source: str
    dest: str
    verdict: str
    opened: str
    answered: str
    text: str


@dataclass
class Unlisted:
    """The links of a probe that passed without a line of their own, and
    so are not listed one by one: over thousands of hosts, the millions
    that pass are told by the probe's hosts, its ranks a host and its
    rounds (schedule.Schedule.word), and counted (see ``links``)."""

    hosts: list[str]
    copies: int
    schedule: str
    count: int


@dataclass
class NodeAction:
    """What the check did to a Slurm node, or would do (--dry-run): drain,
    resume, or leave it alone (keep); why (the drain's reason); the
    command; and how it went (done, dry run, exit N: what scontrol said, or
    why it was left alone)."""

    node: str
    action: str
    reason: str
    command: list[str] = field(default_factory=list)
    result: str = ""


@dataclass
class Session:
    """Where, when and with what a run ran: the check's version, its start
    (UTC, ISO 8601), the host it ran on and its command line, the MPI the
    program was built with, the launcher and its version, and the Debian
    release."""

    check_version: str = ""
    started: str = ""
    launching_host: str = ""
    command_line: list[str] = field(default_factory=list)
    mpi: str = ""
    launcher: str = ""
    launcher_version: str = ""
    launcher_path: str = ""
    debian: str = ""


@dataclass
class RunRecord:
    """The whole run, as every report draws it. ``interrupted`` names the
    signal that ended it early, and ``error`` the check's own fault that
    did; ``failed_hosts`` are the hosts that did not pass everything, and
    ``host_lines`` each host's line of the hostfile, in the order of
    ``hosts``; ``unfinished`` the steps that ran when the run ended early;
    ``tcp`` what TCP did on each host while the probe ran there,
    ``seconds`` how long the whole run took, and ``nodes`` what it did to
    the Slurm nodes (--drain, --resume), with ``node_notes``, what it did
    not do and why. ``links`` are the probe's links listed, and
    ``unlisted`` those that passed besides (None: every link is listed);
    ``passes`` how many links into and out of each host passed unlisted,
    in every probe, as the evidence does of those listed."""

    mode: str
    hosts: list[str]
    slow_factor: float
    steps: list[Step] = field(default_factory=list)
    links: list[LinkState] = field(default_factory=list)
    evidence: list[Step] = field(default_factory=list)
    speeds: list[Speed] = field(default_factory=list)
    slow_links: list[tuple[str, str]] = field(default_factory=list)
    named: list[str] = field(default_factory=list)
    conclusions: list[str] = field(default_factory=list)
    verdict: str = ""
    status: int = 0
    folder: str = ""
    session: Session = field(default_factory=Session)
    interrupted: str = ""
    error: str = ""
    failed_hosts: list[str] = field(default_factory=list)
    host_lines: list[str] = field(default_factory=list)
    unfinished: list[str] = field(default_factory=list)
    tcp: list[TcpCounters] = field(default_factory=list)
    seconds: float = 0.0
    nodes: list[NodeAction] = field(default_factory=list)
    node_notes: list[str] = field(default_factory=list)
    unlisted: Unlisted | None = None
    passes: dict[str, list[int]] = field(default_factory=dict)

    def to_json(self) -> str:
        """The record as JSON, a line for each field, and for each item of
        a field's list (a step, a link): read with grep as well as with a
        parser, and written by the json module's own C encoder, which an
        indented document would not use (over 128 hosts, seconds)."""
        document = {"version": RECORD_VERSION, **plain(self)}
        lines = []
        for key, value in document.items():
            name = _dumps(key)
            if isinstance(value, list) and value:
                items = ",\n".join(f"  {_dumps(item)}" for item in value)
                lines.append(f" {name}: [\n{items}\n ]")
            else:
                lines.append(f" {name}: {_dumps(value)}")
        return "{\n" + ",\n".join(lines) + "\n}\n"

    @classmethod
    def from_json(cls, text: str) -> "RunRecord":
        """The record, or ValueError, KeyError or TypeError where the text
        is not one that makes sense."""
        document = json.loads(text)
        if not isinstance(document, dict):
            raise ValueError("not a JSON object")
        version = document.pop("version", None)
        if version not in READABLE_VERSIONS:
            raise ValueError(f"not a record of version {RECORD_VERSION}")
        record = cls(**document)
        record.steps = [Step(**step) for step in document["steps"]]
        record.links = [LinkState(**link) for link in document["links"]]
        record.evidence = [Step(**step) for step in document.get("evidence", [])]
        record.speeds = [Speed(**speed) for speed in document.get("speeds", [])]
        record.slow_links = [tuple(pair) for pair in document.get("slow_links", [])]
        record.session = Session(**document.get("session", {}))
        record.tcp = [TcpCounters(**counters) for counters in document.get("tcp", [])]
        record.nodes = [NodeAction(**action) for action in document.get("nodes", [])]
        unlisted = document.get("unlisted")
        record.unlisted = Unlisted(**unlisted) if unlisted else None
        problem = record_problem(record)
        if problem:
            raise ValueError(problem)
        return record


# Version 1 lacked the session, the interruption and the failed hosts, and
# version 2 the TCP counters, the run's seconds and the nodes drained or
# resumed, which read as unknown; version 3 listed every link.
READABLE_VERSIONS = (1, 2, 3, RECORD_VERSION)
_MODES = ("hosts", "slurm", "local")
_KINDS = (
    "preflight", "group", "probe", "link", "speed", "packets", "large", "facts",
    "cure", "split", "pair", "retest", "follow-up", "back", "flaps", "baseline",
    "budget", "apart",
)  # fmt: skip


def record_problem(record: RunRecord) -> str:
    """What makes no sense in a record read back, or "" for nothing."""
    names = set(record.hosts)

    def strings(values: object) -> bool:
        return isinstance(values, list) and all(isinstance(v, str) for v in values)

    def number(value: object) -> bool:
        return isinstance(value, (int, float)) and not isinstance(value, bool)

    if record.mode not in _MODES:
        return f"its mode is '{record.mode}', not one of {', '.join(_MODES)}"
    if not strings(record.hosts) or not record.hosts:
        return "its hosts are not a list of names"
    if not number(record.slow_factor) or not record.slow_factor > 1:
        return f"its slow factor is {record.slow_factor!r}, not a number above 1"
    if not isinstance(record.status, int) or not 0 <= record.status <= 255:
        return f"its exit status is {record.status!r}"
    for step in record.steps + record.evidence:
        if step.kind not in _KINDS or step.result not in {str(r) for r in Result}:
            return f"a step is a '{step.kind}' with the result '{step.result}'"
        if not number(step.seconds) or step.seconds < 0 or not strings(step.hosts):
            return f"the step '{step.name}' has no time or hosts that make sense"
        if not strings(step.details):
            return f"the step '{step.name}' has details that are not text"
    for counters in record.tcp:
        if counters.host not in names:
            return f"TCP's counters of {counters.host!r}, which it does not check"
    for speed in record.speeds:
        if {speed.source, speed.dest} - names:
            return f"a link {speed.source} -> {speed.dest} is between hosts it does not check"
        if not (number(speed.rtt) and number(speed.bandwidth)):
            return f"the link {speed.source} -> {speed.dest} has no numbers"
    return ""


def plain(value: Any) -> Any:
    """A record's value in JSON's types, as dataclasses.asdict gives it,
    without copying the strings and numbers it holds."""
    if is_dataclass(value) and not isinstance(value, type):
        return {f.name: plain(getattr(value, f.name)) for f in fields(value)}
    if isinstance(value, (list, tuple)):
        return [plain(item) for item in value]
    if isinstance(value, dict):
        return {key: plain(item) for key, item in value.items()}
    return value


def _dumps(value: Any) -> str:
    return json.dumps(value, ensure_ascii=False)


def write_atomically(
    path: str,
    text: str | bytes,
    errors: str = "surrogateescape",
    mode: int | None = None,
) -> None:
    """Writes the file whole or not at all: a temporary file beside it,
    then renamed over it, with the mode of the file it replaces (``mode``)
    or one the umask gives."""
    folder = os.path.dirname(os.path.abspath(path))
    handle, temporary = tempfile.mkstemp(dir=folder, prefix=".mpi-hello-check.")
    try:
        if isinstance(text, bytes):
            with os.fdopen(handle, "wb") as binary:
                binary.write(text)
        else:
            with os.fdopen(handle, "w", encoding="utf-8", errors=errors) as file:
                file.write(text)
        if mode is None:
            umask = os.umask(0)
            os.umask(umask)
            mode = 0o666 & ~umask
        os.chmod(temporary, mode & 0o7777)
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise
