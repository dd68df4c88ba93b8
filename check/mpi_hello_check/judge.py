"""Judging, from what was gathered to findings: pure functions, with no
processes, files or clocks.

- a host's pre-flight report becomes its findings (``judge_host_report``);
- a group's captured output becomes its result and findings
  (``diagnose_group``);
- the pair probe's lines become links (``probe_links``, ``diagnose_probe``);
- step records become the groups to run next (``plan_follow_ups``,
  ``plan_retests``) and the conclusions (``infer_suspects``).
"""

from __future__ import annotations

import re
from dataclasses import dataclass, field, replace

from .expected import COUNT_LINE_START, expected_stdout
from .launchers import (
    RANK_HOST_MARK,
    Launcher,
    Srun,
    launcher_for,
    library_warnings,
    members_killed,
    mpi_name,
    srun_mpi_plugin,
)
from .records import End, LinkState, Plan, Speed, Step, TcpCounters

# --- text as the user reads it


def _bytes(text: str) -> bytes:
    return text.encode("utf-8", "surrogateescape")


def _text(data: bytes) -> str:
    return data.decode("utf-8", "surrogateescape")


def visible(text: str) -> str:
    """The text on one line, with line ends and control bytes spelt out
    (as cat -A does), at most 300 bytes."""
    out = []
    for byte in _bytes(text)[:300]:
        prefix = ""
        if byte >= 128:
            prefix, byte = "M-", byte - 128
        if byte == 10 and not prefix:
            out.append("$ ")
        elif byte == 9 and not prefix:
            out.append("^I")
        elif byte < 32:
            out.append(f"{prefix}^{chr(byte + 64)}")
        elif byte == 127:
            out.append(f"{prefix}^?")
        else:
            out.append(prefix + chr(byte))
    return "".join(out)


def plain(text: str) -> str:
    """The text as words to read, on one line: escape sequences shown as
    ^[, other control bytes as ?, at most 1000 bytes."""
    data = _bytes(text)[:1000].replace(b"\x1b", b"^[")
    return _text(bytes(b if b == 9 or 31 < b != 127 else 63 for b in data))


def join_by(separator: str, words: list[str]) -> str:
    return separator.join(words)


def listed(words: list[str], most: int = 10) -> str:
    """The words, joined, the first ``most`` of them: a finding of a
    thousand hosts names ten, and counts the others."""
    more = f" and {len(words) - most} more" if len(words) > most else ""
    return ", ".join(words[:most]) + more


_SENTENCE = re.compile(
    r'\nProcess 1 has received string "(.*)" from process 0\.\n', re.S
)


def greeting_received(text: str) -> str | None:
    """The text that rank 1's output says it received, where the output is
    the empty line and the sentence, whole."""
    m = _SENTENCE.fullmatch(text)
    if not m or "\n" in m[1]:
        return None
    return m[1]


# --- a launcher's output, split by rank


@dataclass
class Split:
    """A launch's tagged output, split: each rank's reported host and
    streams, the launcher's own lines, and its noise."""

    hosts: dict[int, str] = field(default_factory=dict)
    streams: dict[tuple[int, str], str] = field(default_factory=dict)
    own: dict[str, str] = field(default_factory=lambda: {"stdout": "", "stderr": ""})
    noise: str = ""

    def stdout(self, rank: int) -> str:
        return self.streams.get((rank, "stdout"), "")

    def stderr(self, rank: int) -> str:
        return self.streams.get((rank, "stderr"), "")


def _rank_of(tag: str) -> int:
    return int(re.findall(r"\d+", tag)[-1])


def split_output(
    launcher: Launcher, stdout_lines: list[str], stderr_lines: list[str]
) -> Split:
    """Splits what the launcher wrote (its standard output, then its
    standard error, a line each) into each rank's streams, by the tags that
    it leads each rank's lines with; the first line a rank writes with
    RANK_HOST_MARK on standard output is the host it reports."""
    tags = launcher.tags()
    split = Split()
    streams: dict[tuple[int, str], list[str]] = {}
    own: dict[str, list[str]] = {"stdout": [], "stderr": []}
    noise: list[str] = []
    for stream, lines in (("stdout", stdout_lines), ("stderr", stderr_lines)):
        for line in lines:
            if launcher.is_noise(line):
                noise.append(line)
                continue
            if tags.own and (m := tags.own.match(line)):
                own[stream].append(line[m.end() :])
                continue
            m = tags.rank.match(line)
            if not m:
                own[stream].append(line)
                continue
            rank = _rank_of(m[0])
            text = line[m.end() :]
            if (
                stream == "stdout"
                and text.startswith(RANK_HOST_MARK)
                and rank not in split.hosts
            ):
                split.hosts[rank] = text[len(RANK_HOST_MARK) :]
            else:
                streams.setdefault((rank, stream), []).append(text)
    split.streams = {key: "".join(f"{l}\n" for l in v) for key, v in streams.items()}
    split.own = {key: "".join(f"{l}\n" for l in v) for key, v in own.items()}
    split.noise = "".join(f"{line}\n" for line in noise)
    return split


def plan_launcher(plan: Plan) -> Launcher:
    """The launcher that ran a planned group, as far as its output goes."""
    launcher = launcher_for(
        plan.launcher_flavour, plan.launcher_version, [plan.launcher_path]
    )
    if plan.mode == "slurm":
        return Srun(launcher, srun_mpi_plugin(plan.launcher_flavour))
    return launcher


def lines_of(text: str) -> list[str]:
    lines = text.replace("\0", "").split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    return lines


def group_output_complete(plan: Plan, split: Split) -> bool:
    """Whether every rank of the planned group has reported its host, and
    rank 0 and rank 1 have written as many whole lines as they must, right
    or wrong."""
    if any(rank not in split.hosts for rank in range(plan.nprocs)):
        return False
    for rank in (0, 1):
        if split.stdout(rank).count("\n") < expected_stdout(plan.nprocs, rank).count(
            "\n"
        ):
            return False
    return True


