"""What the hosts have, judged against each other, on facts filled in by
hand, and read from what a real visit wrote."""

import os
import subprocess
from collections import Counter

import pytest

from mpi_hello_check import facts
from mpi_hello_check.facts import GATHER, HostFacts, parse_facts
from mpi_hello_check.launchers import launcher_for

# What the visit wrote on this machine (Debian 12), as it is; its TCP
# counters' line is an older visit's, which is passed over.
VISIT = """\
mpi-hello-probe vm vm 127.0.0.1 ok ok missing c79bf44242829108e323378531f4ac839513ca1fba45efd6583643526e1e9fd2
mpi-hello-addr vm lo inet 127.0.0.1/8
mpi-hello-addr vm lo inet6 ::1/128
mpi-hello-addr vm eth0 inet 192.0.2.2/24
mpi-hello-addr vm eth0 inet6 fe80::fc:ff:fe00:1/64
mpi-hello-link vm eth0 1400 up
mpi-hello-link vm lo 65536 unknown
mpi-hello-shm vm 24682076 24682076
mpi-hello-tcp vm 97755 108
mpi-hello-id vm 5a1e0c2f9d3b4e6f8a7c1b2d3e4f5a6b
mpi-hello-limits vm 1024 524288 8192
mpi-hello-cpu vm max 0 0.52 16
mpi-hello-resolve vm vm=192.0.2.2 h2=192.0.2.12,10.0.0.2 h3=none
"""


def test_a_visit_is_read_whole():
    assert facts.parse_facts(VISIT) == {
        "vm": HostFacts(
            addresses=[
                ("lo", "127.0.0.1/8"),
                ("lo", "::1/128"),
                ("eth0", "192.0.2.2/24"),
                ("eth0", "fe80::fc:ff:fe00:1/64"),
            ],
            links={"eth0": (1400, "up"), "lo": (65536, "unknown")},
            shm=(24682076, 24682076),
            machine_id="5a1e0c2f9d3b4e6f8a7c1b2d3e4f5a6b",
            limits=("1024", "524288", "8192"),
            cpu=(None, 0, 0.52, 16),
            resolved={"vm": "192.0.2.2", "h2": "192.0.2.12,10.0.0.2", "h3": "none"},
        )
    }


def hosts(count=3, **changes):
    """Healthy hosts h1.. on 10.0.0.0/24 (eth0), each with loopback and a
    link-local address, as every host has; ``changes`` replaces one's."""
    made = {}
    for i in range(1, count + 1):
        made[f"h{i}"] = HostFacts(
            addresses=[
                ("lo", "127.0.0.1/8"),
                ("eth0", f"10.0.0.{i}/24"),
                ("eth0", "fe80::1/64"),
            ],
            links={"lo": (65536, "unknown"), "eth0": (1500, "up")},
            shm=(65536, 65536),
        )
    made.update(changes)
    return made


def with_bridge(fact):
    fact.addresses.append(("docker0", "172.17.0.1/16"))
    fact.links["docker0"] = (1500, "up")
    return fact


OPENMPI4 = launcher_for("openmpi", "4.1", ["mpiexec"])


def test_healthy_hosts_say_nothing():
    # Docker's 64 MiB of /dev/shm is room for the two ranks a host runs.
    assert facts.judge_facts(hosts(), 2, OPENMPI4) == facts.FactsJudgement()


@pytest.mark.parametrize(
    "flavour, version, cure",
    [
        (
            "openmpi",
            "4.1",
            "Keep Open MPI to 10.0.0.0/24: --mca btl_tcp_if_include 10.0.0.0/24 --mca "
            "oob_tcp_if_include 10.0.0.0/24",
        ),
        (
            "openmpi",
            "5.0",
            "--mca btl_tcp_if_include 10.0.0.0/24 --prtemca oob_tcp_if_include",
        ),
        (
            "mpich",
            "4.2",
            "Keep MPICH to eth0 (10.0.0.0/24): -iface eth0, and UCX_NET_DEVICES=eth0",
        ),
    ],
)
def test_an_address_on_every_host_is_named_with_the_cure(flavour, version, cure):
    shared = hosts()
    for fact in shared.values():
        with_bridge(fact)
    judged = facts.judge_facts(shared, 1, launcher_for(flavour, version, ["mpiexec"]))
    assert judged.hosts == ["h1", "h2", "h3"]
    (finding,) = judged.findings
    assert finding.startswith("h1, h2, h3 all have the address 172.17.0.1 (on docker0)")
    assert cure in finding
    assert judged.cure == ("eth0", "10.0.0.0/24")


