"""The steps of a check: the pre-flight visits, the whole group, the pair
probe and what it did not prove, each a step whose launch leaves its
output in a folder of the run, from which it is judged (``judge``).

Each step's folder keeps what its group was judged by: its plan, how it
ended, the launcher's output split by rank, and a command that starts it
again as it ran."""

from __future__ import annotations

import hashlib
import os
import shlex
import shutil
import socket
import subprocess
import sys
from collections import Counter
from dataclasses import dataclass, field, replace
from typing import Generator, TextIO

from . import facts, judge, statistics
from .expected import expected_stdout
from .launchers import (
    MPI_ENVIRONMENT,
    Launcher,
    Srun,
    mpi_name,
    probe_copies,
    srun_lists_mpi_plugin,
    srun_mpi_plugin,
)
from .records import (
    End,
    LinkState,
    Plan,
    RunRecord,
    Speed,
    Step,
    TcpCounters,
    write_atomically,
)
from .supervise import Engine, Launch, Watch, drive_all

# Seconds a group may go on after its every rank has printed its line, where
# the MPI is known to hang leaving: as long as it took to print them, at
# least GRACE_AT_LEAST and at most GRACE_AFTER_LAST_LINE. Leaving MPI asks
# less of the hosts than joining it did, so a group that is well takes less
# time to end than that.
GRACE_AFTER_LAST_LINE = 5
GRACE_AT_LEAST = 1
# Seconds that entering a host for its pre-flight check may take, and how
# many hosts are entered at once.
PREFLIGHT_LIMIT = 30
PREFLIGHT_AT_ONCE = 32
# Seconds each exchange of the pair probe may take (its slot, see
# mpi-hello-pairs), and that its launch may go on once every rank has
# written its last line: nothing it does after that changes the verdict,
# but a launcher that ends by itself does so sooner than one that is asked
# to end its group (Open MPI's takes seconds for that). Where the MPI is
# known to hang in leaving, it is not waited for.
PAIRS_DEADLINE = 1
PAIRS_GRACE = 1
# Seconds that the probe's rounds spend measuring, all together, and that
# each pair spends on each direction of its link at most: past 30 hosts,
# each direction gets its share of the whole, and so fewer pings and bursts
# where the ranks are slow to answer (where they are quick, the counts of
# pings and bursts end a measurement first). Then how many links that the
# probe found slow, but no slow host explains, and how many that lost large
# messages, are measured again, apart from the others.
PAIRS_MEASURE_BUDGET = 3.0
PAIRS_MEASURE_AT_MOST = 0.05
SPEED_RETESTS = 3
LOSS_RETESTS = 3
# How many hosts the probe gives up on, each time starting again without
# it (judge.GiveUp), before it runs to its end with the others: many hosts
# that fail have a cause in common, which the whole probe shows better.
GIVE_UP_AT_MOST = 3
# Seconds the probe's ranks may leave MPI_Init after the first has (or as
# long as the first took, where that is longer): they leave it together,
# past the fence that ends it, and a rank that has not by then is stuck in
# it (MPICH stalls so where it cannot connect).
PAIRS_STALL = 3
# Groups of two launched side by side (retests and follow-ups): srun starts
# the steps of one allocation on nodes that they share only one after
# another, each waiting for the CPUs of the one before; mpirun and mpiexec
# through ssh launch each on its own, and a group of two is light.
GROUPS_AT_ONCE = {"slurm": 1}
GROUPS_AT_ONCE_DEFAULT = 4
SLURM_PREFLIGHT_LIMIT = 60

# The most ranks the whole group runs on a host, whatever slots the
# hostfile gives: enough for ranks to share a host's memory, few enough
# that the group costs about what one rank a host would.
WHOLE_GROUP_RANKS_AT_MOST = 4

# What each host reports of itself: its name for Slurm (or its host name),
# its host name, the address that name resolves to there, whether the
# program ($0), rank-exec ($1) and the pair probe ($2) are there, and the
# program's SHA-256. The host name is read as the kernel keeps it, as
# hostname prints it: this runs on every host.
HOST_REPORT = (
    r"""set -f; { read -r h </proc/sys/kernel/hostname; } 2>/dev/null || h=$(hostname); set -- "$0" "$1" "$2" $(getent ahostsv4 "$h"); a=${4:-}
p=missing; [ ! -x "$1" ] || p=ok; r=missing; [ ! -x "$2" ] || r=ok
q=missing; [ ! -x "$3" ] || q=ok; set -- $(sha256sum "$1" 2>/dev/null)
n=${SLURMD_NODENAME:-$h}; echo "mpi-hello-probe $n $h ${a:-none} $p $r $q ${1:-none}"
"""
    + facts.GATHER
)


@dataclass
class Options:
    """What the user asked for."""

    mode: str = ""
    hostfile: str = ""
    program: str = ""
    agent: str = ""
    iface: str = ""
    local_nprocs: int = 4
    time_limit: int = 60
    junit: str = ""
    json: str = ""
    pair_mode: str = "pairs"
    keep: bool = False
    slow_factor: str = "4"
    good_hosts: str = ""
    report: str = ""
    again: str = ""
    # The fewest slots that the hostfile gives any of its hosts (0: it
    # gives none).
    slots: int = 0


def probe_rounds(hosts: int, quick: bool = False) -> int:
    """The rounds of the probe over so many hosts (see pair-schedule.hpp):
    with an odd number, one host rests each round."""
    if quick:
        return 1 if hosts % 2 == 0 else 2
    return hosts if hosts % 2 else hosts - 1


def measure_seconds(hosts: int) -> str:
    """What each direction of each link measures for, in the probe over
    so many hosts: its share of the budget, at most PAIRS_MEASURE_AT_MOST."""
    share = PAIRS_MEASURE_BUDGET / (2 * max(probe_rounds(hosts), 1))
    return f"{min(PAIRS_MEASURE_AT_MOST, share):.4f}"


def whole_group_ranks_a_host(slots: int) -> int:
    """The ranks that the whole group runs on each host: more than one, so
    that each host's shared memory is set up between ranks of the program,
    as a job's are; as many as the hostfile's slots, up to
    WHOLE_GROUP_RANKS_AT_MOST, where it gives them."""
    return min(WHOLE_GROUP_RANKS_AT_MOST, max(2, slots))


def ranks_over_hosts(nprocs: int, hosts: list[str]) -> list[str]:
    """The host of each rank of a group of ``nprocs`` dealt out to the hosts
    in turn: rank r on host r mod count."""
    return [hosts[rank % len(hosts)] for rank in range(nprocs)]


def read_text(path: str) -> str:
    try:
        with open(path, "rb") as file:
            return file.read().decode("utf-8", "surrogateescape")
    except OSError:
        return ""


@dataclass
class StepRun:
    """A step while it runs: its record, where its progress goes, when it
    began."""

    step: Step
    out: TextIO
    start: float
    quiet: bool = False
    seconds: float | None = None


@dataclass
class _Early:
    folder: str
    launch: Launch


