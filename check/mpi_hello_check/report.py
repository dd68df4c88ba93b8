"""What the user reads, drawn from the run's record: the table, the
findings, the verdict, the hosts fit to use, the JUnit report, the page of
the matrix of links, and the links as CSV."""

from __future__ import annotations

import base64
import csv
import html
import io
import os
import re
import signal
import struct
import xml.etree.ElementTree as ElementTree
import zlib
from collections.abc import Iterable

from .links import every_link
from .records import RunRecord, Step, write_atomically
from .statistics import median
from .states import Result


def seconds(value: float) -> str:
    return f"{value:.1f}"


def table(steps: list[Step]) -> str:
    """The verdict table, a step a line, but the pre-flight checks that
    passed, which are one line that counts their hosts (and gives the
    longest time)."""
    rows: list[list[str]] = []
    passed_at, passed, slowest = -1, 0, 0.0
    for step in steps:
        if step.kind == "preflight" and step.result == Result.PASS:
            if passed_at < 0:
                passed_at = len(rows)
                rows.append([])
            passed += len(step.hosts)
            slowest = max(slowest, step.seconds)
            continue
        rows.append([step.name, step.result, seconds(step.seconds)])
    if passed_at >= 0:
        name = "pre-flight, 1 host" if passed == 1 else f"pre-flight, {passed} hosts"
        rows[passed_at] = [name, Result.PASS, seconds(slowest)]
    width = max([4] + [len(row[0]) for row in rows])
    lines = [f"{'step':<{width}}  {'result':<6}  seconds"]
    lines += [f"{name:<{width}}  {result:<6}  {secs:>7}" for name, result, secs in rows]
    return "".join(f"{line}\n" for line in lines)


def findings(record: RunRecord) -> str:
    """What to look at: every step that did not pass, with its details,
    and the conclusions."""
    lines = []
    for step in record.steps:
        if step.result == Result.PASS:
            continue
        lines.append(f"  {step.name}:")
        lines += [f"    {line}" for line in step.details if line]
    lines += [f"  {line}" for line in record.conclusions]
    if record.interrupted or record.error:
        lines.append(f"  {ended_early(record)}")
    return "".join(f"{line}\n" for line in lines)


def ended_early(record: RunRecord) -> str:
    """What ended the run before its end, and what that leaves unproven."""
    cause = (
        f"{record.interrupted} ended the run"
        if record.interrupted
        else f"the check itself failed ({record.error})"
    )
    running = ""
    if record.unfinished:
        running = f", while {'; '.join(record.unfinished)} ran"
    return (
        f"{cause} after {len(record.steps)} steps{running}; what had not run proves "
        "nothing, and every launch was ended"
    )


def counts(record: RunRecord) -> tuple[int, int, int]:
    """Steps, those that did not pass or warn, and those that warned."""
    steps = len(record.steps)
    warned = sum(step.result == Result.WARN for step in record.steps)
    passed = sum(step.result == Result.PASS for step in record.steps)
    return steps, steps - passed - warned, warned


def verdict(record: RunRecord) -> str:
    steps, failed, warned = counts(record)
    kept = f"(the launchers' output is kept in {record.folder})"
    if record.interrupted:
        return f"verdict: INTERRUPTED by {record.interrupted}, {failed} of {steps} steps run did not pass {kept}"
    if record.error:
        return f"verdict: ERROR, the check failed itself after {steps} steps {kept}"
    if failed:
        return (
            f"verdict: FAIL, {failed} of {steps} steps did not pass (the launchers' output "
            f"is kept in {record.folder})"
        )
    words = "verdict: PASS, every group started, counted itself and passed the greeting"
    if warned:
        return f"{words}; {warned} warning(s) above"
    return words


def status(record: RunRecord) -> int:
    """The exit status that the verdict gives: 0 for a pass, 1 for a
    failure or the check's own, 128 + N for signal N."""
    if record.interrupted:
        return 128 + signal.Signals[record.interrupted].value
    failed = counts(record)[1]
    return 1 if failed or record.error else 0


