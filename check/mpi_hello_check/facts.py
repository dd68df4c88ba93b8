"""What each host has, as its pre-flight visit reads it (its interfaces,
their addresses, MTUs and states, its /dev/shm), and
what the hosts' facts say when held against each other: pure functions,
from the visits' lines to findings.

The visit writes, besides its report line, a line a fact, each with the
host's name for itself:
    mpi-hello-addr HOST IFACE inet|inet6 ADDRESS/PREFIX
    mpi-hello-link HOST IFACE MTU STATE
    mpi-hello-shm HOST SIZE_KIB FREE_KIB
Lines of other tags (an older visit's) are passed over.
"""

from __future__ import annotations

import ipaddress
import re
from collections import Counter, defaultdict
from dataclasses import dataclass, field
from typing import Callable, Mapping

from .judge.text import listed
from .launchers import GroupLauncher

# What the visit runs after its report line (POSIX sh, with globbing off;
# $n is the host's name for itself). It starts four processes, ip, df, cat
# (the sysctl files of /proc answer only a read from their start, where the
# shell reads a byte at a time) and awk (for the clock, from a /proc/cpuinfo
# too long for the shell's read on a large host), and reads the rest with
# the shell's own read: a visit is run on every host.
# The interfaces and their MTUs are ip's, of the host's own network
# namespace, which /sys/class/net need not be (a container's, entered
# without mounting its own /sys).
GATHER = r"""
nl='
'
a=$(ip addr show 2>/dev/null)
IFS=$nl
for l in $a; do unset IFS; set -- $l
case $1 in
[0-9]*:) i=${2%:}; i=${i%%@*}; m=; s=; while [ $# -gt 1 ]; do case $1 in mtu) m=$2 ;; state) s=$2 ;; esac; shift; done
[ -z "$m" ] || echo "mpi-hello-link $n $i $m ${s:-unknown}"
[ "$i" = lo ] || { { read -r c </sys/class/net/"$i"/carrier_changes; } 2>/dev/null && echo "mpi-hello-carrier $n $i $c"; } ;;
inet|inet6) echo "mpi-hello-addr $n $i $1 $2" ;;
esac
IFS=$nl; done
unset IFS
s=$(df -Pk /dev/shm 2>/dev/null); set -- ${s##*$nl}; [ $# -lt 4 ] || echo "mpi-hello-shm $n $2 $4"
{ read -r m </etc/machine-id; } 2>/dev/null && [ -n "$m" ] && echo "mpi-hello-id $n $m"
echo "mpi-hello-limits $n $(ulimit -Sn) $(ulimit -Hn) $(ulimit -Sl)"
s=$(cat /proc/sys/net/core/somaxconn /proc/sys/net/ipv4/tcp_max_syn_backlog /proc/sys/net/ipv4/tcp_syncookies 2>/dev/null); set -- $s; [ $# -ne 3 ] || echo "mpi-hello-backlog $n $*"
b=; d=; m=; t=0; l=0; c=0
while IFS=: read -r _ k p; do case ",$k," in
*,cpu,*) b=/sys/fs/cgroup/cpu; d=$b$p ;;
,,) [ -n "$b" ] || [ ! -e /sys/fs/cgroup/cgroup.controllers ] || { b=/sys/fs/cgroup; d=$b$p; } ;;
esac; done </proc/self/cgroup 2>/dev/null
[ -z "$d" ] || { while read -r k v; do [ "$k" != nr_throttled ] || t=$v; done <"$d/cpu.stat"; } 2>/dev/null
while [ -n "$b" ]; do q=; p=
if [ -r "$d/cpu.max" ]; then read -r q p <"$d/cpu.max"; elif [ -r "$d/cpu.cfs_quota_us" ]; then read -r q <"$d/cpu.cfs_quota_us"; read -r p <"$d/cpu.cfs_period_us"; fi
case $q in '' | max | -*) ;; *) [ "${p:-0}" -le 0 ] || { x=$((q * 1000 / p)); [ -n "$m" ] && [ "$m" -le "$x" ] || m=$x; } ;; esac
[ "$d" != "$b" ] || break; d=${d%/*}; [ "${#d}" -ge "${#b}" ] || d=$b; done
{ read -r l _ </proc/loadavg; read -r s </sys/devices/system/cpu/online; } 2>/dev/null
IFS=,; for r in ${s:-}; do case $r in *-*) c=$((c + ${r#*-} - ${r%-*} + 1)) ;; ?*) c=$((c + 1)) ;; esac; done; unset IFS
mhz=$(awk -F: '/^cpu MHz/ { s += $2; k++ } END { if (k) printf "%d", s / k }' /proc/cpuinfo 2>/dev/null)
echo "mpi-hello-cpu $n ${m:-max} $t $l $c ${mhz:--}"
o=; for x in ${w:-}; do set -- $(getent ahostsv4 "$x"); z=
for y; do case $y in *[!0-9.]* | '') ;; *) case " $z " in *" $y "*) ;; *) z="$z $y" ;; esac ;; esac; done
set -- $z; IFS=,; o="$o $x=${*:-none}"; unset IFS; done
[ -z "$o" ] || echo "mpi-hello-resolve $n$o"
""".strip()

