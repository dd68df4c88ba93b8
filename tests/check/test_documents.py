"""Every link between the documents leads somewhere, and every sample of
the check's output in the documents is what the check
prints now of a real run's record (docs/samples/, made by
tests/make-doc-samples.sh), so that none drifts from the check.

A sample is marked, on the line before its block, by
``<!-- sample: NAME [OPTION=VALUE...] -->`` in Markdown, or
``.\\" sample: NAME [OPTION=VALUE...]`` before ``.EX`` in the manual page;
the options are those of the run that the sample shows (good-hosts=FILE)."""

import contextlib
import glob
import io
import os
import re
import tempfile

import pytest
from conftest import HERE

from mpi_hello_check import cli

TOP = os.path.join(HERE, "..", "..")
DOCUMENTS = ["README.md", "docs/check.md", "man/mpi-hello-check.1"]
_MARK = re.compile(r'^(?:<!-- sample: (.*) -->|\.\\" sample: (.*))$')


def _roff_text(line):
    return line.replace("\\-", "-").replace("\\e", "\\").replace("\\&", "")


def samples():
    """(document, line, name, options, the block's text)."""
    found = []
    for document in DOCUMENTS:
        with open(os.path.join(TOP, document)) as file:
            lines = file.read().split("\n")
        for number, line in enumerate(lines):
            match = _MARK.match(line)
            if not match:
                continue
            name, *settings = (match.group(1) or match.group(2)).split()
            opening = lines[number + 1]
            assert opening in ("```", ".EX"), f"{document}:{number + 2}: no block"
            closing = "```" if opening == "```" else ".EE"
            end = lines.index(closing, number + 2)
            block = lines[number + 2 : end]
            if closing == ".EE":
                block = [_roff_text(text) for text in block]
            found.append((document, number + 1, name, settings, "\n".join(block)))
    return found


def render(name, settings):
    """What the check prints of the record, with the sample's options."""
    with open(os.path.join(TOP, "docs", "samples", f"{name}.json")) as file:
        record = cli.RunRecord.from_json(file.read())
    options = cli.Options(
        **dict(s.replace("-", "_", 1).split("=", 1) for s in settings)
    )
    out = io.StringIO()
    with tempfile.TemporaryDirectory() as scratch, contextlib.chdir(scratch):
        with contextlib.redirect_stdout(out):
            assert cli.present(record, options, f"{record.slow_factor:g}") == []
    return out.getvalue().strip("\n")


def _roff_line(text):
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return f"\\&{text}" if text.startswith((".", "'")) else text


def rewrite():
    """Every marked block of the documents, made again from its record
    (tests/make-doc-samples.sh runs this once it has made the records)."""
    for document in DOCUMENTS:
        path = os.path.join(TOP, document)
        with open(path) as file:
            lines = file.read().split("\n")
        number = -1
        while number + 1 < len(lines):
            number += 1
            match = _MARK.match(lines[number])
            if not match:
                continue
            name, *settings = (match.group(1) or match.group(2)).split()
            closing = "```" if lines[number + 1] == "```" else ".EE"
            end = lines.index(closing, number + 2)
            block = render(name, settings).split("\n")
            if closing == ".EE":
                block = [_roff_line(text) for text in block]
            lines[number + 2 : end] = block
        with open(path, "w") as file:
            file.write("\n".join(lines))


SAMPLES = samples()


def test_every_document_shows_samples():
    assert {document for document, *_ in SAMPLES} == set(DOCUMENTS)


@pytest.mark.parametrize(
    "document, line, name, settings, block",
    SAMPLES,
    ids=[f"{document}:{line}" for document, line, *_ in SAMPLES],
)
def test_a_sample_is_what_the_check_prints_now(document, line, name, settings, block):
    assert block == render(name, settings)


_LINK = re.compile(r"\]\(([^)#\s]+)(?:#[^)]*)?\)")


@pytest.mark.parametrize(
    "document",
    sorted(
        glob.glob(os.path.join(TOP, "*.md"))
        + glob.glob(os.path.join(TOP, "docs", "*.md"))
    ),
)
def test_every_link_between_the_documents_leads_somewhere(document):
    with open(document) as file:
        links = _LINK.findall(file.read())
    local = [link for link in links if "://" not in link]
    folder = os.path.dirname(document)
    assert [
        link for link in local if not os.path.exists(os.path.join(folder, link))
    ] == []


if __name__ == "__main__":
    rewrite()
