"""Bad input: exit 2, a message that says what to mend, and nothing run."""

import json
import os

import pytest

from mpi_hello_check import cli, recipe, options


NAMES = [
    "-oProxyCommand=touch${IFS}/tmp/owned",
    "a/b",
    "h1;reboot",
    '"h1"',
    "h1'",
    "$(reboot)",
    "`reboot`",
    "h1|x",
    "h1&",
    ".hidden",
]


@pytest.mark.parametrize("name", NAMES)
def test_a_name_that_is_no_host_name(check, tmp_path, name):
    hostfile = tmp_path / "hosts"
    hostfile.write_text(f"h1\n{name} slots=2\n")
    status, err = check("--hostfile", str(hostfile))
    assert status == 2
    assert f"line 2 of {hostfile}: '{name}' is not a host name" in err


def test_a_host_named_twice_is_checked_once(check, tmp_path):
    hostfile = tmp_path / "hosts"
    hostfile.write_text("h1 slots=2\nh2\n# h3\nh1:4\n-bad\n")
    status, err = check("--hostfile", str(hostfile))
    assert status == 2
    assert (
        f"line 4 of {hostfile} names h1 again (first at line 1 of {hostfile}); it is checked once"
        in err
    )


@pytest.mark.parametrize(
    "argv, says",
    [
        (["--hostfile", "{tmp}/empty"], "names no host"),
        (["--hostfile", "{tmp}"], "cannot read the hostfile"),
        (["--hostfile", "{tmp}/none"], "cannot read the hostfile"),
        (["--timeout", "1m", "-n", "2"], "--timeout takes a whole number, not '1m'"),
        (["--timeout", "0"], "--timeout must be at least 1 second"),
        (["--preflight-timeout", "0"], "--preflight-timeout must be at least 1 second"),
        (["-n", "999999"], "more than the 1024 ranks the check starts on one machine"),
        (
            ["-n", "9"],
            "more than 4 ranks for each of this machine's 2 cores (8); give --many-ranks",
        ),
        (
            ["--hostfile", "{tmp}/empty", "-w", "h1"],
            "give --hostfile or --hosts, not both",
        ),
        (["--hosts", "h[1-"], "--hosts: 'h[1-' has a '[' that is never closed"),
        (["--hosts", "h[1-99999999]"], "names more than 65536 hosts"),
        (["-w", "h1", "--json", "{tmp}"], "--json {tmp} is a folder"),
        (
            ["-w", "h1", "--junit", "{tmp}/none/r.xml"],
            "the folder {tmp}/none does not exist",
        ),
        (
            ["-w", "h1", "--good-hosts", "/proc/good"],
            "--good-hosts /proc/good cannot be written",
        ),
        (["-w", "h1", "--report", "{tmp}/empty"], "--report {tmp}/empty is a file"),
        (
            ["--iface", "nosuch0"],
            "--iface nosuch0: this machine has no interface of that name",
        ),
        (["--slow-factor", "1"], "--slow-factor takes a number above 1"),
        (["-n", "1"], "no rank 1 to greet"),
        (["--iface", "eth0;x"], "is not a network interface's name"),
        (["--frobnicate"], "unknown option '--frobnicate'"),
        (["--hostfile"], "--hostfile needs a value"),
    ],
)
def test_refused(check, tmp_path, monkeypatch, argv, says):
    (tmp_path / "empty").write_text("# no hosts\n\n")
    monkeypatch.setattr(cli, "physical_cores", lambda: 2)
    status, err = check(*[word.replace("{tmp}", str(tmp_path)) for word in argv])
    assert status == 2
    assert says.replace("{tmp}", str(tmp_path)) in err


def test_a_kept_record_is_reported_again_as_the_run_reported_it(tmp_path, capsys):
    from test_reports import failed_run_record

    record = failed_run_record()
    options = cli.Options(junit=str(tmp_path / "first.xml"))
    cli.present(record, options, "4")
    first = capsys.readouterr().out
    kept = tmp_path / "run.json"
    kept.write_text(record.to_json())
    again = tmp_path / "again.xml"
    status = cli.main(["--again", str(kept), "--junit", str(again)], "", "")
    assert (status, capsys.readouterr().out) == (record.status, first)
    assert again.read_bytes() == (tmp_path / "first.xml").read_bytes()


