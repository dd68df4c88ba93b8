"""The scheduler acts on the verdict (--drain, --resume): each Slurm node
whose fault the check confirmed is drained, with a reason the check owns
("mpi-hello-check: ..."), and a node that the check drained, and that
passes now, is resumed. Gathering (the nodes' states, from sinfo), judging
(``plan``, a pure function of the record, the faults and the states) and
acting (scontrol) are apart.

Only a fault of the node's own is drained: one that groups with partners
who passed show (connections into it fail, every group with it fails), or
its pre-flight, a visit to it alone. A link between two hosts that pass
everything else, links that failed only under the probe's load, and
warnings drain nothing; nor does a run that ended early. Where more nodes
fail than --drain-max, or the launching host is named, none is drained: a
fault on the launching side, or a switch, is likelier than so many bad
nodes. A node that is drained, down or reserved already is left alone;
one drained by anyone else, for another reason, is never resumed."""

from __future__ import annotations

import re
import shlex
import subprocess
from dataclasses import dataclass, field

from .hosts import InputError
from .records import NodeAction as Action
from .records import RunRecord, Step
from .states import Result

PREFIX = "mpi-hello-check: "
# The states in which a node is someone else's to change (sinfo's %T, the
# long form, without its flags).
NOT_OURS = ("drain", "down", "fail", "maint", "reserved", "planned", "future", "power")
REASON_AT_MOST = 120
SCONTROL_SECONDS = 60


@dataclass
class NodeState:
    """A Slurm node as sinfo shows it: its state (idle, allocated,
    draining, drained, down, reserved, ...) and its reason ("" for none)."""

    name: str
    state: str
    reason: str = ""

    @property
    def ours_to_change(self) -> bool:
        return not any(word in self.state for word in NOT_OURS)

    @property
    def drained_by_us(self) -> bool:
        return "drain" in self.state and self.reason.startswith(PREFIX)


def action_line(action: Action) -> str:
    """The line of an action that ends the table."""
    if action.action == "keep":
        return f"{action.node}: left alone, {action.result}"
    done = {"drain": "drained", "resume": "resumed"}[action.action]
    if action.result == "dry run":
        return (
            f"{action.node}: would be {done} (--dry-run): {shlex.join(action.command)}"
        )
    if action.result != "done":
        return f"{action.node}: not {done}: {action.result}"
    return f"{action.node}: {done}, {action.reason}"


@dataclass
class Plan:
    """The actions, and what the check says of those it did not take."""

    actions: list[Action] = field(default_factory=list)
    notes: list[str] = field(default_factory=list)


def node_faults(steps: list[Step], rule_faults: dict[str, str]) -> dict[str, str]:
    """Each host's own fault, in a few words: the conclusions' host rules,
    then a pre-flight that failed (its first finding, shortened, the node
    named "it", as the rules name it: sinfo shows its name beside)."""
    faults = dict(rule_faults)
    for step in steps:
        if step.kind == "preflight" and step.result == Result.FAIL:
            for host in step.hosts:
                said = next((d for d in step.details if d.startswith(f"{host}: ")), "")
                said = said[len(host) + 2 :] if said else "its pre-flight failed"
                name = re.compile(rf"(?<![\w.-]){re.escape(host)}(?![\w.-])")
                faults.setdefault(
                    host, name.sub("it", said.split("; ")[0].split(": ")[0])
                )
    return faults


