"""The check's steps over stand-in launchers: a group that the MPI
library's race in MPI_Init crashed runs again, the probe started beside it
is ended first, a whole group started beside the pre-flight is ended,
unjudged, where a host failed that pre-flight, and a node that fails
Slurm's pre-flight fails alone."""

import io
import os
import stat
import time

import pytest
from conftest import SAMPLES
from test_supervise import gone, running

from mpi_hello_check.launchers import launcher_for
from mpi_hello_check.options import Options
from mpi_hello_check.run import Check
from mpi_hello_check.supervise import Watch

# A stand-in srun: the pair probe runs until it is ended; the program's first
# group prints what Open MPI 5.0's race in MPI_Init left
# (a real run's sample), and every later one a healthy group of two.
STANDIN_SRUN = """#!/bin/bash
if [ -n "${STANDIN_FAILS:-}" ]; then
  echo "srun: error: Unable to create step for job 1: Invalid node name specified" >&2
  exit 1
fi
case " $* " in
*" --mpi=list "*) echo "MPI plugin types are..."; echo "	pmix"; exit 0 ;;
*" sh -c "*)
  # The pre-flight's step: each task as its node runs it, but on the last
  # node, where none starts.
  while [ "$1" != -c ]; do shift; done
  shift
  for node in ${STANDIN_NODES:-}; do
    SLURMD_NODENAME=$node sh -c "$@"
  done
  echo "srun: error: Unable to start a task on the last node" >&2
  exit 1 ;;
*/mpi-hello-pairs\\ *) exec sleep 60 ;;
esac
if [ ! -e "$STANDIN/crashed" ]; then
  touch "$STANDIN/crashed"
  cat "$SAMPLE/launcher.stdout"
  cat "$SAMPLE/launcher.stderr" >&2
  exit 1
fi
printf '%s\\n' "0: mpi-hello-rank-host h1" "1: mpi-hello-rank-host h2" \\
  "0: There are 2 processes" "1: " \\
  '1: Process 1 has received string "Hello World" from process 0.'
"""


@pytest.fixture
def checks(tmp_path, monkeypatch):
    made = []

    def make(mode, flavour, version, hosts=("h1", "h2"), **settings):
        work = tmp_path / f"work{len(made)}"
        work.mkdir()
        options = Options(
            mode=mode, program=str(tmp_path / "mpi-hello"), time_limit=10, **settings
        )
        launcher = launcher_for(flavour, version, ["mpiexec"])
        check = Check(
            options,
            launcher,
            str(tmp_path),
            list(hosts),
            str(work),
            progress=io.StringIO(),
            program_flavour=flavour,
        )
        made.append(check)
        return check

    standin = tmp_path / "bin"
    standin.mkdir()
    srun = standin / "srun"
    srun.write_text(STANDIN_SRUN)
    srun.chmod(srun.stat().st_mode | stat.S_IXUSR)
    monkeypatch.setenv("PATH", f"{standin}:{os.environ['PATH']}")
    monkeypatch.setenv("STANDIN", str(tmp_path))
    monkeypatch.setenv("SAMPLE", os.path.join(SAMPLES, "openmpi5.0-init-race"))
    yield make
    for check in made:
        check.engine.end_all()


def test_a_group_that_the_init_race_crashed_runs_again(checks):
    check = checks("slurm", "openmpi", "5.0")
    step = check.groups.run_one("pair", "h1 -> h2", 2, ["h1", "h2"])
    assert step.result == "warn"
    first = os.path.join(step.folder, "first-run")
    assert step.details[0].startswith(
        f"the first run of this group crashed in MPI_Init ({first}): "
        "rank 1 on h2 crashed in MPI_Init"
    )
    assert step.details[-1].startswith("it passed when started again")
    assert os.path.exists(os.path.join(first, "launcher.stderr"))


