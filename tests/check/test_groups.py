"""The judgement of groups that real launchers left (samples/: the plan,
how the group ended, the launcher's output, and what to expect: the result
on the first line, then patterns that some finding must match, or with
"! " that none may)."""

import os
import re

import pytest
from conftest import SAMPLES, verdict

from mpi_hello_check import judge
from mpi_hello_check.launchers import reports_member_died
from mpi_hello_check.links import every_link, unlisted_passes
from mpi_hello_check.records import End, Plan
from mpi_hello_check.schedule import Schedule


def read(path):
    with open(path, "rb") as file:
        return file.read().decode("utf-8", "surrogateescape")


def load_launch(folder):
    """A kept launch: its plan, its end and its split output."""
    plan = Plan.parse(read(os.path.join(folder, "plan")))
    end = End.parse(read(os.path.join(folder, "end")))
    split = judge.split_output(
        judge.plan_launcher(plan),
        judge.lines_of(read(os.path.join(folder, "launcher.stdout"))),
        judge.lines_of(read(os.path.join(folder, "launcher.stderr"))),
    )
    return plan, end, split


def judge_sample(folder):
    return judge.diagnose_group(*load_launch(folder))


@pytest.mark.parametrize("name", sorted(os.listdir(SAMPLES)))
def test_sample(name):
    folder = os.path.join(SAMPLES, name)
    expected = read(os.path.join(folder, "expect")).split("\n")
    expected = [line for line in expected if line]
    judgement = judge_sample(folder)
    assert verdict(judgement) == expected[0], judgement.findings
    if len(expected) == 1:
        assert judgement.findings == [], "a group that worked has findings"
    for pattern in expected[1:]:
        if pattern.startswith("! "):
            assert not any(
                re.search(pattern[2:], f) for f in judgement.findings
            ), pattern
        else:
            assert any(re.search(pattern, f) for f in judgement.findings), (
                pattern,
                judgement.findings,
            )


@pytest.mark.parametrize(
    "name, nowhere",
    [
        # Open MPI's daemons never wired up: no rank started anywhere.
        ("openmpi4.1-no-daemons", True),
        # Rank 0 started, beside the launcher: a launch does start there.
        ("mpich4.0-no-daemons", False),
        ("openmpi4.1-timeout", False),
        ("openmpi4.1-pass", False),
    ],
)
def test_a_group_that_started_on_no_host(name, nowhere):
    """Only a group that no rank of started, on any host, tells that no
    launch over the same hosts can start."""
    assert judge_sample(os.path.join(SAMPLES, name)).started_nowhere == nowhere


def test_a_judge_given_nothing_fails(tmp_path):
    """A group that left no output at all is no pass."""
    for name in ("plan", "end"):
        with open(os.path.join(SAMPLES, "openmpi4.1-pass", name)) as file:
            (tmp_path / name).write_text(file.read())
    (tmp_path / "launcher.stdout").write_text("")
    (tmp_path / "launcher.stderr").write_text("")
    judgement = judge_sample(str(tmp_path))
    assert judgement.result == "FAIL"


# Each a rank's own: rank 0 twice, one line with the words inside it, one
# line of the launcher's own, one rank cut off in the middle of its tag.
@pytest.mark.parametrize(
    "flavour, version, mode, tag",
    [
        ("openmpi", "4.1", "hosts", "[1,R]<stdout>:"),
        ("openmpi", "5.0", "hosts", "[1,R]<stdout>: "),
        ("mpich", "4.0", "hosts", "[R] "),
        ("openmpi", "4.1", "slurm", "R: "),
    ],
)
def test_ranks_that_wrote(flavour, version, mode, tag):
    plan = Plan(flavour, version, "mpiexec", flavour, "p", mode, 1, [], [])
    lines = [
        f"{tag.replace('R', str(r))}mpi-hello-pairs-done {r} 0.5" for r in (0, 0, 2, 11)
    ]
    lines += [
        f"{tag.replace('R', '3')}said mpi-hello-pairs-done 3 0.5",
        "mpi-hello-pairs-done 4 0.5",
        tag.replace("R", "5")[:2],
    ]
    count = judge.ranks_that_wrote(
        judge.plan_launcher(plan), lines, "mpi-hello-pairs-done "
    )
    assert count == 3


