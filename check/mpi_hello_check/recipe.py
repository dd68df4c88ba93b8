"""What each launch of a run is, before it starts: the launcher and the
network it keeps the MPI to, and from them each group's and each probe's
argument list, environment and what to watch in its output.

A ``Recipe`` never changes; the group kept to another interface is
another recipe (``kept_to``)."""

from __future__ import annotations

import os
import shlex
from dataclasses import dataclass, field, replace
from typing import Mapping

from . import budget, judge, tags
from .expected import expected_stdout
from .launchers import (
    Command,
    GroupLauncher,
    Launcher,
    Srun,
    is_root,
    physical_cores,
    probe_copies,
    reports_member_died,
    srun_mpi_plugin,
)
from .options import Options
from .records import Plan
from .schedule import Schedule
from .supervise import Watch

# Seconds a group may go on after its every rank has printed its line, where
# the MPI is known to hang leaving: as long as it took to print them, at
# least GRACE_AT_LEAST and at most GRACE_AFTER_LAST_LINE. Leaving MPI asks
# less of the hosts than joining it did, so a group that is well takes less
# time to end than that.
GRACE_AFTER_LAST_LINE = 5
GRACE_AT_LEAST = 1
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
# pings and bursts end a measurement first).
PAIRS_MEASURE_BUDGET = 3.0
PAIRS_MEASURE_AT_MOST = 0.05
# Over thousands of hosts, a speed for each of the millions of links is
# more than the check reads in time: the probe measures in only so many of
# its rounds that about this many directed links are measured, each host's
# as many as the others', spread over the rounds (never fewer than
# PAIRS_MEASURED_ROUNDS_AT_LEAST). A host that is slow is slow over each of
# its links, and so many of them name it as surely as all do; a link of
# its own that is slow is found only where it is among them.
PAIRS_MEASURED_LINKS = 100_000
PAIRS_MEASURED_ROUNDS_AT_LEAST = 8
# Seconds the probe's ranks may leave MPI_Init after the first has (or as
# long as the first took, where that is longer): they leave it together,
# past the fence that ends it, and a rank that has not by then is stuck in
# it (MPICH stalls so where it cannot connect).
PAIRS_STALL = 3
# Seconds a launch may go on after its launcher said that a member died:
# it ends them by itself within a second (Open MPI's daemons take a few
# over many hosts), or has hung.
DIED_GRACE = 5
# The most ranks the whole group runs on a host, whatever slots the
# hostfile gives: enough for ranks to share a host's memory, few enough
# that the group costs about what one rank a host would.
WHOLE_GROUP_RANKS_AT_MOST = 4