def test_the_probe_beside_a_crashed_group_is_ended_before_it_runs_again(checks):
    check = checks("slurm", "openmpi", "5.0")
    probes = []
    start = check.campaign.start

    def noted(*args, **kwargs):
        probes.append(start(*args, **kwargs))
        return probes[-1]

    check.campaign.start = noted
    groups = check.groups
    step = groups.drive(
        groups.run(
            "group", "all 2 hosts", 2, ["h1", "h2"], after=check.campaign.start_beside
        )
    )
    assert step.result == "warn"
    assert len(probes) == 2, "the probe did not start once after each run of the group"
    # Two launches never run at once: the first probe had gone before the
    # group ran again.
    assert probes[0].ended == "abandoned" and gone(probes[0].pid)
    assert probes[1].running and running(probes[1].pid)
    assert check.campaign.early.folder == os.path.join(check.work, "step.2")


def test_the_whole_group_is_ended_unjudged_where_a_host_failed_its_preflight(checks):
    check = checks("hosts", "mpich", "4.0")
    folder = os.path.join(check.work, "step.1")
    os.makedirs(folder)
    early = check.launches.start(folder, ["sleep", "60"], Watch(30), os.environ)
    check.groups.early = early
    check.inventory.bad.add("h2")
    step = check.groups.run_one("group", "all 2 hosts", 2, ["h1", "h2"])
    assert (step.index, step.result) == (1, "skip")
    assert step.details == [
        "not judged: h2 failed its pre-flight check (the group, started beside it, "
        "was ended)"
    ]
    assert early.ended == "preflight" and gone(early.pid)


def test_hosts_that_all_fail_alike_are_not_halved_down_to_each(checks, monkeypatch):
    """A launcher that starts nothing on 64 hosts: the probe, its halves
    and a host of each alone fail, and the check says that the hosts fail
    alike, in five launches, not one and a time limit a host."""
    monkeypatch.setenv("STANDIN_FAILS", "1")
    hosts = [f"h{i}" for i in range(1, 65)]
    check = checks("slurm", "openmpi", "4.1", hosts)
    assert check.campaign.run(hosts).failed_to_start
    steps = check.steps.ended
    assert [(s.kind, s.result) for s in steps] == [
        ("probe", "FAIL"),
        ("split", "FAIL"),
        ("split", "FAIL"),
        ("split", "FAIL"),
        ("split", "FAIL"),
    ]
    assert steps[3].name == "h1 alone, 2 processes"
    assert steps[4].name == "h33 alone, 2 processes"
    assert check.proven == [
        "neither half of these 64 hosts started the probe, nor h1 or h33 alone: the hosts "
        "fail alike, so look at what they share (the launcher, the host it runs on and "
        "its firewall, the network to them) before each host; the check halved them no "
        "further"
    ]
    assert check.inventory.bad == set()