def test_a_warning_of_open_mpi_4_spelling_is_noise():
    plan = Plan(
        "openmpi",
        "4.1",
        "mpiexec",
        "openmpi",
        "p",
        "hosts",
        10,
        ["h1", "h2"],
        ["h1", "h2"],
    )
    out = [
        "[1,0]<stdout>:mpi-hello-rank-host h1",
        "[1,1]<stdout>:mpi-hello-rank-host h2",
        "[1,0]<stdout>:There are 2 processes",
        "[1,1]<stdout>:",
        '[1,1]<stdout>:Process 1 has received string "Hello World" from process 0.',
    ]
    err = [
        "[h1:04341] plm:rsh: Warning: setpgid(4346,4346) failed in parent with errno=Permission denied(13)"
    ]
    split = judge.split_output(judge.plan_launcher(plan), out, err)
    assert verdict(judge.diagnose_group(plan, End(0, 0.7, "self"), split)) == "pass -"


@pytest.mark.parametrize(
    "name", ["openmpi4.1-pass", "openmpi5.0-pass", "mpich4.0-pass", "mpich4.2-pass"]
)
@pytest.mark.parametrize("status, expected", [(0, "warn -"), (1, "FAIL -")])
def test_words_the_check_does_not_know(tmp_path, name, status, expected):
    """A group that worked, whose launcher also said something unknown that
    names a host: a warning that quotes it, unless the launcher failed."""
    for file in ("plan", "launcher.stdout", "launcher.stderr"):
        (tmp_path / file).write_bytes(
            open(os.path.join(SAMPLES, name, file), "rb").read()
        )
    with open(tmp_path / "launcher.stderr", "a") as stderr:
        stderr.write("[h2:04711] a word that no launcher has said yet\n")
    end = read(os.path.join(SAMPLES, name, "end"))
    (tmp_path / "end").write_text(re.sub(r"^status \d+", f"status {status}", end))
    judgement = judge_sample(str(tmp_path))
    assert verdict(judgement) == expected
    said = [f for f in judgement.findings if f.startswith("the launcher said: ")]
    assert said and "a word that no launcher has said yet (it names h2" in said[0]


def pair_lines(results):
    """The probe's lines of six hosts, one rank each, in the probe's rounds:
    ``results(a, b)`` is the result of the greeting from host a to b."""
    lines = []
    for round in range(5):
        for a in range(6):
            b = (
                (2 * round - a) % 5
                if a != 5 and a != round
                else (round if a == 5 else 5)
            )
            lines.append(
                f'[1,{b}]<stdout>:mpi-hello-pair {a} {b} opened {results(a, b)} 0.1 ""\n'
            )
    return lines


@pytest.mark.parametrize(
    "results, given_up",
    [
        # Nobody can reach host 2: given up on at its third partner.
        (lambda a, b: "no-answer" if b == 2 else "ok", 2),
        # Its greetings arrive wrong.
        (lambda a, b: "wrong" if a == 2 else "ok", 2),
        # Three of its links fail, but the first two it met passed.
        (lambda a, b: "no-answer" if b == 2 and a in (0, 4, 1) else "ok", -1),
        # One link of host 2 fails, the others pass.
        (lambda a, b: "no-answer" if (a, b) == (3, 2) else "ok", -1),
        # Every link fails: no host stands out.
        (lambda a, b: "no-answer", -1),
        (lambda a, b: "ok", -1),
    ],
)
def test_the_probe_gives_up_on_a_host_that_fails_with_every_partner(results, given_up):
    tally = judge.GiveUp(6)
    said = [tally(line) for line in pair_lines(results)]
    assert tally.given_up == ([given_up] if given_up >= 0 else [])
    assert said.count(True) == (given_up >= 0)
    if given_up >= 0:
        # Not before its third partner.
        stop = said.index(True)
        met = {
            int(w)
            for line in pair_lines(results)[: stop + 1]
            for w in line.split()[1:3]
            if str(given_up) in line.split()[1:3]
        } - {given_up}
        assert len(met) == 3


