"""Bad input: exit 2, a message that says what to mend, and nothing run."""

import json
import os

import pytest

from mpi_hello_check import cli, recipe, options


@pytest.fixture
def check(tmp_path, monkeypatch, capsys):
    support = tmp_path / "support"
    support.mkdir()
    (support / "launcher.json").write_text(
        json.dumps({"flavour": "mpich", "version": "4.0", "mpiexec": ["/bin/false"]})
    )
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    monkeypatch.setenv("TMPDIR", str(scratch))
    monkeypatch.delenv("SLURM_JOB_ID", raising=False)

    def run(*argv):
        status = cli.main(list(argv), str(support), str(support))
        err = capsys.readouterr().err
        assert not os.listdir(scratch), "the check made files"
        assert "[1/" not in err, "the check started a step"
        return status, err

    return run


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
        (["--timeout", "1m", "-n", "2"], "take whole numbers"),
        (["--timeout", "0"], "--timeout must be at least 1 second"),
        (["--slow-factor", "1"], "--slow-factor takes a number above 1"),
        (["-n", "1"], "no rank 1 to greet"),
        (["--iface", "eth0;x"], "is not a network interface's name"),
        (["--frobnicate"], "unknown option '--frobnicate'"),
        (["--hostfile"], "--hostfile needs a value"),
    ],
)
def test_refused(check, tmp_path, argv, says):
    (tmp_path / "empty").write_text("# no hosts\n\n")
    status, err = check(*[word.replace("{tmp}", str(tmp_path)) for word in argv])
    assert status == 2
    assert says in err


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
        ("h1 slots=x\nh1 slots=2\n", 0, 2),
    ],
)
def test_the_whole_groups_ranks_a_host_follow_the_slots(tmp_path, text, slots, each):
    hostfile = tmp_path / "hosts"
    hostfile.write_text(text)
    chosen = options.Options(mode="hosts", hostfile=str(hostfile))
    cli.choose_hosts(chosen)
    assert chosen.slots == slots
    assert recipe.whole_group_ranks_a_host(chosen.slots) == each
