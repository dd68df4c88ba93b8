"""mpi-hello-check: proves that a machine, a group of hosts or a Slurm
allocation runs MPI, and names what fails.

The package keeps gathering, judging and reporting apart:

- ``cli``: the command line and the run's phases;
- ``hosts``: the hostfile and host names;
- ``launchers``: every difference between the MPI launchers, in one place,
  which the build, run.sh and the suite ask through ``ask``;
- ``supervise``: the launches, in one event loop with a heap of deadlines;
- ``run``: the steps of a check, which gather what the launches leave;
- ``judge``, ``statistics`` and ``facts``: pure functions from captured
  output (the groups', the probe's, what each host's visit read of it) to
  findings;
- ``records``: the run's record, from which ``report`` draws the table, the
  JUnit report, the page, the CSV and the good hosts.
"""

RECORD_VERSION = 1
