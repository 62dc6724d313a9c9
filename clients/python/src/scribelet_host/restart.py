"""What to do when the sidecar exits on its own: a pure decision of the exits
so far and the time, which hosts may replace (subclass RestartPolicy and
override ``decide``)."""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Sequence, Union

from .events import as_seconds


@dataclass(frozen=True)
class Restart:
    """Start the sidecar again after ``delay`` seconds."""

    delay: float


@dataclass(frozen=True)
class GiveUp:
    """Do not start it again; ``reason`` says why."""

    reason: str


Decision = Union[Restart, GiveUp]


def _positive(name: str, value: float, allow_zero: bool = False) -> None:
    if isinstance(value, bool) or not isinstance(value, (int, float)) or math.isnan(as_seconds(value)):
        raise TypeError(f"RestartPolicy.{name} must be a number, not {value!r}")
    if value < 0 or (value == 0 and not allow_zero):
        raise ValueError(f"RestartPolicy.{name} must be {'zero or more' if allow_zero else 'positive'}, not {value!r}")


@dataclass(frozen=True)
class RestartPolicy:
    """Restarts with back-off and a limit.

    More than ``max_restarts`` exits within ``window`` seconds and the library
    gives up; otherwise it waits ``initial_delay`` seconds, doubled for each
    further exit in the window, at most ``max_delay``.
    """

    max_restarts: int = 5
    window: float = 60.0
    initial_delay: float = 0.25
    max_delay: float = 5.0

    def __post_init__(self) -> None:
        if isinstance(self.max_restarts, bool) or not isinstance(self.max_restarts, int):
            raise TypeError(f"RestartPolicy.max_restarts must be an int, not {self.max_restarts!r}")
        if self.max_restarts < 0:
            raise ValueError(f"RestartPolicy.max_restarts must be zero or more, not {self.max_restarts}")
        _positive("window", self.window)
        _positive("initial_delay", self.initial_delay, allow_zero=True)
        _positive("max_delay", self.max_delay, allow_zero=True)

    def decide(self, exits: Sequence[float], now: float) -> Decision:
        """``exits``: the times (seconds, the library's monotonic clock) at which
        the sidecar exited on its own, oldest first, the one just now included."""
        window = as_seconds(self.window)
        recent = [t for t in exits if now - t < window]
        if len(recent) > self.max_restarts:
            return GiveUp(f"scribelet exited {len(recent)} times within {window:g} s; gave up restarting it")
        delay = min(
            as_seconds(self.initial_delay) * 2.0 ** min(max(len(recent) - 1, 0), 1000), as_seconds(self.max_delay)
        )
        return Restart(delay)


class NoRestart(RestartPolicy):
    """Never restarts: what ``restart=False`` stands for."""

    def decide(self, exits: Sequence[float], now: float) -> Decision:
        return GiveUp("scribelet exited and restarting is off")