def test_the_probe_gives_up_on_every_host_that_a_dead_switch_cuts_off():
    """Hosts 1 and 4 reach each other, and no other: both are given up on,
    from the lines that come while the probe ends."""
    cut = {1, 4}
    tally = judge.GiveUp(6)
    for line in pair_lines(
        lambda a, b: "ok" if ({a, b} <= cut or not {a, b} & cut) else "no-answer"
    ):
        tally(line)
    assert tally.given_up == [1, 4]


def four_hosts_probe():
    """The plan of a probe of one rank on each of h1 to h4 under MPICH,
    and each rank's report of its host."""
    plan = Plan.parse(
        "launcher mpich 4.0 /usr/bin/mpiexec.mpich\nprogram mpich p\nmode hosts\n"
        "limit 9\nranks 4\nrank 0 h1 h1\nrank 1 h2 h2\nrank 2 h3 h3\nrank 3 h4 h4\n"
        "copies 1\n"
    )
    return plan, [f"[{r}] mpi-hello-rank-host h{r + 1}" for r in range(4)]


@pytest.mark.parametrize("ended", ["stalled", "self"])
def test_a_probe_ended_while_a_rank_was_stuck_in_init_knows_only_its_rounds(ended):
    """Under MPICH, h3's rank never left MPI_Init, and the check ended the
    probe after h1 and h2 had met, and h4 had waited for h3: h3 is stuck,
    and the links of the rounds the end cut short are unknown, not failed. Had the probe ended of
    itself, a greeting that never came would have failed."""
    plan, lines = four_hosts_probe()
    lines += [f"[{r}] mpi-hello-pairs-joined {r} 0.3" for r in (0, 1, 3)]
    lines += ['[1] mpi-hello-pair 0 1 opened ok 0.1 ""']
    lines += ['[0] mpi-hello-pair 1 0 opened ok 0.1 ""']
    # h4 met h3, and waited out its greeting.
    lines += ['[3] mpi-hello-pair 2 3 opened no-answer 2.5 ""']
    split = judge.split_output(judge.plan_launcher(plan), lines, [])
    found = judge.diagnose_probe(plan, End(None, 4.8, ended), split, 3)
    verdicts = {(link.source, link.dest): link.verdict for link in found.probe.links}
    assert verdicts[("h1", "h2")] == "pass"
    assert verdict(found) == "FAIL links"
    if ended == "stalled":
        assert found.stuck == ["h3"]
        assert verdicts[("h1", "h4")] == "unproven"
        assert "the check ended the probe: they are stuck in it, on h3" in (
            found.findings[0]
        )
    else:
        assert found.stuck == []
        assert verdicts[("h1", "h4")] == "FAIL"


# How each launcher reports a rank killed by a signal, on its own streams
# (stdout, stderr), as Open MPI 4.1 and MPICH 4.0 did of a probe rank on h3
# killed with SIGKILL, as the kernel's out-of-memory killer kills.
OPENMPI_KILLED = (
    "",
    "WARNING: Open MPI failed to TCP connect to a peer MPI process.  This\n"
    "should not happen.\n\nYour Open MPI job may now hang or fail.\n\n"
    "  Local host: h1\n  PID:        636\n"
    "  Message:    connect() to 192.0.2.13:1024 failed\n"
    "  Error:      Operation now in progress (115)\n"
    "mpiexec.openmpi noticed that process rank 2 with PID 640 on node h3 exited on "
    "signal 9 (Killed).",
)
HYDRA_KILLED = (
    "=   BAD TERMINATION OF ONE OF YOUR APPLICATION PROCESSES\n"
    "=   PID 9235 RUNNING AT h3\n=   EXIT CODE: 9\n=   CLEANING UP REMAINING PROCESSES",
    "",
)


# MPICH 4.2's, of a rank killed in MPI_Init: its proxy could not answer it,
# and ended; Hydra names no member.
HYDRA_PROXY_LOST_RANK = (
    "",
    "[proxy:1@h3] HYDU_sock_write (lib/utils/sock.c:250): write error (Broken pipe)\n"
    "[proxy:1@h3] HYD_pmcd_pmi_send (lib/pmiserv_common.c:77): unable to send PMI "
    "message\n"
    "[proxy:1@h3] fn_get (proxy/pmip_pmi.c:444): error sending PMI response\n"
    "[mpiexec@h1] control_cb (mpiexec/pmiserv_cb.c:280): assert (!closed) failed",
)