# How many other hosts' names each host resolves in its visit, beside its
# own: each name is resolved by as many, and the visits by H times as many.
NAMES_EACH = 3

# What a rank of either MPI wants of /dev/shm on its host, at the least:
# UCX (under MPICH) asks for 16 MiB, and Open MPI's shared-memory transport
# warns below about as much.
SHM_PER_RANK_KIB = 16 * 1024


@dataclass
class HostFacts:
    """What one host has: its interfaces' addresses (interface, address
    with its prefix), each interface's MTU and state, and the size and
    free space of its /dev/shm in KiB."""

    addresses: list[tuple[str, str]] = field(default_factory=list)
    links: dict[str, tuple[int, str]] = field(default_factory=dict)
    shm: tuple[int, int] | None = None
    # Its /etc/machine-id, which a clone of another machine shares.
    machine_id: str = ""
    # What a process that enters it as the launcher does may use: open files
    # (soft, hard) and locked memory in KiB (soft), as ulimit gives them
    # ("unlimited").
    limits: tuple[str, str, str] | None = None
    # What its processors give what enters it: the CPU quota of its cgroup
    # and those above it, in thousandths of a CPU (None: no quota), how
    # often that cgroup was throttled, the load average of a minute, and the
    # processors online.
    cpu: tuple[int | None, int, float, int] | None = None
    # The clock its processors run at now, on average, in MHz (0: unknown).
    mhz: int = 0
    # Its listen backlog: the connections that wait to be accepted on one
    # socket at most (net.core.somaxconn), the half-open ones
    # (net.ipv4.tcp_max_syn_backlog), and whether SYN cookies take over
    # from the half-open ones once those are full (net.ipv4.tcp_syncookies).
    backlog: tuple[int, int, int] | None = None
    # How often each interface (but the loopback) has lost or got back its
    # carrier since it came up, where sysfs shows it.
    carrier: dict[str, int] = field(default_factory=dict)
    # The IPv4 addresses that each name it was given resolves to there, in
    # order and joined by commas ("none").
    resolved: dict[str, str] = field(default_factory=dict)

    def mtu_at(self, address: str) -> int:
        """The MTU of the interface that holds ``address`` (0: none
        does)."""
        for iface, held in self.addresses:
            if held.split("/")[0] == address and iface in self.links:
                return self.links[iface][0]
        return 0


@dataclass
class FactsJudgement:
    """The findings of the hosts' facts, and the hosts they name; where
    hosts share an address, the interface and network on which each has an
    address of its own, to keep the MPI to."""

    findings: list[str] = field(default_factory=list)
    hosts: list[str] = field(default_factory=list)
    cure: tuple[str, str] | None = None