def test_an_address_on_two_hosts_only_names_those():
    two = hosts(4)
    with_bridge(two["h2"])
    with_bridge(two["h4"])
    judged = facts.judge_facts(two, 1, OPENMPI4)
    assert judged.hosts == ["h2", "h4"]


def test_a_host_whose_mtu_differs_on_the_subnet_is_named():
    odd = hosts()
    odd["h3"].links["eth0"] = (9000, "up")
    judged = facts.judge_facts(odd, 1, OPENMPI4)
    assert judged.hosts == ["h3"]
    assert judged.findings[0].startswith(
        "on 10.0.0.0/24 the hosts' MTUs differ: MTU 9000 on h3 (eth0), against 1500"
    )


@pytest.mark.parametrize(
    "free_mib, ranks, named", [(8, 1, True), (20, 2, True), (20, 1, False)]
)
def test_a_small_dev_shm_is_named(free_mib, ranks, named):
    small = hosts()
    # The room is what is free, not its size.
    small["h2"].shm = (64 * 1024, free_mib * 1024)
    judged = facts.judge_facts(small, ranks, OPENMPI4)
    assert judged.hosts == (["h2"] if named else [])
    if named:
        assert judged.findings[0].startswith(f"h2: /dev/shm has {free_mib} MiB free")


def test_a_host_that_said_nothing_of_itself_is_judged_by_nothing():
    silent = hosts()
    silent["h2"] = HostFacts()
    assert facts.judge_facts(silent, 2, OPENMPI4) == facts.FactsJudgement()


def test_the_visit_reads_this_machine():
    """The visit's own script, run here: the loopback interface, with its
    address, MTU and state, as ip gives them, and /dev/shm's size."""
    visit = subprocess.run(
        ["sh", "-c", "set -f; n=here\n" + GATHER], capture_output=True, text=True
    )
    assert visit.stderr == ""
    here = parse_facts(visit.stdout)["here"]
    assert ("lo", "127.0.0.1/8") in here.addresses
    assert here.links["lo"][0] >= 1500
    assert here.links["lo"][1] in ("unknown", "up")
    assert here.shm is not None and here.shm[0] > 0
    assert here.limits is not None and here.limits[0].isdigit()
    assert here.backlog is not None and here.backlog[0] > 0
    assert here.cpu is not None and here.cpu[3] == os.cpu_count()
    with open("/proc/cpuinfo") as file:
        assert (here.mhz > 0) == ("cpu MHz" in file.read())
    try:
        with open("/etc/machine-id") as file:
            assert here.machine_id == file.read().strip()
    except FileNotFoundError:
        assert here.machine_id == ""


def with_id(fact, machine_id):
    fact.machine_id = machine_id
    return fact


@pytest.mark.parametrize(
    "names, ids, findings, unplaceable",
    [
        ({}, {}, [], set()),
        # A cloned machine that kept its name: the later answers as the first.
        ({"h3": "h2"}, {}, ["h3 answers as h2: both give the name h2 for themselves"], {"h2", "h3"}),
        # One that was given a name of its own, and kept its machine-id.
        ({}, {"h3": "h2"}, ["h3 and h2 have one /etc/machine-id, id-h2 (a cloned machine?)"], set()),
        ({"h1": "h3"}, {"h2": "h1"}, ["h2 and h1 have one /etc/machine-id", "h3 answers as h1"], {"h1", "h3"}),
    ],
)  # fmt: skip
def test_a_host_that_answers_as_another_is_named(names, ids, findings, unplaceable):
    """Each host's name for itself is its hostfile name but for ``names``
    (host: the name it gives), and its machine-id its own but for ``ids``
    (host: the host whose id it has)."""
    known = hosts()
    for host, fact in known.items():
        with_id(fact, f"id-{ids.get(host, host)}")
    self_name = {host: names.get(host, host) for host in known}
    twins = facts.find_twins(list(known), self_name, known)
    assert [f[: len(start)] for f, start in zip(twins.findings, findings)] == findings
    assert len(twins.findings) == len(findings)
    assert twins.unplaceable == unplaceable