def ranks_that_wrote(launcher: Launcher, lines: list[str], prefix: str) -> int:
    """How many ranks wrote a line that begins with ``prefix``."""
    rank_tag = launcher.tags().rank
    ranks = set()
    for line in lines:
        m = rank_tag.match(line)
        if m and line[m.end() :].startswith(prefix):
            ranks.add(_rank_of(m[0]))
    return len(ranks)


# --- a group


@dataclass
class Judgement:
    """A launch's verdict: result (pass, warn, FAIL), cause, findings; and
    whether it started on no host at all, its launcher waiting to its
    limit: no launch over the same hosts can start."""

    result: str
    cause: str = "-"
    findings: list[str] = field(default_factory=list)
    started_nowhere: bool = field(default=False, kw_only=True)

    @property
    def verdict(self) -> str:
        return f"{self.result} {self.cause}"


@dataclass
class _Group:
    plan: Plan
    end: End
    split: Split
    launcher: Launcher
    findings: list[str] = field(default_factory=list)
    not_started: list[int] = field(default_factory=list)
    misplaced: int = 0
    wrong_greeting: int = 0
    other: int = 0
    hung_leaving: bool = False
    init_race: int = 0
    timed_out: bool = False


def diagnose_group(plan: Plan, end: End, split: Split) -> Judgement:
    """Judges a group by its plan, its end and its output: the result
    (pass, warn or FAIL, and for a FAIL its cause: placement; init-race, a
    rank crashed by the MPI library's own race in MPI_Init; greeting, when
    wrong bytes from rank 0 are all that failed; start, when ranks never
    started and the launcher waited to its limit), and the findings."""
    group = _Group(plan, end, split, plan_launcher(plan))
    alone = _diagnose_alone(group)
    if alone:
        return Judgement("FAIL", "-", [alone])
    _diagnose_placement(group)
    _diagnose_output(group)
    _diagnose_end(group)
    _diagnose_launcher_words(group)
    # The libraries' own warnings, wherever they landed: a group that
    # passed with one warns.
    group.findings += _library_words(split)
    result, cause = "FAIL", "-"
    if group.misplaced:
        cause = "placement"
    elif group.init_race:
        cause = "init-race"
    elif not group.other and group.wrong_greeting:
        cause = "greeting"
    elif group.not_started and group.timed_out:
        cause = "start"
    elif not group.other and not group.wrong_greeting:
        result = "warn" if group.findings else "pass"
    nowhere = cause == "start" and len(group.not_started) == plan.nprocs
    return Judgement(result, cause, group.findings, started_nowhere=nowhere)


def _diagnose_alone(group: _Group) -> str:
    """A rank of a real group of N counts N; one that counts 1 was started
    alone, and the launcher may have ended the others before they printed."""
    plan = group.plan
    nprocs = plan.nprocs
    alone_line = f"{COUNT_LINE_START}1 processes\n"
    alone = sum(group.split.stdout(rank) == alone_line for rank in range(nprocs))
    if not alone:
        return ""
    flavour, program = plan.launcher_flavour, plan.program_flavour
    plugin = srun_mpi_plugin(flavour)
    if program in (flavour, "unknown"):
        advice = (
            "the launcher started each process on its own, and the program's MPI "
            "library did not find its start-up interface; is the program linked with "
            f"the MPI of {plan.launcher_path} (ldd {plan.program_path})?"
        )
        if plan.mode == "slurm":
            advice = (
                f"srun started each task on its own: its --mpi={plugin} plug-in is not "
                "what the program's MPI library speaks"
            )
    elif plan.mode == "slurm":
        advice = (
            f"srun's --mpi={plugin} plug-in is for {mpi_name(flavour)}, and the program "
            f"is built with {mpi_name(program)}: use srun --mpi={srun_mpi_plugin(program)}"
        )
    else:
        advice = (
            f"this launcher ({plan.launcher_path}, {mpi_name(flavour)}) and the "
            f"program's MPI library ({mpi_name(program)}) do not share a start-up "
            "interface: start it with the launcher of the MPI it was built with, or run "
            "the mpi-hello-check installed with it"
        )
    others = (
        "" if alone == nprocs else ", and the launcher ended the others before they did"
    )
    return (
        f'the ranks each report a group of 1 ({alone} of {nprocs} printed "'
        f'{COUNT_LINE_START}1 processes"{others}): {advice}.'
    )


def _diagnose_placement(group: _Group) -> None:
    """Every rank reported its host, and ran where planned. A rank that
    reported none never started (or its line never reached the launcher)."""
    plan = group.plan
    for rank in range(plan.nprocs):
        ran = group.split.hosts.get(rank)
        if ran is None:
            group.not_started.append(rank)
        elif ran != plan.names[rank]:
            group.misplaced += 1
            group.findings.append(
                f"placement: rank {rank} ran on {ran}, not on {plan.hosts[rank]} as "
                "planned, so this group did not test what its name says; the launcher "
                "did not keep the hostfile's order"
            )
    if group.not_started:
        group.other += 1


def first_line(text: str) -> str:
    return next((line for line in text.split("\n") if line), "")