def unfit_hosts(record: RunRecord) -> list[str]:
    """The hosts that did not pass everything: those whose pre-flight
    failed, and those that the conclusions and the speed named; where a
    step failed and no host was named, every host of every failed step."""
    unfit = [
        h
        for s in record.steps
        if s.result == Result.FAIL and s.kind == "preflight"
        for h in s.hosts
    ]
    if record.named:
        unfit += record.named
    else:
        unfit += [h for s in record.steps if s.result == Result.FAIL for h in s.hosts]
    return list(dict.fromkeys(unfit))


def good_hosts(record: RunRecord) -> list[str]:
    unfit = set(unfit_hosts(record))
    return [host for host in record.hosts if host not in unfit]


def good_hosts_text(record: RunRecord) -> str:
    """The hosts fit to use, a line each: the hostfile's own lines for them
    (with their slots), or their names."""
    good = good_hosts(record)
    lines = dict(zip(record.hosts, record.host_lines))
    return "".join(f"{lines.get(host, host)}\n" for host in good)


# --- JUnit

_ESCAPE_SEQUENCE = re.compile(r"\x1b\[[0-9;?]*[ -/]*[@-~]|\x1b[@-_]")
# What XML 1.0 cannot hold, but tab and line feed: control characters,
# bytes that were not UTF-8 (kept as lone surrogates), and the two
# non-characters.
_NOT_XML = re.compile("[\x00-\x08\x0b-\x1f\x7f\ud800-\udfff\ufffe\uffff]")


def xml_text(text: str) -> str:
    """Text that an XML document can hold: escape sequences and control
    characters removed, bytes that are not UTF-8 dropped. ElementTree would
    write ESC and NUL as they are, and the report would not parse."""
    return _NOT_XML.sub("", _ESCAPE_SEQUENCE.sub("", text))


def junit(record: RunRecord) -> str:
    """The steps as a JUnit XML report, a test case a step."""
    steps = record.steps
    suite = ElementTree.Element(
        "testsuite",
        {
            "name": "mpi-hello-check",
            "tests": str(len(steps)),
            "failures": str(sum(s.result == Result.FAIL for s in steps)),
            "skipped": str(sum(s.result == Result.SKIP for s in steps)),
            "time": f"{sum(round(s.seconds, 1) for s in steps):.1f}",
        },
    )
    if record.interrupted or record.error:
        suite.set("errors", "1")
        case = ElementTree.SubElement(
            suite, "testcase", {"classname": "mpi-hello-check.run", "name": "the run"}
        )
        ElementTree.SubElement(
            case, "error", {"message": xml_text(ended_early(record))}
        )
    for step in steps:
        case = ElementTree.SubElement(
            suite,
            "testcase",
            {
                "classname": f"mpi-hello-check.{step.kind}",
                "name": xml_text(step.name),
                "time": seconds(step.seconds),
            },
        )
        details = xml_text("\n".join(step.details))
        first = xml_text(step.details[0]) if step.details else ""
        if step.result == Result.WARN:
            ElementTree.SubElement(case, "system-out").text = details
        elif step.result == Result.SKIP:
            ElementTree.SubElement(case, "skipped", {"message": first})
        elif step.result != Result.PASS:
            ElementTree.SubElement(case, "failure", {"message": first}).text = details
    ElementTree.indent(suite)
    out = io.StringIO()
    ElementTree.ElementTree(suite).write(out, encoding="unicode", xml_declaration=False)
    return '<?xml version="1.0" encoding="UTF-8"?>\n' + out.getvalue() + "\n"


# --- the page