@pytest.mark.parametrize("name", sorted(os.listdir(SAMPLES)))
def test_a_launcher_s_report_of_a_member_that_died_is_seen_as_it_comes(name):
    """Each launcher's report of a member that died (the samples named
    "killed") is told from a line of it as the lines come, so that a
    launcher that hangs after it is ended; no other sample has such a line."""
    lines = []
    for stream in ("launcher.stdout", "launcher.stderr"):
        path = os.path.join(SAMPLES, name, stream)
        if os.path.exists(path):
            with open(path, errors="replace") as file:
                lines += file.read().split("\n")
    said = [line for line in lines if reports_member_died(line)]
    assert len(said) == (1 if name.endswith("-killed") else 0), said


@pytest.mark.parametrize(
    "said, end, died",
    [
        (OPENMPI_KILLED, End(137, 4.8, "self"), {"h3": "signal 9"}),
        (HYDRA_KILLED, End(255, 4.8, "self"), {"h3": "exit code 9"}),
        (
            HYDRA_PROXY_LOST_RANK,
            End(255, 4.8, "self"),
            {"h3": "ended while Hydra's proxy answered it in MPI_Init"},
        ),
        # The launcher said so, went on, and the check ended it.
        (OPENMPI_KILLED, End(143, 9.8, "died", died=4.8), {"h3": "signal 9"}),
        # The check ended it (here it gave up on a host): its ranks were
        # ended with it.
        (OPENMPI_KILLED, End(137, 4.8, "given-up"), {}),
        # At its time limit, the launcher kills what still runs.
        (OPENMPI_KILLED, End(137, 9.0, "self"), {}),
        (OPENMPI_KILLED, End(143, 14.0, "died", died=9.0), {}),
        # A host that is no planned one.
        (
            ("", OPENMPI_KILLED[1].replace("rank 2", "rank 7").replace("h3", "h9")),
            End(137, 4.8, "self"),
            {},
        ),
    ],
)
def test_a_probe_that_a_rank_s_death_ended_names_its_host(said, end, died):
    """h3's rank died after the first round (h1 with h2, h4 with h3), and
    the launcher ended the probe: h3 is named, and the rounds the death cut
    short are not known, nor the greeting into h3 that h4 waited for, which
    its death explains; the first round's greeting between h1 and h2 passed.
    What the MPI library said on h1 of its connection to h3 is left out.
    Ended otherwise, nothing died of itself, and the links fail as they
    did."""
    plan, lines = four_hosts_probe()
    lines += [f"[{r}] mpi-hello-pairs-joined {r} 0.3" for r in range(4)]
    lines += ['[1] mpi-hello-pair 0 1 opened ok 0.1 ""']
    lines += ['[0] mpi-hello-pair 1 0 opened ok 0.1 ""']
    lines += ['[3] mpi-hello-pair 2 3 opened ok 0.1 ""']
    lines += ['[2] mpi-hello-pair 3 2 opened no-answer 2.5 ""']
    stdout, stderr = said
    split = judge.split_output(
        judge.plan_launcher(plan),
        lines + stdout.split("\n"),
        stderr.split("\n"),
    )
    found = judge.diagnose_probe(plan, end, split, 3)
    verdicts = {(link.source, link.dest): link.verdict for link in found.probe.links}
    assert found.died == died
    assert verdict(found) == "FAIL links"
    assert verdicts[("h1", "h2")] == verdicts[("h3", "h4")] == "pass"
    known = "FAIL" if not died else "unproven"
    assert verdicts[("h1", "h4")] == verdicts[("h4", "h3")] == known
    named = [f for f in found.findings if f.startswith("a rank of the probe died")]
    # h1's words of its connection to h3 come of h3's death.
    assert any("could not connect" in f for f in found.findings) == (not died)
    if died:
        rank = "rank 2" if said is OPENMPI_KILLED else "a process"
        ended = (
            "the launcher said so but went on, and the check ended the probe"
            if end.ended == "died"
            else f"the launcher ended the probe (exit status {end.status})"
        )
        assert named[0].startswith(
            f"a rank of the probe died without leaving MPI: {rank} on h3 "
            f"({died['h3']}), and {ended}"
        )
    else:
        assert named == []