def parse_facts(text: str) -> dict[str, HostFacts]:
    """The facts in the visits' output, by the name each host gave."""
    facts: dict[str, HostFacts] = {}
    for line in text.split("\n"):
        words = line.split()
        if len(words) < 3 or not words[0].startswith("mpi-hello-"):
            continue
        tag, host = words[0], words[1]
        try:
            if tag == "mpi-hello-addr" and len(words) == 5:
                if words[3] in ("inet", "inet6"):
                    facts.setdefault(host, HostFacts()).addresses.append(
                        (words[2], words[4])
                    )
            elif tag == "mpi-hello-link" and len(words) == 5:
                facts.setdefault(host, HostFacts()).links[words[2]] = (
                    int(words[3]),
                    words[4].lower(),
                )
            elif tag == "mpi-hello-shm" and len(words) == 4:
                facts.setdefault(host, HostFacts()).shm = (int(words[2]), int(words[3]))
            elif tag == "mpi-hello-id" and len(words) == 3:
                facts.setdefault(host, HostFacts()).machine_id = words[2]
            elif tag == "mpi-hello-limits" and len(words) == 5:
                facts.setdefault(host, HostFacts()).limits = (
                    words[2],
                    words[3],
                    words[4],
                )
            elif tag == "mpi-hello-carrier" and len(words) == 4:
                facts.setdefault(host, HostFacts()).carrier[words[2]] = int(words[3])
            elif tag == "mpi-hello-backlog" and len(words) == 5:
                somaxconn, syn, cookies = (int(word) for word in words[2:])
                facts.setdefault(host, HostFacts()).backlog = (somaxconn, syn, cookies)
            elif tag == "mpi-hello-cpu" and len(words) in (6, 7):
                quota = None if words[2] == "max" else int(words[2])
                fact = facts.setdefault(host, HostFacts())
                fact.cpu = (quota, int(words[3]), float(words[4]), int(words[5]))
                if len(words) == 7 and words[6].isdigit():
                    fact.mhz = int(words[6])
            elif tag == "mpi-hello-resolve":
                answers = dict(word.partition("=")[::2] for word in words[2:])
                facts.setdefault(host, HostFacts()).resolved.update(answers)
        except ValueError:
            continue
    return facts


@dataclass
class Twins:
    """Hosts that answer as another: the findings, and the hosts that give
    another host's name for themselves, on which no rank's report of its
    host proves where it ran."""

    findings: list[str] = field(default_factory=list)
    unplaceable: set[str] = field(default_factory=set)


def find_twins(
    hosts: list[str], self_name: Mapping[str, str], facts: Mapping[str, HostFacts]
) -> Twins:
    """The hosts (in the hostfile's order) that give the name a host before
    them gives, or have its /etc/machine-id: a cloned machine, or a name
    set on two."""
    twins = Twins()
    by_name: dict[str, str] = {}
    by_id: dict[str, str] = {}
    for host in hosts:
        name = self_name.get(host, "")
        first = by_name.setdefault(name, host) if name else host
        if first != host:
            twins.unplaceable.update({first, host})
            twins.findings.append(
                f"{host} answers as {first}: both give the name {name} for themselves "
                "(a cloned machine, or one host name set on two?); ranks on them cannot "
                "be told apart, so where they ran is not proven. Give each host its own name"
            )
            continue
        fact = facts.get(host)
        if fact is None or not fact.machine_id:
            continue
        first = by_id.setdefault(fact.machine_id, host)
        if first != host:
            twins.findings.append(
                f"{host} and {first} have one /etc/machine-id, {fact.machine_id} (a cloned "
                "machine?): tools that tell hosts apart by it take them for one; give "
                "each its own (empty the file, then systemd-machine-id-setup)"
            )
    return twins


# What a rank of a job holds open beside a connection to each other rank:
# its streams, the MPI library's files, its shared memory.
FILES_BESIDE_CONNECTIONS = 32


def _limit(value: str) -> float:
    return float("inf") if value == "unlimited" else float(value)


