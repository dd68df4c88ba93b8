"""Runs over weeks: the history folder, each link held to its past, the
metrics for the monitoring, and the rounds that a time budget chooses; the
judging on histories filled in by hand."""

import os
import random
import re
import shutil
import subprocess

import pytest

from conftest import HERE

from mpi_hello_check import baseline, budget, cli, history, metrics
from mpi_hello_check.records import (
    LinkState,
    RunRecord,
    Session,
    Speed,
    TcpCounters,
    Unlisted,
)

HOSTS = [f"n{i}" for i in range(1, 7)]
# Debian 13's package, or what scripts/install-packages.sh unpacked on 12.
PROMTOOL = shutil.which("promtool") or os.path.join(
    HERE, "..", "..", "build", "tools", "promtool"
)


def run_of(day, bandwidth, hosts=HOSTS, rtt=lambda a, b: 1e-4):
    """A run's record whose every directed link measured
    ``bandwidth(source, dest)`` bytes a second."""
    record = RunRecord("hosts", list(hosts), 4)
    record.session = Session(started=f"2026-12-{day:02d}T03:00:00+00:00")
    for a in hosts:
        for b in hosts:
            if a != b:
                record.speeds.append(Speed(a, b, rtt(a, b), bandwidth(a, b)))
                record.links.append(LinkState(a, b, "pass", "ok", "ok", "-"))
    return record


def steady(a, b):
    return 3e8


def noisy(day):
    """Each link within a third of 3e8, run to run."""
    chance = random.Random(day)
    return lambda a, b: 3e8 * chance.uniform(0.67, 1.33)


def held(now, days, past_bandwidth=lambda day: steady):
    past = baseline.past_of([run_of(day, past_bandwidth(day)) for day in days])
    return baseline.hold_to_past(run_of(30, now).speeds, past, HOSTS), past


@pytest.mark.parametrize(
    "now, named, says",
    [
        (steady, [], []),
        # A link drifting slower: itself, not its hosts.
        (
            lambda a, b: 1.4e8 if (a, b) == ("n1", "n2") else 3e8,
            ["n1", "n2"],
            ["n1 -> n2: its bandwidth is 53% below its past"],
        ),
        # A host whose sending is slower, at half the others: the run's
        # own statistics (a quarter of the median) see nothing.
        (
            lambda a, b: 1.5e8 if a == "n3" else 3e8,
            ["n3"],
            ["n3: the bandwidth out of it is 50% below its own past (the median of its 5 links)"],
        ),
        # Every link slower alike: said once, no host named.
        (
            lambda a, b: 1.2e8,
            [],
            ["every link is 60% slower than the baseline of 5 runs from 2026-12-01 to "
             "2026-12-05 (30 of 30 directed links slower by more than 12%): a change to "
             "the whole cluster"],
        ),
        # ... and one host slower still, named against the rest.
        (
            lambda a, b: 0.5e8 if b == "n4" else 1.2e8,
            ["n4"],
            ["every link is 60% slower",
             "n4: the bandwidth into it is 58% below its past, slowed as every link"],
        ),
    ],
)  # fmt: skip
def test_links_are_held_to_their_own_past(now, named, says):
    found, _ = held(now, range(1, 6))
    assert found.named == named
    for text in says:
        assert any(text in finding for finding in found.findings), found.findings
    assert found.slower == bool(says)


def test_links_are_held_as_this_run_measured_the_others():
    """A busier machine: every link a tenth slower, those of n1 30%: held to
    the others' move, none is named, and a host slower still is."""

    def busier(a, b):
        return 3e8 * (0.7 if "n1" in (a, b) else 0.9)

    found, _ = held(busier, range(1, 6))
    assert found.named == [] and not found.findings
    found, _ = held(lambda a, b: busier(a, b) / (2 if a == "n4" else 1), range(1, 6))
    assert found.named == ["n4"]


def test_a_noisy_history_widens_the_tolerance():
    slower = lambda a, b: 1.9e8  # noqa: E731 (37% below 3e8)
    quiet, _ = held(slower, range(1, 9))
    assert quiet.bandwidth_tolerance == baseline.BANDWIDTH_FLOOR and quiet.slower
    loud, _ = held(steady, range(1, 9), noisy)
    assert 0.4 < loud.bandwidth_tolerance <= baseline.BANDWIDTH_AT_MOST
    loud, _ = held(slower, range(1, 9), noisy)
    assert not loud.slower, loud.findings


