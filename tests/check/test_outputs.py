"""The files the user asked for: written as editors write them, and a run's
end that loses no report to one that cannot be written."""

import errno
import io
import os
import stat
import threading

import pytest

from mpi_hello_check import cli
from mpi_hello_check.outputs import write_file
from mpi_hello_check.streams import GuardedStream, broken_pipe_status
from test_reports import failed_run_record


def test_a_regular_file_is_replaced_whole_with_its_mode(tmp_path):
    path = tmp_path / "report.json"
    path.write_text("old")
    path.chmod(0o640)
    held = open(path)  # a reader of the old file keeps it whole
    write_file(str(path), "new\n")
    assert (path.read_text(), held.read()) == ("new\n", "old")
    assert stat.S_IMODE(path.stat().st_mode) == 0o640


def test_a_symlink_is_written_through_and_kept(tmp_path):
    target = tmp_path / "reports" / "latest.xml"
    target.parent.mkdir()
    link = tmp_path / "latest.xml"
    link.symlink_to(target)
    for text in ("first\n", "second\n"):  # to a file not there yet, then over it
        write_file(str(link), text)
        assert link.is_symlink() and target.read_text() == text
    assert os.listdir(target.parent) == ["latest.xml"]


def test_a_fifo_and_a_device_are_written_into(tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    read = []
    reader = threading.Thread(target=lambda: read.append(fifo.read_text()))
    reader.start()
    write_file(str(fifo), "through the fifo\n")
    reader.join(10)
    assert read == ["through the fifo\n"] and stat.S_ISFIFO(fifo.stat().st_mode)
    write_file("/dev/null", "gone\n")
    assert stat.S_ISCHR(os.stat("/dev/null").st_mode)


def test_a_report_that_cannot_be_written_loses_nothing_else(tmp_path, capsys):
    record = failed_run_record()
    options = cli.Options(
        junit=str(tmp_path / "gone" / "report.xml"),
        json=str(tmp_path / "record.json"),
        good_hosts=str(tmp_path / "good"),
    )
    unwritten = cli.present(record, options, "4")
    out = capsys.readouterr().out
    assert unwritten == [
        f"the JUnit report, {tmp_path}/gone/report.xml: No such file or directory"
    ]
    assert "step " in out and record.verdict in out
    assert (tmp_path / "good").read_text() == "h1\nh2\n"
    assert cli.RunRecord.from_json((tmp_path / "record.json").read_text()).verdict


def test_a_run_ended_early_writes_no_good_hosts(tmp_path, capsys):
    record = failed_run_record()
    record.interrupted = "SIGHUP"
    options = cli.Options(good_hosts=str(tmp_path / "good"))
    assert cli.present(record, options, "4") == []
    assert "the good hosts are not written" in capsys.readouterr().out
    assert not (tmp_path / "good").exists()


class _Broken(io.StringIO):
    def __init__(self, number):
        super().__init__()
        self.number = number

    def write(self, text):
        raise OSError(self.number, os.strerror(self.number))

    def fileno(self):
        raise io.UnsupportedOperation("no descriptor")


@pytest.mark.parametrize(
    "number, status", [(errno.EPIPE, 141), (errno.EIO, 1), (errno.EBADF, 1)]
)
def test_a_stream_that_breaks_is_dropped_quietly(monkeypatch, number, status):
    guarded = GuardedStream(_Broken(number))
    guarded.write("the table\n")
    guarded.write("the verdict\n")
    assert guarded.lost == number
    monkeypatch.setattr("sys.stdout", guarded)
    assert broken_pipe_status(1) == status


def test_a_stream_closed_under_it_is_dropped_quietly():
    """The file object closed (as a test runner's capture is, before the
    guard is collected): writing, flushing and closing raise nothing."""
    under = io.StringIO()
    guarded = GuardedStream(under)
    under.close()
    guarded.write("the verdict\n")
    guarded.flush()
    guarded.close()
    assert guarded.lost == errno.EBADF


EVERY_FIELD = failed_run_record().to_json()


@pytest.mark.parametrize(
    "change, says",
    [
        (('"mode": "hosts"', '"mode": "cloud"'), "its mode is 'cloud'"),
        (('"slow_factor": 4.0', '"slow_factor": -1'), "its slow factor is -1"),
        (('"status": 1', '"status": 999'), "its exit status is 999"),
        (('"result": "FAIL"', '"result": "maybe"'), "with the result 'maybe'"),
        (('"seconds": 4.1', '"seconds": "soon"'), "has no time or hosts"),
        (('"source": "h2"', '"source": "h9"'), "a link h9 -> h1 is between hosts"),
        (('"hosts": [\n  "h1",', '"hosts": [\n  7,'), "its hosts are not a list"),
    ],
)
def test_again_refuses_a_record_that_makes_no_sense(tmp_path, capsys, change, says):
    assert change[0] in EVERY_FIELD
    kept = tmp_path / "run.json"
    kept.write_text(EVERY_FIELD.replace(*change, 1))
    assert cli.main(["--again", str(kept)], "", "") == 2
    assert says in capsys.readouterr().err
