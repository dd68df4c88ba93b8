"""The supervisor, over stand-in launchers: what a launch leaves is gone
when its step ends, however it ended. An ended process can stay a zombie
here, where PID 1 does not reap it: a zombie counts as ended."""

import os
import signal
import time

import pytest
from conftest import HERE

from mpi_hello_check.launchers import reports_member_died
from mpi_hello_check.supervise import Engine, Watch

AGENT_EXEC = os.path.join(HERE, "..", "..", "check", "agent-exec")


def running(pid):
    try:
        with open(f"/proc/{pid}/stat") as file:
            return file.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def gone(*pids, within=2.0):
    """Whether every one of pids has ended within a little while: a process
    that has just been sent KILL still runs until the kernel has torn it
    down."""
    deadline = time.monotonic() + within
    while any(running(pid) for pid in pids):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


def done_lines(lines):
    return any(line.startswith("done") for line in lines)


@pytest.fixture
def launch(tmp_path):
    engines = []

    def start(script, watch, agents=True, end_grace=5.0, **env):
        engine = Engine(end_grace=end_grace)
        engines.append(engine)
        return engine, engine.start(
            ["bash", "-c", script],
            {**os.environ, **env},
            str(tmp_path / "launcher.stdout"),
            str(tmp_path / "launcher.stderr"),
            watch,
            str(tmp_path / "agents") if agents else "",
        )

    yield start
    for engine in engines:
        engine.end_all()


def test_a_launch_that_ignores_term_and_leaves_a_grandchild_is_all_gone(
    launch, tmp_path
):
    script = (
        f'trap "" TERM; sleep 60 & echo $! >{tmp_path}/child; echo done; exec sleep 60'
    )
    # No agents file: its session alone leads to the grandchild.
    engine, deaf = launch(
        script,
        Watch(30, complete=done_lines, grace=0, done_mark="done", dones=1),
        agents=False,
        end_grace=1.0,
    )
    started = time.monotonic()
    engine.wait([deaf])
    assert (deaf.status, deaf.ended) == (137, "grace")
    # TERM, then KILL after its grace period, not sooner.
    assert 0.9 <= time.monotonic() - started < 4
    child = int((tmp_path / "child").read_text())
    assert gone(deaf.pid, child)


def test_a_launch_that_hangs_once_complete_goes_on_as_long_as_it_took(launch):
    engine, hangs = launch(
        "echo done; exec sleep 60",
        Watch(30, complete=done_lines, grace=5, done_mark="done", dones=1),
    )
    engine.wait([hangs])
    assert hangs.ended == "grace"
    assert 0.9 <= hangs.seconds() < 3


def test_a_launch_past_its_limit_is_ended(launch):
    engine, slow = launch("exec sleep 60", Watch(1))
    engine.wait([slow])
    assert (slow.ended, slow.status) == ("timeout", 128 + signal.SIGTERM)


@pytest.mark.parametrize(
    "script, ended",
    [
        # Its ranks never start: ended at the group's limit, not its own.
        ("exec sleep 60", "timeout"),
        # They did: it runs on.
        ("echo joined; sleep 2; echo over", "self"),
    ],
)
def test_a_launch_whose_ranks_never_join_is_ended_at_its_start_limit(
    launch, script, ended
):
    engine, probe = launch(script, Watch(30, join_mark="joined", joins=1, join_by=1))
    engine.wait([probe])
    assert probe.ended == ended
    # Not at its own limit of 30 s.
    assert probe.seconds() < 15


@pytest.mark.parametrize(
    "script, ended",
    [
        # Open MPI 5.0's prterun, hung after it said a rank died.
        (
            "echo 'prterun noticed that process rank 1 with PID 9 on node h2 "
            "exited on' >&2; exec sleep 60",
            "died",
        ),
        # A launcher that ends by itself once it has said so.
        (
            "echo 'mpiexec noticed that process rank 1 with PID 9 on node h2 "
            "exited on signal 9 (Killed).' >&2; sleep 0.3; exit 137",
            "self",
        ),
    ],
)
def test_a_launch_whose_launcher_said_a_member_died_ends_soon_after(
    launch, script, ended
):
    watch = Watch(30, died=reports_member_died, died_grace=1)
    engine, probe = launch(script, watch)
    engine.wait([probe])
    assert probe.ended == ended
    assert probe.died_seconds() < 0.5
    # Ended once its grace after the words had passed, not at its limit.
    if ended == "died":
        assert 0.9 <= probe.seconds() < 3
    else:
        assert probe.seconds() < 0.9