@pytest.mark.parametrize(
    "group_started_nowhere, breakers, launched_after",
    [
        (False, ["h3"], [("split", 64), ("probe", 127)]),
        (True, ["h3"], [("split", 64), ("probe", 127)]),
        # One in each half: the probe over the others cannot start either,
        # and its halves find the second.
        (
            False,
            ["h3", "h100"],
            [("split", 64), ("probe", 127), ("split", 63), ("split", 64)]
            + [("probe", 126)],
        ),
    ],
)
def test_a_half_that_gives_up_on_a_host_has_found_it(
    checks, group_started_nowhere, breakers, launched_after
):
    """Over 128 hosts, one of which drops connections into it, Open MPI's
    daemons cannot start the probe at all; over the half with that host,
    the probe starts and gives up on it. That host is what broke the whole
    start: the probe runs again over the others, before the other half,
    with no groups of two between the halves. Where the whole group started
    on no host, the probe over all of them is not even launched: it could
    not start either."""
    from mpi_hello_check.judge import ProbeJudgement, ProbeLinks
    from mpi_hello_check.records import LinkState

    hosts = [f"h{i}" for i in range(1, 129)]
    check = checks("slurm", "openmpi", "4.1", hosts)
    check.campaign.started_nowhere = group_started_nowhere
    launched = []

    def launch_probe(kind, name, over, measure=True):
        """Over more than 64 hosts, a host that connections into fail
        breaks the daemons' start; over fewer, the probe gives up on it."""
        launched.append((kind, len(over)))
        run = check.steps.begin(kind, name, "-", "-", over)
        cut = [h for h in breakers if h in over]
        if cut and len(over) > 64:
            return run, ProbeJudgement("FAIL", "start")
        if cut:
            failed = [
                LinkState(h, cut[0], "FAIL", "no-answer", "-", '""')
                for h in over[:4]
                if h != cut[0]
            ]
            probe = ProbeLinks(failed, [], [], [])
            return run, ProbeJudgement("FAIL", "-", probe=probe, given_up=cut)
        links = [
            LinkState(a, b, "pass", "ok", "-", "-") for a, b in zip(over, over[1:])
        ]
        return run, ProbeJudgement("pass", probe=ProbeLinks(links, [], [], []))

    check.campaign.tries = launch_probe
    check.campaign.run(hosts)
    whole = [] if group_started_nowhere else [("probe", 128)]
    assert launched == whole + launched_after
    steps = check.steps.ended
    assert (steps[0].kind, steps[0].result) == ("probe", "FAIL")
    not_launched = "not launched: the whole group started on none of these hosts"
    assert group_started_nowhere == any(
        d.startswith(not_launched) for d in steps[0].details
    )
    assert not any(s.kind == "retest" for s in steps)
    given_up = [s.name for s in steps if s.name.startswith("probe: given up")]
    assert given_up == [f"probe: given up on {h}" for h in breakers]
    assert [s.name for s in steps if s.kind == "link"][:3] == [
        "h1 -> h3",
        "h2 -> h3",
        "h4 -> h3",
    ]
    others = len(hosts) - len(breakers)
    assert steps[-1].name.startswith(f"probe of the {others} other hosts:")
    assert steps[-1].result == "pass"


def test_a_host_given_up_on_before_its_own_lines_came_is_tried_alone(checks):
    """The probe was ended as soon as three partners reported no greeting
    out of h3, before h3's own lines left it: those links, unproven in the
    probe's judgement, failed, and are tried alone."""
    from mpi_hello_check.judge import ProbeJudgement, ProbeLinks
    from mpi_hello_check.records import LinkState

    hosts = ["h1", "h2", "h3", "h4", "h5"]
    check = checks("slurm", "openmpi", "4.1", hosts)
    run = check.steps.begin("probe", "every pair of 5 hosts (probe)", "-", "-", hosts)
    links = [
        LinkState("h3", h, "unproven", "no-answer", "-", '""')
        for h in ("h1", "h2", "h4")
    ] + [
        # Not reached before the end: nothing of it is known.
        LinkState("h3", "h5", "unproven", "none", "-", "-"),
        LinkState("h1", "h2", "pass", "ok", "-", "-"),
    ]
    judgement = ProbeJudgement(
        "FAIL", probe=ProbeLinks(links, ["h3"], [], []), given_up=["h3"]
    )
    assert check.campaign.give_up_on(run, judgement, hosts) == ["h1", "h2", "h4", "h5"]
    steps = check.steps.ended
    assert "(3 directed links failed)" in steps[0].details[0]
    assert [(s.name, s.result) for s in steps[1:]] == [
        ("h3 -> h1", "FAIL"),
        ("h3 -> h2", "FAIL"),
        ("h3 -> h4", "FAIL"),
    ]


