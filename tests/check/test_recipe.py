"""What each launch is before it starts, without starting it: the
argument list and the files it needs, for each launcher, mode and machine;
the MPI kept to an interface; and the probe's ranks, limit and watch."""

from dataclasses import replace

import pytest

from mpi_hello_check.launchers import launcher_for
from mpi_hello_check.recipe import Recipe
from mpi_hello_check.schedule import rounds_of
from mpi_hello_check.options import Options

SUPPORT = "/usr/lib/mpi-hello"
PROGRAM = "/usr/bin/mpi-hello"
RANK_EXEC = f"{SUPPORT}/rank-exec"


def recipe(mode, flavour, version, machine, **options):
    launcher = launcher_for(flavour, version, [f"mpiexec.{flavour}"])
    chosen = Options(mode=mode, program=PROGRAM, time_limit=10, **options)
    made = Recipe.of(chosen, launcher, SUPPORT, {"PATH": "/usr/bin"})
    return replace(made, machine=machine).for_program(flavour)


def words_after(argv, flag):
    return argv[argv.index(flag) + 1]


@pytest.mark.parametrize(
    "flavour, version, machine, ranks, wanted, unwanted",
    [
        # As root, within the cores: Open MPI wants to be told both.
        (
            "openmpi",
            "4.1",
            (True, 16),
            ["h1", "h2", "h1", "h2"],
            ["--allow-run-as-root", "--map-by", "seq"],
            ["--oversubscribe"],
        ),
        # Not root, more ranks than cores.
        (
            "openmpi",
            "5.0",
            (False, 2),
            ["h1", "h2", "h1"],
            ["--oversubscribe", "--leave-session-attached", "btl_tcp_disable_family"],
            ["--allow-run-as-root"],
        ),
        (
            "mpich",
            "4.0",
            (True, 1),
            ["h1", "h2", "h1", "h2"],
            ["-f"],
            ["--oversubscribe"],
        ),
    ],
)
def test_a_group_over_a_hostfile_places_rank_r_on_its_line(
    flavour, version, machine, ranks, wanted, unwanted
):
    made = recipe("hosts", flavour, version, machine, agent="/bin/enter")
    command = made.group("/run/step.5", ranks, [PROGRAM])
    hostfile = "/run/step.5/hostfile"
    assert command.files == {hostfile: "".join(f"{h}\n" for h in ranks)}
    assert hostfile in command.argv
    assert all(word in command.argv for word in wanted), command.argv
    assert not any(word in command.argv for word in unwanted), command.argv
    # Each rank reports its host before it becomes the program.
    tail = command.argv[-4:]
    assert tail == [RANK_EXEC, "--report-host", "--", PROGRAM]
    assert words_after(command.argv, made.launcher.numproc_flag[0]) == str(len(ranks))


def test_a_group_of_an_allocation_is_an_srun_step_of_the_programs_mpi():
    made = recipe("slurm", "mpich", "4.2", (False, 4))
    command = made.group("/run/step.2", ["n1", "n2"], [PROGRAM])
    assert command.argv[:5] == [
        "env",
        "-u",
        "SLURM_NTASKS_PER_NODE",
        "SLURM_HOSTFILE=/run/step.2/slurm-hostfile",
        "srun",
    ]
    assert "--mpi=pmi2" in command.argv and "--distribution=arbitrary" in command.argv
    assert command.files == {"/run/step.2/slurm-hostfile": "n1\nn2\n"}


@pytest.mark.parametrize(
    "flavour, version, flags, env",
    [
        ("openmpi", "4.1", ["--mca", "btl_tcp_if_include", "eth1"], {}),
        ("mpich", "4.0", ["-iface", "eth1"], {"UCX_NET_DEVICES": "eth1"}),
    ],
)
def test_kept_to_an_interface_is_another_recipe(flavour, version, flags, env):
    made = recipe("hosts", flavour, version, (False, 8))
    kept = made.kept_to("eth1")
    argv = kept.group("/run/step.9", ["h1", "h2"], [PROGRAM]).argv
    joined = " ".join(argv)
    assert " ".join(flags) in joined
    assert {k: kept.env[k] for k in env} == env
    # The recipe it came from keeps to nothing.
    assert "eth1" not in " ".join(
        made.group("/run/step.9", ["h1", "h2"], [PROGRAM]).argv
    )
    assert not any(k in made.env for k in env)


@pytest.mark.parametrize(
    "flavour, quick, copies, rounds",
    [("openmpi", False, 2, 3), ("mpich", False, 1, 3), ("openmpi", True, 2, 2)],
)
def test_the_probe_runs_its_copies_a_host_within_a_limit_of_its_rounds(
    flavour, quick, copies, rounds
):
    mode = "quick" if quick else "pairs"
    made = recipe(
        "hosts",
        flavour,
        "4.1" if flavour == "openmpi" else "4.0",
        (True, 8),
        pair_mode=mode,
    )
    hosts = ["h1", "h2", "h3"]
    probe = made.probe("/run/step.6", hosts)
    assert probe.ranks == hosts * copies and probe.copies == copies
    assert rounds_of(len(hosts), quick) == rounds
    # The time limit grows with the rounds: three seconds a round.
    assert probe.env["MPIEXEC_TIMEOUT"] == str(10 + 3 * rounds)
    assert probe.watch.dones == probe.watch.joins == len(probe.ranks)
    argv = probe.command.argv
    assert words_after(argv, "--copies") == str(copies)
    assert ("--quick" in argv) == quick
    # Measured again, one rank a host, and not quick.
    again = made.probe("/run/step.6/apart", hosts[:2], speed_only=True)
    assert again.ranks == hosts[:2] and "--quick" not in again.command.argv


@pytest.mark.parametrize(
    "hosts, measure_in, seconds",
    [(240, None, "0.0063"), (1000, "100", "0.0150"), (10000, "10", "0.0500")],
)
def test_over_thousands_of_hosts_the_probe_measures_in_some_of_its_rounds(
    hosts, measure_in, seconds
):
    """About 100,000 directed links are measured, each in its share of the
    measuring budget: every link at 240 hosts, 100 of each host's at 1,000."""
    made = recipe("hosts", "mpich", "4.0", (True, 8), pair_mode="pairs")
    argv = made.probe("/run/step.6", [f"h{i}" for i in range(hosts)]).command.argv
    assert words_after(argv, "--measure") == seconds
    assert (words_after(argv, "--measure-in") if "--measure-in" in argv else None) == (
        measure_in
    )