@pytest.mark.parametrize("text", ["", "{}", '{"version": 1}', "[1, 2]"])
def test_what_is_no_record_is_refused(check, tmp_path, text):
    record = tmp_path / "record.json"
    record.write_text(text)
    status, err = check("--again", str(record))
    assert status == 2 and "is not a run's record" in err


@pytest.mark.parametrize(
    "text, slots, each",
    [
        ("h1\nh2\n", 0, 2),
        ("h1 slots=8\nh2 slots=3 max_slots=8\n", 3, 3),
        ("h1:64\nh2:64\r\n", 64, 4),
        # A host given none runs what the others are given; one given
        # 1 still runs two.
        ("h1 slots=3\nh2\n# h3 slots=1\n", 3, 3),
        ("h1 slots=1\nh2 slots=6\n", 1, 2),
        ("h[1-3] slots=3 # rack 1\n", 3, 3),
    ],
)
def test_the_whole_groups_ranks_a_host_follow_the_slots(tmp_path, text, slots, each):
    hostfile = tmp_path / "hosts"
    hostfile.write_text(text)
    chosen = options.Options(mode="hosts", hostfile=str(hostfile))
    cli.choose_hosts(chosen)
    assert chosen.slots == slots
    assert recipe.whole_group_ranks_a_host(chosen.slots) == each


@pytest.mark.parametrize(
    "line, says",
    [
        ("h1 h2", "line 2 of {file}: 'h2' follows the host h1; a line names one host"),
        ("fe80::1", "line 2 of {file}: 'fe80::1' is an IPv6 address"),
        ("::1 slots=2", "line 2 of {file}: '::1' is an IPv6 address"),
        ("[2001:db8::7]", "'[2001:db8::7]' is an IPv6 address"),
        ("h2 slots=0", "line 2 of {file}: 'slots=0' gives no number of slots"),
        ("h2 slots=", "'slots=' gives no number of slots"),
        ("h2 slots=x", "'slots=x' gives no number of slots"),
        ("h2:0", "'h2:0' gives no number of slots"),
        ("h2 max_slots=two", "'max_slots=two' gives no number of slots"),
        ("h[3-1]", "'h[3-1]' has the range 3-1, which runs backwards"),
        ("h[a-b]", "'h[a-b]' has '[a-b]', which is not ranges of numbers"),
        ("h2,,h3", "'h2,,h3' has an empty name between its commas"),
    ],
)
def test_a_malformed_hostfile_line_is_named(check, tmp_path, line, says):
    hostfile = tmp_path / "hosts"
    hostfile.write_text(f"h1\n{line}\nh4\n")
    status, err = check("--hostfile", str(hostfile))
    assert status == 2
    assert says.format(file=hostfile) in err


@pytest.mark.parametrize(
    "text, hosts, lines",
    [
        (
            "node[08-10] slots=2 # rack 1\nlogin,gpu[1-2]:4\n",
            ["node08", "node09", "node10", "login", "gpu1", "gpu2"],
            ["node08 slots=2 # rack 1", "node09 slots=2 # rack 1"],
        ),
        ("r[1-2]-n[1-2]\n", ["r1-n1", "r1-n2", "r2-n1", "r2-n2"], ["r1-n1", "r1-n2"]),
        (
            "10.0.0.1\r\n  h2   slots=3\n",
            ["10.0.0.1", "h2"],
            ["10.0.0.1\r", "  h2   slots=3"],
        ),
        ("gpu[1-2]:4\n", ["gpu1", "gpu2"], ["gpu1:4", "gpu2:4"]),
    ],
)
def test_a_hostfile_is_read_as_slurm_and_clush_write_hostlists(
    tmp_path, text, hosts, lines
):
    from mpi_hello_check.hosts import read_hostfile

    hostfile = tmp_path / "hosts"
    hostfile.write_text(text)
    read = read_hostfile(str(hostfile))
    assert read.names == hosts
    assert [read.lines[host] for host in hosts[:2]] == lines


def test_a_hostfile_is_read_once_and_no_larger_than_its_bound(
    check, tmp_path, monkeypatch
):
    from mpi_hello_check import hosts

    hostfile = tmp_path / "hosts"
    with open(hostfile, "wb") as file:
        file.truncate(hosts.HOSTFILE_BYTES_AT_MOST + 1)
    status, err = check("--hostfile", str(hostfile))
    assert status == 2 and "is larger than 16 MiB" in err
    hostfile.write_text("h1 slots=2\nh2\n")
    read = hosts.read_hostfile(str(hostfile))
    hostfile.unlink()
    record = cli.RunRecord("hosts", read.names, 4)
    record.host_lines = [read.lines[h] for h in read.names]
    assert cli.report.good_hosts_text(record) == "h1 slots=2\nh2\n"


