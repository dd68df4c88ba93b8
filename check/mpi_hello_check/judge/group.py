"""A group's launch judged: by its plan, how it ended and its output split
by rank, whether every rank ran where planned and wrote exactly its
bytes, how the launcher ended, and what it and the MPI libraries said."""

from __future__ import annotations

import re
from collections.abc import Collection, Iterable
from dataclasses import dataclass, field

from ..expected import COUNT_LINE_START, expected_stdout
from ..launchers.dialect import (
    Member,
    library_warnings,
    members_killed,
    mpi_name,
    srun_mpi_plugin,
)
from ..launchers.srun import GroupLauncher
from ..records import End, Plan
from ..states import Cause, Ended, Result
from .output import Split, plan_launcher
from .text import first_line, greeting_received, listed, plain, visible


# What a group that hung in the MPI library's known hang in leaving is said
# to have met (the run looks for it where a host may explain the same).
KNOWN_HANG = "is known to hang in MPI_Finalize"


@dataclass
class Judgement:
    """A launch's verdict: result (pass, warn, FAIL), cause, findings; and
    whether it started on no host at all, its launcher waiting to its
    limit: no launch over the same hosts can start."""

    result: str
    cause: str = Cause.NONE
    findings: list[str] = field(default_factory=list)
    started_nowhere: bool = field(default=False, kw_only=True)

    @property
    def passed(self) -> bool:
        """Passed, or warned, of no cause."""
        return self.result in (Result.PASS, Result.WARN) and self.cause == Cause.NONE

    @property
    def failed_to_start(self) -> bool:
        return self.result == Result.FAIL and self.cause == Cause.START


@dataclass
class GroupReading:
    plan: Plan
    end: End
    split: Split
    launcher: GroupLauncher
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
    group = GroupReading(plan, end, split, plan_launcher(plan))
    alone = diagnose_alone(group)
    if alone:
        return Judgement(Result.FAIL, Cause.NONE, [alone])
    diagnose_placement(group)
    diagnose_output(group)
    diagnose_end(group)
    diagnose_launcher_words(group)
    # The libraries' own warnings, wherever they landed: a group that
    # passed with one warns.
    group.findings += library_words(split)
    result, cause = Result.FAIL, Cause.NONE
    if group.misplaced:
        cause = Cause.PLACEMENT
    elif group.init_race:
        cause = Cause.INIT_RACE
    elif not group.other and group.wrong_greeting:
        cause = Cause.GREETING
    elif group.not_started and group.timed_out:
        cause = Cause.START
    elif not group.other and not group.wrong_greeting:
        result = Result.WARN if group.findings else Result.PASS
    nowhere = cause == Cause.START and len(group.not_started) == plan.nprocs
    return Judgement(result, cause, group.findings, started_nowhere=nowhere)


def diagnose_alone(group: GroupReading) -> str:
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


def unproven_placement(plan: Plan, unplaceable: set[str]) -> str:
    """Where the group ran ranks on hosts that give another host's name for
    themselves, the finding that where they ran is not proven; else ""."""
    hosts = [host for host in dict.fromkeys(plan.hosts) if host in unplaceable]
    if not hosts:
        return ""
    return (
        f"placement not proven on {listed(hosts)}: a host of the run gives the same "
        "name for itself, so no rank's report of its host tells them apart"
    )


def diagnose_placement(group: GroupReading) -> None:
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


def diagnose_output(group: GroupReading) -> None:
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