def test_ranks_on_hosts_that_answer_as_another_prove_no_placement():
    from mpi_hello_check.judge import unproven_placement
    from mpi_hello_check.records import Plan

    plan = Plan("openmpi", "4.1", "mpiexec", "openmpi", "p", "hosts", 10, [], [])
    plan.hosts = ["h1", "h3", "h2", "h1", "h3", "h2"]
    assert unproven_placement(plan, {"h2", "h3"}).startswith(
        "placement not proven on h3, h2: a host of the run gives the same name"
    )
    assert unproven_placement(plan, {"h4", "h5"}) == ""


def resolving(answers):
    """Hosts h1..h4, each of which resolves its own name and the others' (a
    sample of NAMES_EACH of them, around) to 10.0.0.N, but for ``answers``
    (resolver: {name: addresses})."""
    known = hosts(4)
    names = list(known)
    for i, host in enumerate(names):
        sample = facts.name_sample(names, i)
        known[host].resolved = {n: f"10.0.0.{n[1:]}" for n in sample}
        known[host].resolved.update(answers.get(host, {}))
    return known


@pytest.mark.parametrize(
    "answers, here, findings, named",
    [
        ({}, {}, [], []),
        # A stale /etc/hosts on h4: h1 and h2 themselves, and h3 and h4,
        # resolve h1; h4 alone gives another address.
        ({"h4": {"h1": "10.0.0.9"}}, {},
         ["h4 resolves h1 to 10.0.0.9, where h1, h2, h3, this machine resolve it to 10.0.0.1: a stale /etc/hosts or DNS cache on h4?"], ["h4"]),
        ({"h3": {"h1": "none"}}, {},
         ["h3 cannot resolve h1, where h1, h2, h4, this machine resolve it to 10.0.0.1"], ["h3"]),
        # Two addresses, in either order, are one answer.
        ({"h1": {"h1": "10.0.0.1,10.1.0.1"}, "h2": {"h1": "10.1.0.1,10.0.0.1"}, "h3": {"h1": "10.0.0.1,10.1.0.1"},
          "h4": {"h1": "10.1.0.1,10.0.0.1"}}, {}, [], []),
        # A host's own name on a loopback address is its visit's to name.
        ({"h2": {"h2": "127.0.1.1"}}, {}, [], []),
        # No address has most answers: said, and no host named.
        ({"h3": {"h1": "10.0.0.9"}, "h4": {"h1": "10.0.0.9"}}, {"h1": "none"},
         ["the hosts do not agree on the address of h1 (h1 10.0.0.1, h2 10.0.0.1, h3 10.0.0.9, h4 10.0.0.9, this machine none)"], []),
    ],
)  # fmt: skip
def test_a_host_that_resolves_a_name_otherwise_is_named(answers, here, findings, named):
    known = resolving(answers)
    said, blamed = facts.judge_names(
        list(known), known, lambda n: here.get(n, f"10.0.0.{n[1:]}")
    )
    assert [f[: len(start)] for f, start in zip(said, findings)] == findings
    assert len(said) == len(findings) and blamed == named


def test_each_name_is_resolved_by_as_many_hosts():
    names = [f"h{i}" for i in range(1, 11)]
    counts = Counter(n for i in range(10) for n in facts.name_sample(names, i))
    assert set(counts.values()) == {facts.NAMES_EACH + 1}
    assert facts.name_sample(["h1", "h2"], 1) == ("h2", "h1")