@pytest.mark.parametrize("ended, silent", [("self", []), ("given-up", ["h3", "h4"])])
def test_ranks_that_a_death_cut_short_before_their_first_line_are_not_stuck(
    ended, silent
):
    """h3's rank died as h1 and h2 met; h3 and h4 had written nothing yet.
    The death explains that: they are not stuck in the MPI library. Had the
    check ended the probe, they would be."""
    plan, lines = four_hosts_probe()
    lines += [f"[{r}] mpi-hello-pairs-joined {r} 0.3" for r in range(4)]
    lines += ['[1] mpi-hello-pair 0 1 opened ok 0.1 ""']
    lines += ['[0] mpi-hello-pair 1 0 opened ok 0.1 ""']
    split = judge.split_output(
        judge.plan_launcher(plan), lines, OPENMPI_KILLED[1].split("\n")
    )
    found = judge.diagnose_probe(plan, End(137, 4.8, ended), split, 3)
    assert found.probe.silent == silent
    stuck = [f for f in found.findings if "wrote nothing" in f]
    assert len(stuck) == len(silent[:1])


# Open MPI 4.1's words where its ranks on a host were killed as they
# started, as a run printed them: it named none of them.
OPENMPI_KILLED_UNNAMED = (
    "--------------------------------------------------------------------------\n"
    "Primary job  terminated normally, but 1 process returned\n"
    "a non-zero exit code. Per user-direction, the job has been aborted.\n"
    "--------------------------------------------------------------------------"
)


@pytest.mark.parametrize(
    "status, ended, seconds, says",
    [
        (137, "self", 3.4, "as on signal 9, and named no member that died"),
        (139, "self", 3.4, "as on signal 11, and named no member that died"),
        # A rank's own exit code: its words say why.
        (1, "self", 3.4, None),
        # At its time limit, the launcher kills what still runs.
        (137, "self", 9.0, None),
        (137, "timeout", 9.0, None),
    ],
)
def test_a_probe_that_ended_as_on_a_signal_naming_no_rank_says_where_to_look(
    status, ended, seconds, says
):
    plan, lines = four_hosts_probe()
    split = judge.split_output(
        judge.plan_launcher(plan), lines, OPENMPI_KILLED_UNNAMED.split("\n")
    )
    found = judge.diagnose_probe(plan, End(status, seconds, ended), split, 3)
    assert found.died == {}
    assert "the probe did not run its rounds" in found.findings
    unnamed = [f for f in found.findings if "named no member" in f]
    if says:
        assert len(unnamed) == 1 and says in unnamed[0]
        hint = "out of memory?" if status == 137 else "a crash?"
        assert hint in unnamed[0]
    else:
        assert unnamed == []


@pytest.mark.parametrize(
    "hows, says",
    [
        (["signal 9"], "out of memory?"),
        (["Killed", "exit code 9"], "out of memory?"),
        (["ended while Hydra's proxy answered it in MPI_Init"], "out of memory?"),
        (["Segmentation fault"], "a crash?"),
        (["signal 9", "signal 6"], "a crash?"),
        (["signal 15"], "sent it SIGTERM"),
        (["exit code 1"], "the rank's own words"),
    ],
)
def test_where_to_look_for_what_ended_a_member_follows_how_it_died(hows, says):
    assert says in judge.death_hint(hows)


def test_a_probe_cut_short_over_many_hosts_lists_only_the_links_with_lines(
    monkeypatch,
):
    """Over more links than the check expands from counts that stop short
    of the rounds (here: any), a probe that a death ended lists only the
    links with lines, and their reverse links; the ranks that only counted
    spoke, and none is silent."""
    from mpi_hello_check.judge import probe as judge_probe

    monkeypatch.setattr(judge_probe, "CUT_SHORT_LISTED_AT_MOST", 0)
    plan, lines = four_hosts_probe()
    lines += [f"[{r}] mpi-hello-pairs-joined {r} 0.3" for r in range(4)]
    # h1 and h2 count their first round's greeting, h4 none yet; h3 waited
    # for h4's.
    lines += [
        "[0] mpi-hello-pairs-passed 0 1 1 2",
        "[1] mpi-hello-pairs-passed 1 1 1 1",
        "[3] mpi-hello-pairs-passed 3 0 0 0",
    ]
    lines += ['[2] mpi-hello-pair 3 2 opened no-answer 2.5 ""']
    split = judge.split_output(
        judge.plan_launcher(plan), lines + HYDRA_KILLED[0].split("\n"), []
    )
    found = judge.diagnose_probe(plan, End(255, 4.8, "self"), split, 3)
    assert found.died == {"h3": "exit code 9"}
    assert [(k.source, k.dest, k.verdict) for k in found.probe.links] == [
        ("h3", "h4", "unproven"),
        ("h4", "h3", "unproven"),
    ]
    assert found.probe.silent == []


