"""What the check does to Slurm nodes after its verdict (--drain,
--resume): planned from records and node states filled in by hand, and
what a failing scontrol leaves."""

import pytest

from mpi_hello_check import drain
from mpi_hello_check.records import RunRecord, Step

NODES = [f"n{i}" for i in range(1, 11)]


def record_of(failed, steps=()):
    record = RunRecord("slurm", list(NODES), 4, steps=list(steps))
    record.failed_hosts = list(failed)
    return record


def states(**special):
    """Every node idle, but those given: NAME="state|reason"."""
    found = {n: drain.NodeState(n, "idle") for n in NODES}
    for name, text in special.items():
        state, _, reason = text.partition("|")
        found[name] = drain.NodeState(name, state, reason)
    return found


INTO = {"n3": "connections into it fail"}


def planned(failed, faults=INTO, nodes=None, drain_max=1, launching="n1", **kinds):
    options = {"drain": True, "resume": False, **kinds}
    return drain.plan(
        record_of(failed), faults, nodes or states(), drain_max,
        options["drain"], options["resume"], launching,
    )  # fmt: skip


def test_a_node_whose_own_fault_was_confirmed_is_drained_with_its_reason():
    (action,) = planned(["n3"]).actions
    assert (action.node, action.action) == ("n3", "drain")
    assert action.command == [
        "scontrol",
        "update",
        "nodename=n3",
        "state=drain",
        "reason=mpi-hello-check: connections into it fail",
    ]


@pytest.mark.parametrize(
    "failed, faults, says",
    [
        # A link between two hosts that pass all else: whose fault is it?
        (["n3", "n4"], {}, "n3 is not drained: what failed it is not shown to be its own"),
        # More than --drain-max: the launching side, or a switch.
        (["n3", "n4"], {"n3": "x", "n4": "y"}, "no node is drained: 2 nodes failed, more than --drain-max 1"),
        # The launching host failed too: every node would.
        (["n1", "n3"], INTO, "no node is drained: the launching host, n1, failed as well"),
    ],
)  # fmt: skip
def test_nothing_is_drained_on_what_does_not_show_a_nodes_own_fault(
    failed, faults, says
):
    plan = planned(failed, faults)
    assert not [a for a in plan.actions if a.action == "drain"]
    assert any(says in note for note in plan.notes), plan.notes


def test_a_node_drained_or_down_already_is_left_alone_and_listed():
    nodes = states(n3="drained|admin: disk", n4="down|Not responding")
    plan = planned(["n3", "n4"], {"n3": "x", "n4": "y"}, nodes, drain_max=2)
    assert [(a.node, a.action, a.result) for a in plan.actions] == [
        ("n3", "keep", "it is drained already, admin: disk"),
        ("n4", "keep", "it is down already, Not responding"),
    ]


def test_only_the_checks_own_drains_are_resumed_and_only_where_they_pass_now():
    nodes = states(
        n2="drained|mpi-hello-check: connections into it fail",
        n5="drained|admin: memory errors",
        n6="draining|mpi-hello-check: its /dev/shm is too small",
    )
    plan = planned(["n6"], {}, nodes, drain=False, resume=True)
    assert [(a.node, a.action) for a in plan.actions] == [
        ("n2", "resume"),
        ("n5", "keep"),
    ]
    assert plan.actions[0].command == [
        "scontrol",
        "update",
        "nodename=n2",
        "state=resume",
    ]
    assert "never resumed by the check" in plan.actions[1].result


def test_a_run_ended_early_drains_and_resumes_nothing():
    record = record_of(["n3"])
    record.interrupted = "SIGTERM"
    plan = drain.plan(record, INTO, states(), 1, True, True, "n1")
    assert not plan.actions and "ended early" in plan.notes[0]