COLOURS = {
    "fast": "#2e7d32",
    "fair": "#9e9d24",
    "low": "#f9a825",
    "slow": "#c62828",
    "wrong": "#6a1b9a",
    "no-answer": "#000000",
    "warn": "#78909c",
    "passed": "#a5d6a7",
    "unknown": "#e0e0e0",
}
STATES = (
    "fast",
    "fair",
    "low",
    "slow",
    "warn",
    "wrong",
    "no-answer",
    "passed",
    "unknown",
)


def meanings(factor_words: str) -> dict[str, str]:
    return {
        "fast": "at least half the median bandwidth",
        "fair": "below half the median",
        "low": f"below 1/{factor_words} of the median under the load of the probe, not confirmed apart from it",
        "slow": "slow",
        "wrong": "failed: wrong bytes",
        "no-answer": "failed: no answer",
        "warn": "failed in the probe, passed alone",
        "passed": "passed, not measured",
        "unknown": "unknown",
    }


def _e(text: str) -> str:
    return html.escape(text, quote=True)


# Past so many directed links (1,000 hosts), the page and links.csv hold
# only the links that did not simply pass (failed, warned, slow, measured),
# and the matrix draws a pixel for each block of hosts: a row a link would
# be a hundred million at 10,000 hosts.
LINKS_LISTED_AT_MOST = 1_000_000
MATRIX_PIXELS_AT_MOST = 1000


def every_link_listed(record: RunRecord) -> bool:
    n = len(record.hosts)
    return n * (n - 1) <= LINKS_LISTED_AT_MOST


def link_table(record: RunRecord) -> list[dict[str, str]]:
    """A row a directed link: its result, what its greeting met, its speed,
    and the state its cell is drawn in (past LINKS_LISTED_AT_MOST, only
    those that did not simply pass)."""
    every = every_link_listed(record)
    result: dict[tuple[str, str], str] = {}
    for row in record.evidence:
        result[(row.source, row.dest)] = row.result
    opened, answered = {}, {}
    links = every_link(record.links, record.unlisted) if every else record.links
    for link in links:
        result.setdefault((link.source, link.dest), link.verdict)
        opened[(link.source, link.dest)] = link.opened
        answered[(link.source, link.dest)] = link.answered
    speed = {(s.source, s.dest): s for s in record.speeds}
    slow = set(map(tuple, record.slow_links))
    middle = median([s.bandwidth for s in record.speeds])
    factor = record.slow_factor

    def state(key: tuple[str, str]) -> str:
        if result.get(key) == Result.FAIL:
            return (
                "wrong"
                if "wrong" in (opened.get(key), answered.get(key))
                else "no-answer"
            )
        if key in slow:
            return "slow"
        if result.get(key) == Result.WARN:
            return "warn"
        if key not in speed or middle <= 0:
            return "passed" if result.get(key) == Result.PASS else "unknown"
        ratio = speed[key].bandwidth / middle
        return "fast" if ratio >= 0.5 else ("fair" if ratio * factor >= 1 else "low")

    if every:
        keys: Iterable[tuple[str, str]] = (
            (a, b) for a in record.hosts for b in record.hosts if a != b
        )
    else:
        place = {host: i for i, host in enumerate(record.hosts)}
        known = set(result) | set(speed) | slow
        keys = sorted(
            (key for key in known if key[0] in place and key[1] in place),
            key=lambda key: (place[key[0]], place[key[1]]),
        )
    rows = []
    for a, b in keys:
        s = speed.get((a, b))
        rows.append(
            {
                "from": a,
                "to": b,
                "result": result.get((a, b), "-"),
                "opened": opened.get((a, b), "-"),
                "answered": answered.get((a, b), "-"),
                "round_trip_ms": f"{s.rtt * 1e3:.3f}" if s else "",
                "bandwidth_mb_s": f"{s.bandwidth / 1e6:.1f}" if s else "",
                "state": state((a, b)),
            }
        )
    return rows


