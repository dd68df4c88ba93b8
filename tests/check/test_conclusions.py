"""The conclusions from tables of step records, and the groups planned
next, as the check draws them from real runs' records."""

import re

import pytest

from mpi_hello_check import judge
from mpi_hello_check.records import Step


def steps_table(rows):
    """Rows "FROM TO RESULT [CAUSE [link]]": FROM -> TO, a pair, or with
    "link" a directed link that the probe tested; "all" for FROM, the whole
    group of h1..h4; "half" for FROM, a half of the probe's hosts, TO naming
    them joined by +; "alone" for TO, FROM's group of two on itself."""
    steps = []
    for index, row in enumerate(line.split() for line in rows.strip().split("\n")):
        source, dest, result = row[:3]
        cause = row[3] if len(row) > 3 else "-"
        kind = row[4] if len(row) > 4 else ""
        # kind, name, rank 0's host, rank 1's host, the hosts
        if source == "all":
            four = ["h1", "h2", "h3", "h4"]
            step = ("group", "all 4 hosts", "h1", "h2", four)
        elif source == "half":
            cause = (cause if cause != "-" else "start") if result == "FAIL" else "-"
            step = ("split", f"the probe over {dest}", "-", "-", dest.split("+"))
        elif dest == "alone":
            step = ("split", f"{source} alone, 2 processes", source, source, [source])
        else:
            kind = "link" if kind == "link" else "pair"
            step = (kind, f"{source} -> {dest}", source, dest, [source, dest])
        kind, name, first, second, hosts = step
        # The probe's links are no step of their own: no number, no time.
        number, seconds = (0, 0.0) if kind == "link" else (index + 1, 1.0)
        steps.append(
            Step(number, kind, result, cause, seconds, name, first, second, hosts)
        )
    return steps


FIREWALL_RING = """
all - pass
h1 h2 pass
h2 h3 FAIL
h3 h4 pass
h4 h1 pass
h3 h2 pass
h1 h3 FAIL
h2 h1 pass"""

NO_DAEMONS_BACK = """
all - FAIL start
half h1+h2 FAIL
h1 alone pass
h2 alone FAIL start
half h3+h4 FAIL
h3 alone FAIL start
h4 alone FAIL start"""