def _diagnose_output(group: _Group) -> None:
    """Each rank wrote exactly its bytes, and nothing on standard error.
    Wrong bytes from rank 1 alone are the greeting's fault, which rank 0's
    host sent."""
    plan, split = group.plan, group.split
    silent, absent = [], []
    for rank in range(plan.nprocs):
        host = plan.hosts[rank]
        if rank in group.not_started:
            absent.append(f"rank {rank} on {host}")
        written = split.stdout(rank)
        expected = expected_stdout(plan.nprocs, rank)
        if written != expected:
            received = greeting_received(written) if rank == 1 else None
            if not written:
                if rank not in group.not_started:
                    silent.append(f"rank {rank} on {host}")
                group.other += 1
            elif received is not None:
                group.wrong_greeting += 1
                group.findings.append(
                    f'rank 1 on {host} received "{visible(received)}" from rank 0 on '
                    f'{plan.hosts[0]}, not "{greeting_received(expected)}"; is the program '
                    f"on {plan.hosts[0]} the same build as here?"
                )
            else:
                group.other += 1
                group.findings.append(
                    f"rank {rank} on {host} wrote {visible(written)}instead of "
                    f"{visible(expected)}"
                )
        errors = split.stderr(rank)
        if errors and group.launcher.init_race(errors):
            group.other += 1
            group.init_race += 1
            group.findings.append(
                f"rank {rank} on {host} crashed in MPI_Init: "
                f"{group.launcher.init_race_words()}"
            )
        elif errors:
            group.other += 1
            group.findings.append(
                f"rank {rank} on {host} wrote on standard error: "
                f"{plain(first_line(errors))}"
            )
    if absent:
        group.findings.append(f"never started (reported no host): {listed(absent)}")
    if silent:
        group.findings.append(f"never printed its line: {listed(silent)}")


def _diagnose_end(group: _Group) -> None:
    """How the group ended. A time-out is what the watch decided, or a
    launcher that ended itself unsuccessfully at the limit; a member killed
    by a signal is what the launcher reports; a launcher that crashed or was
    ended by a signal, and a plain failure, are what is left."""
    plan, end, findings = group.plan, group.end, group.findings
    status = end.status or 0
    if end.ended == "timeout":
        group.timed_out = True
    elif end.ended == "self" and status != 0 and int(end.seconds or 0) >= plan.limit:
        group.timed_out = True
    # Every rank started where planned and wrote its lines (rank 1's may be
    # another greeting, which is a fault of its own): then a group that did
    # not end hung in leaving MPI.
    lines_done = not group.other and not group.misplaced
    by = "the end" if end.complete is None else f"{end.complete:.1f} s"
    if (
        lines_done
        and (end.ended == "grace" or group.timed_out)
        and group.launcher.hangs_leaving_over_tcp()
    ):
        group.hung_leaving = True
        findings.append(
            f"every rank printed its line (by {by}), then the group did not leave MPI: "
            f"{mpi_name(plan.launcher_flavour)} {plan.launcher_version} with UCX over "
            "TCP (Debian 12) is known to hang in MPI_Finalize, a fault of the library, "
            "not of the hosts; the check ended the group. Use MPICH 4.2 or later "
            "(Debian 13); until then, run MPI jobs with a time limit (MPIEXEC_TIMEOUT)."
        )
        return
    if end.ended == "grace":
        group.other += 1
        findings.append(
            f"every rank printed its line (by {by}), then the group did not end; the "
            "check ended it"
        )
        return
    if group.timed_out:
        group.other += 1
        findings.append(
            f"the group did not end within the time limit of {plan.limit}s (--timeout); "
            "a host that cannot be reached, or ranks that cannot connect to each other, "
            "keep a group waiting"
        )
        return
    if status == 0:
        return
    group.other += 1
    killed = [
        f"{'a process' if m.rank is None else f'rank {m.rank}'} on {m.host} ({m.how})"
        for m in members_killed(group.split.own["stderr"], group.split.own["stdout"])
    ]
    if killed:
        findings.append(
            f"a member of the group died without leaving MPI: {'; '.join(killed)}, and "
            f"the launcher ended the group (exit status {status}); look at what ended it "
            "there (the kernel's log: out of memory?)"
        )
    elif status == 139:
        findings.append(
            "the launcher itself crashed (segmentation fault, exit status 139), before "
            "it could say why"
        )
    elif 128 < status < 160:
        findings.append(
            f"the launcher ended with exit status {status}, as on signal {status - 128}, "
            "and named no member that died"
        )
    else:
        findings.append(f"the launcher exited with status {status}")


_RULE = re.compile(r"^[-=* ]*$")


def _diagnose_launcher_words(group: _Group) -> None:
    """The launcher's own words (its first lines, past the rules it draws;
    standard error first), and the hosts of the group that they name.
    Anything it says is a finding; in one that hung leaving MPI it says
    only how it was ended. Where every rank printed the right bytes where
    it was planned and the launcher exited 0, what it said is a warning:
    words that the check does not know, from a group that worked, are no
    failure by themselves."""
    own = group.split.own["stderr"] + group.split.own["stdout"]
    if not own or group.hung_leaving:
        return
    worked = (
        not group.other
        and not group.wrong_greeting
        and not group.misplaced
        and group.end.status == 0
    )
    if not worked:
        group.other += 1
    lines = [line for line in own.split("\n")[:-1] if not _RULE.match(line)][:4]
    words = plain(
        "|".join(re.sub(r"^[= ]*", "", line) for line in lines).replace("|", " | ")
    )
    named = [
        host
        for host in sorted(set(group.plan.hosts))
        if re.search(rf"(?<![A-Za-z0-9_]){re.escape(host)}(?![A-Za-z0-9_])", own)
    ]
    said = f" (it names {listed(named)})" if named else ""
    if worked:
        said += ", although every rank passed and it exited 0"
    group.findings.append(f"the launcher said: {words}{said}")


# --- the pair probe


@dataclass
class ProbeLinks:
    """What the probe's lines say: each directed link between the planned
    hosts, the hosts that were silent, the speeds measured, and the longest
    MPI_Init of each host."""

    links: list[LinkState]
    silent: list[str]
    speeds: list[Speed]
    inits: list[tuple[str, str]]
    tcp: list[TcpCounters] = field(default_factory=list)