def links_csv(rows: list[dict[str, str]]) -> str:
    out = io.StringIO()
    fields = [
        "from",
        "to",
        "result",
        "opened",
        "answered",
        "round_trip_ms",
        "bandwidth_mb_s",
        "state",
    ]
    writer = csv.DictWriter(out, fields, lineterminator="\n")
    writer.writeheader()
    writer.writerows(rows)
    return out.getvalue()


def matrix_svg(record: RunRecord, rows: list[dict[str, str]], factor_words: str) -> str:
    """The matrix of directed links: each cell, from its row's host to its
    column's, coloured by its state."""
    hosts = record.hosts
    n = len(hosts)
    named = set(record.named)
    meaning = meanings(factor_words)
    speed = {(s.source, s.dest): s for s in record.speeds}
    state = {(row["from"], row["to"]): row["state"] for row in rows}
    cell = 18
    longest = max([4] + [len(h) for h in hosts])
    left, top = 7 * (longest + 4) + 8, 24
    width, height = left + n * cell + 8, top + n * cell + 8
    out = [
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
        'font-family="monospace" font-size="12">',
        f'<rect width="{width}" height="{height}" fill="#ffffff"/>',
    ]
    for j in range(1, n + 1):
        out.append(
            f'<text x="{int(left + (j - 0.5) * cell)}" y="{top - 8}" text-anchor="middle">{j}</text>'
        )
    for i, a in enumerate(hosts, start=1):
        mark = ' fill="#c62828" font-weight="bold"' if a in named else ""
        out.append(
            f'<text x="{left - 6}" y="{int(top + (i - 0.5) * cell + 4)}" text-anchor="end"{mark}>'
            f"{_e(a)} {i}</text>"
        )
        for j, b in enumerate(hosts, start=1):
            if a == b:
                continue
            st = state[(a, b)]
            s = speed.get((a, b))
            measured = (
                f", {s.bandwidth / 1e6:.1f} MB/s, {s.rtt * 1e3:.2f} ms a round trip"
                if s
                else ""
            )
            out.append(
                f'<rect id="cell-{_e(a)}-{_e(b)}" x="{left + (j - 1) * cell + 1}" '
                f'y="{top + (i - 1) * cell + 1}" width="{cell - 2}" height="{cell - 2}" '
                f'fill="{COLOURS[st]}"><title>{_e(a)} -&gt; {_e(b)}: {meaning[st]}{measured}'
                "</title></rect>"
            )
    out.append("</svg>")
    return "\n".join(out) + "\n"


# Beyond so many hosts the matrix is an image, a pixel or a few a link: a
# browser draws a million SVG cells slowly, if at all.
SVG_HOSTS = 64


def _rgb(colour: str) -> bytes:
    return bytes.fromhex(colour[1:])


def png(width: int, height: int, rows: list[bytes]) -> bytes:
    """A PNG of 8-bit RGB ``rows`` (each ``width`` pixels), compressed with
    zlib."""

    def chunk(kind: bytes, data: bytes) -> bytes:
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    raw = b"".join(b"\0" + row for row in rows)
    return (
        b"\x89PNG\r\n\x1a\n"
        + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
        + chunk(b"IDAT", zlib.compress(raw, 6))
        + chunk(b"IEND", b"")
    )


# Which state a pixel for a block of hosts shows, of those of its links:
# the one that most wants looking at.
_WORST_FIRST = ("no-answer", "wrong", "slow", "warn", "low", "fair", "fast", "passed")


