"""The states that a run's records carry, as types: a step's or a link's
result, the cause of a result, and how a launch ended. Each is a string
too, so that the records and reports read them as they always did."""

from __future__ import annotations

from enum import StrEnum


class Result(StrEnum):
    """A step's result, or a link's verdict."""

    PASS = "pass"
    WARN = "warn"
    FAIL = "FAIL"
    SKIP = "skip"
    # A link of which a host at one end said nothing.
    UNPROVEN = "unproven"


class Cause(StrEnum):
    """What a result came of."""

    NONE = "-"
    # The launcher waited for ranks that never started.
    START = "start"
    # Ranks ran elsewhere than planned.
    PLACEMENT = "placement"
    # Only wrong bytes from rank 0.
    GREETING = "greeting"
    # A rank crashed by the MPI library's own race in MPI_Init.
    INIT_RACE = "init-race"
    # The probe's links.
    LINKS = "links"
    # The probe gave up on hosts cut off from the others.
    GIVEN_UP = "given-up"
    SLOW = "slow"
    LOST = "lost"
    LARGE = "large"


class Ended(StrEnum):
    """How a launch ended: by itself, or ended by the check, and why."""

    SELF = "self"
    TIMEOUT = "timeout"
    GRACE = "grace"
    STALLED = "stalled"
    GIVEN_UP = "given-up"
    # The launcher said a member died, and did not end the launch.
    DIED = "died"
    # Let go on by itself while the check went on.
    DETACHED = "detached"
    # The check's own reasons.
    PREFLIGHT = "preflight"
    ABANDONED = "abandoned"
    INTERRUPTED = "interrupted"