@pytest.mark.parametrize(
    "stuck, relaunches, launched",
    [
        (["h3"], 0, [8, 7]),
        (["h3"], 3, [8]),
        # Most hosts stuck: the few that got through stalled them, and the
        # probe over the stuck ones alone follows.
        (["h3", "h4", "h5", "h6", "h7"], 0, [8]),
    ],
)
def test_a_host_stuck_in_init_is_given_up_on_and_tried_alone(
    checks, stuck, relaunches, launched
):
    """The probe was ended while h3's rank was stuck in MPI_Init (under
    MPICH, a rank that cannot connect stalls so): the probe starts again
    without it, as often as it may start again, and h3's links are tried
    alone, as a silent host's are."""
    from mpi_hello_check.judge import ProbeJudgement, ProbeLinks
    from mpi_hello_check.records import LinkState

    hosts = [f"h{i}" for i in range(1, 9)]
    check = checks("slurm", "mpich", "4.0", hosts)
    check.campaign.relaunches = relaunches
    over = []
    stall = "1 of 8 ranks had not left MPI_Init well after the first had"

    def launch_probe(kind, name, on, measure=True):
        over.append(len(on))
        run = check.steps.begin(kind, name, "-", "-", on)
        links = [LinkState(a, b, "pass", "ok", "-", "-") for a, b in zip(on, on[1:])]
        if "h3" in on:
            probe = ProbeLinks(links, stuck, [], [])
            return run, ProbeJudgement("FAIL", "links", [stall], probe, stuck=stuck)
        return run, ProbeJudgement("pass", probe=ProbeLinks(links, [], [], []))

    check.campaign.tries = launch_probe
    check.campaign.run(hosts)
    assert over == launched
    assert check.campaign.silent == stuck
    steps = check.steps.ended
    if len(launched) == 2:
        assert [(s.name, s.result) for s in steps][0] == (
            "probe: given up on h3",
            "FAIL",
        )
        assert steps[0].details == [
            stall,
            "the probe starts again without it, and its links are tried alone",
        ]
        assert steps[-1].name.startswith("probe without h3: 6 of 6 directed")
    else:
        assert steps[0].result == "FAIL"
        assert stall in steps[0].details


@pytest.mark.parametrize(
    "died, launched",
    [
        (["h3"], [8, 7]),
        # Most hosts' ranks died: what they share is likelier the cause.
        (["h3", "h4", "h5", "h6", "h7"], [8]),
    ],
)
def test_a_host_whose_probe_rank_died_is_named_and_the_probe_runs_without_it(
    checks, died, launched
):
    """The launcher ended the probe when h3's rank died (the kernel's
    out-of-memory killer): the probe starts again without h3, which is
    named for it, with a reason of its own to drain it by, and none of
    its links is tried; where most ranks died, no host is named."""
    from mpi_hello_check.judge import ProbeJudgement, ProbeLinks
    from mpi_hello_check.records import LinkState

    hosts = [f"h{i}" for i in range(1, 9)]
    check = checks("slurm", "openmpi", "4.1", hosts)
    over = []
    death = "a rank of the probe died without leaving MPI: rank 2 on h3 (signal 9)"

    def launch_probe(kind, name, on, measure=True):
        over.append(len(on))
        run = check.steps.begin(kind, name, "-", "-", on)
        links = [LinkState(a, b, "pass", "ok", "-", "-") for a, b in zip(on, on[1:])]
        if "h3" in on:
            links += [LinkState("h1", h, "unproven", "none", "-", "-") for h in died]
            probe = ProbeLinks(links, [], [], [])
            return run, ProbeJudgement(
                "FAIL", "links", [death], probe, died={h: "signal 9" for h in died}
            )
        return run, ProbeJudgement("pass", probe=ProbeLinks(links, [], [], []))

    check.campaign.tries = launch_probe
    check.campaign.run(hosts)
    assert over == launched
    steps = check.steps.ended
    assert not any(s.kind == "link" for s in steps)
    assert check.campaign.silent == []
    if len(launched) == 2:
        assert (steps[0].name, steps[0].result) == ("probe: given up on h3", "FAIL")
        assert steps[0].details == [
            death,
            "the probe starts again without it; its links are not known",
        ]
        assert steps[-1].name.startswith("probe without h3: 6 of 6 directed")
        assert check.campaign.named == ["h3"]
        assert check.host_faults == {
            "h3": "a rank of mpi-hello-pairs on it died (signal 9)"
        }
        assert check.proven[0].startswith("the probe's rank on h3 died (signal 9)")
    else:
        assert (steps[0].result, steps[0].cause) == ("FAIL", "links")
        assert check.campaign.named == [] and check.host_faults == {}


