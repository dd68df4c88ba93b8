"""What the user reads: the table, the JUnit report read by a real XML
reader, the page read by an HTML parser, the hosts fit to use, and a
group's kept command."""

import base64
import html.parser
import os
import shutil
import struct
import subprocess
import xml.etree.ElementTree as ElementTree
import zlib

import pytest
from conftest import SAMPLES
from test_conclusions import steps_table

from mpi_hello_check import report
from mpi_hello_check.records import LinkState, RunRecord, Speed, Step


def failed_run_record():
    """A run of three hosts whose link h1 -> h3 failed, with a slow link,
    its conclusions and its verdict, as the check ends it."""
    hosts = ["h1", "h2", "h3"]
    record = RunRecord("hosts", hosts, 4.0, folder="/tmp/mpi-hello-check.x")
    record.steps = [
        Step(1, "preflight", "pass", "-", 0.2, "pre-flight h1", "-", "-", ["h1"]),
        Step(2, "group", "pass", "-", 1.4, "all 3 hosts", "h1", "h2", hosts),
        Step(
            3,
            "probe",
            "FAIL",
            "-",
            4.1,
            "probe: 5 of 6 directed links answered with the right bytes",
            "h1",
            "h2",
            hosts,
            ["no greeting arrived over the connection that h1 opened"],
        ),
        Step(4, "pair", "FAIL", "-", 15.2, "h1 -> h3 alone", "h1", "h3", ["h1", "h3"]),
    ]
    record.evidence = [
        Step(5, "pair", "pass", "-", 1.1, "h3 -> h1 alone", "h3", "h1", ["h3", "h1"])
    ]
    record.links = [
        LinkState("h1", "h3", "FAIL", "no-answer", "-", ""),
        LinkState("h3", "h1", "pass", "ok", "-", ""),
    ]
    record.speeds = [Speed("h2", "h1", 0.0004, 1e5), Speed("h1", "h2", 0.0002, 4e7)]
    record.slow_links = [("h2", "h1")]
    record.named = ["h3"]
    record.conclusions = [
        "connections into h3 fail, while h3's own connections out work"
    ]
    record.verdict = "verdict: FAIL, 2 of 4 steps did not pass"
    record.status = 1
    return record


def test_quick_preflight_checks_are_one_line_with_the_longest_time():
    steps = [
        Step(1, "preflight", "pass", "-", 0.0, "pre-flight h1", "-", "-", ["h1"]),
        Step(2, "preflight", "pass", "-", 0.0, "pre-flight h2", "-", "-", ["h2"]),
        Step(3, "group", "pass", "-", 0.6, "all 2 hosts", "h1", "h2", ["h1", "h2"]),
    ]
    assert report.table(steps) == (
        "step                 result  seconds\n"
        "pre-flight, 2 hosts  pass        0.0\n"
        "all 2 hosts          pass        0.6\n"
    )


def test_junit_takes_whatever_the_launchers_wrote():
    with open(
        os.path.join(SAMPLES, "openmpi4.1-control-characters", "launcher.stderr"), "rb"
    ) as f:
        launcher = f.read().decode("utf-8", "surrogateescape")
    odd = (
        b"colour \x1b[1;31mred\x1b[0m, a bell \a, quotes \"', bytes \xff\xfe, and & < >"
    )
    record = RunRecord("hosts", ["h1", "h2"], 4)
    record.steps = [
        Step(
            1,
            "group",
            "FAIL",
            "-",
            1.5,
            "all 2 hosts <&>",
            "h1",
            "h2",
            ["h1", "h2"],
            launcher.split("\n") + [odd.decode("utf-8", "surrogateescape")],
        ),
        Step(
            2,
            "pair",
            "warn",
            "-",
            0.5,
            "h1 -> h2",
            "h1",
            "h2",
            ["h1", "h2"],
            ["a warning"],
        ),
    ]
    suite = ElementTree.fromstring(report.junit(record).encode())
    assert suite.get("failures") == "1"
    failure = suite.find("testcase/failure").text
    assert "colour red, a bell , quotes \"', bytes , and & < >" in failure
    assert "[31mred" not in failure
    assert suite.find("testcase[@name='all 2 hosts <&>']") is not None
    done = subprocess.run(
        ["xmllint", "--noout", "-"], input=report.junit(record).encode()
    )
    assert done.returncode == 0


