"""The reference pages stay complete and readable: every argument kind of the code has a row in
docs/backends.md's arguments table, and the pages keep within their size limits."""
import pathlib
import re

import pytest

from quor import _selftest

ROOT = pathlib.Path(__file__).resolve().parent.parent
BACKENDS = ROOT / "docs" / "backends.md"


def code_kinds():
    """The kind words of src/quor/arguments.cpp's table, in their order."""
    source = (ROOT / "src" / "quor" / "arguments.cpp").read_text(encoding="utf-8")
    array = re.search(r"kind_words\[\]\s*=\s*\{(.*?)\};", source, re.S)
    assert array, "kind_words not found in arguments.cpp"
    return re.findall(r'"(\w+)"', array.group(1))


def section(text, title):
    """The lines of the `## title` section of a page."""
    start = text.index(f"\n## {title}\n")
    end = text.find("\n## ", start + 1)
    return text[start:end if end >= 0 else len(text)].splitlines()


def cells(line):
    return [c.strip() for c in line.strip().strip("|").split(" | ")]


def documented_kinds():
    """The code words of the arguments table: the word in backticks of each row's first cell."""
    rows = [line for line in section(BACKENDS.read_text(encoding="utf-8"), "Arguments") if line.startswith("|")]
    words = []
    for row in rows[2:]:  # past the header and its rule
        word = re.search(r"\(`(\w+)`\)", cells(row)[0])
        assert word, f"a row of the arguments table names no code word: {row[:80]}"
        words.append(word.group(1))
    return words


KINDS = code_kinds()


def test_the_kinds_read_from_the_source_are_the_built_module_s():
    # each word is one the argument table of the build takes; a word it lacks fails the check
    assert len(KINDS) >= 30
    for kind in KINDS:
        _selftest.argument_row("op", f"x:{kind}", "(self, x)")
    with pytest.raises(ImportError, match="no reader for the kind 'nokind'"):
        _selftest.argument_row("op", "x:nokind", "(self, x)")


@pytest.mark.parametrize("kind", KINDS)
def test_every_argument_kind_has_a_row_in_the_arguments_table(kind):
    assert documented_kinds().count(kind) == 1, f"docs/backends.md: the arguments table needs one row for `{kind}`"


def test_the_arguments_table_has_no_row_for_a_kind_the_code_lacks():
    assert [kind for kind in documented_kinds() if kind not in KINDS] == []


@pytest.mark.parametrize("page, limit", [
    ("docs/backends.md", 30_000),
    ("README.md", 10_000),
])
def test_a_page_keeps_to_its_size(page, limit):
    size = len((ROOT / page).read_bytes())
    assert size <= limit, f"{page} is {size} bytes, more than {limit}"


def test_no_paragraph_bullet_or_table_cell_of_backends_md_passes_600_characters():
    long = []
    for number, line in enumerate(BACKENDS.read_text(encoding="utf-8").splitlines(), 1):
        parts = cells(line) if line.startswith("|") else [line]
        long += [(number, len(part)) for part in parts if len(part) > 600]
    assert long == [], "(line, characters) over 600"