CASES = [
    (
        "inbound firewall",
        FIREWALL_RING,
        "",
        "",
        [
            r"^connections into h3 fail, while h3's own connections out work \(a firewall on h3 dropping incoming connections\?\)",
            "! only h2 -> h3",
            "! h1 -> h3",
        ],
    ),
    (
        # Slurm 24.11 under Open MPI 5.0: the probe over h3 + h4 ran, h4 ->
        # h3 failed in it; the retests of h4 with h2 hung in the step's
        # second PMIx fence, now and then, which says nothing of h4.
        "inbound firewall, a half's probe ran, its partner's retests hung",
        """
all - FAIL
half h1+h2 pass
h1 h2 pass - link
h2 h1 pass - link
half h3+h4 FAIL links
h3 h4 pass - link
h4 h3 FAIL - link
h1 h3 FAIL
h3 h1 pass
h2 h4 FAIL
h4 h2 FAIL""",
        "",
        "",
        [
            r"^connections into h3 fail, while h3's own connections out work",
            "! h4 in it failed",
            "! connections out of h4",
        ],
    ),
    (
        "one link blocked one way",
        FIREWALL_RING.replace("h1 h3 FAIL", "h1 h3 pass"),
        "",
        "",
        [
            "^only h2 -> h3 fails: both hosts pass every other group",
            "! connections into",
        ],
    ),
    (
        "a host that breaks every group",
        "all - FAIL\nh1 h2 FAIL\nh2 h3 FAIL\nh3 h4 pass\nh4 h1 pass",
        "",
        "",
        [
            r"^every group with h2 in it failed \(3 of 3\), while groups without it passed",
            "! only h",
        ],
    ),
    (
        "a wrong program on h4",
        "all - pass\nh1 h2 pass\nh2 h3 pass\nh3 h4 pass\nh4 h1 FAIL greeting\nh1 h4 pass\nh2 h1 pass\nh4 h2 FAIL greeting",
        "",
        "",
        [
            r"^every greeting that h4 sent arrived wrong \(2\), and every one it received was right",
            "! connections",
        ],
    ),
    (
        "a wrong program in a ring of its neighbours",
        "all - FAIL greeting\nh1 h2 FAIL greeting\nh4 h1 pass",
        "",
        "",
        [
            r"^every greeting that h1 sent arrived wrong \(1\), and every one it received was right",
            "! only h1 -> h2",
        ],
    ),
    (
        "connections out of a host",
        "all - pass\nh1 h2 pass\nh2 h3 FAIL\nh3 h4 pass\nh4 h1 pass\nh3 h2 pass\nh4 h3 pass\nh2 h4 FAIL",
        "",
        "",
        ["^connections out of h2 fail, while connections into it work"],
    ),
    (
        "the probe's greetings say nothing of the program",
        "all - pass\nh4 h1 pass - link\nh4 h2 pass - link\nh1 h4 pass - link\nh4 h1 FAIL greeting\nh4 h2 FAIL greeting\nh2 h4 pass",
        "",
        "",
        [r"^every greeting that h4 sent arrived wrong \(2\)", "! connections"],
    ),
    (
        "a link that the MPI needs both ways",
        "all - FAIL\nhalf h1+h2 pass\nhalf h3+h4 FAIL\nh3 h4 FAIL\nh4 h3 FAIL\nh3 h2 pass\nh2 h3 pass\nh4 h2 pass\nh2 h4 pass",
        "",
        "",
        [
            "^only h3 -> h4 and h4 -> h3 fail: both hosts pass every other group",
            "! every group with",
        ],
    ),
    (
        "a misplaced group proves nothing",
        "all - pass\nh1 h2 FAIL placement\nh2 h3 pass\nh3 h4 pass\nh4 h1 pass",
        "",
        "",
        ["! ."],
    ),
    (
        "hosts that every failure has in common",
        "all - pass\nh1 h2 pass\nh2 h3 FAIL\nh3 h4 FAIL\nh4 h1 pass",
        "",
        "",
        ["^every group that failed has h3 in it: look there first"],
    ),
    (
        "a failure that every host shares names none of them",
        "all - FAIL\nh1 h2 pass\nh2 h3 pass\nh3 h4 pass\nh4 h1 pass",
        "",
        "",
        ["! ."],
    ),
    (
        "no daemon connects back to the launching host",
        NO_DAEMONS_BACK,
        "h1",
        "",
        [
            r"^no group with a host other than h1 started, not even each of them alone \(3 hosts\), while h1 alone passed: the launcher runs on h1",
            "! every group",
        ],
    ),
    (
        "no daemon connects back to a login host",
        NO_DAEMONS_BACK.replace("h1 alone pass", "h1 alone FAIL start"),
        "",
        "login",
        [
            r"^no group started, not even each host alone \(4 hosts\): the launcher runs here, on login, outside the group"
        ],
    ),
    (
        "two hosts that break every launch",
        "all - FAIL start\nhalf h1+h2 pass\nhalf h3+h4 FAIL\nh3 alone FAIL start\nh4 alone FAIL start",
        "",
        "login",
        ["! no group"],
    ),
    (
        "hosts alone that started and failed",
        NO_DAEMONS_BACK.replace("start", ""),
        "h1",
        "",
        ["! no group"],
    ),
    ("healthy", "all - pass\nh1 h2 pass\nh2 h3 warn", "", "", ["! ."]),
]


@pytest.mark.parametrize(
    "case, rows, launching, here, patterns", CASES, ids=[c[0] for c in CASES]
)
def test_conclusions(case, rows, launching, here, patterns):
    lines = judge.infer_suspects(steps_table(rows), launching, here).lines
    for pattern in patterns:
        if pattern.startswith("! "):
            assert not any(re.search(pattern[2:], line) for line in lines), lines
        else:
            assert any(re.search(pattern, line) for line in lines), lines


@pytest.mark.parametrize(
    "case, rows, launching, here, patterns", CASES, ids=[c[0] for c in CASES]
)
def test_what_the_hosts_have_is_no_group(case, rows, launching, here, patterns):
    """A warning of the hosts' facts over every host changes no conclusion:
    it is no group that those hosts passed."""
    steps = steps_table(rows)
    hosts = sorted({h for step in steps for h in step.hosts})
    facts = Step(99, "facts", "warn", "-", 0.0, "what the hosts have", "-", "-", hosts)
    assert (
        judge.infer_suspects(steps + [facts], launching, here).lines
        == judge.infer_suspects(steps, launching, here).lines
    )