@pytest.mark.parametrize("died_first, ended", [(True, "died"), (False, "given-up")])
def test_what_the_ranks_say_after_a_member_died_gives_up_on_no_host(
    launch, died_first, ended
):
    """Once the launcher said a member died, the others' missing greetings
    come of the death: the watch that gives up on a host reads no more."""
    death = "echo '=   BAD TERMINATION OF ONE OF YOUR APPLICATION PROCESSES'"
    before = death if died_first else "true"
    script = f"{before}; sleep 0.2; echo no-answer; exec sleep 60"
    watch = Watch(
        30,
        give_up=lambda line: "no-answer" in line,
        died=reports_member_died,
        died_grace=1,
    )
    engine, probe = launch(script, watch)
    engine.wait([probe])
    assert probe.ended == ended


def test_a_complete_launch_let_go_on_by_itself_is_waited_for_later(launch):
    engine, detached = launch(
        "echo done; sleep 2",
        Watch(
            30,
            complete=done_lines,
            grace=5,
            grace_at_least=5,
            done_mark="done",
            dones=1,
            detach=True,
        ),
    )
    # Waiting for it ends as soon as it is complete, while it still runs.
    engine.wait([detached])
    assert detached.detached and detached.running
    engine.run_until(lambda: not detached.running)
    assert (detached.status, detached.ended) == (0, "self")


def test_a_line_is_read_whole_across_reads(launch):
    engine, torn = launch("printf 'do'; sleep 0.3; printf 'ne\\nlast'", Watch(30))
    engine.wait([torn])
    assert torn.stdout_lines == ["done", "last"]


@pytest.mark.parametrize("own_session", [False, True])
def test_what_an_agent_left_is_ended_after_the_agent_has_gone(
    launch, tmp_path, own_session
):
    """An agent that starts a rank in the background and leaves at once;
    with its own session, as MPICH 4.2's proxies start ranks, no session or
    parent of the launch's leads to it."""
    agent = tmp_path / "leaving-agent"
    setsid = "setsid " if own_session else ""
    agent.write_text(
        f"#!/bin/sh\n{setsid}sleep 60 >/dev/null 2>&1 </dev/null &\necho $! >{tmp_path}/rank\n"
    )
    agent.chmod(0o755)
    engine, leaving = launch(
        f"setsid {AGENT_EXEC} h1 true; echo done", Watch(30), MPI_HELLO_AGENT=str(agent)
    )
    engine.wait([leaving])
    assert leaving.status == 0
    for _ in range(50):
        if (tmp_path / "rank").read_text().strip():
            break
        time.sleep(0.01)
    assert gone(int((tmp_path / "rank").read_text()))


def test_a_process_started_while_the_sweep_ran_is_swept_too(tmp_path, monkeypatch):
    """An agent that started a proxy after the sweep read /proc: the proxy
    has the launch's agents file in its environment, and the next pass
    finds it."""
    import subprocess

    from mpi_hello_check import sweep

    agents = str(tmp_path / "agents")
    open(agents, "w").close()
    late = subprocess.Popen(
        ["sleep", "60"], env={**os.environ, "MPI_HELLO_AGENT_PIDS": agents}
    )
    listdir = os.listdir
    passes = []

    def snapshot(path):
        entries = listdir(path)
        if path == "/proc":
            passes.append(path)
            if len(passes) == 1:
                return [e for e in entries if e != str(late.pid)]
        return entries

    monkeypatch.setattr(sweep.os, "listdir", snapshot)
    own = subprocess.Popen(
        ["sleep", "60"],
        env={**os.environ, "MPI_HELLO_AGENT_PIDS": agents},
        start_new_session=True,
    )
    try:
        sweep.sweep(own.pid, agents)
        assert late.wait(timeout=5) == -signal.SIGKILL
        assert own.wait(timeout=5) == -signal.SIGKILL
        assert len(passes) >= 2
    finally:
        for process in (late, own):
            process.kill()
            process.wait()