def matrix_png(record: RunRecord, rows: list[dict[str, str]]) -> bytes:
    """The matrix as an image: a square of pixels a directed link, from its
    row's host to its column's, in its state's colour; the diagonal white.
    Each link is a square of 1 pixel (from 400 hosts on) to 4. Past
    MATRIX_PIXELS_AT_MOST hosts, a pixel is a block of hosts, in the
    colour of its links that most want looking at: the links that passed
    unlisted, where the rows leave them out, show as passed."""
    hosts = record.hosts
    block = -(-len(hosts) // MATRIX_PIXELS_AT_MOST)
    n = -(-len(hosts) // block)
    scale = max(1, min(4, 800 // max(n, 1)))
    colour = {st: _rgb(c) * scale for st, c in COLOURS.items()}
    white = b"\xff\xff\xff" * scale
    index = {h: i // block for i, h in enumerate(hosts)}
    grid = [[white] * n for _ in range(n)]
    if not every_link_listed(record) and record.unlisted:
        probed = sorted({index[h] for h in record.unlisted.hosts if h in index})
        for i in probed:
            for j in probed:
                if i != j or block > 1:
                    grid[i][j] = colour["passed"]
    worst = {st: place for place, st in enumerate(_WORST_FIRST)}
    drawn: dict[tuple[int, int], str] = {}
    for row in rows:
        cell = (index[row["from"]], index[row["to"]])
        state = row["state"]
        if cell in drawn and worst.get(drawn[cell], 99) <= worst.get(state, 99):
            continue
        drawn[cell] = state
        grid[cell[0]][cell[1]] = colour[state]
    lines = []
    for cells in grid:
        line = b"".join(cells)
        lines += [line] * scale
    return png(n * scale, n * scale, lines)


def histogram_svg(record: RunRecord) -> str:
    """How many links measured each bandwidth, in 20 bins from none to the
    fastest."""
    speeds = [s.bandwidth for s in record.speeds]
    if not speeds:
        return ""
    top = max(speeds) or 1.0
    bins = [0] * 20
    for value in speeds:
        bins[min(19, int(value / top * 20))] += 1
    most = max(bins)
    width, height = 20 * 16 + 40, 140
    out = [
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
        'font-family="sans-serif" font-size="11">'
    ]
    for i, count in enumerate(bins):
        bar = round(100 * count / most)
        out.append(
            f'<rect x="{20 + i * 16}" y="{110 - bar}" width="14" height="{bar}" '
            f'fill="#2e7d32"><title>{i * top / 20e6:.1f} to {(i + 1) * top / 20e6:.1f} '
            f"MB/s: {count} links</title></rect>"
        )
    out.append('<text x="20" y="126">0</text>')
    out.append(
        f'<text x="{20 + 20 * 16}" y="126" text-anchor="end">{top / 1e6:.1f} MB/s</text>'
    )
    out.append("</svg>")
    return "\n".join(out)


def page(
    record: RunRecord, rows: list[dict[str, str]], svg: str, factor_words: str
) -> str:
    """One self-contained page: the verdict, the matrix, the hosts to look
    at, the slow and failed links (the first fifty of each), and the key."""
    n = len(record.hosts)
    meaning = meanings(factor_words)
    middle = median([s.bandwidth for s in record.speeds])
    count = {st: 0 for st in STATES}
    listed: dict[str, list[str]] = {"slow": [], "wrong": [], "no-answer": []}
    for row in rows:
        count[row["state"]] += 1
        if row["state"] in listed:
            listed[row["state"]].append(
                f"<li>{_e(row['from'])} &#8594; {_e(row['to'])}</li>"
            )
    for st, items in listed.items():
        if len(items) > 50:
            listed[st] = items[:50] + [f"<li>and {len(items) - 50} more</li>"]
    named = [h for h in record.hosts if h in set(record.named)]
    out = [
        "<!DOCTYPE html>",
        '<html lang="en">',
        "<head>",
        '<meta charset="utf-8">',
        f"<title>mpi-hello-check: {n} hosts</title>",
        # The matrix keeps its size: beside long lists of links, a browser
        # shrinks it and cuts off its last columns. The lists beside it
        # wrap their lines, down to 20em wide, and go below it where even
        # that leaves no room.
        "<style>body { font-family: sans-serif; margin: 2em; } .matrix { display: flex; "
        "flex-wrap: wrap; gap: 2em; align-items: flex-start; } .matrix svg { flex: none; } "
        ".matrix > div { flex: 1 1 20em; }",
        ".key span { display: inline-block; width: 1em; height: 1em; margin-right: .5em; "
        "vertical-align: middle; } ul { padding-left: 1.2em; }</style>",
        "</head>",
        "<body>",
        f"<h1>mpi-hello-check: {n} hosts</h1>",
        f"<p>{_e(record.verdict)}</p>",
        "<p>Each cell is the directed link from its row&#39;s host to its column&#39;s; the "
        f"median bandwidth is {middle / 1e6:.1f} MB/s. The numbers are in "
        '<a href="links.csv">links.csv</a>.</p>',
        *_unlisted_words(record),
        '<div class="matrix">',
        svg.rstrip("\n"),
        "<div>",
    ]
    histogram = histogram_svg(record)
    if histogram:
        out += ["<h2>Bandwidths of the links</h2>", histogram]
    if named:
        out.append("<h2>Hosts to look at</h2>")
        out.append("<ul>" + "".join(f"<li>{_e(h)}</li>" for h in named) + "</ul>")
    if listed["slow"]:
        out.append("<h2>Slow links</h2>")
        out.append("<ul>" + "".join(listed["slow"]) + "</ul>")
    if listed["wrong"] or listed["no-answer"]:
        out.append("<h2>Failed links</h2>")
        out.append("<ul>" + "".join(listed["wrong"] + listed["no-answer"]) + "</ul>")
    out.append("<h2>Key</h2>")
    out.append('<ul class="key">')
    for st in STATES:
        if count[st]:
            out.append(
                f'<li><span style="background: {COLOURS[st]}"></span>{_e(meaning[st])} '
                f"({count[st]})</li>"
            )
    out += ["</ul>", "</div>", "</div>", "</body>", "</html>"]
    return "\n".join(out) + "\n"


def _unlisted_words(record: RunRecord) -> list[str]:
    """Past LINKS_LISTED_AT_MOST, what the page leaves out."""
    if every_link_listed(record):
        return []
    block = -(-len(record.hosts) // MATRIX_PIXELS_AT_MOST)
    passed = record.unlisted.count if record.unlisted else 0
    pixel = f"; a pixel of the matrix is a block of {block} by {block} hosts" * (
        block > 1
    )
    return [
        f"<p>Of more than {LINKS_LISTED_AT_MOST} directed links, this page and "
        f"links.csv list only those that did not simply pass: {passed} more passed "
        f"without a line of their own in the probe{pixel}.</p>"
    ]


def write_page(record: RunRecord, folder: str, factor_words: str) -> str:
    """Writes the page (index.html, with the matrix drawn in it, and alone
    in matrix.svg, or beyond SVG_HOSTS hosts in matrix.png) and links.csv to
    the folder; says where."""
    os.makedirs(folder, exist_ok=True)
    rows = link_table(record)
    write_atomically(os.path.join(folder, "links.csv"), links_csv(rows))
    if len(record.hosts) <= SVG_HOSTS and every_link_listed(record):
        svg = matrix_svg(record, rows, factor_words)
        write_atomically(os.path.join(folder, "matrix.svg"), svg)
    else:
        image = matrix_png(record, rows)
        write_atomically(os.path.join(folder, "matrix.png"), image)
        # The hosts' numbers are their lines in the hostfile, from the top
        # left; the page is still one file.
        n = len(record.hosts)
        svg = (
            f'<img id="matrix" alt="the matrix of {n * (n - 1)} directed links" '
            f'src="data:image/png;base64,{base64.b64encode(image).decode("ascii")}">'
        )
    write_atomically(
        os.path.join(folder, "index.html"), page(record, rows, svg, factor_words)
    )
    return (
        f"the report: {os.path.join(folder, 'index.html')} (and links.csv beside it)\n"
    )
