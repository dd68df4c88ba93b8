"""The check's own tests: its judging and reports on captured real output,
and its supervisor on stand-in launchers; no hosts, root or MPI run."""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "check"))
SAMPLES = os.path.join(HERE, "..", "samples")
SPEEDS = os.path.join(HERE, "..", "speeds")


def verdict(judgement):
    """A judgement as the samples' expect files write it: "RESULT CAUSE"."""
    return f"{judgement.result} {judgement.cause}"
