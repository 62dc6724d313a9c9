"""Splitting a byte stream into lines."""

from __future__ import annotations

from typing import Callable, List, Optional


def decode_line(raw: bytes) -> str:
    """A line's text: without a carriage return before its end, invalid
    UTF-8 replaced."""
    if raw.endswith(b"\r"):
        raw = raw[:-1]
    return raw.decode("utf-8", errors="replace")


class LineSplitter:
    """Collects chunks of a byte stream and hands over each complete line,
    decoded, without its line feed. A line may span any number of chunks.

    ``max_line``: the longest line taken, in bytes without its line feed; at
    a longer one ``on_overlong`` is called once and nothing more is handed
    over. ``piece``: a line that grows past this many bytes is handed over
    in pieces of that size instead (for text that is only shown)."""

    def __init__(
        self,
        on_line: Callable[[str], None],
        *,
        max_line: Optional[int] = None,
        on_overlong: Optional[Callable[[], None]] = None,
        piece: Optional[int] = None,
    ) -> None:
        self._on_line = on_line
        self._max_line = max_line
        self._on_overlong = on_overlong
        self._piece = piece
        self._pending: List[bytes] = []
        self._pending_bytes = 0
        self._stopped = False

    def feed(self, data: bytes) -> None:
        if self._stopped:
            return
        start = 0
        end = data.find(b"\n")
        if self._pending and end >= 0:
            self._pending.append(data[:end])
            line = b"".join(self._pending)
            self._pending, self._pending_bytes = [], 0
            if not self._hand_over(line):
                return
            start = end + 1
            end = data.find(b"\n", start)
        while end >= 0:
            if not self._hand_over(data[start:end]):
                return
            start = end + 1
            end = data.find(b"\n", start)
        if start < len(data):
            self._keep(data[start:] if start else data)

    def end(self) -> None:
        """The stream ended: a last line without its line feed is handed over."""
        if self._pending and not self._stopped:
            line = b"".join(self._pending)
            self._pending, self._pending_bytes = [], 0
            self._hand_over(line)

    def _keep(self, rest: bytes) -> None:
        self._pending.append(rest)
        self._pending_bytes += len(rest)
        if self._max_line is not None and self._pending_bytes > self._max_line:
            self._overlong()
        elif self._piece is not None and self._pending_bytes >= self._piece:
            data = b"".join(self._pending)
            self._pending, self._pending_bytes = [], 0
            while len(data) >= self._piece:
                self._on_line(decode_line(data[: self._piece]))
                data = data[self._piece :]
            if data:
                self._pending, self._pending_bytes = [data], len(data)

    def _hand_over(self, line: bytes) -> bool:
        if self._max_line is not None and len(line) > self._max_line:
            self._overlong()
            return False
        self._on_line(decode_line(line))
        return not self._stopped

    def _overlong(self) -> None:
        self._stopped = True
        self._pending, self._pending_bytes = [], 0
        if self._on_overlong is not None:
            self._on_overlong()

    def stop(self) -> None:
        """Hands over nothing more."""
        self._stopped = True
        self._pending, self._pending_bytes = [], 0