def probe_links(plan: Plan, split: Split, quick: bool = False) -> ProbeLinks:
    """From the probe's lines, each directed link between the planned hosts
    (the plan's ``copies`` ranks a host: rank r, and r + H with two, on the
    r-th), once. A link FAILs where the greeting its sender sent over the
    connection it opened was not ok, or the one over the connection the
    receiver opened was not while the receiver could open its own: over a
    connection that the receiver could not open, nothing proves anything
    of the sender (the library may even hand on bytes of its own broken
    handshake). It is "unproven" where either host is silent: its ranks
    wrote no line at all, stuck in the MPI library from the start (MPICH
    does that where a rank cannot connect to one of the others). A quick
    probe met only some pairs: the others, of which neither side wrote a
    line, are no links of it."""
    copies = plan.copies or 1
    host = {str(rank): name for rank, name in enumerate(plan.hosts)}
    count = plan.nprocs // copies
    init: dict[str, str] = {}
    spoke: set[str] = set()
    speed: dict[tuple[str, str], list[str]] = {}
    result: dict[tuple[str, str, str], str] = {}
    text: dict[tuple[str, str], str] = {}
    tcp: dict[str, TcpCounters] = {}
    for rank in range(plan.nprocs):
        for line in split.stdout(rank).split("\n"):
            if not line.startswith("mpi-hello-pair"):
                continue
            f = line.split() + [""] * 8
            if f[0] == "mpi-hello-pairs-joined":
                name = host.get(f[1], "")
                if len(line.split()) >= 3 and _number(f[2]) > _number(
                    init.get(name, "")
                ):
                    init[name] = f[2]
            elif f[0] == "mpi-hello-pairs-done":
                spoke.add(host.get(f[1], ""))
            elif f[0] == "mpi-hello-pairs-speed":
                speed[(host.get(f[1], ""), host.get(f[2], ""))] = f[3:11]
            elif f[0] == "mpi-hello-pairs-tcp":
                counters = _tcp(host.get(f[1], ""), f[2:7])
                if counters is not None:
                    tcp[counters.host] = counters
            else:
                a, b = host.get(f[1], ""), host.get(f[2], "")
                spoke.add(b)
                result[(a, b, f[3])] = f[4]
                if f[4] != "ok":
                    text[(a, b)] = f[6]
    names = plan.hosts[:count]
    silent = [name for name in names if name not in spoke]
    inits = [(name, init[name]) for name in names if name in init]
    speeds = [
        _speed(a, b, speed[(a, b)]) for a in names for b in names if (a, b) in speed
    ]

    def got(a: str, b: str, kind: str) -> str:
        return result.get((a, b, kind), "none")

    links = []
    for a in names:
        for b in names:
            if a == b:
                continue
            if quick and not any(
                (x, y, kind) in result
                for x, y in ((a, b), (b, a))
                for kind in ("opened", "answered")
            ):
                continue
            opened, answered = got(a, b, "opened"), got(a, b, "answered")
            failed = opened != "ok" or (
                answered != "ok" and got(b, a, "opened") == "ok"
            )
            # With one copy, each link is tested once, in one of the phases;
            # the other is "-".
            if copies == 1 and opened == "none" and answered != "none":
                opened, failed = "-", answered != "ok"
            elif copies == 1:
                answered, failed = "-", opened != "ok"
            verdict = "FAIL" if failed else "pass"
            if a not in spoke or b not in spoke:
                verdict = "unproven"
            links.append(
                LinkState(a, b, verdict, opened, answered, text.get((a, b), "-"))
            )
    return ProbeLinks(
        links, silent, speeds, inits, [tcp[name] for name in names if name in tcp]
    )


def _number(word: str) -> float:
    m = re.match(r"[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?", word.strip())
    return float(m[0]) if m else 0.0


def _speed(source: str, dest: str, f: list[str]) -> Speed:
    """A link's speed line, from its round trip on: RTT BANDWIDTH PINGS
    BURSTS CHUNK LARGE GOT PINGS_LOST (see mpi-hello-pairs). Pings
    answered and no burst lose the burst's messages; GOT is what became of
    the large one. Where a ping was answered late, or never, the link loses
    packets of any size, and what it lost of the larger ones tells nothing
    of their size. A link whose round sent no large message is "unsent"."""
    rtt, bandwidth, pings, bursts, chunk, large, got, pings_lost = (f + [""] * 8)[:8]
    lost = garbled = carried = 0
    if got == "wrong":
        garbled = int(_number(large))
    elif got == "ok":
        carried = int(_number(large))
    elif pings_lost == "1":
        pass
    elif _number(pings) > 0 and bursts == "0":
        lost = int(_number(chunk))
    elif got == "lost":
        lost = int(_number(large))
    return Speed(
        source,
        dest,
        _number(rtt),
        _number(bandwidth),
        lost,
        garbled,
        carried,
        pings_lost == "1",
        got != "unsent",
    )


def _tcp(host: str, f: list[str]) -> TcpCounters | None:
    """A host's TCP counters: RECEIVED SENT RESENT OUT_OF_ORDER, then
    NEEDLESS where the kernel counts it."""
    words = [word for word in f if word]
    if not host or len(words) < 4 or not all(word.isdigit() for word in words):
        return None
    return TcpCounters(host, *(int(word) for word in words[:5]))


def link_finding(link: LinkState) -> str:
    """What one failed link showed (of what its receiver's connection
    showed, only where its sender's was ok: see probe_links)."""
    source, dest = link.source, link.dest
    words = []
    for how, result in (("opened", link.opened), ("answered", link.answered)):
        over = f"over the connection that {source if how == 'opened' else dest} opened"
        if how == "answered" and link.opened != "ok" and words:
            continue
        if result in ("ok", "-"):
            continue
        if result == "no-answer":
            words.append(f"no greeting arrived {over}, within the probe's deadline")
        elif result == "wrong":
            words.append(f"other bytes arrived {over}: {link.text}")
        elif result == "none":
            words.append(
                f"{dest} reported nothing of what came {over} (its rank ended?)"
            )
        else:
            words.append(f"the MPI library reported an error {over}: {link.text}")
    return f"{source} -> {dest}: {'; '.join(words)}"


