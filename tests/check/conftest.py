"""The check's own tests: its judging and reports on captured real output,
and its supervisor on stand-in launchers; no hosts, root or MPI run."""

import json
import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "check"))
SAMPLES = os.path.join(HERE, "..", "samples")
SPEEDS = os.path.join(HERE, "..", "speeds")


def verdict(judgement):
    """A judgement as the samples' expect files write it: "RESULT CAUSE"."""
    return f"{judgement.result} {judgement.cause}"


@pytest.fixture
def check(tmp_path, monkeypatch, capsys):
    """The check on a command line that it refuses: its exit status and
    what it said, proven to have started nothing."""
    from mpi_hello_check import cli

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