def test_hosts_new_to_the_baseline_are_listed_and_never_called_slow():
    past = baseline.past_of([run_of(day, steady, HOSTS[:4]) for day in (1, 2, 3)])
    slow_new = run_of(30, lambda a, b: 1e7 if "n6" in (a, b) else 3e8)
    found = baseline.hold_to_past(slow_new.speeds, past, HOSTS)
    assert (found.named, found.new_hosts, found.held) == ([], ["n5", "n6"], 12)
    name, notes = baseline.summary(found, past)
    assert (
        name
        == "baseline: 12 directed links held to their past over 3 runs from 2026-12-01 to 2026-12-03"
    )
    assert "new to the baseline: n5, n6; their links are held to no past" in notes


def test_runs_ended_early_are_no_baseline():
    ended = run_of(4, lambda a, b: 1e6)
    ended.interrupted = "SIGTERM"
    past = baseline.past_of([run_of(1, steady), ended])
    assert past.started == ["2026-12-01T03:00:00+00:00"]


def test_the_history_keeps_the_last_runs_and_reads_them_back(tmp_path):
    kept = history.History(str(tmp_path / "h"), keep=3)
    kept.prove()
    (tmp_path / "h" / "notes.txt").write_text("the admin's own file\n")
    for day in range(1, 6):
        kept.add(run_of(day, steady))
    records = kept.records()
    assert [r.session.started[:10] for r in records] == [
        "2026-12-03",
        "2026-12-04",
        "2026-12-05",
    ]
    assert (tmp_path / "h" / "notes.txt").exists()


@pytest.mark.parametrize(
    "text, says",
    [
        ('{"version": 99, "mode": "hosts"}', "not a record of version 4"),
        ("{", "is not a run's record that this mpi-hello-check reads"),
    ],
)
def test_a_bad_record_in_the_history_stops_the_run_before_it_starts(
    check, tmp_path, text, says
):
    folder = tmp_path / "h"
    folder.mkdir()
    (folder / "run-20261201T030000Z-7.json").write_text(text)
    status, err = check("-w", "n[1-2]", "--history", str(folder))
    assert status == 2
    assert f"--history: {folder}/run-20261201T030000Z-7.json" in err and says in err


@pytest.mark.parametrize(
    "argv, says",
    [
        (["--history", "{tmp}/file"], "--history {tmp}/file is a file; give the path of a folder"),
        (["--budget", "30"], "--budget chooses the pairs that the history proved longest ago; give --history DIR as well"),
        (["--budget", "0.5", "--history", "{tmp}/h"], "--budget takes seconds, 1 or more"),
        (["--budget", "30", "--history", "{tmp}/h", "--quick"], "it takes no --quick"),
        (["--keep-runs", "0", "--history", "{tmp}/h"], "--keep-runs takes a whole number of runs from 1"),
        (["--baseline", "{tmp}/none"], "--baseline {tmp}/none does not exist"),
        (["--baseline", "{tmp}/other.json"], "--baseline {tmp}/other.json holds no link between the hosts of this run (its runs measured x1, x2)"),
        (["--baseline", "{tmp}/ended.json"], "holds no run that measured its links to the end"),
        (["--metrics", "{tmp}/nowhere/m.prom"], "--metrics {tmp}/nowhere/m.prom: the folder {tmp}/nowhere does not exist"),
    ],
)  # fmt: skip
def test_refused(check, tmp_path, argv, says):
    (tmp_path / "file").write_text("")
    (tmp_path / "other.json").write_text(run_of(1, steady, ["x1", "x2"]).to_json())
    ended = run_of(1, steady)
    ended.interrupted = "SIGINT"
    (tmp_path / "ended.json").write_text(ended.to_json())
    given = [word.replace("{tmp}", str(tmp_path)) for word in argv]
    status, err = check("-w", "n[1-2]", *given)
    assert status == 2
    assert says.replace("{tmp}", str(tmp_path)) in err


def metered_record():
    record = run_of(5, lambda a, b: 2.5e8 if a != "n2" else 1e8, HOSTS[:3])
    record.links[0].verdict = "FAIL"
    record.failed_hosts = ["n2"]
    record.tcp = [TcpCounters("n1", 900, 800, 7, 3), TcpCounters("n2", 10, 20, 0, 1)]
    record.status, record.seconds = 1, 12.5
    return record