@dataclass
class ProbeJudgement(Judgement):
    """A probe's verdict, its links, the hosts it gave up on, and those
    whose ranks were stuck in MPI_Init when it was ended (stuck)."""

    probe: ProbeLinks | None = None
    given_up: list[str] = field(default_factory=list)
    stuck: list[str] = field(default_factory=list)


# The partners that greetings into a host, or out of it, must have failed
# with before the probe gives up on it.
GIVE_UP_AFTER = 3


@dataclass
class GiveUp:
    """Reads the probe's lines as they come, and gives up on the hosts cut
    off from the others: no greeting into the host arrived over a
    connection that its sender opened, or none out of it arrived at all,
    from or to GIVE_UP_AFTER partners or more, while as many greetings
    between other hosts did. Such a host costs the probe a slot in each of
    its rounds, and every healthy rank that meets it waits for it: the
    probe is better started again without it, and the host proven apart.
    Hosts whose greetings pass only among themselves, as behind a dead
    switch, are cut off together. It says true once, at the first host cut
    off, and reads no more: what comes while the probe ends says nothing.
    ``given_up`` holds the indices of the hosts, in order."""

    hosts: int
    after: int = GIVE_UP_AFTER
    given_up: list[int] = field(default_factory=list)
    _into: dict[int, tuple[set[int], set[int]]] = field(default_factory=dict)
    _out: dict[int, tuple[set[int], set[int]]] = field(default_factory=dict)
    _passed: set[tuple[int, int]] = field(default_factory=set)

    def __call__(self, line: str) -> bool:
        at = line.find("mpi-hello-pair ")
        f = line[at:].split() if at >= 0 and not self.given_up else []
        if len(f) < 5 or not (f[1].isdigit() and f[2].isdigit()):
            return False
        a, b = int(f[1]) % self.hosts, int(f[2]) % self.hosts
        ok = f[4] == "ok"
        # Over a connection that the receiver opened, a greeting proves
        # nothing of connections into it.
        if f[3] == "opened":
            self._into.setdefault(b, (set(), set()))[ok].add(a)
        self._out.setdefault(a, (set(), set()))[ok].add(b)
        if ok:
            self._passed.add((a, b))
        elif self._far(a, self._out) or self._far(b, self._into):
            self.given_up = self._cut_off()
        return bool(self.given_up)

    def _far(self, host: int, table: dict[int, tuple[set[int], set[int]]]) -> bool:
        return len(table.get(host, (set(), set()))[False]) >= self.after

    def _cut_off(self) -> list[int]:
        """The hosts that failed that way, whose greetings of that way that
        passed came from, or went to, each other only."""
        cut = {
            h
            for h in range(self.hosts)
            if self._far(h, self._into) or self._far(h, self._out)
        }
        while True:
            keep = {
                h
                for h in cut
                if any(
                    self._far(h, table) and table[h][True] <= cut
                    for table in (self._into, self._out)
                )
            }
            if keep == cut:
                break
            cut = keep
        elsewhere = sum(a not in cut and b not in cut for a, b in self._passed)
        return sorted(cut) if elsewhere >= self.after else []


def diagnose_probe(
    plan: Plan, end: End, split: Split, stall: float, quick: bool = False
) -> ProbeJudgement:
    """Judges a launch of the pair probe, as diagnose_group judges a group:
    "pass -", "FAIL placement", "FAIL start" (it never ran its rounds: a
    rank never started, or no rank wrote a line) or "FAIL links"."""
    group = _Group(plan, end, split, plan_launcher(plan))
    _diagnose_placement(group)
    probe = probe_links(plan, split, quick)
    findings = group.findings
    nprocs = plan.nprocs
    stdouts = [split.stdout(rank) for rank in range(nprocs)]
    stuck: list[str] = []
    if end.ended == "stalled":
        waiting = [
            rank
            for rank, out in enumerate(stdouts)
            if not any(
                line.startswith("mpi-hello-pairs-joined ") for line in out.split("\n")
            )
        ]
        stuck = list(dict.fromkeys(plan.hosts[rank] for rank in waiting))
        findings.append(
            f"{len(waiting)} of {nprocs} ranks had not left MPI_Init well after the "
            f"first had ({stall:g} s, or as long as the first took), and the check ended "
            f"the probe: they are stuck in it, on {listed(stuck)}"
        )
        # The rounds that the end cut short: nothing of them is known.
        probe.links = [
            replace(link, verdict="unproven") if _unreported(link) else link
            for link in probe.links
        ]
    if group.misplaced:
        return ProbeJudgement("FAIL", "placement", findings, probe)
    ran = any(
        line.startswith("mpi-hello-pair ")
        for out in stdouts
        for line in out.split("\n")
    )
    if group.not_started or not ran:
        hosts: list[str] = []
        for rank in group.not_started:
            if plan.hosts[rank] not in hosts:
                hosts.append(plan.hosts[rank])
        where = f": it never started on {listed(hosts)}" if hosts else ""
        findings.append(f"the probe did not run its rounds{where}")
        _diagnose_launcher_words(group)
        findings += _library_words(split)
        return ProbeJudgement("FAIL", "start", findings, probe)
    failed = [link for link in probe.links if link.verdict == "FAIL"]
    findings += [link_finding(link) for link in failed]
    if probe.silent:
        whose = "their" if len(probe.silent) > 1 else "its"
        findings.append(
            f"{listed(probe.silent)}: {whose} ranks wrote nothing, stuck in the MPI "
            "library from the start (a rank that cannot connect to another can stall "
            f"MPICH so), so none of {whose} links is known; they are tested again below"
        )
    said = _library_words(split)
    if failed or probe.silent or stuck:
        return ProbeJudgement("FAIL", "links", findings + said, probe, stuck=stuck)
    return ProbeJudgement("warn" if said else "pass", "-", said, probe)