# Hydra's proxy on h4, which could not connect back to mpiexec.
NO_WAY_BACK = (
    "[proxy:0:3@h4] HYDU_sock_connect (utils/sock/sock.c:141): unable to connect "
    'from "h4" to "192.0.2.11" (No route to host)\n'
)


@pytest.mark.parametrize(
    "said, started_nowhere, goes_on",
    [
        ("", False, True),
        # The probe would wait out its limit on h4, or on every host.
        (NO_WAY_BACK, False, False),
        ("", True, False),
    ],
)
def test_a_probe_started_with_the_whole_group_goes_on_unless_the_group_says_not(
    checks, monkeypatch, said, started_nowhere, goes_on
):
    """--probe-with-group: the probe starts as the whole group does, in
    the folder of the step after it. Once the group has ended, it goes on,
    unless the group's launcher said that h4's daemon cannot connect back
    (it is ended, and started again without h4), or the group started on
    no host (it is ended, and not started again)."""
    from mpi_hello_check.judge import Judgement

    hosts = ["h1", "h2", "h3", "h4", "h5"]
    check = checks("hosts", "mpich", "4.0", hosts)
    campaign = check.campaign
    started, ended = [], []
    monkeypatch.setattr(
        campaign, "start", lambda folder, on, **_: started.append((folder, on)) or on
    )
    monkeypatch.setattr(check.launches, "end", lambda launch, how: ended.append(how))
    campaign.start_with_group(False)
    assert started == []
    campaign.start_with_group(True)
    group = check.steps.begun + 1
    assert started == [(check.steps.folder(group + 1), hosts)]
    os.makedirs(check.steps.folder(group))
    with open(os.path.join(check.steps.folder(group), "launcher.stderr"), "w") as f:
        f.write(said)
    campaign.start_beside(group, Judgement("pass", started_nowhere=started_nowhere))
    assert ended == ([] if goes_on else ["abandoned"])
    assert len(started) == (1 if goes_on or started_nowhere else 2)
    if said:
        assert started[-1] == (check.steps.folder(group + 2), hosts[:3] + ["h5"])
    assert (campaign.early is None) == started_nowhere


def test_the_preflight_waits_for_a_host_as_long_as_it_is_told(checks, tmp_path):
    from mpi_hello_check.preflight import Preflight

    agent = tmp_path / "hung-ssh"
    agent.write_text("#!/bin/sh\nexec sleep 60\n")
    agent.chmod(0o755)
    check = checks(
        "hosts", "mpich", "4.0", hosts=("h1",), agent=str(agent), preflight_limit=1
    )
    started = time.monotonic()
    Preflight(check.steps, check.launches, check.recipe, check.inventory).run()
    (step,) = check.steps.ended
    assert time.monotonic() - started < 10
    assert step.result == "FAIL"
    assert step.details == [
        "h1: did not answer within 1 s; is it up, and reachable from here?"
    ]
    assert "each within 1 s (--preflight-timeout)" in check.progress.getvalue()