def limited(**limits):
    """Hosts h1..h4 that let a process hold 1024 open files (hard 4096) and
    lock memory without limit, but for ``limits`` (host: (soft, hard, locked))."""
    known = hosts(4)
    for host, fact in known.items():
        fact.limits = limits.get(host, ("1024", "4096", "unlimited"))
    return known


@pytest.mark.parametrize(
    "limits, findings, named",
    [
        ({}, [], []),
        ({"h3": ("64", "64", "unlimited")},
         ["h3 lets a process hold 64 open files (ulimit -n; hard 64), where most hosts let it hold 1024: a job of more than about 32 ranks"], ["h3"]),
        ({"h2": ("200", "4096", "unlimited")}, ["h2 lets a process hold 200 open files (ulimit -n; hard 4096), where most hosts let it hold 1024: a job of more than about 168 ranks"], ["h2"]),
        # More than the others is no fault.
        ({"h1": ("65536", "65536", "unlimited")}, [], []),
        ({"h4": ("1024", "4096", "64")}, ["h4 lets a process lock 64 KiB of memory (ulimit -l), where most hosts let it lock unlimited"], ["h4"]),
        # Half and half: no host is the odd one.
        ({"h1": ("64", "64", "unlimited"), "h2": ("64", "64", "unlimited")}, [], []),
    ],
)  # fmt: skip
def test_a_host_that_gives_a_process_less_than_the_others_is_named(
    limits, findings, named
):
    known = limited(**limits)
    said, blamed = facts.judge_limits(list(known), known)
    assert [f[: len(start)] for f, start in zip(said, findings)] == findings
    assert len(said) == len(findings) and blamed == named


def loaded(**cpus):
    """Hosts h1..h4 of 16 processors, idle and without a quota, but for
    ``cpus`` (host: (quota, throttled, load[, MHz])), at 2600 MHz."""
    known = hosts(4)
    for host, fact in known.items():
        quota, throttled, load, *mhz = cpus.get(host, (None, 0, 0.3))
        fact.cpu = (quota, throttled, load, 16)
        fact.mhz = mhz[0] if mhz else 2600
    return known


@pytest.mark.parametrize(
    "cpus, findings, named",
    [
        ({}, [], []),
        ({"h2": (100, 4242, 0.3)},
         ["h2 gives what enters it 0.10 of a CPU (a cgroup's CPU quota, and was held back 4242 times): the whole group's 2 ranks"], ["h2"]),
        # A quota of the ranks' processors, or more, holds nothing back.
        ({"h2": (2000, 0, 0.3), "h3": (8000, 0, 0.3)}, [], []),
        ({"h3": (None, 0, 40.0)}, ["h3 is busy: a load of 40 on its 16 processors, where the other hosts' median is 0.02 a processor"], ["h3"]),
        # A busy cluster is busy alike: no host is named for it.
        ({h: (None, 0, 30.0) for h in ("h1", "h2", "h3", "h4")}, [], []),
        # A clock far below the others' (thermal throttling), and one a
        # little below (power saving).
        ({"h4": (None, 0, 0.3, 800)}, ["h4 runs its processors at 800 MHz, where the other hosts' median is 2600 MHz"], ["h4"]),
        ({"h4": (None, 0, 0.3, 2000)}, [], []),
    ],
)  # fmt: skip
def test_a_host_whose_processors_are_held_back_is_named(cpus, findings, named):
    known = loaded(**cpus)
    said, blamed = facts.judge_cpu(list(known), known, 2)
    assert [f[: len(start)] for f, start in zip(said, findings)] == findings
    assert len(said) == len(findings) and blamed == named


@pytest.mark.parametrize(
    "backlogs, ranks, findings",
    [
        ({}, 256, []),
        ({"h2": (128, 4096, 1)}, 256, ["h2's listen backlog is shorter (net.core.somaxconn 128) than the 255 other ranks of the whole group"]),
        # Long enough for this group.
        ({"h2": (128, 4096, 1)}, 64, []),
        # Half-open connections count where SYN cookies are off.
        ({"h3": (4096, 128, 0)}, 256, ["h3's listen backlog is shorter (net.ipv4.tcp_max_syn_backlog 128, with SYN cookies off)"]),
        ({"h3": (4096, 128, 1)}, 256, []),
    ],
)  # fmt: skip
def test_a_listen_backlog_shorter_than_the_group_is_named(backlogs, ranks, findings):
    known = hosts(4)
    for host, fact in known.items():
        fact.backlog = backlogs.get(host, (4096, 4096, 1))
    said, blamed = facts.judge_backlog(list(known), known, ranks)
    assert [f[: len(start)] for f, start in zip(said, findings)] == findings
    assert (
        len(said) == len(findings)
        and blamed == [h for h in known if h in backlogs][: len(findings)]
    )