def drain_at_most(given: int, nodes: int) -> int:
    """--drain-max, or a tenth of the nodes checked, at least one."""
    return given if given > 0 else max(1, nodes // 10)


def _reason(fault: str) -> str:
    text = " ".join(f"{PREFIX}{fault}".split())
    return text if len(text) <= REASON_AT_MOST else text[: REASON_AT_MOST - 3] + "..."


def scontrol(node: str, state: str, reason: str = "") -> list[str]:
    command = ["scontrol", "update", f"nodename={node}", f"state={state}"]
    return command + [f"reason={reason}"] if reason else command


def plan(
    record: RunRecord,
    faults: dict[str, str],
    states: dict[str, NodeState],
    drain_max: int,
    drain: bool,
    resume: bool,
    launching: str,
) -> Plan:
    """What to drain and resume (see the module's text)."""
    out = Plan()
    if record.interrupted or record.error:
        out.notes.append("the run ended early: no node is drained or resumed")
        return out
    failed = [h for h in record.failed_hosts if h in record.hosts]
    if drain:
        _plan_drains(out, failed, faults, states, drain_max, launching)
    if resume:
        for host in record.hosts:
            state = states.get(host)
            if host in failed or state is None or "drain" not in state.state:
                continue
            if state.drained_by_us:
                out.actions.append(
                    Action(host, "resume", "it passes now", scontrol(host, "resume"))
                )
            else:
                out.actions.append(
                    Action(
                        host,
                        "keep",
                        state.reason,
                        result=f"drained by someone else ({state.reason or 'no reason'}); "
                        "never resumed by the check",
                    )
                )
    return out


def _plan_drains(
    out: Plan,
    failed: list[str],
    faults: dict[str, str],
    states: dict[str, NodeState],
    drain_max: int,
    launching: str,
) -> None:
    own = [h for h in failed if h in faults]
    if launching and launching in failed:
        out.notes.append(
            f"no node is drained: the launching host, {launching}, failed as well, and a "
            "fault on the launching side fails every node"
        )
        return
    if len(own) > drain_max:
        out.notes.append(
            f"no node is drained: {len(own)} nodes failed, more than --drain-max "
            f"{drain_max}; a fault on the launching side, or a switch they share, is "
            "likelier than so many bad nodes (see the conclusions above)"
        )
        return
    for host in failed:
        if host not in faults:
            out.notes.append(
                f"{host} is not drained: what failed it is not shown to be its own (a "
                "link between two hosts, or the load of the probe)"
            )
            continue
        state = states.get(host)
        reason = _reason(faults[host])
        if state is None:
            out.notes.append(f"{host} is not drained: Slurm does not know it")
        elif not state.ours_to_change:
            said = f", {state.reason}" if state.reason else ""
            out.actions.append(
                Action(
                    host, "keep", reason, result=f"it is {state.state} already{said}"
                )
            )
        else:
            out.actions.append(
                Action(host, "drain", reason, scontrol(host, "drain", reason))
            )


# --- gathering and acting


def _run(command: list[str]) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        command,
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=SCONTROL_SECONDS,
    )


def node_states(nodes: list[str]) -> dict[str, NodeState]:
    """The nodes' states and reasons, from sinfo; InputError where Slurm
    cannot be asked."""
    command = ["sinfo", "-h", "-N", "-n", ",".join(nodes), "-o", "%N|%T|%E"]
    try:
        listing = _run(command)
    except (OSError, subprocess.TimeoutExpired) as error:
        raise InputError(
            f"--drain and --resume ask Slurm for the nodes' states, and {command[0]} "
            f"could not run ({getattr(error, 'strerror', None) or error}); is Slurm's "
            "sinfo on the PATH?"
        ) from None
    if listing.returncode != 0:
        said = (listing.stderr.strip().splitlines() or [""])[0]
        raise InputError(
            f"Slurm could not list the nodes' states ({shlex.join(command[:3])} ...: "
            f"exit {listing.returncode}{': ' + said if said else ''}); is slurmctld "
            "reachable?"
        )
    states = {}
    for line in listing.stdout.splitlines():
        name, _, rest = line.partition("|")
        state, _, reason = rest.partition("|")
        reason = "" if reason.strip() == "none" else reason.strip()
        states[name] = NodeState(name, state.strip().rstrip("*~#!%$@^-"), reason)
    return states


def act(actions: list[Action], dry_run: bool) -> list[str]:
    """Runs each action's command (none with ``dry_run``); what failed."""
    failures = []
    for action in actions:
        if action.action == "keep":
            continue
        if dry_run:
            action.result = "dry run"
            continue
        try:
            done = _run(action.command)
        except (OSError, subprocess.TimeoutExpired) as error:
            action.result = f"{getattr(error, 'strerror', None) or error}"
        else:
            said = " ".join((done.stderr or done.stdout).split())
            action.result = (
                "done" if done.returncode == 0 else f"exit {done.returncode}: {said}"
            )
        if action.result != "done":
            failures.append(f"{shlex.join(action.command)} failed: {action.result}")
    return failures