def test_the_metrics_are_the_format_promtool_reads_and_say_what_the_record_does(
    tmp_path,
):
    if not os.access(PROMTOOL, os.X_OK):
        pytest.fail("no promtool: run scripts/install-packages.sh --tests")
    record = metered_record()
    record.hosts.append('odd "host"\\name')
    text = metrics.metrics_text(record)
    checked = subprocess.run(
        [PROMTOOL, "check", "metrics"], input=text, capture_output=True, text=True
    )
    assert checked.returncode == 0, checked.stdout + checked.stderr
    samples = {}
    for line in text.splitlines():
        if not line.startswith("#"):
            key, value = line.rsplit(" ", 1)
            samples[key] = float(value)
    link = '{source="n2",dest="n3"}'
    assert samples[f"mpi_hello_check_link_bandwidth_bytes_per_second{link}"] == 1e8
    assert samples[f"mpi_hello_check_link_round_trip_seconds{link}"] == 1e-4
    assert samples['mpi_hello_check_link_passed{source="n1",dest="n2"}'] == 0
    assert samples[f"mpi_hello_check_link_passed{link}"] == 1
    assert samples['mpi_hello_check_host_passed{host="n2"}'] == 0
    assert samples['mpi_hello_check_host_passed{host="odd \\"host\\"\\\\name"}'] == 1
    assert samples['mpi_hello_check_host_tcp_resent_segments{host="n1"}'] == 7
    assert samples['mpi_hello_check_host_tcp_out_of_order_segments{host="n2"}'] == 1
    assert samples["mpi_hello_check_passed"] == 0
    assert samples["mpi_hello_check_duration_seconds"] == 12.5
    assert samples["mpi_hello_check_last_run_timestamp_seconds"] == 1796439600


def test_the_metrics_file_is_written_whole_beside_the_collectors_others(tmp_path):
    record = metered_record()
    prom = tmp_path / "mpi-hello-check.prom"
    prom.write_text("old\n")
    seen = []
    real = os.replace

    def renames(source, target):
        seen.append((os.path.dirname(source), open(source).read()))
        real(source, target)

    try:
        os.replace = renames
        cli.present(record, cli.Options(metrics=str(prom)), "4")
    finally:
        os.replace = real
    assert seen == [(str(tmp_path), prom.read_text())]
    assert prom.read_text().startswith("# HELP mpi_hello_check_link_bandwidth")


def runs_under_budget(hosts, seconds):
    """The rounds each run of a budget chooses, one run after another, each
    run proving every pair it met, as the history records them: the runs
    until every pair is proven."""
    proven = {}
    runs = []
    while len(proven) < len(hosts) * (len(hosts) - 1) // 2 and len(runs) < 100:
        chosen = budget.choose_rounds(hosts, seconds, proven)
        runs.append(chosen.rounds)
        for r in chosen.rounds:
            for pair in budget.pairs_in(r, hosts):
                proven[pair] = f"2026-12-01T{len(runs):02d}:00:00+00:00"
    return runs, proven