def judge_limits(
    hosts: list[str], facts: Mapping[str, HostFacts]
) -> tuple[list[str], list[str]]:
    """The hosts that give a process entering them less than most hosts
    do: fewer open files (a job's ranks each hold a connection to the
    others), or less locked memory (RDMA wants it unlimited); with the
    size of job that would fail there. Hosts that give more are no fault.
    And the hosts whose hard limit of open files no process can raise to
    what a job of a rank a core over all these hosts needs."""
    limits = {h: facts[h].limits for h in hosts if h in facts and facts[h].limits}
    findings: list[str] = []
    named: list[str] = []
    for place, what in ((0, "open files"), (2, "locked memory")):
        values = {h: lim[place] for h, lim in limits.items()}  # type: ignore[index]
        if not all(re.fullmatch(r"[0-9]+|unlimited", v) for v in values.values()):
            continue
        counts = Counter(values.values()).most_common(2)
        if len(counts) < 2 or counts[0][1] == counts[1][1]:
            continue
        usual = counts[0][0]
        for host, value in values.items():
            if _limit(value) >= _limit(usual):
                continue
            named.append(host)
            if place == 0:
                ranks = max(int(value) - FILES_BESIDE_CONNECTIONS, 1)
                hard = limits[host][1]  # type: ignore[index]
                findings.append(
                    f"{host} lets a process hold {value} open files (ulimit -n; hard "
                    f"{hard}), where most hosts let it hold {usual}: a job of more than "
                    f"about {ranks} ranks whose ranks connect to each other fails there. "
                    "Raise nofile for it (/etc/security/limits.d/, or the ssh or Slurm "
                    "daemon's own limits)"
                )
            else:
                findings.append(
                    f"{host} lets a process lock {value} KiB of memory (ulimit -l), where "
                    f"most hosts let it lock {usual}: RDMA transports (InfiniBand, RoCE) "
                    "want it unlimited. Raise memlock for it"
                )
    job = sum(facts[h].cpu[3] for h in hosts if h in facts and facts[h].cpu)  # type: ignore[index]
    need = job + FILES_BESIDE_CONNECTIONS
    for host, lim in limits.items():
        hard = lim[1]  # type: ignore[index]
        if host in named or not hard.isdigit() or int(hard) >= need or job < 2:
            continue
        named.append(host)
        findings.append(
            f"{host} lets a process hold at most {hard} open files (ulimit -Hn): a job "
            f"of a rank a core over these {len(hosts)} hosts ({job} ranks), whose ranks "
            f"connect to each other, needs about {need} there. Raise the hard nofile "
            "limit for it"
        )
    return findings, list(dict.fromkeys(named))


# A host is busy where its load a processor is above BUSY_LOAD, and
# BUSY_FACTOR times the median of the others'.
BUSY_LOAD = 1.5
BUSY_FACTOR = 4
# A host's clock is held back where it runs below SLOW_CLOCK of the other
# hosts' median: idle processors of one model differ by their power saving,
# a throttled one runs at a fraction.
SLOW_CLOCK = 0.6