def test_hosts_on_the_command_line_are_a_hostlist():
    chosen = cli.parse_options(["-w", "n[1-3],login"], "/x")
    assert (chosen.mode, cli.choose_hosts(chosen).names) == (
        "hosts",
        ["n1", "n2", "n3", "login"],
    )


@pytest.fixture
def support(tmp_path, monkeypatch):
    """A build's record of a launcher that is never started."""
    folder = tmp_path / "support"
    folder.mkdir()
    (folder / "launcher.json").write_text(
        json.dumps(
            {
                "flavour": "mpich",
                "version": "4.0",
                "mpiexec": ["/bin/false"],
                "check_version": "9.8.7",
            }
        )
    )
    monkeypatch.setenv("MPI_HELLO_CHECK_RUNS", str(tmp_path / "runs"))
    return str(folder)


@pytest.mark.parametrize("debug", [False, True])
def test_a_fault_of_the_checks_own_is_named_and_reported(
    support, tmp_path, monkeypatch, capsys, debug
):
    def fails(check):
        check.steps.plan(1)
        raise KeyError("h9")

    monkeypatch.setattr(cli.Check, "run", fails)
    junit = tmp_path / "report.xml"
    argv = ["-n", "2", "--program", "/bin/true", "--junit", str(junit)]
    status = cli.main(argv + ["--debug"] * debug, support, support)
    err = capsys.readouterr().err
    assert status == 1
    assert "mpi-hello-check: internal error, KeyError: 'h9'; please report it" in err
    assert ("Traceback" in err) == debug
    assert 'errors="1"' in junit.read_text()
    (kept,) = os.listdir(tmp_path / "runs")
    record = cli.RunRecord.from_json(
        (tmp_path / "runs" / kept / "run.json").read_text()
    )
    assert (record.error, record.status) == ("KeyError: 'h9'", 1)
    assert record.session.check_version == "9.8.7"
    assert (
        record.session.command_line == ["mpi-hello-check", *argv] + ["--debug"] * debug
    )


def test_version_names_the_check_and_its_launcher(support, capsys):
    assert cli.main(["--version"], support, support) == 0
    assert capsys.readouterr().out == (
        "mpi-hello-check 9.8.7, built with the launcher /bin/false (MPICH 4.0)\n"
    )


@pytest.mark.parametrize(
    "scontrol, says",
    [
        ("echo 'slurm_load_partitions: Unable to contact slurm controller' >&2; exit 1",
         "Slurm could not list the allocation's nodes (scontrol show hostnames n[1-2]: exit 1: slurm_load_partitions: Unable to contact slurm controller)"),
        ("exit 0", "exit 0)"),
    ],
)  # fmt: skip
def test_an_allocation_slurm_cannot_list_is_an_input_error(
    check, tmp_path, monkeypatch, scontrol, says
):
    bin_folder = tmp_path / "bin"
    bin_folder.mkdir()
    (bin_folder / "scontrol").write_text(f"#!/bin/sh\n{scontrol}\n")
    (bin_folder / "scontrol").chmod(0o755)
    monkeypatch.setenv("PATH", f"{bin_folder}:{os.environ['PATH']}")
    monkeypatch.setenv("SLURM_JOB_NODELIST", "n[1-2]")
    status, err = check("--slurm")
    assert status == 2 and says in err


def test_only_the_newest_kept_runs_stay(tmp_path):
    for age in range(25):
        folder = tmp_path / f"mpi-hello-check.{age:02d}"
        folder.mkdir()
        (folder / "run.json").write_text("{}")
        os.utime(folder / "run.json", (1000 - age, 1000 - age))
    (tmp_path / "mpi-hello-check.running").mkdir()  # a run under way: no run.json
    cli.prune_kept_runs(str(tmp_path), str(tmp_path / "mpi-hello-check.00"))
    left = sorted(os.listdir(tmp_path))
    assert len(left) == cli.KEPT_RUNS_AT_MOST + 1
    assert left[0] == "mpi-hello-check.00" and "mpi-hello-check.running" in left
    assert "mpi-hello-check.24" not in left