@pytest.mark.parametrize("count, seconds, runs", [(16, 5, 5), (17, 5, 6), (16, 100, 1)])
def test_runs_under_a_budget_cover_every_pair(count, seconds, runs):
    hosts = [f"h{i}" for i in range(count)]
    chosen, proven = runs_under_budget(hosts, seconds)
    rounds = budget.rounds_that_fit(seconds, count)
    assert len(chosen) == runs and all(len(c) <= rounds for c in chosen)
    assert budget.coverage(hosts, proven)[:2] == (count * (count - 1) // 2, 0)


def test_a_budget_chooses_the_pairs_proven_longest_ago_first():
    hosts = [f"h{i}" for i in range(6)]
    proven = {p: "2026-12-02" for r in range(5) for p in budget.pairs_in(r, hosts)}
    for p in budget.pairs_in(3, hosts):
        proven[p] = "2026-11-01"
    assert budget.choose_rounds(hosts, 2, proven).rounds == [3]
    del proven[budget.pairs_in(1, hosts)[0]]
    assert budget.choose_rounds(hosts, 3, proven).rounds == [1, 3]
    assert budget.Chosen([0, 1, 2, 4, 6, 7], 9).argument() == "0-2,4,6-7"


def test_the_probes_schedule_is_the_one_the_budget_chooses_from():
    """The circle schedule of pair-schedule.hpp, which this copy follows:
    every pair of hosts in one round, each host in one pair a round."""
    source = open(os.path.join(HERE, "..", "..", "probe", "pair-schedule.hpp")).read()
    assert re.search(r"partner = \(\(2 \* round - host\) % \(n - 1\)", source)
    for count in (2, 5, 8):
        hosts = [f"h{i}" for i in range(count)]
        rounds = [budget.pairs_in(r, hosts) for r in range(budget.rounds_of(count))]
        every = [p for pairs in rounds for p in pairs]
        assert len(every) == len(set(every)) == count * (count - 1) // 2
        assert all(
            len({h for p in pairs for h in p}) == 2 * len(pairs) for pairs in rounds
        )


def test_the_history_says_when_each_pair_was_last_proven_both_ways():
    first, second = run_of(1, steady, HOSTS[:3]), run_of(2, steady, HOSTS[:3])
    second.links = [l for l in second.links if (l.source, l.dest) != ("n1", "n3")]
    proven = history.last_proven([first, second])
    assert proven[frozenset(("n1", "n2"))] == "2026-12-02T03:00:00+00:00"
    assert proven[frozenset(("n1", "n3"))] == "2026-12-01T03:00:00+00:00"


def test_a_history_that_is_its_own_baseline_begins_it_on_its_first_run(
    tmp_path, capsys
):
    folder = str(tmp_path / "h")
    options = cli.Options(history=folder, baseline=folder)
    assert cli.read_history(options, HOSTS) == (None, {})
    assert "holds no run to hold the links to yet; this run begins it" in (
        capsys.readouterr().err
    )
    history.History(folder).add(run_of(1, steady))
    past, proven = cli.read_history(options, HOSTS)
    # When each pair was last proven is only --budget's to ask: over
    # thousands of hosts each record holds millions of pairs.
    assert past.started == ["2026-12-01T03:00:00+00:00"] and proven == {}
    options.budget = 30.0
    assert len(cli.read_history(options, HOSTS)[1]) == 15


def test_a_history_holds_a_link_once_it_is_in_three_of_its_runs():
    runs = [run_of(1, steady), run_of(2, steady)]
    slow = run_of(30, lambda a, b: 1e7).speeds
    young = baseline.past_of(runs, baseline.SPREAD_RUNS)
    found = baseline.hold_to_past(slow, young, HOSTS)
    assert (found.held, found.slower) == (0, False)
    assert baseline.summary(found, young)[0] == (
        "baseline: 2 runs from 2026-12-01 to 2026-12-02 so far; the links are held "
        "to their past from 3 runs"
    )
    grown = baseline.past_of(runs + [run_of(3, steady)], baseline.SPREAD_RUNS)
    assert baseline.hold_to_past(slow, grown, HOSTS).slower


def test_a_run_that_measured_loosely_names_only_what_stands_out_of_it():
    """Over 16 hosts on a busy machine, each link within 40% of its quiet
    past, run by run: no link is named; a host at a third still is."""
    hosts = [f"n{i}" for i in range(1, 17)]
    chance = random.Random(7)
    past = baseline.past_of([run_of(day, steady, hosts) for day in (1, 2, 3)])
    loose = run_of(30, lambda a, b: 3e8 * chance.uniform(0.6, 1.4), hosts)
    assert baseline.hold_to_past(loose.speeds, past, hosts).named == []
    slow = run_of(
        30, lambda a, b: 3e8 * chance.uniform(0.6, 1.4) / (3 if a == "n5" else 1), hosts
    )
    assert baseline.hold_to_past(slow.speeds, past, hosts).named == ["n5"]


def test_a_single_links_round_trip_alone_names_nothing():
    slow_trip = run_of(
        30, steady, rtt=lambda a, b: 5e-3 if (a, b) == ("n1", "n2") else 1e-4
    )
    past = baseline.past_of([run_of(day, steady) for day in (1, 2, 3)])
    assert baseline.hold_to_past(slow_trip.speeds, past, HOSTS).named == []
    slow_host = run_of(30, steady, rtt=lambda a, b: 5e-3 if "n2" in (a, b) else 1e-4)
    assert baseline.hold_to_past(slow_host.speeds, past, HOSTS).named == ["n2"]


def test_over_thousands_of_links_the_metrics_give_those_that_failed_and_hosts():
    """Past LINK_SERIES_AT_MOST links, each that passed has no series: the
    one that failed has, and each host's links that passed, each way."""
    hosts = [f"n{i}" for i in range(400)]
    failed = LinkState("n1", "n2", "FAIL", "no-answer", "ok", "-")
    record = RunRecord(
        "hosts",
        hosts,
        4.0,
        links=[failed],
        unlisted=Unlisted(hosts, 2, "", 400 * 399 - 1),
    )
    text = metrics.metrics_text(record)
    passed = [
        l for l in text.splitlines() if l.startswith("mpi_hello_check_link_passed")
    ]
    assert passed == ['mpi_hello_check_link_passed{source="n1",dest="n2"} 0']
    assert 'mpi_hello_check_host_links_passed{host="n1",way="out"} 398' in text
    assert 'mpi_hello_check_host_links_passed{host="n2",way="into"} 398' in text
    assert 'mpi_hello_check_host_links_passed{host="n3",way="into"} 399' in text
    assert "mpi_hello_check_links 159600" in text