@pytest.mark.parametrize(
    "finding, fault",
    [
        (
            "n4: packets of 1500 bytes to n4 (10.0.0.4) are lost while small ones arrive: 10 of 10",
            "packets of 1500 bytes to it (10.0.0.4) are lost while small ones arrive",
        ),
        (
            "n4: connections into n4 fail: one from n40, where the check runs, timed out",
            "connections into it fail",
        ),
        (
            "n4: connections between n4 and other hosts fail: out of n4 to n4-b (192.0.2.9)",
            "connections between it and other hosts fail",
        ),
    ],
)
def test_a_preflight_that_failed_is_a_fault_of_the_node_alone(finding, fault):
    step = Step(1, "preflight", "FAIL", "-", 1.0, "pre-flight n4", "-", "-", ["n4"], [finding])  # fmt: skip
    assert drain.node_faults([step], INTO) == {**INTO, "n4": fault}


def test_what_scontrol_refused_is_named_and_a_dry_run_runs_nothing(
    tmp_path, monkeypatch
):
    scontrol = tmp_path / "scontrol"
    scontrol.write_text(
        "#!/bin/sh\necho 'slurm_update error: Invalid user id' >&2\nexit 1\n"
    )
    scontrol.chmod(0o755)
    monkeypatch.setenv("PATH", f"{tmp_path}:/usr/bin:/bin")
    actions = planned(["n3"]).actions
    assert drain.act(actions, dry_run=True) == [] and actions[0].result == "dry run"
    assert drain.action_line(actions[0]).startswith(
        "n3: would be drained (--dry-run): scontrol update nodename=n3 state=drain "
        "'reason=mpi-hello-check: connections into it fail'"
    )
    (failure,) = drain.act(actions, dry_run=False)
    assert failure.endswith("failed: exit 1: slurm_update error: Invalid user id")
    assert drain.action_line(actions[0]) == (
        "n3: not drained: exit 1: slurm_update error: Invalid user id"
    )


@pytest.mark.parametrize(
    "argv, says",
    [
        (["--drain"], "--drain acts on Slurm nodes: run it in an allocation (--slurm), or give a --hostfile of Slurm nodes"),
        (["-w", "n[1-2]", "--dry-run"], "--dry-run shows what --drain or --resume would do; give one"),
        (["-w", "n[1-2]", "--drain-max", "3"], "--drain-max bounds --drain; give --drain as well"),
        (["-w", "n[1-2]", "--drain", "--drain-max", "0"], "--drain-max takes a whole number of nodes from 1"),
        (["-w", "n[1-3]", "--resume"], "--resume: Slurm knows no node named n3; give the nodes by their Slurm names"),
        (["-w", "n[1-2]", "--drain", "{down}"], "Slurm could not list the nodes' states (sinfo -h -N ...: exit 1: slurm_load_node: Unable to contact slurm controller)"),
    ],
)  # fmt: skip
def test_refused(check, tmp_path, monkeypatch, argv, says):
    sinfo = tmp_path / "sinfo"
    sinfo.write_text(
        "#!/bin/sh\n"
        'if [ -e "$0.down" ]; then echo "slurm_load_node: Unable to contact slurm controller" >&2; exit 1; fi\n'
        "echo 'n1|idle|none'; echo 'n2|allocated|none'\n"
    )
    sinfo.chmod(0o755)
    if "{down}" in argv:
        argv.remove("{down}")
        (tmp_path / "sinfo.down").write_text("")
    monkeypatch.setenv("PATH", f"{tmp_path}:/usr/bin:/bin")
    status, err = check(*argv)
    assert status == 2 and says in err, err


@pytest.mark.parametrize(
    "reached, here, named",
    [
        (["n1"], "n1", True),
        (["n1", "n3"], "n1", False),
        ([], "n1", False),
        # srun outside the allocation (a login node): nothing to say of it.
        (["n1"], "login", False),
    ],
)
def test_srun_that_hears_only_from_its_own_node_names_it(reached, here, named):
    from mpi_hello_check.preflight import only_here

    found = only_here(["n1", "n2", "n3"], reached, here, 60)
    assert bool(found) == named
    if named:
        assert found[0].startswith(
            "srun, here on n1, heard within 60 s from its own node only: the step "
            "daemons of the other 2 nodes could not connect back to it"
        )