def _unreported(link: LinkState) -> bool:
    """A link of which neither end wrote a line."""
    return link.verdict == "FAIL" and {link.opened, link.answered} <= {"none", "-"}


def _library_words(split: Split) -> list[str]:
    """The MPI libraries' warnings in a launch's output: its own lines and
    its ranks'."""
    return library_warnings(
        split.own["stderr"], split.own["stdout"], *split.streams.values()
    )


# --- a host's own report


@dataclass
class HostReport:
    """What the pre-flight found of a host: its result and findings; the
    name it gives itself; whether its groups can run at all (bad); whether
    the probe is missing there (no_pairs) or its links are to be tested in
    a ring of the program (ring)."""

    result: str
    details: list[str] = field(default_factory=list)
    self_name: str = ""
    bad: bool = False
    no_pairs: bool = False
    ring: bool = False
    node: str = ""
    sum: str = ""


def judge_host_report(
    host: str,
    line: str,
    program: str,
    rank_exec: str,
    pairs_program: str,
    pair_mode: str,
    reference_sum: str,
    reference_where: str,
) -> HostReport:
    """The findings from one host's report of itself ("mpi-hello-probe NODE
    NAME ADDRESS PROGRAM RANK_EXEC PAIRS SUM"). A fault that no group on the
    host can survive fails it. A name on a loopback address is a warning:
    whether connections use that name depends on the MPI and its settings,
    and the groups show it. So is a missing pair probe, where it is used:
    the host's links are then tested with the program, in a ring; and a
    program that is not the file that the other hosts have: its greeting is
    then tested in the ring as well."""
    words = line.split() + [""] * 8
    tag, node, name, address, has_program, has_helper, has_pairs, sha = words[:8]
    report = HostReport("FAIL", node=node, sum=sha)
    details = report.details
    if tag != "mpi-hello-probe" or not sha:
        details.append(
            f"{host}: did not report on itself; it said: {line or 'nothing'}"
        )
    elif has_program != "ok":
        details.append(
            f"{host}: {program} is not there (or not executable). Install the program at "
            "the same path on every host."
        )
    elif has_helper != "ok":
        details.append(
            f"{host}: {rank_exec} is not there (or not executable); each rank reports its "
            "host through it. Install mpi-hello-check with the program, at the same path "
            "on every host (cmake --install)."
        )
    else:
        report.result = "pass"
        report.self_name = name
    if report.result == "FAIL":
        report.bad = True
        return report
    if has_pairs != "ok" and pair_mode != "ring":
        details.append(
            f"{host}: the pair probe, {pairs_program}, is not there; this host's links are "
            "tested with the program instead, in a ring with its neighbours. Install "
            "mpi-hello-check with the program, at the same path on every host."
        )
        report.no_pairs = report.ring = True
        report.result = "warn"
    if reference_sum and sha != reference_sum:
        details.append(
            f"{host}: its {program} is not the same file as {reference_where} (their "
            "SHA-256 differ): another build? Its greeting is tested with the program, in "
            "a ring with its neighbours."
        )
        if pair_mode != "ring":
            report.ring = True
        report.result = "warn"
    if address.startswith("127.") or address == "::1":
        details.append(
            f"{host}: its own name, {name}, resolves there to {address}, a loopback "
            "address. An MPI that takes a host's address from its name then gives the "
            f"other hosts an address that leads nowhere, and their connections to {host} "
            "fail. Debian's installer puts the host name on 127.0.1.1 in /etc/hosts: put "
            "the host's network address on that line instead (or remove the line, where "
            "DNS knows the name)."
        )
        report.result = "warn"
    elif address == "none":
        details.append(
            f"{host}: its own name, {name}, does not resolve there; add it to /etc/hosts or DNS."
        )
        report.result = "warn"
    return report


def judge_entry(host: str, status: int, stderr: str, agent: str, limit: int) -> str:
    """Why a host could not be entered for its pre-flight visit."""
    said = first_line(stderr)
    if status in (124, 137):
        return f"{host}: did not answer within {limit} s; is it up, and reachable from here?"
    if re.search(
        r"permission denied|host key verification failed|password", stderr, re.I
    ):
        return (
            f"{host}: cannot be entered without a password ({agent} said: {said}). Give "
            f"this host key-based access, as the launcher needs: ssh-copy-id {host}, and "
            "accept its host key once."
        )
    if status == 255:
        return f"{host}: cannot be reached ({agent} said: {said or 'nothing'}). Is it up, and is its name right?"
    return f"{host}: {agent} could not run a command there (exit {status}): {said or 'nothing'}"


# --- what to run next, from the steps

# The kinds of step that judge what was gathered, or measured, and are no
# group of their own.
FINDINGS_ONLY = ("preflight", "speed", "packets", "large", "facts", "cure")


def plan_follow_ups(steps: list[Step], hosts: list[str]) -> list[tuple[str, str]]:
    """The groups of two that tell which way, and which host, a failed pair
    A -> B fails: B -> A, C -> B and A -> C, with C another host that passed
    a group, where not run already. A host whose every group failed
    explains its pairs itself. At most as many as there are hosts."""
    groups: dict[str, int] = {}
    failed: dict[str, int] = {}
    good: set[str] = set()
    ran: set[tuple[str, str]] = set()
    bad: list[tuple[str, str]] = []
    for step in steps:
        if step.kind not in FINDINGS_ONLY + ("probe", "link") and step.result != "skip":
            for h in step.hosts:
                groups[h] = groups.get(h, 0) + 1
                if step.result == "FAIL":
                    failed[h] = failed.get(h, 0) + 1
                else:
                    good.add(h)
        if step.kind in ("pair", "follow-up"):
            ran.add((step.source, step.dest))
            if step.result == "FAIL" and step.cause != "placement":
                bad.append((step.source, step.dest))
    planned: list[tuple[str, str]] = []

    def add(a: str, b: str) -> None:
        if (a, b) not in ran and len(planned) < len(hosts):
            ran.add((a, b))
            planned.append((a, b))

    def whole(h: str) -> bool:
        return groups.get(h, 0) >= 2 and failed.get(h, 0) == groups[h]

    for a, b in bad:
        if whole(a) or whole(b):
            continue
        other = next((h for h in hosts if h not in (a, b) and h in good), "")
        add(b, a)
        if other:
            add(other, b)
            add(a, other)
    return planned


