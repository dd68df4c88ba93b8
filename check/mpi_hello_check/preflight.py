"""The pre-flight: before any group runs, each host is visited (through the
agent, or as a task of srun) and reports whether the program, rank-exec
and the probe are there, the program's SHA-256, its name and address, and
what it has (``facts``). What the visits found is the run's inventory of
its hosts."""

from __future__ import annotations

import hashlib
import os
import random
import shlex
import socket
import subprocess
from collections import Counter
from dataclasses import dataclass, field, replace
from typing import Callable

from . import between_hosts, connections, facts, judge, path_mtu, relay, tags
from .folders import read_text
from .launches import Launches
from .launchers import mpi_name, srun_lists_mpi_plugin, srun_mpi_plugin
from .recipe import Recipe
from .steps import StepRun, Steps
from .supervise import Launch, Watch
from .states import Ended, Result

# How many hosts one host enters at once for the pre-flight, each within
# --preflight-timeout; under Slurm one step visits every node, within twice
# that.
PREFLIGHT_AT_ONCE = relay.PREFLIGHT_AT_ONCE
# The longest list of this machine's addresses that the tasks of an srun
# step are given, in one argument, for the connection test (the kernel
# takes 128 KiB): beyond it, on a network split that many ways, the test
# is left out.
ADDRESSES_AT_MOST = 100_000

# What each host reports of itself: its name for Slurm (or its host name),
# its host name, the address that name resolves to there, whether the
# program ($0), rank-exec ($1) and the pair probe ($2) are there, and the
# program's SHA-256; then what it has (facts.GATHER), and the addresses of
# the names after those three ($w): all of them, or, as a task of srun given
# every node's name, its own (the SLURM_PROCID-th) and the next NAMES_EACH,
# around. The host name is read as the kernel keeps it, as hostname prints
# it: this runs on every host.
HOST_REPORT = (
    r"""set -f; w=; i=0; p=${SLURM_PROCID:-}; c=$(($# - 2))
for x; do i=$((i + 1)); [ "$i" -ge 3 ] || continue
[ -z "$p" ] || [ $(((i - 3 - p % c + c) % c)) -le """
    + str(facts.NAMES_EACH)
    + r""" ] || continue; w="$w $x"; done
{ read -r h </proc/sys/kernel/hostname; } 2>/dev/null || h=$(hostname); set -- "$0" "$1" "$2" $(getent ahostsv4 "$h"); a=${4:-}
p=missing; [ ! -x "$1" ] || p=ok; r=missing; [ ! -x "$2" ] || r=ok
q=missing; [ ! -x "$3" ] || q=ok; set -- $(sha256sum "$1" 2>/dev/null)
n=${SLURMD_NODENAME:-$h}; echo """
    + f'"{tags.HOST_REPORT}'
    + r"""$n $h ${a:-none} $p $r $q ${1:-none}"
"""
    + facts.GATHER
)


@dataclass
class Inventory:
    """The hosts of a run, and what the pre-flight found of them: those no
    group can run on (bad), the name each gives itself, those without the
    probe (no_pairs) or whose links a ring of the program tests (ring),
    what each has, and which of them is this machine (launching)."""

    hosts: list[str]
    bad: set[str] = field(default_factory=set)
    self_name: dict[str, str] = field(default_factory=dict)
    no_pairs: set[str] = field(default_factory=set)
    ring: set[str] = field(default_factory=set)
    # Hosts that give another host's name for themselves, where no rank's
    # report proves that it ran there.
    unplaceable: set[str] = field(default_factory=set)
    facts: dict[str, facts.HostFacts] = field(default_factory=dict)
    launching: str = ""
    here: str = ""
    # Hosts that no connection got into, or none out of, in the pre-flight,
    # each with its finding: kept out of the whole group and the probe, and
    # proven apart.
    kept_out: dict[str, str] = field(default_factory=dict)
    # What the pre-flight says once, with the whole group.
    notes: list[str] = field(default_factory=list)
    # Of each host kept out for its connections with other hosts, those
    # to prove it with, the best first: hosts that could not reach it.
    partners: dict[str, list[str]] = field(default_factory=dict)

    def probe_hosts(self) -> list[str]:
        """The hosts the probe runs over: those fit for it."""
        return [
            h
            for h in self.hosts
            if h not in self.bad and h not in self.no_pairs and h not in self.kept_out
        ]

    def whole_hosts(self) -> list[str]:
        """The hosts the whole group runs over: all but those kept out."""
        return [h for h in self.hosts if h not in self.kept_out]