@pytest.mark.parametrize(
    "before, after, named",
    [
        ({"eth0": 2}, {"eth0": 2}, []),
        ({"eth0": 2}, {"eth0": 4}, ["h2"]),
        # An interface that came since, or a host that did not answer.
        ({"eth0": 2}, {"eth0": 2, "ib0": 6}, []),
        ({"eth0": 2}, None, []),
    ],
)
def test_a_link_that_went_down_and_came_back_is_named(before, after, named):
    was, now = hosts(3), hosts(3)
    for fact in list(was.values()) + list(now.values()):
        fact.carrier = {"eth0": 2}
    was["h2"].carrier = before
    if after is None:
        del now["h2"]
    else:
        now["h2"].carrier = after
    said, blamed = facts.judge_flaps(list(was), was, now)
    assert blamed == named
    if named:
        assert said == [
            "h2: its link went down and came back while the check ran (the carrier of "
            "eth0 2 times, since its pre-flight): a flapping cable, switch port or network "
            "card? What ran over it while it was down failed; what ran after, passed"
        ]


def test_the_visit_after_the_groups_reads_the_carrier_as_the_pre_flight():
    gather = subprocess.run(
        ["sh", "-c", "set -f; n=here\n" + GATHER], capture_output=True, text=True
    )
    again = subprocess.run(
        ["sh", "-c", "n=here\n" + facts.CARRIER_AGAIN], capture_output=True, text=True
    )
    assert again.stderr == ""
    assert (
        parse_facts(again.stdout).get("here", HostFacts()).carrier
        == parse_facts(gather.stdout).get("here", HostFacts()).carrier
    )


@pytest.mark.parametrize(
    "procid, resolved",
    [
        # A visit of its own resolves every name it is given.
        (None, ["n1", "n2", "n3", "n4", "n5", "n6"]),
        # A task of srun, given every node's name: its own and the next 3.
        ("0", ["n1", "n2", "n3", "n4"]),
        ("4", ["n1", "n2", "n5", "n6"]),
    ],
)
def test_the_visit_resolves_its_share_of_the_names(procid, resolved):
    from mpi_hello_check.preflight import HOST_REPORT

    env = {k: v for k, v in os.environ.items() if k != "SLURM_PROCID"}
    if procid is not None:
        env["SLURM_PROCID"] = procid
    names = [f"n{i}" for i in range(1, 7)]
    visit = subprocess.run(
        ["sh", "-c", HOST_REPORT, "/bin/true", "/bin/true", "/bin/true", *names],
        capture_output=True,
        text=True,
        env=env,
    )
    assert sorted(next(iter(parse_facts(visit.stdout).values())).resolved) == resolved


@pytest.mark.parametrize(
    "hard, named", [("4096", ["h1", "h2", "h3", "h4"]), ("1048576", [])]
)
def test_a_hard_limit_too_small_for_a_rank_a_core_over_the_hosts_is_named(hard, named):
    known = limited(
        **{h: ("1024", hard, "unlimited") for h in ("h1", "h2", "h3", "h4")}
    )
    for fact in known.values():
        fact.cpu = (None, 0, 0.1, 1024)
    said, blamed = facts.judge_limits(list(known), known)
    assert blamed == named
    if named:
        assert said[0] == (
            "h1 lets a process hold at most 4096 open files (ulimit -Hn): a job of a rank "
            "a core over these 4 hosts (4096 ranks), whose ranks connect to each other, "
            "needs about 4128 there. Raise the hard nofile limit for it"
        )
