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


def test_an_xml_reader_given_nothing_fails():
    with pytest.raises(ElementTree.ParseError):
        ElementTree.fromstring(b"")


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


def test_an_html_reader_given_nothing_finds_no_cell():
    page = Page()
    page.feed("")
    assert page.cells == {}


FIT = "all - FAIL\nh1 h2 pass\nh2 h3 FAIL\nh3 h4 FAIL\nh4 h1 pass"


def test_the_hosts_that_passed_keep_their_hostfile_lines(tmp_path):
    hostfile = tmp_path / "hostfile"
    hostfile.write_text("# the cluster\nh1 slots=2\nh2:2\nh3\nh4 slots=1\nh1\n")
    record = RunRecord(
        "hosts", ["h1", "h2", "h3", "h4"], 4, steps_table(FIT), named=["h3"]
    )
    said = report.write_good_hosts(record, str(tmp_path / "good"), str(hostfile))
    assert said == f"hosts that passed everything: 3 of 4, written to {tmp_path}/good\n"
    assert (tmp_path / "good").read_text() == "h1 slots=2\nh2:2\nh4 slots=1\n"
    # Where a step failed and no host was named, none of its hosts is fit.
    record.named = []
    report.write_good_hosts(record, str(tmp_path / "good"), str(hostfile))
    assert (tmp_path / "good").read_text() == ""


def pixels(image):
    """The rows of an 8-bit RGB PNG without filters, as the page's is, as
    lists of "#rrggbb"."""
    assert image[:8] == b"\x89PNG\r\n\x1a\n"
    at, data, width, height = 8, b"", 0, 0
    while at < len(image):
        (size,) = struct.unpack(">I", image[at : at + 4])
        kind, body = image[at + 4 : at + 8], image[at + 8 : at + 8 + size]
        if kind == b"IHDR":
            width, height = struct.unpack(">II", body[:8])
        elif kind == b"IDAT":
            data += body
        at += 12 + size
    raw = zlib.decompress(data)
    stride = 1 + 3 * width
    assert len(raw) == stride * height
    return [
        [
            raw[y * stride + 1 + 3 * x : y * stride + 4 + 3 * x].hex()
            for x in range(width)
        ]
        for y in range(height)
    ]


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
    image = shot.read_bytes()
    assert image[:8] == b"\x89PNG\r\n\x1a\n"
    assert struct.unpack(">II", image[16:24]) == (1200, 1200)