@pytest.mark.parametrize(
    "first_cause, links, second, results",
    [
        # Failed once in two, while the probe passed every link: a warning.
        ("-", "pass", "pass", ["warn", "pass"]),
        ("start", "pass", "FAIL", ["FAIL", "FAIL"]),
        # No second run where a link failed, or the greeting was wrong.
        ("-", "FAIL", None, ["FAIL"]),
        ("greeting", "pass", None, ["FAIL"]),
    ],
)
def test_a_whole_group_that_failed_beside_a_probe_that_passed_runs_once_more(
    checks, first_cause, links, second, results
):
    from mpi_hello_check.judge import ProbeLinks
    from mpi_hello_check.records import LinkState

    hosts = ["h1", "h2", "h3"]
    check = checks("hosts", "mpich", "4.0", hosts)
    run = check.steps.begin("group", "all 3 hosts, 2 ranks each", "h1", "h2", hosts)
    run.step.details.append("h2: UCX's connections from there were refused")
    whole = check.steps.end(run, "FAIL", first_cause)
    pairs = [(a, b) for a in hosts for b in hosts if a != b]
    check.campaign.main = ProbeLinks(
        [
            LinkState(a, b, links if (a, b) == ("h1", "h2") else "pass", "ok", "ok", "")
            for a, b in pairs
        ],
        [],
        [],
        [],
    )
    names = []

    def run_one(kind, name, nprocs, over):
        names.append(name)
        again = check.steps.begin(kind, name, "h1", "h2", over)
        return check.steps.end(again, second)

    check.groups.run_one = run_one
    check.run_whole_again(whole)
    assert [s.result for s in check.steps.ended] == results
    assert names == ([] if second is None else ["all 3 hosts, 2 ranks each, once more"])
    if results[0] == "warn":
        assert whole.details[-1].startswith(
            "it failed once in two: run once more, the whole group passed, and the probe "
            "passed all 6 directed links between the same hosts"
        )


def test_slow_links_at_a_host_whose_processors_are_held_back_say_so(checks):
    from mpi_hello_check.facts import HostFacts

    hosts = ["h1", "h2", "h3"]
    check = checks("hosts", "openmpi", "4.1", hosts)
    for host in hosts:
        check.inventory.facts[host] = HostFacts(
            cpu=(100 if host == "h2" else None, 7, 0.1, 4)
        )
    run = check.steps.begin("speed", "speed: 6 directed links", "-", "-", hosts)
    speed = check.steps.end(run, "warn")
    check.measures.slow_links = [("h2", "h1"), ("h3", "h2")]
    check.judge_facts()
    assert speed.details == [
        "h2's processors are held back (see what 3 hosts have: names, interfaces, MTUs, "
        "limits, /dev/shm): its links may be slow for that, not for the network"
    ]


@pytest.mark.parametrize("named, blamed", [([], "library"), (["h2"], "host")])
def test_a_group_that_did_not_leave_is_blamed_on_a_named_host_first(
    checks, named, blamed
):
    check = checks("hosts", "mpich", "4.0", ["h1", "h2", "h3"])
    run = check.steps.begin("group", "all 3 hosts", "h1", "h2", ["h1", "h2", "h3"])
    run.step.details.append(
        "every rank printed its line (by 0.4 s), then the group did not leave MPI: MPICH "
        "4.0 with UCX over TCP (Debian 12) is known to hang in MPI_Finalize, a fault of "
        "the library, not of the hosts"
    )
    step = check.steps.end(run, "warn")
    check.measures.named = named
    check.blame_hosts_before_library()
    said = {
        "library": "every rank printed its line (by 0.4 s), then the group did not leave "
        "MPI: MPICH 4.0",
        "host": "every rank printed its line (by 0.4 s), then the group did not leave MPI: "
        "h2, named above for its network, may be why, before the MPI library's own known "
        "hang in MPI_Finalize",
    }[blamed]
    assert step.details[0].startswith(said)