def plan_retests(
    evidence: list[Step], silent: list[str], hosts: list[str], proven: bool
) -> list[tuple[str, str]]:
    """The groups of two that tell a failed link of the probe from the load
    of the probe: each failed link A -> B alone, and B -> A. A host in
    three failed links or more has a pattern of its own, which one such
    link, run alone both ways, confirms. A silent host gets every pair with
    every other host, both ways, since the probe proved none; but where
    ``proven`` (the silent hosts passed a probe of their own), each host
    that spoke gets one pair with a silent host, both ways. At most twice
    as many as there are hosts."""
    failed = [(s.source, s.dest) for s in evidence if s.result == "FAIL"]
    count: dict[str, int] = {}
    for a, b in failed:
        count[a] = count.get(a, 0) + 1
        count[b] = count.get(b, 0) + 1
    planned: list[tuple[str, str]] = []
    seen: set[tuple[str, str]] = set()

    def add(a: str, b: str) -> None:
        if (a, b) not in seen and len(planned) < 2 * len(hosts):
            seen.add((a, b))
            planned.append((a, b))

    confirmed: set[str] = set()
    for a, b in failed:
        if count[a] >= 3 and a in confirmed or count[b] >= 3 and b in confirmed:
            continue
        for h in (a, b):
            if count[h] >= 3:
                confirmed.add(h)
        add(a, b)
        add(b, a)
    quiet = set(silent)
    if proven and silent:
        for h in hosts:
            if h not in quiet:
                add(h, silent[0])
                add(silent[0], h)
        return planned
    # With the hosts that spoke first: where the others are stalled, the
    # host they could not reach is among those.
    for first_round in (True, False):
        for s in silent:
            for h in hosts:
                if h != s and first_round != (h in quiet):
                    add(s, h)
                    add(h, s)
    return planned


# --- the conclusions


@dataclass
class Conclusions:
    lines: list[str]
    suspects: list[str]