def judge_cpu(
    hosts: list[str], facts: Mapping[str, HostFacts], ranks_a_host: int
) -> tuple[list[str], list[str]]:
    """The hosts whose processors are held back from what enters them: a
    cgroup's quota of fewer CPUs than the ranks a host runs, a clock far
    below the other hosts', or a load far above theirs."""
    cpus = {h: facts[h].cpu for h in hosts if h in facts and facts[h].cpu}
    findings: list[str] = []
    named: list[str] = []
    for host, (quota, throttled, _, _) in cpus.items():  # type: ignore[misc]
        if quota is None or quota >= 1000 * ranks_a_host:
            continue
        named.append(host)
        times = {0: "", 1: ", and was held back once"}.get(
            throttled, f", and was held back {throttled} times"
        )
        findings.append(
            f"{host} gives what enters it {quota / 1000:.2f} of a CPU (a cgroup's CPU "
            f"quota{times}): the whole group's {ranks_a_host} ranks there, and a job's, "
            "wait for the processor, and run slower than on the other hosts. Lift the "
            "quota (cpu.max, or the CPUQuota= of the slice that ssh or the launcher "
            "starts in)"
        )
    clocks = {h: facts[h].mhz for h in hosts if h in facts and facts[h].mhz}
    for host, mhz in clocks.items():
        others = sorted(v for h, v in clocks.items() if h != host)
        if len(others) < 2 or host in named:
            continue
        usual = others[len(others) // 2]
        if mhz < SLOW_CLOCK * usual:
            named.append(host)
            findings.append(
                f"{host} runs its processors at {mhz} MHz, where the other hosts' "
                f"median is {usual} MHz (thermal throttling, a power cap, or a firmware "
                "setting?): ranks there compute and answer slower"
            )
    loads = {
        h: cpu[2] / cpu[3] for h, cpu in cpus.items() if cpu and cpu[3] > 0  # type: ignore[index]
    }
    for host, load in loads.items():
        others = sorted(v for h, v in loads.items() if h != host)
        if not others or host in named:
            continue
        usual = others[len(others) // 2]
        if load > BUSY_LOAD and load > BUSY_FACTOR * usual:
            load1, cores = cpus[host][2], cpus[host][3]  # type: ignore[index]
            named.append(host)
            findings.append(
                f"{host} is busy: a load of {load1:g} on its {cores} processors, where "
                f"the other hosts' median is {usual:.2f} a processor (a runaway job, or "
                "one that shares the host?): ranks there wait for the processor"
            )
    return findings, named


def judge_backlog(
    hosts: list[str], facts: Mapping[str, HostFacts], ranks: int
) -> tuple[list[str], list[str]]:
    """The hosts whose listen backlog is shorter than the other ranks of
    the whole group, ``ranks`` in all, which may all connect to one rank
    there at once: the connections past it are refused or dropped while
    they wait (UCX then says to raise net.core.somaxconn). Half-open
    connections count only where SYN cookies do not take over from them."""
    others = ranks - 1
    findings: list[str] = []
    named: list[str] = []
    for host in hosts:
        backlog = facts[host].backlog if host in facts else None
        if backlog is None:
            continue
        somaxconn, syn, cookies = backlog
        short = [f"net.core.somaxconn {somaxconn}"] if somaxconn < others else []
        if cookies == 0 and syn < others:
            short.append(f"net.ipv4.tcp_max_syn_backlog {syn}, with SYN cookies off")
        if not short:
            continue
        named.append(host)
        findings.append(
            f"{host}'s listen backlog is shorter ({' and '.join(short)}) than the "
            f"{others} other ranks of the whole group, which may connect to one rank "
            f"there at once: connections past it are refused while they wait. Raise it "
            f"there (sysctl net.core.somaxconn={max(4096, 2 * others)})"
        )
    return findings, named


# What a visit after the groups reads again: each interface's carrier
# changes, as GATHER does ($n is the host's name for itself).
CARRIER_AGAIN = r"""
for d in /sys/class/net/*; do i=${d##*/}; [ "$i" != lo ] || continue
{ read -r c <"$d/carrier_changes"; } 2>/dev/null && echo "mpi-hello-carrier $n $i $c"; done
""".strip()


def judge_flaps(
    hosts: list[str],
    before: Mapping[str, HostFacts],
    after: Mapping[str, HostFacts],
) -> tuple[list[str], list[str]]:
    """The hosts whose links lost their carrier, or got it back, between
    the pre-flight and a visit after the groups: a flapping cable, port or
    switch, which fails what runs over it while it is down, and nothing
    after it."""
    findings: list[str] = []
    named: list[str] = []
    for host in hosts:
        if host not in before or host not in after:
            continue
        was, now = before[host].carrier, after[host].carrier
        grown = {i: now[i] - was[i] for i in now if i in was and now[i] > was[i]}
        if not grown:
            continue
        named.append(host)
        changes = ", ".join(f"{i} {count} times" for i, count in sorted(grown.items()))
        findings.append(
            f"{host}: its link went down and came back while the check ran (the carrier "
            f"of {changes}, since its pre-flight): a flapping cable, switch port or "
            "network card? What ran over it while it was down failed; what ran after, "
            "passed"
        )
    return findings, named


def judge_across(
    hosts: list[str],
    facts: Mapping[str, HostFacts],
    ranks_a_host: int,
    here: Callable[[str], str],
) -> FactsJudgement:
    """What a host has that most of the others do not: the names it
    resolves, the limits and the processors it gives what enters it; and a
    listen backlog shorter than the whole group's ranks."""
    judged = FactsJudgement()
    for findings, named in (
        judge_names(hosts, facts, here),
        judge_limits(hosts, facts),
        judge_cpu(hosts, facts, ranks_a_host),
        judge_backlog(hosts, facts, ranks_a_host * len(hosts)),
    ):
        judged.findings += findings
        judged.hosts += [h for h in named if h not in judged.hosts]
    return judged


def name_sample(hosts: list[str], offset: int) -> tuple[str, ...]:
    """The names that the host at ``offset`` resolves: its own, and the
    next NAMES_EACH hosts' of the file, around."""
    count = min(NAMES_EACH, len(hosts) - 1)
    return tuple(hosts[(offset + step) % len(hosts)] for step in range(count + 1))


def judge_names(
    hosts: list[str], facts: Mapping[str, HostFacts], here: Callable[[str], str]
) -> tuple[list[str], list[str]]:
    """The hosts that resolve a host's name otherwise than the others that
    resolve it (an address of their own, or none), with both addresses, and
    those hosts; ``here`` resolves a name on this machine, where the hosts
    disagree. Where no address has most answers, it says so and names no
    host."""
    answers: dict[str, dict[str, str]] = {}
    for host in hosts:
        for name, addresses in facts.get(host, HostFacts()).resolved.items():
            found = sorted(set(addresses.split(","))) if addresses != "none" else []
            # A host's own name on a loopback address is named by its visit.
            if name == host and found and all(a.startswith("127.") for a in found):
                continue
            answers.setdefault(name, {})[host] = ",".join(found) or "none"
    findings: list[str] = []
    named: list[str] = []
    for name in hosts:
        said = answers.get(name, {})
        if len(set(said.values())) < 2:
            continue
        said = {**said, "this machine": here(name)}
        counts = Counter(a for a in said.values() if a != "none").most_common(2)
        if not counts:
            continue
        address, agree = counts[0]
        if len(counts) > 1 and counts[1][1] == agree:
            views = ", ".join(f"{who} {what}" for who, what in said.items())
            findings.append(
                f"the hosts do not agree on the address of {name} ({views}): check "
                "/etc/hosts and DNS on each"
            )
            continue
        agreeing = [who for who, what in said.items() if what == address]
        for who, what in said.items():
            if what == address:
                continue
            does = (
                f"cannot resolve {name}"
                if what == "none"
                else f"resolves {name} to {what}"
            )
            findings.append(
                f"{who} {does}, where {listed(agreeing)} resolve it to {address}: a stale "
                f"/etc/hosts or DNS cache on {who}? The MPI connects to the address that "
                "a host's name resolves to there"
            )
            if who in facts:
                named.append(who)
    return findings, list(dict.fromkeys(named))


def interface_nowhere(iface: str, facts: dict[str, HostFacts]) -> str:
    """Where no host that reported its interfaces has ``iface`` (--iface),
    the message that says so, naming theirs; else ""."""
    if not iface or not facts:
        return ""
    theirs = {name for fact in facts.values() for name in fact.links}
    if iface in theirs:
        return ""
    return (
        f"--iface {iface}: none of the {len(facts)} hosts that were entered has an "
        f"interface of that name (they have {', '.join(sorted(theirs)) or 'none'}); "
        "give one of theirs, or leave --iface out"
    )


def _interface(
    address: str,
) -> ipaddress.IPv4Interface | ipaddress.IPv6Interface | None:
    try:
        interface = ipaddress.ip_interface(address)
    except ValueError:
        return None
    if interface.ip.is_loopback or interface.ip.is_link_local:
        return None
    return interface


def _hosts_words(hosts: list[str]) -> str:
    return (
        ", ".join(hosts)
        if len(hosts) <= 6
        else f"{', '.join(hosts[:5])} and {len(hosts) - 5} more"
    )


def judge_facts(
    facts: dict[str, HostFacts], ranks_per_host: int, launcher: GroupLauncher
) -> FactsJudgement:
    """The hosts' facts held against each other: an address that more than
    one host has; hosts on one subnet whose MTUs differ; a /dev/shm with
    less room than the ranks a host runs want."""
    judged = FactsJudgement()
    _shared_addresses(facts, launcher, judged)
    _mtus(facts, judged)
    _shared_memory(facts, ranks_per_host, judged)
    judged.hosts = sorted(set(judged.hosts), key=list(facts).index)
    return judged


def _shared_addresses(
    facts: dict[str, HostFacts], launcher: GroupLauncher, judged: FactsJudgement
) -> None:
    holders: dict[str, list[tuple[str, str]]] = defaultdict(list)
    networks: dict[str, dict[str, list[str]]] = defaultdict(lambda: defaultdict(list))
    for host, fact in facts.items():
        for iface, address in fact.addresses:
            interface = _interface(address)
            if interface is None:
                continue
            holders[str(interface.ip)].append((host, iface))
            networks[str(interface.network)][str(interface.ip)].append(iface)
    shared = {ip: held for ip, held in holders.items() if len({h for h, _ in held}) > 1}
    if not shared:
        return
    # Where the hosts can be told apart: a network on which each of them
    # has an address of its own.
    cure = ""
    for network, addresses in networks.items():
        if any(ip in shared for ip in addresses) or len(addresses) < 2:
            continue
        names = Counter(i for ifaces in addresses.values() for i in ifaces)
        iface = names.most_common(1)[0][0]
        cure = launcher.keep_to_interface(iface, network)
        judged.cure = (iface, network)
        break
    for ip, held in shared.items():
        hosts = sorted({h for h, _ in held}, key=list(facts).index)
        ifaces = sorted({i for _, i in held})
        judged.hosts += hosts
        finding = (
            f"{_hosts_words(hosts)} all have the address {ip} (on {', '.join(ifaces)}), "
            "as container and virtual-machine bridges do: an MPI that offers it to a peer "
            "makes that peer connect to itself"
        )
        judged.findings.append(f"{finding}. {cure}" if cure else f"{finding}.")


def _mtus(facts: dict[str, HostFacts], judged: FactsJudgement) -> None:
    on: dict[str, dict[int, list[str]]] = defaultdict(lambda: defaultdict(list))
    for host, fact in facts.items():
        for iface, address in fact.addresses:
            interface = _interface(address)
            if interface is None or iface not in fact.links:
                continue
            on[str(interface.network)][fact.links[iface][0]].append(f"{host} ({iface})")
    for network, by_mtu in on.items():
        if len(by_mtu) < 2:
            continue
        common = max(by_mtu, key=lambda mtu: len(by_mtu[mtu]))
        odd = [(mtu, where) for mtu, where in sorted(by_mtu.items()) if mtu != common]
        for _, where in odd:
            judged.hosts += [w.split(" ")[0] for w in where]
        said = "; ".join(f"MTU {mtu} on {_hosts_words(where)}" for mtu, where in odd)
        judged.findings.append(
            f"on {network} the hosts' MTUs differ: {said}, against {common} on the others: "
            "large messages between them are lost where a frame is too large for the "
            "path; give every interface on the network the same MTU."
        )


def _shared_memory(
    facts: dict[str, HostFacts], ranks_per_host: int, judged: FactsJudgement
) -> None:
    need = SHM_PER_RANK_KIB * max(1, ranks_per_host)
    for host, fact in facts.items():
        if fact.shm is None or fact.shm[1] >= need:
            continue
        size, free = (round(kib / 1024) for kib in fact.shm)
        judged.hosts.append(host)
        judged.findings.append(
            f"{host}: /dev/shm has {free} MiB free of {size} MiB, and the MPI wants at "
            f"least {need // 1024} MiB there for the {max(1, ranks_per_host)} rank(s) a "
            "host runs here, more for a rank a core: make it larger (a container's "
            "--shm-size, or the size= of its tmpfs)."
        )