def test_junit_counts_the_steps_as_the_table_shows_them():
    """A test case a step of the table, in its order and by its name; each
    failure carries the step's first detail, and the counts agree."""
    record = failed_run_record()
    suite = ElementTree.fromstring(report.junit(record).encode())
    assert (suite.get("tests"), suite.get("failures"), suite.get("skipped")) == (
        "4",
        "2",
        "0",
    )
    cases = suite.findall("testcase")
    assert [case.get("name") for case in cases] == [s.name for s in record.steps]
    failed = [case for case in cases if case.find("failure") is not None]
    assert [case.get("name") for case in failed] == [
        "probe: 5 of 6 directed links answered with the right bytes",
        "h1 -> h3 alone",
    ]
    assert "no greeting arrived over the connection that h1 opened" in (
        failed[0].find("failure").text
    )


class Page(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.cells, self.text, self.links, self.images = {}, [], [], []

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "rect" and attrs.get("id", "").startswith("cell-"):
            self.cells[attrs["id"]] = attrs["fill"]
        if tag == "img":
            self.images.append(attrs.get("src", ""))
        if (
            tag in ("link", "script")
            or (tag == "img" and not attrs.get("src", "").startswith("data:"))
            or (tag == "a" and "//" in attrs.get("href", ""))
        ):
            self.links.append(attrs)

    def handle_data(self, data):
        self.text.append(data)


def slow_sender(hosts, slow, verdict):
    """A record of these hosts, every link measured: those out of ``slow``
    at 0.1 MB/s, named, the others at 40 MB/s."""
    record = RunRecord("hosts", hosts, 4)
    record.speeds = [
        Speed(a, b, 0.0004, 1e5 if a == slow else 40e6)
        for a in hosts
        for b in hosts
        if a != b
    ]
    record.slow_links = [(slow, b) for b in hosts if b != slow]
    record.named = [slow]
    record.verdict = verdict
    return record


def test_the_page_colours_the_slow_host_and_escapes_what_it_shows(tmp_path):
    record = slow_sender(["h1", "h2", "h3"], "h2", "verdict: PASS <script>")
    said = report.write_page(record, str(tmp_path), "4")
    assert said == f"the report: {tmp_path}/index.html (and links.csv beside it)\n"
    page = Page()
    page.feed((tmp_path / "index.html").read_text())
    page.close()
    assert page.cells["cell-h2-h1"] == page.cells["cell-h2-h3"] == "#c62828"
    assert page.cells["cell-h1-h3"] == "#2e7d32"
    assert len(page.cells) == 6
    assert "verdict: PASS <script>" in "".join(page.text)
    assert page.links == [], "the page loads something from elsewhere"
    rows = (tmp_path / "links.csv").read_text().split("\n")
    assert (
        rows[0] == "from,to,result,opened,answered,round_trip_ms,bandwidth_mb_s,state"
    )
    assert "h2,h1,-,-,-,0.400,0.1,slow" in rows


def test_links_that_were_never_measured_are_drawn_by_what_the_probe_proved(
    tmp_path,
):
    """A run whose probe measured nothing (its speeds never came): each link
    is drawn as the probe left it, failed, passed or not known."""
    record = RunRecord("hosts", ["h1", "h2", "h3"], 4)
    record.links = [
        LinkState("h1", "h2", "FAIL", "no-answer", "-", ""),
        LinkState("h2", "h1", "pass", "ok", "-", ""),
        LinkState("h3", "h1", "FAIL", "wrong", "-", "Hello Wordl"),
    ]
    record.verdict = "verdict: FAIL"
    report.write_page(record, str(tmp_path), "4")
    page = Page()
    page.feed((tmp_path / "index.html").read_text())
    page.close()
    colours = report.COLOURS
    assert page.cells["cell-h1-h2"] == colours["no-answer"]
    assert page.cells["cell-h2-h1"] == colours["passed"]
    assert page.cells["cell-h3-h1"] == colours["wrong"]
    assert page.cells["cell-h1-h3"] == colours["unknown"]


FIT = "all - FAIL\nh1 h2 pass\nh2 h3 FAIL\nh3 h4 FAIL\nh4 h1 pass"


def test_the_hosts_that_passed_keep_their_hostfile_lines(tmp_path):
    from mpi_hello_check.hosts import read_hostfile

    hostfile = tmp_path / "hostfile"
    hostfile.write_text("# the cluster\nh1 slots=2\nh2:2\nh3\nh4 slots=1\nh1\n")
    read = read_hostfile(str(hostfile))
    record = RunRecord("hosts", read.names, 4, steps_table(FIT), named=["h3"])
    record.host_lines = [read.lines[host] for host in read.names]
    assert report.good_hosts_text(record) == "h1 slots=2\nh2:2\nh4 slots=1\n"
    # Where a step failed and no host was named, none of its hosts is fit.
    record.named = []
    assert report.good_hosts_text(record) == ""


def test_a_run_ended_early_says_so_in_every_report():
    record = failed_run_record()
    record.interrupted, record.unfinished = "SIGTERM", ["h1 -> h2 alone"]
    assert report.status(record) == 143
    assert report.verdict(record).startswith(
        "verdict: INTERRUPTED by SIGTERM, 2 of 4 steps run did not pass"
    )
    suite = ElementTree.fromstring(report.junit(record))
    assert suite.get("errors") == "1"
    assert (
        suite.find("testcase/error")
        .get("message")
        .startswith("SIGTERM ended the run after 4 steps, while h1 -> h2 alone ran;")
    )
    record.interrupted, record.error = "", "KeyError: 'h9'"
    assert report.status(record) == 1
    assert "the check itself failed (KeyError: 'h9')" in report.findings(record)


def _unfilter(kind, line, above, step):
    """One scanline of a PNG, its filter undone (PNG's five filters)."""
    out = bytearray(line)
    for i in range(len(out)):
        left = out[i - step] if i >= step else 0
        up = above[i]
        corner = above[i - step] if i >= step else 0
        if kind == 1:
            out[i] = (out[i] + left) & 255
        elif kind == 2:
            out[i] = (out[i] + up) & 255
        elif kind == 3:
            out[i] = (out[i] + (left + up) // 2) & 255
        elif kind == 4:
            p = left + up - corner
            pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
            nearest = left if pa <= pb and pa <= pc else (up if pb <= pc else corner)
            out[i] = (out[i] + nearest) & 255
    return bytes(out)


def pixels(image):
    """The rows of an 8-bit RGB or RGBA PNG, as lists of "rrggbb"."""
    assert image[:8] == b"\x89PNG\r\n\x1a\n"
    at, data, width, height, colour = 8, b"", 0, 0, 2
    while at < len(image):
        (size,) = struct.unpack(">I", image[at : at + 4])
        kind, body = image[at + 4 : at + 8], image[at + 8 : at + 8 + size]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            assert depth == 8 and colour in (2, 6)
        elif kind == b"IDAT":
            data += body
        at += 12 + size
    raw = zlib.decompress(data)
    step = 3 if colour == 2 else 4
    stride = 1 + step * width
    assert len(raw) == stride * height
    rows, above = [], bytes(stride - 1)
    for y in range(height):
        line = _unfilter(
            raw[y * stride], raw[y * stride + 1 : (y + 1) * stride], above, step
        )
        rows.append([line[x * step : x * step + 3].hex() for x in range(width)])
        above = line
    return rows


def test_the_page_of_a_thousand_hosts_draws_its_matrix_as_an_image(tmp_path):
    hosts = [f"node{i:04d}" for i in range(1000)]
    record = slow_sender(hosts, "node0007", "verdict: PASS")
    report.write_page(record, str(tmp_path), "4")
    page = Page()
    page.feed((tmp_path / "index.html").read_text())
    page.close()
    assert page.links == [] and page.cells == {}
    assert not (tmp_path / "matrix.svg").exists()
    (source,) = page.images
    image = base64.b64decode(source.removeprefix("data:image/png;base64,"))
    assert image == (tmp_path / "matrix.png").read_bytes()
    rows = pixels(image)
    assert (len(rows), len(rows[0])) == (1000, 1000)
    # A row a sending host: node0007's links out are slow, the rest fast.
    assert rows[7][8] == rows[7][999] == "c62828"
    assert rows[8][7] == rows[999][0] == "2e7d32"
    assert rows[7][7] == "ffffff"
    text = "".join(page.text)
    assert "Hosts to look at" in text and "node0007" in text
    assert "Bandwidths of the links" in text


def test_the_page_of_very_many_links_lists_only_those_that_did_not_simply_pass(
    tmp_path, monkeypatch
):
    """Past its limit of links (here: any), the page and links.csv hold
    only the links that did not simply pass, and the matrix draws a pixel
    a block of hosts (here 3 by 3) in the colour of its link that most
    wants looking at; the links that passed unlisted show as passed."""
    from mpi_hello_check.records import LinkState, Unlisted

    monkeypatch.setattr(report, "LINKS_LISTED_AT_MOST", 0)
    monkeypatch.setattr(report, "MATRIX_PIXELS_AT_MOST", 3)
    hosts = [f"n{i}" for i in range(9)]
    record = RunRecord("hosts", hosts, 4)
    record.links = [LinkState("n0", "n4", "FAIL", "no-answer", "-", '""')]
    record.unlisted = Unlisted(hosts, 1, "", 9 * 8 - 1)
    record.speeds = [Speed("n8", "n1", 0.0004, 40e6)]
    record.verdict = "verdict: FAIL"
    report.write_page(record, str(tmp_path), "4")
    rows = (tmp_path / "links.csv").read_text().split("\n")[1:-1]
    assert [row.split(",")[:3] for row in rows] == [
        ["n0", "n4", "FAIL"],
        ["n8", "n1", "-"],
    ]
    # Blocks of 4 pixels a side: n0 -> n4 is in the first row's second,
    # n8 -> n1 in the last row's first.
    image = pixels((tmp_path / "matrix.png").read_bytes())
    assert (len(image), len(image[0])) == (12, 12)
    assert image[0][4] == "000000" and image[8][0] == "2e7d32"
    assert image[0][0] == image[4][8] == "a5d6a7"
    assert "71 more passed without a line of their own" in (
        (tmp_path / "index.html").read_text()
    )


@pytest.mark.skipif(not shutil.which("chromium"), reason="chromium is not installed")
def test_the_page_of_a_thousand_hosts_opens_in_a_browser(tmp_path):
    """Headless Chromium draws the page of 1,000 hosts (its time is the
    benchmark's; here it must only come, and not hang)."""
    hosts = [f"node{i:04d}" for i in range(1000)]
    report.write_page(
        slow_sender(hosts, "node0007", "verdict: PASS"), str(tmp_path), "4"
    )
    shot = tmp_path / "shot.png"
    drawn = subprocess.run(
        [
            "chromium",
            "--headless",
            "--no-sandbox",
            "--disable-gpu",
            f"--user-data-dir={tmp_path / 'profile'}",
            "--window-size=1200,1200",
            f"--screenshot={shot}",
            (tmp_path / "index.html").as_uri(),
        ],
        capture_output=True,
        timeout=120,
    )
    assert drawn.returncode == 0, drawn.stderr[-2000:]
    rows = pixels(shot.read_bytes())
    assert (len(rows), len(rows[0])) == (1200, 1200)
    # The matrix as drawn: one row of it, the slow host's links out, in the
    # slow colour across the window, and the other hosts' rows fast.
    slow = [y for y, row in enumerate(rows) if row.count("c62828") > 900]
    fast = [y for y, row in enumerate(rows) if row.count("2e7d32") > 900]
    assert len(slow) == 1, "the slow host's row is not drawn once in the slow colour"
    assert len(fast) > 500, "the healthy hosts' rows are not drawn fast"
    assert slow[0] == fast[0] + 7, "the slow row is not node0007's"