def infer_suspects(rows: list[Step], launching: str, here: str) -> Conclusions:
    """What the groups that failed have in common, one conclusion a line: a
    host whose every group failed; a host that every group failed into (or
    out of) while its other direction worked; one link between two hosts
    that otherwise passed; and, where none of these holds, the hosts that
    every failed group has in it. Before all these: where no group with
    another host than the launching one (or none: ``here``, outside the
    group) started, not even two of them alone, the launching host. Only
    groups that ran where planned count; a warning counts as a pass.
    ``rows`` are the steps, then the probe's links as evidence."""
    lines: list[str] = []
    suspects: list[str] = []
    local_pass = remote_started = any_pass = False
    any_fail = 0
    alone: list[str] = []
    failed_hosts: list[str] = []
    failed_pair: list[str] = []
    order: list[str] = []
    groups: dict[str, int] = {}
    failed: dict[str, int] = {}
    edges: list[tuple[str, str, bool, str]] = []
    inpass: dict[str, int] = {}
    outpass: dict[str, int] = {}
    programout: dict[str, int] = {}
    seenin: set[tuple[str, str]] = set()
    insrc: dict[str, int] = {}
    outdst: dict[str, int] = {}
    infail: dict[str, int] = {}
    outfail: dict[str, int] = {}
    outother: set[str] = set()

    def bump(table: dict[str, int], key: str) -> None:
        table[key] = table.get(key, 0) + 1

    for row in rows:
        link_step = row.kind == "link" and not row.evidence
        on = row.hosts
        if row.kind not in FINDINGS_ONLY and not link_step and row.result != "skip":
            if not any(h != launching for h in on):
                if row.result != "FAIL":
                    local_pass = True
            elif row.cause != "start":
                remote_started = True
            elif len(on) == 1 and on[0] not in alone:
                alone.append(on[0])
        if (
            row.kind in FINDINGS_ONLY + ("probe",)
            or link_step
            or row.result == "skip"
            or row.cause == "placement"
        ):
            continue
        # A group on one host says nothing of the links between hosts.
        if len(on) < 2:
            continue
        ok = row.result != "FAIL"
        if ok:
            any_pass = True
        else:
            any_fail += 1
            failed_hosts.append(f" {' '.join(on)} ")
            failed_pair.append(
                "" if row.kind in ("group", "split") else f"{row.source} {row.dest}"
            )
        for h in on:
            if h not in groups:
                order.append(h)
            bump(groups, h)
            if not ok:
                bump(failed, h)
        if row.kind in ("group", "split"):
            continue
        a, b = row.source, row.dest
        edges.append((a, b, ok, row.cause))
        if ok:
            bump(inpass, b)
            bump(outpass, a)
            if row.kind != "link":
                bump(programout, a)
        else:
            if (a, b) not in seenin:
                seenin.add((a, b))
                bump(insrc, b)
                bump(outdst, a)
            bump(infail, b)
            bump(outfail, a)
            if row.cause != "greeting":
                outother.add(a)

    def suspect(h: str) -> None:
        suspects.append(h)

    # The launcher daemons of two hosts or more, each alone, could not
    # report back, and no group with another host started: what they share
    # is the host the launcher runs on.
    if len(alone) >= 2 and not remote_started and (launching == "" or local_pass):
        if launching == "":
            lines.append(
                f"no group started, not even each host alone ({len(alone)} hosts): the "
                f"launcher runs here, on {here}, outside the group, and the launcher "
                "daemons on the hosts could not connect back to it (a firewall here "
                "dropping incoming connections, or the wrong --iface?)."
            )
        else:
            suspect(launching)
            lines.append(
                f"no group with a host other than {launching} started, not even each of "
                f"them alone ({len(alone)} hosts), while {launching} alone passed: the "
                f"launcher runs on {launching}, and the launcher daemons on the other "
                f"hosts could not connect back to it (a firewall on {launching} dropping "
                "incoming connections, or the wrong --iface?). Run the check from another "
                "host to test the others."
            )
        return Conclusions(lines, suspects)
    if not any_fail or not any_pass:
        return Conclusions(lines, suspects)

    def only_link(a: str, b: str, both: bool) -> bool:
        """Whether every group that failed with a or b in it was a -> b (or,
        with both, b -> a too), or a group of more than a pair with both."""
        for hosts, pair in zip(failed_hosts, failed_pair):
            has_a, has_b = f" {a} " in hosts, f" {b} " in hosts
            if not has_a and not has_b:
                continue
            if pair == "" and has_a and has_b:
                continue
            if pair != f"{a} {b}" and not (both and pair == f"{b} {a}"):
                return False
        return True

    whole: set[str] = set()
    inward: set[str] = set()
    outward: set[str] = set()
    named = 0

    def blame(host: str, kind: set[str], line: str) -> None:
        nonlocal named
        kind.add(host)
        named += 1
        suspect(host)
        lines.append(line)

    for h in order:
        if groups[h] >= 2 and failed.get(h, 0) == groups[h]:
            blame(
                h,
                whole,
                f"every group with {h} in it failed ({failed[h]} of {groups[h]}), while "
                "groups without it passed: look there first.",
            )
        elif insrc.get(h, 0) >= 2 and not inpass.get(h) and outpass.get(h):
            blame(
                h,
                inward,
                f"connections into {h} fail, while {h}'s own connections out work (a "
                f"firewall on {h} dropping incoming connections?): every group into it "
                f"failed ({infail[h]}), and {outpass[h]} out of it passed.",
            )
        elif (
            outdst.get(h, 0) >= 1
            and h not in outother
            and not programout.get(h)
            and inpass.get(h)
        ):
            # The probe sends its own greetings: only the groups of the
            # program speak of the program. Other bytes come from the
            # sender, never from a link: one such group is enough.
            blame(
                h,
                outward,
                f"every greeting that {h} sent arrived wrong ({outfail[h]}), and every one "
                f"it received was right: the program on {h} is not the one on the other "
                "hosts (another build?).",
            )
        elif outdst.get(h, 0) >= 2 and not outpass.get(h) and inpass.get(h):
            blame(
                h,
                outward,
                f"connections out of {h} fail, while connections into it work (a firewall "
                f"on {h} dropping outgoing connections?): every group out of it failed "
                f"({outfail[h]}), and {inpass[h]} into it passed.",
            )
    told: set[tuple[str, str]] = set()
    for a, b, ok, cause in edges:
        # Wrong bytes come from the program that sent them, which the
        # findings of those groups name, not from a link.
        if ok or cause == "greeting" or a in whole or b in whole or b in inward:
            continue
        if a in outward or (a, b) in told:
            continue
        if groups[a] >= 2 and groups[b] >= 2 and only_link(a, b, False):
            told.add((a, b))
            named += 1
            suspect(a)
            suspect(b)
            lines.append(
                f"only {a} -> {b} fails: both hosts pass every other group; the link from "
                f"{a} to {b} (a firewall rule or a route between them?)."
            )
        elif groups[a] >= 2 and groups[b] >= 2 and only_link(a, b, True):
            told.update({(a, b), (b, a)})
            named += 1
            suspect(a)
            suspect(b)
            lines.append(
                f"only {a} -> {b} and {b} -> {a} fail: both hosts pass every other group; "
                "the link between them (a firewall rule or a route, which this MPI needs "
                "both ways?)."
            )
    if named:
        return Conclusions(lines, suspects)
    common = [h for h in order if failed.get(h, 0) == any_fail]
    suspects += common
    if common:
        lines.append(
            f"every group that failed has {' and '.join(common)} in it: look there first."
        )
    return Conclusions(lines, suspects)


def settle_links(
    steps: list[Step], evidence: list[Step], silent: list[str]
) -> list[Step]:
    """A failed link of the probe that passed alone failed only under the
    probe's load. Where no host is at one end of two such links, they are
    scattered, a moment's load of the whole machine or network, and pass;
    where one is, they are a warning, in their steps and their evidence. So
    is the probe, where that holds of every failed link and no host was
    silent. Returns the link steps settled."""
    passed_alone: dict[tuple[str, str], bool] = {}
    for step in steps:
        if step.kind == "retest":
            passed_alone[(step.source, step.dest)] = step.result != "FAIL"
    settled = [
        step
        for step in steps
        if step.kind == "link"
        and step.result == "FAIL"
        and passed_alone.get((step.source, step.dest))
    ]
    pairs = {(step.source, step.dest) for step in settled}
    ends = [h for pair in pairs for h in pair]
    result = "pass" if all(ends.count(h) == 1 for h in ends) else "warn"
    for step in settled:
        step.result = result
        step.details.append(
            "it passed when run alone: it failed only under the load of the whole probe "
            "(busy hosts or a congested network), not for want of a link"
        )
    for row in evidence:
        if (row.source, row.dest) in pairs:
            row.result = result
    if (
        settled
        and not silent
        and not any(s.kind == "link" and s.result == "FAIL" for s in steps)
    ):
        for step in steps:
            if step.kind == "probe" and step.cause == "links":
                step.result = result
                if result == "pass":
                    step.details.append(
                        f"{len(settled)} links failed under its load and passed alone, no "
                        "two of them at one host: scattered, as a moment's load of busy "
                        "hosts leaves them"
                    )
    return settled