def probe_lines(hosts, copies, results, counted, every=1, schedule=None):
    """The lines of a probe of ``hosts`` hosts and ``copies`` ranks each,
    round by round as its schedule has them: ``results(a, b, kind)`` is
    the result of the greeting from host a to b in that phase. Counted
    (--count-passes), only those not ok have lines, and each rank counts
    the others after every ``every`` rounds and at its end."""
    schedule = schedule or Schedule(hosts)
    rounds = schedule.slots()
    lines, count = [], {}
    for slot in range(rounds):
        for rank in range(hosts * copies):
            host, copy = rank % hosts, rank // hosts
            for partner, kind in schedule.received(host, copy, slot + 1, slot):
                result = results(partner, host, kind)
                sender = copy * hosts + partner
                if counted and result == "ok":
                    n, total = count.get(rank, (0, 0))
                    count[rank] = (n + 1, total + partner + 1)
                else:
                    lines.append(
                        f'[{rank}] mpi-hello-pair {sender} {rank} {kind} {result} 0.1 ""'
                    )
            if counted and ((slot + 1) % every == 0 or slot + 1 == rounds):
                n, total = count.get(rank, (0, 0))
                lines.append(
                    f"[{rank}] mpi-hello-pairs-passed {rank} {slot + 1} {n} {total}"
                )
    return lines


def probe_plan(hosts, copies, schedule=""):
    ranks = [f"h{r % hosts + 1}" for r in range(hosts * copies)]
    return Plan(
        "mpich",
        "4.0",
        "mpiexec",
        "mpich",
        "p",
        "hosts",
        9,
        ranks,
        ranks,
        copies,
        schedule,
    )


def read_links(plan, lines, ended="self", partial=False):
    """The probe judged, its ranks on their hosts, each joined and done."""
    ranks = range(plan.nprocs)
    lines = (
        [f"[{r}] mpi-hello-rank-host {plan.hosts[r]}" for r in ranks]
        + [f"[{r}] mpi-hello-pairs-joined {r} 0.3" for r in ranks]
        + lines
        + [f"[{r}] mpi-hello-pairs-done {r} 1.0" for r in ranks]
    )
    split = judge.split_output(judge.plan_launcher(plan), lines, [])
    return judge.diagnose_probe(plan, End(0, 4.8, ended), split, 3, partial)


@pytest.mark.parametrize("copies", [1, 2])
@pytest.mark.parametrize("schedule", ["", "quick", "1,3-4"])
@pytest.mark.parametrize(
    "results",
    [
        lambda a, b, kind: "ok",
        # Nothing gets into host 2 over a connection its sender opened.
        lambda a, b, kind: "no-answer" if b == 2 and kind == "opened" else "ok",
        lambda a, b, kind: "wrong" if (a, b) == (4, 1) else "ok",
    ],
)
def test_greetings_counted_are_judged_as_those_written(copies, schedule, results):
    """The probe that counts the greetings that passed, and the one that
    writes each, give the same links, and the same verdict: counted, those
    that passed are not listed, but counted, and made when asked for."""
    plan = probe_plan(7, copies, schedule)
    rounds = Schedule.parse(7, schedule)
    partial = schedule != ""

    def judged(counted):
        lines = probe_lines(7, copies, results, counted, schedule=rounds)
        return read_links(plan, lines, partial=partial)

    written, counted = judged(False), judged(True)
    assert list(every_link(counted.probe.links, counted.probe.unlisted)) == (
        written.probe.links
    )
    assert all(link.verdict != "pass" for link in counted.probe.links)
    assert counted.probe.total == len(written.probe.links)
    assert verdict(counted) == verdict(written)
    assert counted.probe.disagree == []