def diagnose_end(group: GroupReading) -> None:
    """How the group ended. A time-out is what the watch decided, or a
    launcher that ended itself unsuccessfully at the limit; a member killed
    by a signal is what the launcher reports; a launcher that crashed or was
    ended by a signal, and a plain failure, are what is left."""
    plan, end, findings = group.plan, group.end, group.findings
    status = end.status or 0
    if end.ended == Ended.TIMEOUT:
        group.timed_out = True
    elif (
        end.ended == Ended.SELF and status != 0 and int(end.seconds or 0) >= plan.limit
    ):
        group.timed_out = True
    # Every rank started where planned and wrote its lines (rank 1's may be
    # another greeting, which is a fault of its own): then a group that did
    # not end hung in leaving MPI.
    lines_done = not group.other and not group.misplaced
    by = "the end" if end.complete is None else f"{end.complete:.1f} s"
    if (
        lines_done
        and (end.ended == Ended.GRACE or group.timed_out)
        and group.launcher.hangs_leaving_over_tcp()
    ):
        group.hung_leaving = True
        findings.append(
            f"every rank printed its line (by {by}), then the group did not leave MPI: "
            f"{mpi_name(plan.launcher_flavour)} {plan.launcher_version} with UCX over "
            f"TCP (Debian 12) {KNOWN_HANG}, a fault of the library, "
            "not of the hosts; the check ended the group. Use MPICH 4.2 or later "
            "(Debian 13); until then, run MPI jobs with a time limit (MPIEXEC_TIMEOUT)."
        )
        return
    if end.ended == Ended.GRACE:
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
    killed = members_died(group.split)
    if killed:
        hint = death_hint(m.how for m in killed)
        findings.append(
            f"a member of the group died without leaving MPI: {killed_words(killed)}, "
            f"and {ended_after_death(end, 'the group')}; look at what ended it there "
            f"({hint})"
        )
    elif status == 139:
        findings.append(
            "the launcher itself crashed (segmentation fault, exit status 139), before "
            "it could say why"
        )
    elif 128 < status < 160:
        findings.append(unnamed_death(status, "the group"))
    else:
        findings.append(f"the launcher exited with status {status}")


def members_died(split: Split) -> list[Member]:
    """The members that the launcher reports dead, in its own output."""
    return members_killed(split.own["stderr"], split.own["stdout"])


# How a member died, in the launchers' words (Hydra 4.0 gives a signal as
# its exit code), and where to look for what ended it.
_KILLED = {"signal 9", "Killed", "exit code 9"}
_CRASHED = {"signal 11", "Segmentation fault", "signal 6", "Aborted", "signal 7"}
_TERMINATED = {"signal 15", "Terminated", "exit code 15"}


def death_hint(hows: Iterable[str]) -> str:
    """Where to look for what ended members that died so: SIGKILL is what
    the kernel's out-of-memory killer sends; SIGSEGV and SIGABRT are a
    crash; SIGTERM came from something on the host."""
    said = set(hows)
    if said & _CRASHED:
        return "a core file, or the kernel's log: a crash?"
    if said & _TERMINATED and not said & _KILLED:
        return "something there sent it SIGTERM: a job's epilogue, or an admin?"
    if said <= _TERMINATED | _KILLED or any("Hydra's proxy" in how for how in said):
        return "the kernel's log: out of memory?"
    return "the rank's own words, or the kernel's log"


def unnamed_death(status: int, what: str) -> str:
    """A launcher that ended ``what`` with 128 + N, as a process that
    signal N ended, and named no member that died (Open MPI 4.1 may not,
    of ranks killed as they start)."""
    signum = status - 128
    return (
        f"the launcher ended {what} with exit status {status}, as on signal {signum}, "
        "and named no member that died: look at what ended it on each host "
        f"({death_hint([f'signal {signum}'])})"
    )


def ended_after_death(end: End, what: str) -> str:
    """Who ended ``what`` once a member had died: the launcher, or the
    check, where the launcher said so and went on."""
    if end.ended == Ended.DIED:
        return f"the launcher said so but went on, and the check ended {what}"
    return f"the launcher ended {what} (exit status {end.status or 0})"


def killed_words(members: list[Member]) -> str:
    return "; ".join(
        f"{'a process' if m.rank is None else f'rank {m.rank}'} on {m.host} ({m.how})"
        for m in members
    )


RULE_LINE = re.compile(r"^[-=* ]*$")


def diagnose_launcher_words(group: GroupReading) -> None:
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
    lines = [line for line in own.split("\n")[:-1] if not RULE_LINE.match(line)][:4]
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


def library_words(split: Split, only: Collection[str] | None = None) -> list[str]:
    """The MPI libraries' warnings in a launch's output: its own lines and
    its ranks' (of the hosts ``only``, where given)."""
    return library_warnings(
        split.own["stderr"], split.own["stdout"], *split.streams.values(), only=only
    )