def write_split(folder: str, split: judge.Split) -> None:
    """A launch's split output as files of its folder: ranks/rank.N.stdout,
    .stderr and .host, launcher-own.stdout and .stderr, launcher-noise."""
    ranks = os.path.join(folder, "ranks")
    if os.path.isdir(ranks):
        shutil.rmtree(ranks)
    os.makedirs(ranks)
    for rank, host in split.hosts.items():
        _write(os.path.join(ranks, f"rank.{rank}.host"), f"{host}\n")
    for (rank, stream), text in split.streams.items():
        _write(os.path.join(ranks, f"rank.{rank}.{stream}"), text)
    for stream, text in split.own.items():
        _write(os.path.join(folder, f"launcher-own.{stream}"), text)
    _write(os.path.join(folder, "launcher-noise"), split.noise)


@dataclass
class Check:
    """One run of the check over the hosts, with the launcher the build
    recorded."""

    options: Options
    launcher: Launcher
    support_dir: str
    hosts: list[str]
    work: str
    engine: Engine = field(default_factory=Engine)
    progress: TextIO = sys.stderr

    def __post_init__(self) -> None:
        self.quick = self.options.pair_mode == "quick"
        self.rank_exec = os.path.join(self.support_dir, "rank-exec")
        self.agent_exec = os.path.join(self.support_dir, "agent-exec")
        self.pairs_program = os.path.join(
            os.path.dirname(self.options.program), "mpi-hello-pairs"
        )
        self.steps: list[Step] = []
        self.evidence: list[Step] = []
        self.begun = 0
        self.total = 0
        self.bad: set[str] = set()
        self.given_up: list[str] = []
        self.relaunches = 0
        self.no_pairs: set[str] = set()
        self.ring: set[str] = set()
        self.self_name: dict[str, str] = {}
        self.silent: list[str] = []
        self.probed = False
        self.named: list[str] = []
        self.slow_links: list[tuple[str, str]] = []
        self.main_probe: judge.ProbeLinks | None = None
        self.speeds: list[Speed] = []
        self.early_group: Launch | None = None
        # Whether the whole group started on no host at all.
        self.group_started_nowhere = False
        self.early_probe: _Early | None = None
        self.detached: list[tuple[str, Launch]] = []
        self.pairs: list[tuple[int, int]] = []
        self.launching = ""
        self.here = ""
        self.breaking: list[str] = []
        self.facts: dict[str, facts.HostFacts] = {}
        self.cure: tuple[str, str] | None = None
        # What a step proved for the conclusions, which a step that passed
        # does not show by itself.
        self.proven: list[str] = []
        options = self.options
        self.factor = float(options.slow_factor)
        self.program_flavour = "unknown"
        self.flavour = self.launcher.flavour
        self.agent_words = shlex.split(options.agent or "ssh")
        # ssh also gets batch mode (no password prompts) and a bounded wait
        # for the connection, for the check's own visits.
        self.agent_options = []
        if os.path.basename(self.agent_words[0]) == "ssh":
            self.agent_options = ["-o", "BatchMode=yes", "-o", "ConnectTimeout=10"]
        self.env = dict(os.environ)
        self.env["MPIEXEC_TIMEOUT"] = str(options.time_limit)
        # Where the launcher may leave its agents running, it enters the
        # hosts through agent-exec, which notes each agent and becomes it.
        self.launcher_agent = options.agent
        if self.launcher.leaves_agents():
            self.env["MPI_HELLO_AGENT"] = options.agent or "ssh"
            self.launcher_agent = self.agent_exec
        self.message_flags: list[str] = []
        if options.iface:
            self.message_flags, extra = self.launcher.message_network(options.iface)
            self.env.update(extra)
        self.group_launcher: Launcher = self.launcher
        if options.mode == "slurm":
            self.group_launcher = Srun(self.launcher, "")

    def set_program_flavour(self, flavour: str) -> None:
        self.program_flavour = flavour
        self.flavour = self.launcher.flavour if flavour == "unknown" else flavour
        if isinstance(self.group_launcher, Srun):
            self.group_launcher.plugin = srun_mpi_plugin(self.flavour)

    # --- steps

    def begin(
        self,
        kind: str,
        name: str,
        source: str,
        dest: str,
        hosts: list[str],
        index: int = 0,
        made: bool = False,
        quiet: bool = False,
        out: TextIO | None = None,
    ) -> StepRun:
        if not index:
            self.begun += 1
            index = self.begun
        folder = os.path.join(self.work, f"step.{index}")
        if not made:
            os.makedirs(folder, exist_ok=True)
        self.total = max(self.total, index)
        step = Step(
            index, kind, "", "-", 0.0, name, source, dest, list(hosts), [], folder
        )
        run = StepRun(step, out or self.progress, self.engine.clock(), quiet)
        if not quiet:
            run.out.write(f"[{index}/{self.total}] {name} ... ")
            run.out.flush()
        return run

    def end_step(self, run: StepRun, result: str, cause: str = "-") -> Step:
        step = run.step
        seconds = (
            run.seconds if run.seconds is not None else self.engine.clock() - run.start
        )
        step.seconds = round(seconds + 1e-9, 1)
        step.result, step.cause = result, cause or "-"
        write_atomically(
            os.path.join(step.folder, "details"),
            "".join(f"{d}\n" for d in step.details),
        )
        self.steps.append(step)
        if run.quiet:
            if result == "pass":
                return step
            run.out.write(f"[{step.index}/{self.total}] {step.name} ... ")
        run.out.write(f"{result} ({step.seconds:.1f} s)\n")
        for line in step.details:
            run.out.write(f"      {line}\n")
        run.out.flush()
        return step

    # --- launches

    def plan(self, folder: str, ranks: list[str], copies: int = 0) -> Plan:
        plan = Plan(
            self.launcher.flavour,
            self.launcher.version,
            self.launcher.mpiexec[0],
            self.program_flavour,
            self.options.program,
            self.options.mode,
            self.options.time_limit,
            list(ranks),
            [self.self_name.get(host, host) for host in ranks],
            copies,
        )
        write_atomically(os.path.join(folder, "plan"), plan.text())
        return plan

    def group_argv(
        self, folder: str, ranks: list[str], program: list[str]
    ) -> list[str]:
        """The command that starts the program with rank r on the r-th host,
        its output tagged, each rank reporting its host."""
        mode = self.options.mode
        if mode == "slurm":
            assert isinstance(self.group_launcher, Srun)
            return self.group_launcher.group_on_hosts(
                os.path.join(folder, "slurm-hostfile"), ranks, program, self.rank_exec
            )
        extra = []
        if mode == "hosts":
            extra = self.launcher.hosts_flags(
                os.path.join(folder, "hostfile"),
                self.launcher_agent,
                "",
                self.options.iface,
                ranks,
            )
        extra += self.message_flags
        return self.launcher.group_argv(extra, len(ranks), program, self.rank_exec)

    def settle_detached(self) -> None:
        """Waits for each launch that was let go on by itself to end (or be
        ended, once its grace has passed), and records its end."""
        for folder, launch in self.detached:
            self.engine.run_until(lambda: not launch.running)
            self.write_end(folder, launch)
        self.detached = []

    def start(
        self,
        folder: str,
        argv: list[str],
        watch: Watch,
        env: dict[str, str] | None = None,
    ) -> Launch:
        """Starts a launch in its step's folder, once what was let go on by
        itself has ended: two launches never run at once."""
        self.settle_detached()
        return self.engine.start(
            argv,
            env or self.env,
            os.path.join(folder, "launcher.stdout"),
            os.path.join(folder, "launcher.stderr"),
            watch,
            os.path.join(folder, "agents"),
        )

    def write_command(
        self, folder: str, name: str, argv: list[str], env: dict[str, str]
    ) -> None:
        """A script that starts the group again as it ran, with the
        environment of the MPI libraries and launchers that it ran with."""
        lines = [
            "#!/usr/bin/env bash",
            f"# {name}: the group that mpi-hello-check started; run this file to start it again.",
        ]
        lines += [
            f"export {key}={shlex.quote(value)}"
            for key, value in sorted(env.items())
            if MPI_ENVIRONMENT.match(key)
        ]
        lines.append("exec " + " ".join(shlex.quote(word) for word in argv))
        path = os.path.join(folder, "command")
        write_atomically(path, "".join(f"{line}\n" for line in lines))
        os.chmod(path, 0o755)

    def write_end(self, folder: str, launch: Launch) -> End:
        """The end of a launch, in its folder: what the launcher wrote after
        it was asked to end is kept apart."""
        if launch.running:
            end = End(None, None, "detached", launch.complete_seconds())
        else:
            end = End(
                launch.status, launch.seconds(), launch.ended, launch.complete_seconds()
            )
            if launch.ended != "self" and launch.stderr_at_end is not None:
                path = os.path.join(folder, "launcher.stderr")
                with open(path, "rb") as file:
                    data = file.read()
                with open(
                    os.path.join(folder, "launcher-after-end.stderr"), "wb"
                ) as file:
                    file.write(data[launch.stderr_at_end :])
                with open(path, "wb") as file:
                    file.write(data[: launch.stderr_at_end])
                launch.stderr_at_end = None
        write_atomically(os.path.join(folder, "end"), end.text())
        return end

    def split(self, folder: str, plan: Plan) -> judge.Split:
        """The launcher's output, split by rank, also into each rank's files
        in the folder (ranks/rank.N.stdout, .stderr, .host)."""
        split = judge.split_output(
            judge.plan_launcher(plan),
            judge.lines_of(read_text(os.path.join(folder, "launcher.stdout"))),
            judge.lines_of(read_text(os.path.join(folder, "launcher.stderr"))),
        )
        write_split(folder, split)
        return split

    # --- groups

    def group_watch(self, nprocs: int) -> Watch:
        watch = Watch(
            self.options.time_limit + 3,
            grace=GRACE_AFTER_LAST_LINE,
            grace_at_least=GRACE_AT_LEAST,
            done_mark="mpi-hello-rank-host ",
            dones=nprocs,
        )
        if self.launcher.hangs_leaving_over_tcp():
            tags = self.group_launcher

            def complete(lines: list[str], nprocs: int = nprocs) -> bool:
                split = judge.split_output(tags, lines, [])
                return all(rank in split.hosts for rank in range(nprocs)) and all(
                    split.stdout(rank).count("\n")
                    >= expected_stdout(nprocs, rank).count("\n")
                    for rank in (0, 1)
                )

            watch.complete = complete
        return watch

    def whole_group(self) -> tuple[str, int]:
        """The group of every host, rank r on host r mod H, so that rank
        0 greets rank 1 over the network (of two ranks where there is one
        host; of this machine, with no hosts given)."""
        if self.options.mode == "local":
            return (
                f"this machine, {self.options.local_nprocs} processes",
                self.options.local_nprocs,
            )
        if len(self.hosts) == 1:
            return f"{self.hosts[0]} alone, 2 processes", 2
        each = whole_group_ranks_a_host(self.options.slots)
        return f"all {len(self.hosts)} hosts, {each} ranks each", each * len(self.hosts)

    def start_whole_group(self) -> None:
        """With a hostfile, starts the whole group before the pre-flight,
        which then runs beside it: neither waits for the other, and the
        group needs nothing that the pre-flight finds. Under Slurm the two
        would be steps that wait for each other's processors."""
        if self.options.mode != "hosts":
            return
        _, nprocs = self.whole_group()
        ranks = ranks_over_hosts(nprocs, self.hosts)
        folder = os.path.join(self.work, f"step.{self.begun + len(self.hosts) + 1}")
        os.makedirs(folder)
        argv = self.group_argv(folder, ranks, [self.options.program])
        self.early_group = self.start(folder, argv, self.group_watch(nprocs))
        self.early_group_argv = argv

    def run_group(
        self,
        kind: str,
        name: str,
        nprocs: int,
        hosts: list[str],
        index: int = 0,
        out: TextIO | None = None,
        after_launch: bool = False,
    ) -> Generator[Launch, None, Step]:
        """One group step of ``nprocs`` ranks, rank r on host r mod count;
        rank 0's host sends, rank 1's receives. The group that
        start_whole_group started is the whole group's step."""
        early, self.early_group = (
            (self.early_group, None) if kind == "group" else (None, None)
        )
        ranks = ranks_over_hosts(nprocs, hosts)
        run = self.begin(
            kind, name, ranks[0], ranks[1], hosts, index, bool(early), out=out
        )
        step = run.step
        if early:
            run.start = early.start
        for host in hosts:
            if host in self.bad:
                if early:
                    self.engine.end(early, "preflight")
                    yield early
                    self.write_end(step.folder, early)
                    step.details.append(
                        f"not judged: {host} failed its pre-flight check (the group, started "
                        "beside it, was ended)"
                    )
                else:
                    step.details.append(f"not run: {host} failed its pre-flight check")
                return self.end_step(run, "skip")
        plan = self.plan(step.folder, ranks)
        judgement = yield from self.launch_and_judge(step, plan, early, after_launch)
        # A rank that the MPI library's own race in MPI_Init crashed says
        # nothing of the hosts: the group runs once more, and the second run
        # is the verdict; the first is kept beside it and named.
        if judgement.cause == "init-race":
            self.abandon_early_probe()
            first = os.path.join(step.folder, "first-run")
            os.makedirs(first)
            for entry in os.listdir(step.folder):
                if entry.startswith("launcher") or entry in (
                    "ranks",
                    "end",
                    "findings",
                ):
                    os.rename(
                        os.path.join(step.folder, entry), os.path.join(first, entry)
                    )
            step.details = []
            judgement = yield from self.launch_and_judge(step, plan, None, after_launch)
            first_finding = read_text(os.path.join(first, "findings")).split("\n")[0]
            step.details.append(
                f"the first run of this group crashed in MPI_Init ({first}): {first_finding}"
            )
            if judgement.result == "pass":
                judgement = judge.Judgement("warn", "-")
                step.details.append(
                    "it passed when started again: a fault of the MPI library, which users' "
                    "jobs meet too, not of the hosts"
                )
        return self.end_step(run, judgement.result, judgement.cause)

    def launch_and_judge(
        self, step: Step, plan: Plan, launch: Launch | None, after_launch: bool
    ) -> Generator[Launch, None, judge.Judgement]:
        """Runs the step's group (or watches the one started already), and
        judges it once the launch has ended; then, where asked, starts the
        probe, unless the group started on no host (see run_probe), and
        writes the group's findings while the probe's ranks start."""
        if launch is None:
            argv = self.group_argv(step.folder, plan.hosts, [self.options.program])
            launch = self.start(step.folder, argv, self.group_watch(plan.nprocs))
        self.write_command(step.folder, step.name, launch.argv, launch.env)
        yield launch
        end = self.write_end(step.folder, launch)
        judgement = judge.diagnose_group(plan, end, self.split(step.folder, plan))
        if after_launch:
            self.group_started_nowhere = judgement.started_nowhere
            if not judgement.started_nowhere:
                self.start_early_probe(step.index)
        _write(
            os.path.join(step.folder, "findings"),
            "".join(f"{f}\n" for f in judgement.findings),
        )
        step.details += judgement.findings
        return judgement

    def drive(self, task: Generator[Launch, None, Step]) -> Step:
        return self.engine.drive(task)  # type: ignore[return-value]

    def run_groups_of_two(
        self, kind: str, suffix: str, pairs: list[tuple[str, str]]
    ) -> None:
        """For each pair (A, B), the group of two of the program named
        "A -> B" and ``suffix``, a few side by side. Their progress is
        printed in the order planned, each as soon as its group and those
        before it have ended."""
        if not pairs:
            return
        self.settle_detached()
        first = self.begun + 1
        outputs = [_Buffer() for _ in pairs]
        tasks = []
        for offset, (a, b) in enumerate(pairs):
            self.begun += 1
            tasks.append(
                self.run_group(
                    kind,
                    f"{a} -> {b}{suffix}",
                    2,
                    [a, b],
                    first + offset,
                    outputs[offset],
                )
            )
        done: set[int] = set()
        shown = [0]

        def on_done(index: int, _step: object) -> None:
            done.add(index)
            while shown[0] in done:
                self.progress.write(outputs[shown[0]].getvalue())
                self.progress.flush()
                shown[0] += 1

        at_once = GROUPS_AT_ONCE.get(self.options.mode, GROUPS_AT_ONCE_DEFAULT)
        drive_all(tasks, self.engine, at_once, on_done)  # type: ignore[arg-type]
        self.steps.sort(key=lambda step: step.index)

    # --- the pre-flight

    def host_report_command(self) -> str:
        words = [self.options.program, self.rank_exec, self.pairs_program]
        return "sh -c " + " ".join(shlex.quote(word) for word in [HOST_REPORT] + words)

    def reference_sum(self, reports: list[str]) -> tuple[str, str]:
        """The SHA-256 that the program must have on every host, and whose
        it is: this host's program's, where it is here, or else the one
        most hosts reported."""
        try:
            with open(self.options.program, "rb") as file:
                return hashlib.sha256(file.read()).hexdigest(), "the one here"
        except OSError:
            pass
        sums = Counter(
            words[7]
            for words in (report.split() for report in reports)
            if len(words) >= 8 and words[0] == "mpi-hello-probe" and words[7] != "none"
        )
        return (sums.most_common(1)[0][0] if sums else ""), "the one most hosts have"

    def judge_report(
        self, run: StepRun, host: str, line: str, reference: tuple[str, str]
    ) -> str:
        report = judge.judge_host_report(
            host,
            line,
            self.options.program,
            self.rank_exec,
            self.pairs_program,
            self.options.pair_mode,
            *reference,
        )
        run.step.details += report.details
        if report.bad:
            self.bad.add(host)
            return report.result
        self.self_name[host] = report.self_name
        if report.no_pairs:
            self.no_pairs.add(host)
        if report.ring:
            self.ring.add(host)
        return report.result

    def preflight_hosts(self) -> None:
        """Enters every host, PREFLIGHT_AT_ONCE at a time, each within its
        own limit, then judges them in the hostfile's order. It waits only
        for its own visits: the whole group may be running beside them."""
        command = self.host_report_command()
        folders = []
        for offset in range(len(self.hosts)):
            folder = os.path.join(self.work, f"step.{self.begun + 1 + offset}")
            os.makedirs(folder)
            folders.append(folder)
        launches: list[Launch | None] = [None] * len(self.hosts)

        def visit(offset: int) -> Generator[Launch, None, None]:
            folder = folders[offset]
            launches[offset] = launch = self.engine.start(
                [*self.agent_words, *self.agent_options, self.hosts[offset], command],
                self.env,
                os.path.join(folder, "probe.stdout"),
                os.path.join(folder, "probe.stderr"),
                Watch(PREFLIGHT_LIMIT),
                group_only=True,
            )
            yield launch

        drive_all(
            [visit(i) for i in range(len(self.hosts))], self.engine, PREFLIGHT_AT_ONCE
        )
        said = [read_text(os.path.join(f, "probe.stdout")) for f in folders]
        reports = [_report_line(text) for text in said]
        for host, text in zip(self.hosts, said):
            found = list(facts.parse_facts(text).values())
            if found:
                self.facts[host] = found[0]
        reference = self.reference_sum(reports)
        passed = 0
        agent = self.agent_words[0]
        for offset, host in enumerate(self.hosts):
            launch = launches[offset]
            assert launch is not None
            run = self.begin(
                "preflight",
                f"pre-flight {host}",
                "-",
                "-",
                [host],
                made=True,
                quiet=True,
            )
            run.seconds = launch.seconds() or 0.0
            status = launch.status or 0
            if launch.ended == "timeout":
                status = 124 if status != 137 else 137
            if status != 0:
                stderr = read_text(os.path.join(folders[offset], "probe.stderr"))
                run.step.details.append(
                    judge.judge_entry(host, status, stderr, agent, PREFLIGHT_LIMIT)
                )
                self.bad.add(host)
                self.end_step(run, "FAIL")
                continue
            result = self.judge_report(run, host, reports[offset], reference)
            passed += result == "pass"
            self.end_step(run, result)
        self.progress.write(
            f"mpi-hello-check: pre-flight: {passed} of {len(self.hosts)} hosts passed\n"
        )

    def preflight_slurm(self) -> None:
        """srun has the MPI plug-in, and every node is fit."""
        plugin = srun_mpi_plugin(self.flavour)
        run = self.begin(
            "preflight", f"pre-flight srun --mpi={plugin}", "-", "-", self.hosts
        )
        step = run.step
        listing = _output(["srun", "--mpi=list"])
        if not srun_lists_mpi_plugin(plugin, listing):
            step.details.append(
                f"srun has no MPI plug-in '{plugin}', which {mpi_name(self.flavour)} needs to "
                f"start a group (srun --mpi=list shows: {' '.join(listing.split())}). Install "
                f"Slurm's {plugin} plug-in, or build the program with an MPI whose plug-in "
                "srun has."
            )
            self.bad.update(self.hosts)
            self.end_step(run, "FAIL")
            return
        argv = [
            "srun",
            "--quiet",
            f"--nodes={len(self.hosts)}",
            f"--ntasks={len(self.hosts)}",
            "--ntasks-per-node=1",
            "sh",
            "-c",
            HOST_REPORT,
            self.options.program,
            self.rank_exec,
            self.pairs_program,
        ]
        launch = self.engine.start(
            argv,
            self.env,
            os.path.join(step.folder, "probe.stdout"),
            os.path.join(step.folder, "probe.stderr"),
            Watch(SLURM_PREFLIGHT_LIMIT),
        )
        self.engine.wait([launch])
        status = launch.status or 0
        said = read_text(os.path.join(step.folder, "probe.stdout"))
        lines = said.split("\n")
        self.facts = facts.parse_facts(said)
        reference = self.reference_sum(lines)
        stderr = read_text(os.path.join(step.folder, "probe.stderr"))
        result = "pass"
        for host in self.hosts:
            line = next(
                (l for l in lines if l.startswith(f"mpi-hello-probe {host} ")), ""
            )
            if not line:
                step.details.append(
                    f"{host}: srun could not start a task there (exit {status}): "
                    f"{judge._first_line(stderr)}"
                )
                self.bad.add(host)
                result = "FAIL"
                continue
            found = self.judge_report(run, host, line, reference)
            if found == "FAIL":
                result = "FAIL"
            elif found == "warn" and result != "FAIL":
                result = "warn"
        self.end_step(run, result)

    def preflight(self) -> None:
        mode = self.options.mode
        if mode == "hosts":
            self.preflight_hosts()
        elif mode == "slurm":
            self.preflight_slurm()
        else:
            self.self_name[self.hosts[0]] = self.hosts[0]
        self.here = socket.gethostname()
        for host in self.hosts:
            if self.self_name.get(host) == self.here:
                self.launching = host

    # --- the plan

    def announce(self) -> str:
        """Plans the steps (follow-ups add to them), and says what is
        checked, with what."""
        hosts, options = self.hosts, self.options
        if len(hosts) >= 2 and options.pair_mode == "ring":
            count = len(hosts)
            self.pairs = (
                [(0, 1), (1, 0)]
                if count == 2
                else [(i, (i + 1) % count) for i in range(count)]
            )
        if options.mode == "hosts":
            self.total = len(hosts) + 1 + len(self.pairs)
        elif options.mode == "slurm":
            self.total = 2 + len(self.pairs)
        else:
            self.total = 1
        if options.mode != "local" and options.pair_mode != "ring" and len(hosts) >= 2:
            self.total += 1
        where = {
            "hosts": f"{len(hosts)} hosts from {options.hostfile}",
            "slurm": f"{len(hosts)} nodes of Slurm job {os.environ.get('SLURM_JOB_ID', '')}",
            "local": "this machine",
        }[options.mode]
        return (
            f"mpi-hello-check: {where}; {options.program} ({mpi_name(self.program_flavour)}), "
            f"launcher {self.launcher.mpiexec[0]} ({self.launcher.name} {self.launcher.version})\n"
        )

    def run_groups(self) -> None:
        """The whole group, then the probe over every host that has it and
        the pairs that stand in for it where it is missing, or the ring."""
        probe_next = self.options.pair_mode != "ring" and self.options.mode != "local"
        name, nprocs = self.whole_group()
        self.drive(
            self.run_group("group", name, nprocs, self.hosts, after_launch=probe_next)
        )
        if probe_next:
            probe_hosts = self.probe_hosts()
            probe = self.run_probe(probe_hosts)
            if probe and self.main_probe:
                self.run_speed_step()
            self.fallback_pairs()
            self.total += len(self.pairs)
        for i, j in self.pairs:
            a, b = self.hosts[i], self.hosts[j]
            self.drive(self.run_group("pair", f"{a} -> {b}", 2, [a, b]))

    def fallback_pairs(self) -> None:
        """The groups of two of the program that stand in for the probe on
        the hosts where it is not, or that test the greeting of a host whose
        program is another file: each sends to the next host of the file and
        receives from the one before."""
        count = len(self.hosts)
        for i, host in enumerate(self.hosts):
            if host not in self.ring:
                continue
            after, before = (i + 1) % count, (i + count - 1) % count
            self.pairs.append((i, after))
            if before != after and self.hosts[before] not in self.ring:
                self.pairs.append((before, i))

    # --- the pair probe

    def probe_hosts(self) -> list[str]:
        return [h for h in self.hosts if h not in self.bad and h not in self.no_pairs]

    def start_probe_in(
        self,
        folder: str,
        hosts: list[str],
        measure: bool = True,
        speed_only: bool = False,
        give_up: bool = False,
    ) -> Launch:
        """Starts the pair probe over the hosts, two ranks a host under Open
        MPI; links measured again for their speed have answered already,
        each way over a connection of its own: one rank a host measures
        them. With ``give_up``, it is ended early where hosts are cut off from
        the others (judge.GiveUp), which its judgement names."""
        copies = 1 if speed_only else probe_copies(self.flavour)
        ranks = ranks_over_hosts(copies * len(hosts), hosts)
        self.plan(folder, ranks, copies)
        # Each round: a slot of 1.25 deadlines, and a measurement of about a
        # second at most; two deadlines a round leave room for both.
        # Links measured again are met in the full schedule.
        quick = self.quick and not speed_only
        rounds = probe_rounds(len(hosts), quick)
        limit = self.options.time_limit + rounds * (2 * PAIRS_DEADLINE + 1)
        watch = Watch(
            limit + 3,
            complete=lambda lines: judge.ranks_that_wrote(
                self.group_launcher, lines, "mpi-hello-pairs-done "
            )
            >= len(ranks),
            # An MPI known to hang in leaving is not waited for at all.
            grace=0 if self.launcher.hangs_leaving_over_tcp() else PAIRS_GRACE,
            grace_at_least=GRACE_AT_LEAST,
            done_mark="mpi-hello-pairs-done ",
            dones=len(ranks),
            join_mark="mpi-hello-pairs-joined ",
            joins=len(ranks),
            stall=PAIRS_STALL,
            # Its ranks start as a group's do.
            join_by=self.options.time_limit,
            # Its lines are what the check needs: it goes on while the
            # launcher ends.
            detach=True,
            give_up=(
                judge.GiveUp(len(hosts))
                if give_up and self.relaunches < GIVE_UP_AT_MOST
                else None
            ),
        )
        program = [
            self.pairs_program,
            "--copies",
            str(copies),
            "--deadline",
            str(PAIRS_DEADLINE),
            "--measure",
            measure_seconds(len(hosts)) if measure else "0",
        ]
        if quick:
            program.append("--quick")
        argv = self.group_argv(folder, ranks, program)
        env = {**self.env, "MPIEXEC_TIMEOUT": str(limit)}
        launch = self.start(folder, argv, watch, env)
        # Written while the probe starts.
        self.write_command(folder, os.path.basename(folder), argv, env)
        return launch

    def start_early_probe(self, group_index: int) -> None:
        """Starts the probe in the folder of the step after the whole
        group's, as soon as that group's launch has ended: the group is
        judged while the probe's ranks start."""
        self.early_probe = None
        hosts = self.probe_hosts()
        if len(hosts) < 2:
            return
        folder = os.path.join(self.work, f"step.{group_index + 1}")
        os.makedirs(folder)
        self.early_probe = _Early(
            folder, self.start_probe_in(folder, hosts, give_up=True)
        )

    def abandon_early_probe(self) -> None:
        """Ends the probe that start_early_probe started, and removes its
        folder: the whole group runs again first."""
        early, self.early_probe = self.early_probe, None
        if early is None:
            return
        self.engine.end(early.launch, "abandoned")
        self.engine.run_until(lambda: not early.launch.running)
        shutil.rmtree(early.folder, ignore_errors=True)

    def launch_probe(
        self, kind: str, name: str, hosts: list[str], measure: bool = True
    ) -> tuple[StepRun, judge.ProbeJudgement]:
        """One step that launches the pair probe over the hosts (or takes up
        the one that start_early_probe started); leaves the step open. The
        probe, and the probe over a half of the hosts, give up on the hosts
        cut off from the others."""
        early, self.early_probe = self.early_probe, None
        run = self.begin(kind, name, "-", "-", hosts, made=early is not None)
        if early:
            launch = early.launch
            run.start = launch.start
        else:
            launch = self.start_probe_in(
                run.step.folder, hosts, measure, give_up=kind in ("probe", "split")
            )
        return run, self.judge_probe(run.step.folder, launch)

    def judge_probe(self, folder: str, launch: Launch) -> judge.ProbeJudgement:
        self.engine.wait([launch])
        if launch.running:
            self.detached.append((folder, launch))
        end = self.write_end(folder, launch)
        plan = Plan.parse(read_text(os.path.join(folder, "plan")))
        judgement = judge.diagnose_probe(
            plan, end, self.split(folder, plan), PAIRS_STALL, self.quick
        )
        tally = launch.watch.give_up
        if launch.ended == "given-up" and isinstance(tally, judge.GiveUp):
            judgement.given_up = [plan.hosts[host] for host in tally.given_up]
        _write(
            os.path.join(folder, "findings"),
            "".join(f"{f}\n" for f in judgement.findings),
        )
        return judgement

    def run_probe(
        self, hosts: list[str], probe_of: str = "", measure: bool = True
    ) -> str:
        """The probe over every pair of the hosts, once; where it cannot
        start, halves of the hosts find the ones that break every launch,
        and the probe runs once more over the others, as often as that
        finds more. Returns its verdict."""
        if len(hosts) < 2:
            return ""
        if self.group_started_nowhere and hosts == self.hosts:
            run, judgement = self.probe_not_launched(hosts)
        else:
            run, judgement = self.launch_probe(
                "probe", f"every pair of {len(hosts)} hosts (probe)", hosts, measure
            )
        rest: list[str] = []
        while self.cut_off(judgement, hosts) or judgement.verdict == "FAIL start":
            if self.cut_off(judgement, hosts):
                hosts = self.give_up_on(run, judgement, hosts)
            else:
                run.step.details += judgement.findings
                self.end_step(run, "FAIL", "start")
                found = len(self.breaking)
                self.find_breaking_hosts(hosts)
                if len(self.breaking) == found:
                    return judgement.verdict
                hosts = rest = [h for h in hosts if h not in self.breaking]
            if len(hosts) < 2:
                return "" if not rest else judgement.verdict
            run, judgement = self.launch_probe(
                "probe",
                f"every pair of the {len(hosts)} other hosts (probe)",
                hosts,
                measure,
            )
        links = judgement.probe.links if judgement.probe else []
        passed = sum(link.verdict == "pass" for link in links)
        failed = sum(link.verdict == "FAIL" for link in links)
        which = f"probe {probe_of}" if probe_of else "probe"
        if self.quick and not probe_of:
            which = "probe (--quick)"
        if rest:
            which = f"probe of the {len(hosts)} other hosts"
        elif self.given_up and not probe_of:
            which = f"probe without {judge.listed(self.given_up)}"
        run.step.name = f"{which}: {passed} of {len(links)} directed links answered with the right bytes"
        if failed:
            run.step.details.append(
                f"{failed} directed links failed; each follows, with its retests"
            )
        run.step.details += [f for f in judgement.findings if " -> " not in f]
        self.end_step(run, judgement.result, judgement.cause)
        assert judgement.probe is not None
        if not probe_of:
            self.main_probe = judgement.probe
        self.record_links(judgement.probe)
        return judgement.verdict

    def probe_not_launched(
        self, hosts: list[str]
    ) -> tuple[StepRun, judge.ProbeJudgement]:
        """The probe over every host, where the whole group started on
        none of them: a launch over the same hosts would wait out its limit
        as well (a launcher whose daemons connect to each other starts
        nowhere where one of them cannot be reached), so it is not launched,
        and halves of the hosts look for what breaks it."""
        run = self.begin(
            "probe", f"every pair of {len(hosts)} hosts (probe)", "-", "-", hosts
        )
        run.seconds = 0.0
        finding = (
            "not launched: the whole group started on none of these hosts within its "
            "time limit, and a launch over all of them would wait as long"
        )
        return run, judge.ProbeJudgement("FAIL", "start", [finding])

    def cut_off(self, judgement: judge.ProbeJudgement, hosts: list[str]) -> list[str]:
        """The hosts that the probe gave up on, or, as often as it may
        start again, those whose ranks were stuck in MPI_Init when it was
        ended, where they are fewer than half of the hosts: the probe
        learns no more of the others' links while they wait. Where most
        were stuck, the few that got through are what stalled them
        (probe_silent_hosts)."""
        if judgement.given_up:
            return judgement.given_up
        few = 2 * len(judgement.stuck) < len(hosts)
        return judgement.stuck if few and self.relaunches < GIVE_UP_AT_MOST else []

    def give_up_on(
        self, run: StepRun, judgement: judge.ProbeJudgement, hosts: list[str]
    ) -> list[str]:
        """Ends the step of a probe given up on hosts, with their links that
        failed as steps of their own, which their retests prove apart;
        returns the other hosts, over which the probe starts again."""
        cut = self.cut_off(judgement, hosts)
        self.given_up += cut
        self.relaunches += 1
        assert judgement.probe is not None
        # A link of a cut host failed where its receiver reported the
        # greeting missing, also where the sender's own lines never came
        # (the probe was ended before they left it) and the probe's own
        # judgement left the link unproven.
        failed = [
            replace(link, verdict="FAIL")
            for link in judgement.probe.links
            if {link.source, link.dest} & set(cut)
            and link.verdict in ("FAIL", "unproven")
            # Not the links of the rounds that the end cut short.
            and {link.opened, link.answered} & {"no-answer", "wrong", "error"}
        ]
        run.step.name = f"probe: given up on {judge.listed(cut)}"
        one = len(cut) == 1
        again = (
            f"the probe starts again without {'it' if one else 'them'}, and "
            f"{'its' if one else 'their'} links are tried alone"
        )
        if judgement.given_up:
            run.step.details.append(
                f"no greeting into {'it' if one else 'each of these hosts'} arrived over "
                "a connection that its sender opened, or none out of it arrived, from or "
                f"to the first {judge.GIVE_UP_AFTER} partners it met or more, while "
                f"greetings between other hosts did ({len(failed)} directed links "
                f"failed): {again}"
            )
        else:
            # Stuck: none of their links is known, and each is tried alone.
            run.step.details += [f for f in judgement.findings if " -> " not in f]
            run.step.details.append(again)
        self.end_step(run, "FAIL", "given-up")
        self.total += 1
        stuck = [h for h in judgement.stuck if h in cut and h not in self.silent]
        self.record_links(judge.ProbeLinks(failed, stuck, [], []))
        return [h for h in hosts if h not in cut]

    def record_links(self, probe: judge.ProbeLinks) -> None:
        """Every link of the probe, as evidence for the conclusions, and
        each that failed as a step of its own, which its retests follow."""
        self.probed = True
        self.silent += probe.silent
        for link in probe.links:
            if link.verdict == "unproven":
                continue
            wrong = "wrong" in (link.opened, link.answered)
            cause = "greeting" if link.verdict == "FAIL" and wrong else "-"
            pair = [link.source, link.dest]
            name = f"{link.source} -> {link.dest}"
            self.evidence.append(
                Step(0, "link", link.verdict, cause, 0.0, name, *pair, pair)
            )
            if link.verdict != "FAIL":
                continue
            run = self.begin("link", name, *pair, pair)
            run.seconds = 0.0
            said = judge.link_finding(link).split(" ", 3)[3]
            run.step.details.append(f"in the probe, {said}")
            self.end_step(run, "FAIL", cause)

    def find_breaking_hosts(self, hosts: list[str]) -> bool:
        """The hosts among these, where the probe cannot start, that break
        every launch, by halves: a half where the probe starts is sound, and
        a half where it does not is halved again, down to single hosts, each
        tried alone with the program. A half where the probe starts and
        gives up on a host cut off from the others has found that host: a
        launcher whose daemons connect to each other cannot start over it
        either, and the probe over the others is tried next, before any
        other half. Where both halves are sound, the fault lies between them:
        cross_pairs. Where neither is, and a host of each
        fails alone too, the hosts fail alike, and what they share is the
        cause (the launcher, its host, the network to them): halving would
        cost a launch and a time limit a host, and stops there. True where a
        single host broke."""
        if len(hosts) == 1:
            step = self.drive(
                self.run_group("split", f"{hosts[0]} alone, 2 processes", 2, hosts)
            )
            if step.result != "FAIL":
                return False
            self.breaking.append(hosts[0])
            self.bad.add(hosts[0])
            return True
        half = len(hosts) // 2
        parts = [hosts[:half], hosts[half:]]
        failed = []
        cut_off = False
        for part in parts:
            if len(part) == 1:
                failed += [part] if self.find_breaking_hosts(part) else []
                continue
            # Whether it starts is the question here, not how fast its links
            # are.
            run, judgement = self.launch_probe(
                "split",
                f"the probe over {len(part)} of them: {judge.listed(part)}",
                part,
                False,
            )
            if judgement.given_up:
                self.give_up_on(run, judgement, part)
                self.breaking += judgement.given_up
                # The probe over the others, next, tells whether the half
                # not yet tried breaks it too.
                cut_off = True
                break
            run.step.details += judgement.findings
            self.end_step(run, judgement.result, judgement.cause)
            if judgement.verdict == "FAIL start":
                failed.append(part)
        if not failed:
            if not cut_off:
                self.cross_pairs(half, hosts)
            return False
        if len(failed) == 2 and len(hosts) > 4 and self.fail_alike(parts):
            return False
        for part in failed:
            if len(part) > 1:
                self.find_breaking_hosts(part)
        return False

    def fail_alike(self, parts: list[list[str]]) -> bool:
        """Where neither half started: the first host of each alone. Where
        both fail too, the hosts fail alike; it says so, and they are not
        named for it."""
        tried = [part[0] for part in parts]
        if not all(self.find_breaking_hosts([host]) for host in tried):
            return False
        for host in tried:
            self.breaking.remove(host)
            self.bad.discard(host)
        count = sum(len(part) for part in parts)
        self.proven.append(
            f"neither half of these {count} hosts started the probe, nor {tried[0]} or "
            f"{tried[1]} alone: the hosts fail alike, so look at what they share (the "
            "launcher, the host it runs on and its firewall, the network to them) before "
            "each host; the check halved them no further"
        )
        return True

    def cross_pairs(self, half: int, hosts: list[str]) -> None:
        """Where the probe cannot start over the hosts but can over each
        half, the groups of two of the program that find the link between
        them: the halves' hosts paired, both ways, and each host with one
        that passed elsewhere, both ways. At most twice as many as there are
        hosts."""
        left, right = hosts[:half], hosts[half:]
        pairs = []
        for i in range(max(len(left), len(right))):
            a, b = left[i % len(left)], right[i % len(right)]
            pairs += [(a, b), (b, a)]
        other = next(
            (h for h in self.hosts if h not in hosts and h not in self.bad), ""
        )
        if other:
            for host in hosts:
                pairs += [(host, other), (other, host)]
        pairs = pairs[: 2 * len(self.hosts)]
        self.total += len(pairs)
        self.run_groups_of_two("retest", " alone", pairs)

    # --- speed

    def run_speed_step(self) -> None:
        """The steps that judge what the probe measured, after measuring
        again, in one probe over only their hosts, apart from the load of
        the others, the links that lost large messages and the slowest that
        no slow host explains: the speed (a warning where it found
        anything), then the large messages (a FAIL where a link lost
        them)."""
        probe = self.main_probe
        assert probe is not None
        if not probe.speeds:
            return
        self.speeds = probe.speeds
        self.total += 3 if probe.tcp else 2
        run = self.begin("speed", "speed", "-", "-", self.hosts)
        lossy = [(s.source, s.dest) for s in probe.speeds if statistics.is_lossy(s)]
        sound = [s for s in probe.speeds if not statistics.is_lossy(s)]
        # Each kind apart, in a probe of a few hosts: over more, the load
        # of its own ranks is what it would measure.
        folder = run.step.folder
        candidates = statistics.speed_candidates(sound, self.factor)[:SPEED_RETESTS]
        alone = self.measure_apart(os.path.join(folder, "apart"), candidates)
        lost_alone = self.measure_apart(
            os.path.join(folder, "apart-large"), lossy[:LOSS_RETESTS]
        )
        entries = [
            (s.hosts[0], f"{s.seconds:.1f}")
            for s in self.steps
            if s.kind == "preflight" and s.result == "pass" and len(s.hosts) == 1
        ]
        found = statistics.judge_speeds(
            sound,
            self.factor,
            self.options.slow_factor,
            [s for s in alone if not statistics.is_lossy(s)],
            probe.inits,
            entries,
        )
        self.named += found.named
        self.slow_links = found.slow_links
        run.step.name = (
            f"speed: {len(sound)} directed links, median {found.bandwidth_mb} MB/s, "
            f"{found.rtt_ms} ms a round trip"
        )
        run.step.details += found.findings
        if found.findings:
            self.end_step(run, "warn", "slow")
        else:
            self.end_step(run, "pass")
        losing = self.judge_packet_loss(probe.tcp, probe.speeds)
        self.judge_losses(probe.speeds, lost_alone, losing)

    def judge_packet_loss(
        self, counters: list[TcpCounters], speeds: list[Speed]
    ) -> list[str]:
        """The step of lost packets, from what TCP did on each host while
        the probe ran (where the probe could read it) and from its pings;
        the hosts named."""
        if not counters:
            return []
        lost = statistics.judge_packet_loss(counters, speeds)
        run = self.begin("packets", "lost packets", "-", "-", self.hosts)
        run.seconds = 0.0
        needless = f" (and {lost.needless} that had arrived)" if lost.needless else ""
        run.step.name = (
            f"lost packets: TCP resent {statistics.share(lost.resent, lost.sent)} of "
            f"the probe's {lost.sent} segments{needless}, {lost.out_of_order} arrived "
            "out of order"
        )
        self.named += lost.named
        run.step.details += lost.findings
        self.end_step(run, "warn" if lost.named else "pass", "lost")
        return lost.named

    def judge_losses(
        self, speeds: list[Speed], alone: list[Speed], losing: list[str]
    ) -> None:
        """The step of the large messages, from what the probe measured;
        ``losing``, the hosts that TCP's counters show losing packets."""
        losses = statistics.judge_losses(speeds, alone)
        run = self.begin("large", "large messages", "-", "-", self.hosts)
        run.seconds = 0.0
        self.named += losses.named
        run.step.details += losses.findings
        ends = {h for link in losses.lossy for h in link}
        for host in [h for h in losing if h in ends]:
            run.step.details.append(
                f"{host} also loses packets, by TCP's counters (see lost packets): a bad "
                "cable or port loses large messages too, as an MTU that differs does"
            )
        if losses.lossy:
            run.step.name = (
                f"large messages: {len(losses.lossy)} of {len(speeds)} directed links "
                "lose them"
            )
            self.end_step(run, "FAIL", "large")
            return
        senders = Counter(s.source for s in speeds if s.large_due)
        due = sum(senders.values())
        run.step.name = (
            f"large messages: {losses.carried} of {len(speeds)} directed links carried "
            f"{losses.largest} bytes intact"
            if losses.carried
            else f"large messages: none sent, all {due} directed links too slow"
        )
        if due < len(speeds):
            run.step.details.append(
                f"{len(speeds) - due} links were sent none: over so many hosts, each "
                f"sends one over {max(senders.values(), default=0)} of its links at most"
            )
        if 0 < losses.carried < due:
            run.step.details.append(
                f"{due - losses.carried} links too slow to carry one within its "
                "deadline were sent none"
            )
        self.end_step(run, "pass")

    def measure_apart(self, folder: str, links: list[tuple[str, str]]) -> list[Speed]:
        """The probe once more, over only the hosts of these links; what it
        measured of them."""
        hosts = [h for h in self.hosts if any(h in link for link in links)]
        if len(hosts) < 2:
            return []
        os.makedirs(folder)
        launch = self.start_probe_in(folder, hosts, speed_only=True)
        judgement = self.judge_probe(folder, launch)
        wanted = set(links)
        speeds = judgement.probe.speeds if judgement.probe else []
        return [s for s in speeds if (s.source, s.dest) in wanted]

    # --- follow-ups

    def judge_facts(self) -> None:
        """What the hosts have, held against each other: a step of its own,
        a warning, where it finds anything."""
        judged = facts.judge_facts(
            self.facts,
            max(
                probe_copies(self.flavour), whole_group_ranks_a_host(self.options.slots)
            ),
            self.group_launcher,
        )
        self.cure = judged.cure
        if not judged.findings:
            return
        count = len(self.facts)
        run = self.begin(
            "facts",
            f"what {count} hosts have: interfaces, MTUs, /dev/shm",
            "-",
            "-",
            judged.hosts,
        )
        run.step.details += judged.findings
        run.seconds = 0.0
        self.end_step(run, "warn")

    def prove_cure(self) -> None:
        """Where groups failed and hosts share an address, the whole group
        once more, with the MPI kept to the interface on which each host has
        an address of its own: whether that cures it, before the user tries
        it."""
        failed = any(s.result == "FAIL" and s.kind != "preflight" for s in self.steps)
        if self.cure is None or not failed or self.options.iface:
            return
        hosts = [h for h in self.hosts if h not in self.bad]
        if self.options.mode == "local" or len(hosts) < 2:
            return
        iface, network = self.cure
        self.total += 1
        each = whole_group_ranks_a_host(self.options.slots)
        name = (
            f"all {len(hosts)} hosts, {each} ranks each, the MPI kept to {iface} "
            f"(--iface {iface})"
        )
        saved = (self.options.iface, self.message_flags, self.env)
        self.options.iface = iface
        self.message_flags, extra = self.launcher.message_network(iface)
        self.env = {**self.env, **extra}
        try:
            step = self.drive(self.run_group("cure", name, each * len(hosts), hosts))
        finally:
            self.options.iface, self.message_flags, self.env = saved
        keep = self.group_launcher.keep_to_interface(iface, network)
        if step.result in ("pass", "warn"):
            self.proven.append(
                f"kept to {iface} ({network}), the whole group passed: the address that "
                f"the hosts share is what failed the groups above. {keep}."
            )
        else:
            step.details.append(
                f"kept to {iface} ({network}), the whole group still failed: the address "
                "that the hosts share is not all that is wrong."
            )

    def run_follow_ups(self) -> None:
        """The retests of the probe's failed links, then the pairs that tell
        which way, and which host, a failed pair fails."""
        self.run_retests()
        follow_ups = judge.plan_follow_ups(self.steps, self.hosts)
        self.total += len(follow_ups)
        self.run_groups_of_two("follow-up", "", follow_ups)

    def probe_silent_hosts(self) -> bool:
        """Where most hosts were silent in the probe, the few that spoke
        are what stalled them: under MPICH a rank that cannot connect to a
        host stalls in MPI_Init, while that host gets through. The probe
        runs once more over the silent hosts alone; true where it passed,
        which proves every link among them."""
        silent = list(self.silent)
        if len(silent) < 2 or 2 * len(silent) <= len(self.hosts):
            return False
        self.total += 1
        verdict = self.run_probe(
            silent, f"of the {len(silent)} hosts that stalled", False
        )
        return verdict in ("pass -", "warn -")

    def run_retests(self) -> None:
        """Each failed link of the probe alone, with the program; a failed
        link that passed alone failed only under the probe's load, and
        becomes a warning."""
        if not self.probed:
            return
        proven = self.probe_silent_hosts()
        retests = judge.plan_retests(self.evidence, self.silent, self.hosts, proven)
        self.total += len(retests)
        self.run_groups_of_two("retest", " alone", retests)
        for step in judge.settle_links(self.steps, self.evidence, self.silent):
            write_atomically(
                os.path.join(step.folder, "details"),
                "".join(f"{d}\n" for d in step.details),
            )

    # --- the record

    def record(self) -> RunRecord:
        links: list[LinkState] = self.main_probe.links if self.main_probe else []
        return RunRecord(
            self.options.mode,
            list(self.hosts),
            self.factor,
            self.steps,
            links,
            self.evidence,
            self.speeds,
            self.slow_links,
            list(self.named),
            folder=self.work,
        )


class _Buffer:
    """A step's progress, held until the steps before it have shown
    theirs."""

    def __init__(self) -> None:
        self.parts: list[str] = []

    def write(self, text: str) -> None:
        self.parts.append(text)

    def flush(self) -> None:
        pass

    def getvalue(self) -> str:
        return "".join(self.parts)


def _report_line(text: str) -> str:
    return next(
        (line for line in text.split("\n") if line.startswith("mpi-hello-probe ")), ""
    )


def _write(path: str, text: str) -> None:
    with open(path, "w", encoding="utf-8", errors="surrogateescape") as file:
        file.write(text)


def _output(argv: list[str]) -> str:
    try:
        done = subprocess.run(
            argv,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            text=True,
            errors="replace",
        )
        return done.stdout
    except OSError as error:
        return str(error)
