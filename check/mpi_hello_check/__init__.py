"""mpi-hello-check: proves that a machine, a group of hosts or a Slurm
allocation runs MPI, and names what fails.

The package keeps gathering, judging and reporting apart; each module
imports only those below it:

- ``cli``: the command line, and the report of a run's record;
- ``run``: one run, phase by phase (``Check.PHASES``);
- the phases: ``preflight``, ``groups``, ``probe`` with ``halving``,
  ``measure``;
- ``steps``, ``recipe``, ``launches``, ``folders``: each step, what its
  launch is before it starts, starting it, and what its folder keeps;
- ``judge``, ``statistics`` and ``facts``: pure functions from captured
  output (the groups', the probe's, what each host's visit read of it) to
  findings;
- ``launchers``: every difference between the MPI launchers, in one place,
  which the build, run.sh and the suite ask through ``ask``;
- ``supervise``: the launches, in one event loop with a heap of deadlines;
- ``drain``: the Slurm nodes drained and resumed on the verdict;
- ``history``: the runs kept over weeks, which ``baseline`` holds each link
  to, and by which ``budget`` chooses the probe's rounds;
- ``records``: the run's record, from which ``report`` draws the table, the
  JUnit report, the page, the CSV and the good hosts, and ``metrics`` the
  monitoring's text; ``states``, ``tags``,
  ``hosts``, ``options``, ``expected``: what they all share.
"""

RECORD_VERSION = 4