def report_line(text: str) -> str:
    """A visit's report of its host, out of what it wrote."""
    return next((l for l in text.split("\n") if l.startswith(tags.HOST_REPORT)), "")


def lines_by_host(said: str) -> dict[str, str]:
    """The lines of one output that many hosts wrote (an srun step's) that
    name each host second: its report, its facts and its connections."""
    found: dict[str, list[str]] = {}
    for line in said.split("\n"):
        words = line.split(" ", 2)
        if len(words) >= 2 and words[0].startswith("mpi-hello-"):
            found.setdefault(words[1], []).append(line)
    return {host: "\n".join(lines) for host, lines in found.items()}


def command_output(argv: list[str]) -> str:
    """What a command wrote, both streams together, or why it did not run."""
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


def only_here(hosts: list[str], reached: list[str], here: str, limit: int) -> list[str]:
    """Where srun, on a node of its own allocation, heard from that node
    alone and from none of two others or more, the finding: what they
    share is the node it runs on."""
    others = [h for h in hosts if h != here]
    if here not in reached or len(others) < 2 or set(reached) & set(others):
        return []
    return [
        f"srun, here on {here}, heard within {limit} s from its own node only: the "
        f"step daemons of the other {len(others)} nodes could not connect back to it "
        f"(a firewall on {here} dropping incoming connections?). Run the check from "
        "another node to test the others."
    ]