HOSTS = ["h1", "h2", "h3", "h4"]


def test_follow_ups_of_a_failed_pair():
    """h3 -> h2, a third host into h3 and h2 out to it."""
    steps = steps_table("\n".join(FIREWALL_RING.strip().split("\n")[:5]))
    assert judge.plan_follow_ups(steps, HOSTS) == [
        ("h3", "h2"),
        ("h1", "h3"),
        ("h2", "h1"),
    ]


def test_no_follow_ups_where_one_host_fails_every_group():
    steps = steps_table("all - FAIL\nh1 h2 FAIL\nh2 h3 FAIL\nh3 h4 pass\nh4 h1 pass")
    assert judge.plan_follow_ups(steps, HOSTS) == []


@pytest.mark.parametrize(
    "failed, result",
    [
        # Scattered, as the load of 128 hosts on 8 cores left 7 links of
        # 16256 that all passed alone: no host in two.
        ([("h1", "h2")], "pass"),
        ([("h1", "h2"), ("h3", "h4")], "pass"),
        # Two at one host: that host was busy, or its link congested.
        ([("h1", "h2"), ("h3", "h2")], "warn"),
    ],
)
def test_failed_links_that_passed_alone_pass_where_scattered(failed, result):
    probe = Step(4, "probe", "FAIL", "links", 1.0, "probe", "-", "-", HOSTS)
    links, retests, evidence = [], [], []
    for a, b in failed:
        links.append(Step(5, "link", "FAIL", "-", 0.0, f"{a} -> {b}", a, b, [a, b]))
        evidence.append(Step(0, "link", "FAIL", "-", 0.0, f"{a} -> {b}", a, b, [a, b]))
        retests.append(Step(6, "retest", "pass", "-", 1.0, "alone", a, b, [a, b]))
    settlement = judge.settle_links([probe] + links + retests, evidence, [])
    assert settlement.apply(evidence) == links
    assert {s.result for s in links + evidence + [probe]} == {result}
    assert "it passed when run alone" in links[0].details[-1]


def test_a_failed_link_that_failed_alone_stays_failed():
    link = Step(5, "link", "FAIL", "-", 0.0, "h1 -> h2", "h1", "h2", ["h1", "h2"])
    retest = Step(
        6, "retest", "FAIL", "-", 1.0, "h1 -> h2 alone", "h1", "h2", ["h1", "h2"]
    )
    assert judge.settle_links([link, retest], [], []).apply([]) == []
    assert link.result == "FAIL"


def test_a_host_that_spoke_where_the_others_stalled_meets_two_of_them():
    """Under srun, where connections into h3 fail, every other host's ranks
    stall in MPI_Init and pass a probe of their own: h3 is tried with two
    of them, both ways, so that what fails is connections into it, not
    the link to its one partner, who would be named with it."""
    hosts = ["h1", "h2", "h3", "h4"]
    planned = judge.plan_retests([], ["h1", "h2", "h4"], hosts, True)
    assert planned == [("h3", "h1"), ("h1", "h3"), ("h3", "h2"), ("h2", "h3")]
    steps = steps_table(
        "all - FAIL\n"
        + "\n".join(f"{a} {b} {'FAIL' if b == 'h3' else 'pass'}" for a, b in planned)
    )
    conclusions = judge.infer_suspects(steps, "", "")
    assert conclusions.suspects == ["h3"]
    assert any(
        line.startswith("connections into h3 fail") for line in conclusions.lines
    )


def test_a_host_in_every_failed_group_with_two_partners_who_pass_is_its_own_fault():
    """Open MPI 5.0 under srun, connections into h3 failing: the halves
    find h3 + h4, and h1 -> h3 fails alone, while h4 and h1 pass with
    others. With one such partner, it might be the link."""
    steps = steps_table(
        """
all - FAIL
half h1+h2 pass
half h3+h4 FAIL
h1 h3 FAIL
h3 h1 pass
h2 h4 pass
h4 h2 pass"""
    )
    conclusions = judge.infer_suspects(steps, "", "")
    assert conclusions.suspects == ["h3"]
    assert conclusions.faults == {"h3": "it fails with partners who pass without it"}
    assert not judge.infer_suspects(steps[:2] + steps[3:], "", "").faults