def test_counts_that_disagree_with_the_schedule_are_not_taken():
    """A rank whose count is not of the greetings the check's copy of the
    schedule gives (a probe of another version) proves none of them."""
    plan = probe_plan(6, 1)
    lines = [
        line.replace("passed 3 5 5 17", "passed 3 5 5 16")
        for line in probe_lines(6, 1, lambda a, b, kind: "ok", counted=True)
    ]
    found = read_links(plan, lines)
    assert found.probe.disagree == ["h4"]
    assert verdict(found) == "FAIL links"
    into = {link.verdict for link in found.probe.links if link.dest == "h4"}
    others = {link.verdict for link in found.probe.links if link.dest != "h4"}
    assert into == {"FAIL"} and others == {"pass"}
    assert any("of another version than the check" in f for f in found.findings)


def three_fail_into_5(a, b, kind):
    """Three of its partners fail to get into host 5, two others get in."""
    return "no-answer" if b == 5 and a in (0, 1, 2) and kind == "opened" else "ok"


def behind_a_dead_switch(a, b, kind):
    """Hosts 1 and 4 reach each other, and no other."""
    return "no-answer" if {a, b} & {1, 4} and {a, b} != {1, 4} else "ok"


@pytest.mark.parametrize(
    "results, cut",
    [
        # Nothing gets into host 5.
        (lambda a, b, kind: "no-answer" if b == 5 and kind == "opened" else "ok", {5}),
        (lambda a, b, kind: "wrong" if a == 2 else "ok", {2}),
        (three_fail_into_5, set()),
        (behind_a_dead_switch, {1, 4}),
        (lambda a, b, kind: "no-answer", set()),
    ],
)
@pytest.mark.parametrize("every", [1, 3])
@pytest.mark.parametrize("copies", [1, 2])
def test_the_probe_gives_up_alike_on_greetings_counted_and_written(
    results, cut, every, copies
):
    """Counts that come every round give up on the same hosts as lines for
    every greeting; counts that come every third round give up too, later,
    and on hosts cut off only."""
    written = judge.GiveUp(8, Schedule(8), copies)
    counted = judge.GiveUp(8, Schedule(8), copies)
    for line in probe_lines(8, copies, results, counted=False):
        written(line)
    for line in probe_lines(8, copies, results, counted=True, every=every):
        counted(line)
    assert bool(written.given_up) == bool(cut)
    if every == 1:
        assert counted.given_up == written.given_up
    assert bool(counted.given_up) == bool(cut) and set(counted.given_up) <= cut


@pytest.mark.parametrize(
    "results",
    [
        lambda a, b, kind: "no-answer" if b == 2 and kind == "opened" else "ok",
        lambda a, b, kind: "wrong" if a == 4 else "ok",
        lambda a, b, kind: "no-answer" if (a, b) == (1, 5) else "ok",
        # Connections out of host 3 fail.
        lambda a, b, kind: "no-answer" if a == 3 and kind == "opened" else "ok",
    ],
)
def test_links_passed_unlisted_weigh_in_the_conclusions_as_those_listed(results):
    """Counted per host, the links that passed unlisted name the hosts
    that their every link, listed, would."""
    plan = probe_plan(7, 2)

    def conclusions(counted):
        probe = read_links(plan, probe_lines(7, 2, results, counted)).probe
        passes = unlisted_passes(probe.links, probe.unlisted)
        found = judge.infer_suspects(judge.link_evidence(probe), "", "", passes)
        return found.lines, found.suspects, found.faults

    written, counted = conclusions(False), conclusions(True)
    assert written[0] and counted == written


def test_a_line_of_ranks_the_plan_has_not_is_no_link():
    """A line that names a rank beyond the plan (garbled, or of another
    launch) names no host: it is left out, not judged."""
    plan = probe_plan(4, 1)
    lines = probe_lines(4, 1, lambda a, b, kind: "ok", counted=True)
    lines.append('[1] mpi-hello-pair 99 1 opened no-answer 0.1 ""')
    found = read_links(plan, lines)
    assert verdict(found) == "pass -" and found.probe.passed == 12