@dataclass
class Preflight:
    """Visits the hosts, as steps, and fills in the inventory."""

    steps: Steps
    launches: Launches
    recipe: Recipe
    inventory: Inventory

    def run(self) -> Inventory:
        mode = self.recipe.options.mode
        hosts = self.inventory.hosts
        if mode == "hosts":
            self.visit_hosts()
        elif mode == "slurm":
            self.visit_nodes()
        else:
            self.inventory.self_name[hosts[0]] = hosts[0]
        self.inventory.here = socket.gethostname()
        for host in hosts:
            if self.inventory.self_name.get(host) == self.inventory.here:
                self.inventory.launching = host
        return self.inventory

    def report_command(self, names: tuple[str, ...] = (), then: str = "") -> str:
        """The visit's command; the host resolves ``names`` too, and runs
        the shell line ``then`` last."""
        recipe = self.recipe
        words = [recipe.options.program, recipe.rank_exec, recipe.pairs_program, *names]
        script = HOST_REPORT + "\n" + then
        return "sh -c " + " ".join(shlex.quote(word) for word in [script] + words)

    def reference_sum(self, reports: list[str]) -> tuple[str, str]:
        """The SHA-256 that the program must have on every host, and whose
        it is: this host's program's, where it is here, or else the one
        most hosts reported."""
        try:
            with open(self.recipe.options.program, "rb") as file:
                return hashlib.sha256(file.read()).hexdigest(), "the one here"
        except OSError:
            pass
        sums = Counter(
            words[7]
            for words in (report.split() for report in reports)
            if len(words) >= 8
            and words[0] == tags.HOST_REPORT.strip()
            and words[7] != "none"
        )
        return (sums.most_common(1)[0][0] if sums else ""), "the one most hosts have"

    def judge_report(
        self, details: list[str], host: str, line: str, reference: tuple[str, str]
    ) -> str:
        recipe, inventory = self.recipe, self.inventory
        report = judge.judge_host_report(
            host,
            line,
            recipe.options.program,
            recipe.rank_exec,
            recipe.pairs_program,
            recipe.options.pair_mode,
            *reference,
        )
        details += report.details
        if report.bad:
            inventory.bad.add(host)
            return report.result
        inventory.self_name[host] = report.self_name
        if report.no_pairs:
            inventory.no_pairs.add(host)
        if report.ring:
            inventory.ring.add(host)
        return report.result

    def visit_hosts(self) -> None:
        """Enters every host, flat or through relays (``relay``), each
        within its own limit, then judges them in the hostfile's order. It
        waits only for its own visits: the whole group may be running
        beside them."""
        hosts = self.inventory.hosts
        first = self.steps.begun + 1
        folders = [self.steps.make_folder(first + i) for i in range(len(hosts))]
        folder_of = dict(zip(hosts, folders))
        options = self.recipe.options
        limit = options.preflight_limit
        listener = connections.Listener()
        sources = connections.source_addresses(hosts)
        listener.expected = sum(1 for h in hosts if sources[h])

        def command(offset: int) -> str:
            host = hosts[offset]
            test = (
                connections.visit_line(
                    sources[host], listener.port, listener.token, host
                )
                if sources[host]
                else ""
            )
            return self.report_command(facts.name_sample(hosts, offset), test)

        job = self.job({h: command(i) for i, h in enumerate(hosts)}, options.flat)
        if not job.through_tree():
            # Visited flat in an order of their own, each run another: the
            # hosts each connects into are those heard from just before it,
            # and so a block of hosts behind one switch is seldom next to
            # itself. Through relays, their answers come interleaved.
            job = replace(job, hosts=random.sample(hosts, len(hosts)))
        if job.through_tree():
            how = (
                f"through {min(job.fanout, len(hosts))} relays (--fanout "
                f"{job.fanout}), each visiting its share"
            )
        else:
            how = f"{min(PREFLIGHT_AT_ONCE, len(hosts))} at a time"
        self.steps.progress.write(
            f"mpi-hello-check: pre-flight: entering {len(hosts)} hosts, {how}, each "
            f"within {limit} s (--preflight-timeout)\n"
        )
        visits = self.visits(
            lambda h: (f"{folder_of[h]}/probe.stdout", f"{folder_of[h]}/probe.stderr"),
            lambda host, _: listener.gone(host),
        )
        try:
            found = visits.run(job)
        finally:
            met = listener.close()
        launches = [
            found.get(h, relay.Visited(None, Ended.TIMEOUT, limit)) for h in hosts
        ]
        entered = [h for h, visited in zip(hosts, launches) if visited.status == 0]
        for host, head in visits.relayed_by.items():
            with open(f"{folder_of[host]}/relayed-by", "w") as file:
                file.write(f"{head}\n")
        said = [read_text(f"{f}/probe.stdout") for f in folders]
        reports = [report_line(text) for text in said]
        kept_out = self.judge_connections(
            entered, dict(zip(hosts, said)), met, sources, listener
        )
        for host, text in zip(hosts, said):
            found = list(facts.parse_facts(text).values())
            if found:
                self.inventory.facts[host] = found[0]
        reference = self.reference_sum(reports)
        black_holes = self.probe_packet_sizes(entered)
        passed = 0
        for offset, host in enumerate(hosts):
            launch = launches[offset]
            tested = connections.said_by_visit(said[offset], host)
            result = self.judge_visit(
                host,
                launch,
                folders[offset],
                reports[offset],
                reference,
                black_holes.get(host, ""),
                kept_out.get(host, ""),
                tested.waited if tested else 0.0,
            )
            passed += result == Result.PASS
        self.steps.progress.write(
            f"mpi-hello-check: pre-flight: {passed} of {len(hosts)} hosts passed\n"
        )

    def job(self, commands: dict[str, str], flat: bool = True) -> relay.Job:
        """Visits of the hosts that ``commands`` names, each running its
        command through the agent within the pre-flight's limit."""
        options, recipe = self.recipe.options, self.recipe
        return relay.Job(
            list(commands),
            commands,
            [*recipe.agent_words, *recipe.agent_options],
            options.preflight_limit,
            options.fanout,
            flat,
            recipe.support_dir,
        )

    def visits(
        self,
        files: Callable[[str], tuple[str, str]],
        told: Callable[[str, relay.Visited], None] = lambda host, visited: None,
    ) -> relay.Visits:
        """This machine's visits, each host's output in ``files``, telling
        ``told`` of each as it ends."""
        return relay.Visits(
            self.launches.engine,
            files,
            told,
            env=dict(self.recipe.env),
            work=self.steps.work,
        )

    def judge_connections(
        self,
        hosts: list[str],
        said: dict[str, str],
        met: dict[str, str],
        sources: dict[str, str],
        listener: connections.Listener,
        entry: str = "ssh",
    ) -> dict[str, str]:
        """The finding of each of ``hosts`` that no connection got into, or
        none out of, from this machine or from the other hosts; where all
        failed, none, and a note."""
        here = socket.gethostname()
        # A visit's report gives its host's name third.
        named = {h: report_line(said.get(h, "")).split()[2:3] for h in hosts}
        local = next((h for h in hosts if named[h] == [here]), "")
        findings = {}
        tested: dict[str, connections.Said] = {}
        for host in hosts:
            told = connections.said_by_visit(said.get(host, ""), host)
            if told is None:
                continue
            tested[host] = told
            findings[host] = connections.judge_host(
                host, told, met.get(host), here, sources[host], entry
            )
        verdict = connections.judge_all(findings, list(tested), local)
        skip = set(verdict.kept_out) | {h for h in tested if findings[h]}
        between = between_hosts.judge(
            listener.peers, tested, skip, here, listener.addresses, local
        )
        for note in (verdict.note, between.note):
            if note:
                self.say_once(note)
        self.inventory.partners = between.partners
        return {**verdict.kept_out, **between.kept_out}

    def say_once(self, note: str) -> None:
        """What the pre-flight says once, now and with the whole group."""
        self.steps.progress.write(f"mpi-hello-check: pre-flight: {note}\n")
        self.inventory.notes.append(note)

    def probe_packet_sizes(self, hosts: list[str]) -> dict[str, str]:
        """The finding of each of ``hosts`` to which the path from this
        machine loses packets of its MTU while small ones arrive."""
        found = self.inventory.facts

        def interface_mtu(host: str, address: str) -> int:
            return found[host].mtu_at(address) if host in found else 0

        targets = path_mtu.targets_of(hosts, interface_mtu)
        return path_mtu.judge_sizes(targets, path_mtu.probe_sizes(targets))

    def visit_again(self, hosts: list[str]) -> dict[str, facts.HostFacts]:
        """What each host's links show now (facts.CARRIER_AGAIN), by a
        visit as the pre-flight's, as many at once and each within the
        same limit; a host that does not answer is left out."""
        folder = os.path.join(self.steps.work, "links-again")
        os.makedirs(folder, exist_ok=True)
        command = "sh -c " + shlex.quote("n=-\n" + facts.CARRIER_AGAIN)
        visits = self.visits(lambda h: (f"{folder}/{h}.stdout", f"{folder}/{h}.stderr"))
        visits.run(self.job({h: command for h in hosts}))
        found = {}
        for host in hosts:
            said = facts.parse_facts(read_text(os.path.join(folder, f"{host}.stdout")))
            if said:
                found[host] = next(iter(said.values()))
        return found

    def judge_visit(
        self,
        host: str,
        launch: Launch | relay.Visited,
        folder: str,
        report: str,
        reference: tuple[str, str],
        black_hole: str = "",
        kept_out: str = "",
        waited: float = 0.0,
    ) -> str:
        """One host's pre-flight step, from its visit (and the findings of
        an MTU black hole on the way to it, and of connections that do not
        get through); its result. Its time leaves out what the visit
        ``waited`` on other hosts' visits."""
        run = self.steps.begin(
            "preflight", f"pre-flight {host}", "-", "-", [host], made=True, quiet=True
        )
        run.seconds = max(0.0, (launch.seconds() or 0.0) - waited)
        status = launch.status or 0
        if launch.ended == Ended.TIMEOUT:
            status = 124 if status != 137 else 137
        if status != 0:
            stderr = read_text(f"{folder}/probe.stderr")
            agent = self.recipe.agent_words[0]
            run.step.details.append(
                judge.judge_entry(
                    host, status, stderr, agent, self.recipe.options.preflight_limit
                )
            )
            self.inventory.bad.add(host)
            self.steps.end(run, Result.FAIL)
            return Result.FAIL
        details = run.step.details
        result = self.judge_report(details, host, report, reference)
        result = self.judge_found(details, host, result, black_hole, kept_out)
        self.steps.end(run, result)
        return result

    def judge_found(
        self, details: list[str], host: str, result: str, black_hole: str, kept_out: str
    ) -> str:
        """A host's result once an MTU black hole on the way to it, and
        connections that do not get through (``kept_out``), are judged."""
        if black_hole and result != Result.FAIL:
            # Its ranks would leave every group waiting to its limit.
            details.append(black_hole)
            self.inventory.bad.add(host)
            result = Result.FAIL
        if kept_out and result != Result.FAIL:
            details.append(
                f"{kept_out} Its ranks are kept out of the whole group and the probe, "
                "and it is tried apart."
            )
            self.inventory.kept_out[host] = kept_out
            result = Result.FAIL
        return result

    def visit_nodes(self) -> None:
        """srun has the MPI plug-in, and every node is fit: one step over
        the nodes, whose tasks test the connections too. Each node that
        does not pass has a step of its own, as a visited host has; the
        srun step holds the others."""
        recipe, hosts, inventory = self.recipe, self.inventory.hosts, self.inventory
        plugin = srun_mpi_plugin(recipe.flavour)
        limit = 2 * recipe.options.preflight_limit
        # Said before the step's progress line, which its end completes.
        self.steps.progress.write(
            f"mpi-hello-check: pre-flight: one srun step over {len(hosts)} nodes, "
            f"within {limit} s (twice --preflight-timeout)\n"
        )
        run = self.steps.begin(
            "preflight", f"pre-flight srun --mpi={plugin}", "-", "-", hosts
        )
        step = run.step
        listing = command_output(["srun", "--mpi=list"])
        if not srun_lists_mpi_plugin(plugin, listing):
            step.details.append(
                f"srun has no MPI plug-in '{plugin}', which {mpi_name(recipe.flavour)} needs to "
                f"start a group (srun --mpi=list shows: {' '.join(listing.split())}). Install "
                f"Slurm's {plugin} plug-in, or build the program with an MPI whose plug-in "
                "srun has."
            )
            inventory.bad.update(hosts)
            self.steps.end(run, Result.FAIL)
            return
        listener = connections.Listener()
        sources = connections.source_addresses(hosts)
        addresses = connections.addresses_word(sources)
        test = ""
        if addresses and len(addresses) <= ADDRESSES_AT_MOST:
            listener.expected = len(hosts)
            test = connections.visit_line(addresses, listener.port, listener.token)
        elif addresses:
            self.say_once(
                "the nodes reach this machine at too many addresses to tell each "
                "task its own: connections are not tested"
            )
        engine = self.launches.engine
        try:
            launch = engine.start(
                self.node_step(test),
                dict(recipe.env),
                f"{step.folder}/probe.stdout",
                f"{step.folder}/probe.stderr",
                Watch(limit),
            )
            engine.wait([launch])
        finally:
            met = listener.close()
        said = read_text(f"{step.folder}/probe.stdout")
        inventory.facts = facts.parse_facts(said)
        by_node = lines_by_host(said)
        stderr = read_text(f"{step.folder}/probe.stderr")
        why = judge.first_line(stderr) or (
            f"it said nothing, and was ended at the pre-flight's limit of {limit} s"
            if launch.ended == Ended.TIMEOUT
            else "it said nothing"
        )
        here = {h: sources[h] or addresses.split(" ", 1)[0] for h in hosts}
        result, failed = self.judge_nodes(
            run, by_node, met, here, listener, f"(exit {launch.status or 0}): {why}"
        )
        reached = [h for h in hosts if report_line(by_node.get(h, ""))]
        shared = only_here(hosts, reached, socket.gethostname(), limit)
        if shared:
            # What they share fails them all, in the one step.
            step.details += [d for details in failed.values() for d in details]
            step.details += shared
            self.steps.end(run, Result.FAIL)
            return
        step.hosts = [h for h in hosts if h not in failed]
        self.steps.end(run, result)
        self.steps.plan(len(failed))
        for host, details in failed.items():
            tested = connections.said_by_visit(by_node.get(host, ""), host)
            alone = self.steps.begin(
                "preflight", f"pre-flight {host}", "-", "-", [host]
            )
            waited = tested.waited if tested else 0.0
            alone.seconds = max(0.0, run.step.seconds - waited)
            alone.step.details += details
            self.steps.end(alone, Result.FAIL)

    def node_step(self, test: str) -> list[str]:
        """The pre-flight's srun step: one task a node, each reporting its
        node, then running the connection test (``test``). It overlaps any
        step already on the nodes, as the groups do: where the check itself
        runs as a step of the job, a step that waited for its processors
        would wait out its limit."""
        recipe, hosts = self.recipe, self.inventory.hosts
        return [
            "srun",
            "--quiet",
            "--overlap",
            f"--nodes={len(hosts)}",
            f"--ntasks={len(hosts)}",
            "--ntasks-per-node=1",
            "sh",
            "-c",
            HOST_REPORT + "\n" + test,
            recipe.options.program,
            recipe.rank_exec,
            recipe.pairs_program,
            # Each task resolves its own node's name and the next ones'.
            *hosts,
        ]

    def judge_nodes(
        self,
        run: StepRun,
        by_node: dict[str, str],
        met: dict[str, str],
        here: dict[str, str],
        listener: connections.Listener,
        why_not: str,
    ) -> tuple[str, dict[str, list[str]]]:
        """Each node's report, and its connections, judged: the srun step
        gets the details of those that pass, and its result (a warning
        where one warns) is returned with each of the others and its own
        details; ``why_not`` is what srun said, for a node that no task
        reported."""
        hosts = self.inventory.hosts
        reports = {h: report_line(by_node.get(h, "")) for h in hosts}
        reference = self.reference_sum(list(reports.values()))
        reached = [h for h in hosts if reports[h]]
        black_holes = self.probe_packet_sizes(reached)
        kept_out = self.judge_connections(
            reached, by_node, met, here, listener, "slurmd"
        )
        result, failed = Result.PASS, {}
        for host in hosts:
            details: list[str] = []
            if not reports[host]:
                details.append(f"{host}: srun could not start a task there {why_not}")
                self.inventory.bad.add(host)
                failed[host] = details
                continue
            found = self.judge_report(details, host, reports[host], reference)
            found = self.judge_found(
                details, host, found, black_holes.get(host, ""), kept_out.get(host, "")
            )
            if found == Result.FAIL:
                failed[host] = details
                continue
            run.step.details += details
            if found == Result.WARN:
                result = Result.WARN
        return result, failed