def measured_rounds(hosts: int, rounds: int) -> int:
    """The rounds of a probe of so many that measure (see
    PAIRS_MEASURED_LINKS): each measures a link of every host."""
    wanted = max(PAIRS_MEASURED_ROUNDS_AT_LEAST, -(-PAIRS_MEASURED_LINKS // hosts))
    return min(rounds, wanted)


def measure_seconds(rounds: int) -> str:
    """What each direction of each link measures for, in a probe of so
    many rounds: its share of the budget, at most PAIRS_MEASURE_AT_MOST."""
    share = PAIRS_MEASURE_BUDGET / (2 * max(rounds, 1))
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


@dataclass(frozen=True)
class ProbeLaunch:
    """A launch of the pair probe, before it starts."""

    ranks: list[str]
    copies: int
    # The rounds it runs (Schedule.word): those its counts are of.
    schedule: str
    command: Command
    env: dict[str, str]
    watch: Watch


@dataclass(frozen=True)
class Recipe:
    """The launcher of every group of a run, and the network it keeps the
    MPI to: ``group_launcher`` is srun, wrapping the build's launcher, in
    an allocation."""

    options: Options
    launcher: Launcher
    group_launcher: GroupLauncher
    rank_exec: str
    agent_exec: str
    pairs_program: str
    env: Mapping[str, str]
    # How the launcher enters the hosts: agent-exec where it may leave its
    # agents running, which notes each and becomes it.
    launcher_agent: str
    iface: str = ""
    message_flags: tuple[str, ...] = ()
    program_flavour: str = "unknown"
    # The check's own visits to the hosts, and the options they take.
    agent_words: tuple[str, ...] = field(default=("ssh",))
    agent_options: tuple[str, ...] = ()
    # What the launcher's rules ask of this machine: whether the check runs
    # as root, and the cores that Open MPI counts.
    machine: tuple[bool, int] = (False, 1)
    # When each pair of hosts was last proven, by the history, which a
    # budgeted probe chooses its rounds by.
    proven: Mapping[frozenset[str], str] = field(default_factory=dict)
    # Where the check is installed, the same on every host.
    support_dir: str = ""

    @classmethod
    def of(
        cls,
        options: Options,
        launcher: Launcher,
        support_dir: str,
        environ: Mapping[str, str],
    ) -> "Recipe":
        env = dict(environ)
        env["MPIEXEC_TIMEOUT"] = str(options.time_limit)
        agent_exec = os.path.join(support_dir, "agent-exec")
        launcher_agent = options.agent
        if launcher.leaves_agents():
            env["MPI_HELLO_AGENT"] = options.agent or "ssh"
            launcher_agent = agent_exec
        agent_words = tuple(shlex.split(options.agent or "ssh"))
        # ssh also gets batch mode (no password prompts) and a bounded wait
        # for the connection, for the check's own visits.
        agent_options: tuple[str, ...] = ()
        if os.path.basename(agent_words[0]) == "ssh":
            agent_options = ("-o", "BatchMode=yes", "-o", "ConnectTimeout=10")
        recipe = cls(
            options,
            launcher,
            Srun(launcher, "") if options.mode == "slurm" else launcher,
            os.path.join(support_dir, "rank-exec"),
            agent_exec,
            os.path.join(os.path.dirname(options.program), "mpi-hello-pairs"),
            env,
            launcher_agent,
            agent_words=agent_words,
            agent_options=agent_options,
            machine=(is_root(), physical_cores()),
            support_dir=support_dir,
        )
        return recipe.kept_to(options.iface) if options.iface else recipe

    @property
    def flavour(self) -> str:
        """The MPI that the groups run: the program's, where it is known."""
        if self.program_flavour == "unknown":
            return self.launcher.flavour
        return self.program_flavour

    @property
    def quick(self) -> bool:
        return self.options.pair_mode == "quick"

    @property
    def partial(self) -> bool:
        """Whether the probe meets only some of the pairs: --quick, or the
        rounds that --budget leaves room for."""
        return self.quick or self.options.budget > 0

    def for_program(self, flavour: str) -> "Recipe":
        """The same, for a program built with the MPI ``flavour``: under
        srun, that MPI's plug-in."""
        recipe = replace(self, program_flavour=flavour)
        if isinstance(self.group_launcher, Srun):
            plugin = srun_mpi_plugin(recipe.flavour)
            recipe = replace(recipe, group_launcher=Srun(self.launcher, plugin))
        return recipe

    def kept_to(self, iface: str) -> "Recipe":
        """The same, with the MPI's messages kept to the interface."""
        flags, extra = self.launcher.message_network(iface)
        return replace(
            self, iface=iface, message_flags=tuple(flags), env={**self.env, **extra}
        )

    def plan(
        self,
        ranks: list[str],
        self_name: Mapping[str, str],
        copies: int = 0,
        schedule: str = "",
    ) -> Plan:
        """The plan of a group of these ranks: rank r on ranks[r]."""
        return Plan(
            self.launcher.flavour,
            self.launcher.version,
            self.launcher.mpiexec[0],
            self.program_flavour,
            self.options.program,
            self.options.mode,
            self.options.time_limit,
            list(ranks),
            [self_name.get(host, host) for host in ranks],
            copies,
            schedule,
        )

    def group(self, folder: str, ranks: list[str], program: list[str]) -> Command:
        """The command that starts the program with rank r on the r-th host,
        its output tagged, each rank reporting its host, and the files it
        needs in the step's folder."""
        mode = self.options.mode
        if mode == "slurm":
            assert isinstance(self.group_launcher, Srun)
            return self.group_launcher.group_on_hosts(
                os.path.join(folder, "slurm-hostfile"), ranks, program, self.rank_exec
            )
        hosts = Command([])
        if mode == "hosts":
            hostfile = os.path.join(folder, "hostfile")
            agent = self.launcher_agent
            hosts = self.launcher.hosts_flags(hostfile, agent, "", self.iface, ranks)
        extra = [*hosts.argv, *self.message_flags]
        argv = self.launcher.group_argv(
            extra, len(ranks), program, self.rank_exec, self.machine
        )
        return hosts.and_(argv)

    def group_watch(self, nprocs: int) -> Watch:
        """What to watch in a group's output: its ranks' lines, and, where
        the MPI hangs leaving, whether the greeting's lines have come."""
        watch = Watch(
            self.options.time_limit + 3,
            grace=GRACE_AFTER_LAST_LINE,
            grace_at_least=GRACE_AT_LEAST,
            done_mark=tags.RANK_HOST,
            dones=nprocs,
            died=reports_member_died,
            died_grace=DIED_GRACE,
        )
        if self.launcher.hangs_leaving_over_tcp():
            launcher = self.group_launcher

            def complete(lines: list[str], nprocs: int = nprocs) -> bool:
                split = judge.split_output(launcher, lines, [])
                return all(rank in split.hosts for rank in range(nprocs)) and all(
                    split.stdout(rank).count("\n")
                    >= expected_stdout(nprocs, rank).count("\n")
                    for rank in (0, 1)
                )

            watch.complete = complete
        return watch

    def probe(
        self,
        folder: str,
        hosts: list[str],
        measure: bool = True,
        speed_only: bool = False,
        give_up: bool = False,
    ) -> ProbeLaunch:
        """The pair probe over the hosts, two ranks a host under Open MPI;
        links measured again for their speed have answered already, each way
        over a connection of its own: one rank a host measures them. With
        ``give_up``, it is ended early where hosts are cut off from the
        others."""
        copies = 1 if speed_only else probe_copies(self.flavour)
        ranks = ranks_over_hosts(copies * len(hosts), hosts)
        # Each round: a slot of 1.25 deadlines, and a measurement of about a
        # second at most; two deadlines a round leave room for both.
        # Links measured again are met in the full schedule.
        quick = self.quick and not speed_only
        schedule = Schedule(len(hosts), quick=quick)
        if self.options.budget > 0 and not speed_only and not quick:
            chosen = budget.choose_rounds(hosts, self.options.budget, self.proven)
            schedule = Schedule(len(hosts), chosen=tuple(chosen.rounds))
        rounds = schedule.slots()
        measuring = measured_rounds(len(hosts), rounds)
        limit = self.options.time_limit + rounds * (2 * PAIRS_DEADLINE + 1)
        launcher = self.group_launcher
        watch = Watch(
            limit + 3,
            complete=lambda lines: judge.ranks_that_wrote(
                launcher, lines, tags.PAIRS_DONE
            )
            >= len(ranks),
            # An MPI known to hang in leaving is not waited for at all.
            grace=0 if self.launcher.hangs_leaving_over_tcp() else PAIRS_GRACE,
            grace_at_least=GRACE_AT_LEAST,
            done_mark=tags.PAIRS_DONE,
            dones=len(ranks),
            join_mark=tags.PAIRS_JOINED,
            joins=len(ranks),
            stall=PAIRS_STALL,
            # Its ranks start as a group's do.
            join_by=self.options.time_limit,
            # Its lines are what the check needs: it goes on while the
            # launcher ends.
            detach=True,
            give_up=judge.GiveUp(len(hosts), schedule, copies) if give_up else None,
            died=reports_member_died,
            died_grace=DIED_GRACE,
        )
        program = [
            self.pairs_program,
            "--copies",
            str(copies),
            "--deadline",
            str(PAIRS_DEADLINE),
            "--measure",
            measure_seconds(measuring) if measure else "0",
            # Over thousands of hosts, a line for each greeting that passed
            # is more than the launcher carries and the check reads.
            "--count-passes",
        ]
        if quick:
            program.append("--quick")
        if schedule.chosen:
            program += ["--rounds", schedule.word()]
        if measure and measuring < rounds:
            program += ["--measure-in", str(measuring)]
        command = self.group(folder, ranks, program)
        env = {**self.env, "MPIEXEC_TIMEOUT": str(limit)}
        return ProbeLaunch(ranks, copies, schedule.word(), command, env, watch)
