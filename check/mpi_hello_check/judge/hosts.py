"""A host's pre-flight judged: its report of itself, or why it could not
be entered."""

from __future__ import annotations

import re
from dataclasses import dataclass, field

from .. import tags
from ..states import Result
from .text import first_line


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
    tag, _node, name, address, has_program, has_helper, has_pairs, sha = words[:8]
    report = HostReport(Result.FAIL)
    details = report.details
    if tag != tags.HOST_REPORT.strip() or not sha:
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
        report.result = Result.PASS
        report.self_name = name
    if report.result == Result.FAIL:
        report.bad = True
        return report
    if has_pairs != "ok" and pair_mode != "ring":
        details.append(
            f"{host}: the pair probe, {pairs_program}, is not there; this host's links are "
            "tested with the program instead, in a ring with its neighbours. Install "
            "mpi-hello-check with the program, at the same path on every host."
        )
        report.no_pairs = report.ring = True
        report.result = Result.WARN
    if reference_sum and sha != reference_sum:
        details.append(
            f"{host}: its {program} is not the same file as {reference_where} (their "
            "SHA-256 differ): another build? Its greeting is tested with the program, in "
            "a ring with its neighbours."
        )
        if pair_mode != "ring":
            report.ring = True
        report.result = Result.WARN
    if address.startswith("127.") or address == "::1":
        details.append(
            f"{host}: its own name, {name}, resolves there to {address}, a loopback "
            "address. An MPI that takes a host's address from its name then gives the "
            f"other hosts an address that leads nowhere, and their connections to {host} "
            "fail. Debian's installer puts the host name on 127.0.1.1 in /etc/hosts: put "
            "the host's network address on that line instead (or remove the line, where "
            "DNS knows the name)."
        )
        report.result = Result.WARN
    elif address == "none":
        details.append(
            f"{host}: its own name, {name}, does not resolve there; add it to /etc/hosts or DNS."
        )
        report.result = Result.WARN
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
