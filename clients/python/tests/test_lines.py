"""Splitting a byte stream into lines: chunks of any size, the cap on a line,
pieces of standard error."""

from typing import List, Optional

import pytest

from scribelet_host.lines import LineSplitter


def split(chunks: List[bytes], max_line: Optional[int] = None, piece: Optional[int] = None) -> List[str]:
    out: List[str] = []
    splitter = LineSplitter(out.append, max_line=max_line, on_overlong=lambda: out.append("<overlong>"), piece=piece)
    for chunk in chunks:
        splitter.feed(chunk)
    splitter.end()
    return out


@pytest.mark.parametrize(
    "chunks, lines",
    [
        ([b"a\nb\n"], ["a", "b"]),
        ([b"a", b"b", b"\nc\n"], ["ab", "c"]),
        ([b"a\r\n", b"\r\n"], ["a", ""]),
        ([b"\n\n"], ["", ""]),
        ([b"last line without a feed"], ["last line without a feed"]),
        ([b"\xc3", b"\xa9\n"], ["\u00e9"]),  # a character split between chunks
        ([b"bad \xff\n"], ["bad \ufffd"]),
    ],
)
def test_lines_from_chunks(chunks: List[bytes], lines: List[str]) -> None:
    assert split(chunks) == lines


@pytest.mark.parametrize(
    "chunks, lines",
    [
        ([b"12345\n"], ["12345"]),  # exactly the cap
        ([b"123456\nnext\n"], ["<overlong>"]),  # one byte more: nothing after it
        ([b"1234", b"56", b"\n"], ["<overlong>"]),  # over the cap before its line feed came
        ([b"ok\n123", b"456789"], ["ok", "<overlong>"]),
    ],
)
def test_a_line_over_the_cap_ends_the_stream(chunks: List[bytes], lines: List[str]) -> None:
    assert split(chunks, max_line=5) == lines


def test_standard_error_comes_in_pieces() -> None:
    assert split([b"abcdefg", b"h\nxy\n"], piece=3) == ["abc", "def", "gh", "xy"]
