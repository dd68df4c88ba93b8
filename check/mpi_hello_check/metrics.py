"""The run's record in Prometheus' text format (--metrics), for
node_exporter's textfile collector, which reads every *.prom file of its
folder: written whole, by a temporary file renamed over it, so that the
collector never reads half a run."""

from __future__ import annotations

import datetime

from .links import every_link, unlisted_passes
from .records import RunRecord
from .states import Result

PREFIX = "mpi_hello_check"
# Past this many directed links, a link that passed is no series of its
# own: a monitoring server takes tens of thousands of series from one file,
# not the millions of thousands of hosts. Those that did not pass still
# are, and each host's links that passed, into it and out of it.
LINK_SERIES_AT_MOST = 100_000


def label_value(text: str) -> str:
    """A label's value as the format escapes it: backslash, double quote
    and line feed."""
    return text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n")


def _labels(**labels: str) -> str:
    if not labels:
        return ""
    inner = ",".join(f'{key}="{label_value(value)}"' for key, value in labels.items())
    return "{" + inner + "}"


def _number(value: float) -> str:
    return repr(float(value)) if isinstance(value, float) else str(value)


class _Text:
    """The families of metrics, each with its help and type, then its
    samples."""

    def __init__(self) -> None:
        self.lines: list[str] = []

    def family(
        self, name: str, help_text: str, samples: list[tuple[dict[str, str], float]]
    ) -> None:
        if not samples:
            return
        full = f"{PREFIX}_{name}"
        self.lines += [f"# HELP {full} {help_text}", f"# TYPE {full} gauge"]
        self.lines += [f"{full}{_labels(**l)} {_number(v)}" for l, v in samples]


def _started(record: RunRecord) -> float:
    try:
        return datetime.datetime.fromisoformat(record.session.started).timestamp()
    except ValueError:
        return 0.0


def metrics_text(record: RunRecord) -> str:
    """The record's links, hosts and verdict as gauges."""
    out = _Text()
    unlisted = record.unlisted.count if record.unlisted else 0
    total = len(record.links) + unlisted
    if total > LINK_SERIES_AT_MOST:
        links = record.links
    else:
        links = list(every_link(record.links, record.unlisted))
    speed = {(s.source, s.dest): s for s in record.speeds}
    out.family(
        "link_bandwidth_bytes_per_second",
        "The bandwidth the probe measured of the directed link.",
        [({"source": a, "dest": b}, speed[a, b].bandwidth) for a, b in speed],
    )
    out.family(
        "link_round_trip_seconds",
        "The round trip the probe measured of the directed link.",
        [({"source": a, "dest": b}, speed[a, b].rtt) for a, b in speed],
    )
    out.family(
        "link_passed",
        "1 where the probe's greeting crossed the directed link, 0 where it did not.",
        [
            ({"source": l.source, "dest": l.dest}, int(l.verdict == Result.PASS))
            for l in links
        ],
    )
    if len(links) < total:
        # Every link listed did not pass: those that passed are unlisted.
        passes = unlisted_passes(record.links, record.unlisted)
        out.family(
            "host_links_passed",
            "The directed links into the host (way into), or out of it (out), that "
            "passed; over so many hosts, those that passed have no series of their own.",
            [
                ({"host": host, "way": way}, counts[i])
                for host, counts in passes.items()
                for i, way in enumerate(("into", "out"))
            ],
        )
    failed = set(record.failed_hosts)
    out.family(
        "host_passed",
        "1 where the host passed every step it was in, 0 where it did not.",
        [({"host": host}, int(host not in failed)) for host in record.hosts],
    )
    out.family(
        "host_tcp_resent_segments",
        "The segments TCP sent again from the host while the probe ran there.",
        [({"host": c.host}, c.resent) for c in record.tcp],
    )
    out.family(
        "host_tcp_out_of_order_segments",
        "The segments that arrived out of order at the host while the probe ran.",
        [({"host": c.host}, c.out_of_order) for c in record.tcp],
    )
    out.family(
        "passed",
        "1 where the verdict is PASS, 0 where it is not.",
        [({}, int(record.status == 0 and not record.interrupted))],
    )
    out.family("exit_status", "The check's exit status.", [({}, record.status)])
    out.family(
        "duration_seconds", "How long the run took.", [({}, float(record.seconds))]
    )
    out.family(
        "last_run_timestamp_seconds",
        "When the run started, in seconds since the epoch.",
        [({}, _started(record))],
    )
    out.family("links", "The directed links the probe tested.", [({}, total)])
    return "\n".join(out.lines) + "\n"