@pytest.mark.parametrize("apart", ["FAIL", "pass"])
def test_a_host_kept_out_is_proven_apart_or_put_back(checks, apart):
    hosts = ["h1", "h2", "h3"]
    check = checks("hosts", "mpich", "4.0", hosts)
    for host in hosts:
        run = check.steps.begin("preflight", f"pre-flight {host}", "-", "-", [host])
        check.steps.end(run, "FAIL" if host == "h3" else "pass")
    check.inventory.kept_out["h3"] = "h3: connections into h3 fail: ..."
    check.inventory.launching = "h2"
    tried, again = [], []

    def run_pairs(kind, suffix, pairs, at_once=0):
        for a, b in pairs:
            tried.append((kind, a, b, at_once))
            run = check.steps.begin(kind, f"{a} -> {b}{suffix}", a, b, [a, b])
            check.steps.end(run, apart)

    def run_one(kind, name, nprocs, over):
        again.append((name, nprocs, over))
        run = check.steps.begin(kind, name, "h1", "h2", over)
        return check.steps.end(run, "pass")

    check.groups.run_pairs = run_pairs
    check.groups.run_one = run_one
    check.prove_apart()
    # With this machine, which passed its pre-flight.
    assert tried == [("apart", "h2", "h3", 16)]
    preflight = check.steps.ended[2]
    if apart == "FAIL":
        assert preflight.result == "FAIL" and check.inventory.kept_out
        assert check.campaign.named == ["h3"]
        assert check.proven == [
            "the pre-flight's connection test of h3 failed, and so did its group of two "
            "with h2: it was kept out of the whole group and the probe, which ran "
            "without it."
        ]
        assert again == []
    else:
        assert preflight.result == "warn"
        assert preflight.details[-1].startswith(
            "yet the group of two h2 -> h3 passed: the MPI gets through where the test "
            "did not"
        )
        assert not check.inventory.kept_out and check.campaign.named == []
        assert again == [("all 3 hosts, 2 ranks each, h3 put back", 6, hosts)]


@pytest.mark.parametrize(
    "partners, wanted",
    [
        # A host that could not reach it, where other hosts could not.
        ({"h4": ["h1", "h2"], "h5": ["h2"]}, [("h1", "h4"), ("h2", "h5")]),
        # Those kept out too, or unfit, are passed over; none left: this
        # machine.
        ({"h4": ["h5", "h3"], "h5": ["h4"]}, [("h2", "h4"), ("h2", "h5")]),
        ({}, [("h2", "h4"), ("h2", "h5")]),
    ],
)
def test_hosts_kept_out_are_tried_with_a_host_that_could_not_reach_them(
    checks, partners, wanted
):
    check = checks("hosts", "mpich", "4.0", ["h1", "h2", "h3", "h4", "h5"])
    check.inventory.launching = "h2"
    check.inventory.bad.add("h3")
    for host in ("h4", "h5"):
        check.inventory.kept_out[host] = f"{host}: connections between ..."
    check.inventory.partners = partners
    assert check.apart_pairs() == wanted


def test_a_node_that_fails_the_preflight_of_slurm_fails_alone(checks, monkeypatch):
    """One srun step visits every node; the node where no task started
    has a step of its own, and the others, which passed, are fit."""
    from mpi_hello_check import report
    from mpi_hello_check.records import RunRecord

    monkeypatch.setenv("STANDIN_NODES", "h1 h2")
    check = checks("slurm", "openmpi", "4.1", ["h1", "h2", "h3"])
    for path in (
        check.options.program,
        check.recipe.rank_exec,
        check.recipe.pairs_program,
    ):
        if not os.path.exists(path):
            with open(path, "w") as file:
                file.write("#!/bin/sh\n")
            os.chmod(path, 0o755)
    check.preflight()
    steps = check.steps.ended
    # The first may warn of this machine's own name, which the nodes share.
    assert [(s.name, s.hosts, s.result == "FAIL") for s in steps] == [
        ("pre-flight srun --mpi=pmix", ["h1", "h2"], False),
        ("pre-flight h3", ["h3"], True),
    ]
    assert steps[1].details[0].startswith("h3: srun could not start a task there")
    record = RunRecord("slurm", ["h1", "h2", "h3"], 2, steps=steps)
    assert report.unfit_hosts(record) == ["h3"]
