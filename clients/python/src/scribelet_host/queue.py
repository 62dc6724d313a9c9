"""The requests waiting for the sidecar and the one in hand: their order,
their time-outs and the events that cancel them. The queue writes nothing
and knows no process; it tells its owner when a caller gives up. Used on the
event thread only."""

from __future__ import annotations

import threading
from collections import deque
from concurrent.futures import Future, InvalidStateError
from typing import Any, Callable, Deque, Dict, List, Optional

from .events import Clock, Timer

#: How often cancel events are looked at while one is watched (an Event cannot call back).
CANCEL_POLL = 0.02


class Entry:
    """One request from the call until its future is settled."""

    __slots__ = (
        "kind",
        "line",
        "job_id",
        "future",
        "deadline",
        "timeout",
        "cancel",
        "written_at",
        "where",
        "timer",
        "counted",
    )

    def __init__(
        self,
        kind: str,
        line: str,
        job_id: str,
        future: "Future[Any]",
        *,
        deadline: Optional[float] = None,
        timeout: Optional[float] = None,
        cancel: Optional[threading.Event] = None,
    ) -> None:
        self.kind = kind  # "dictate" or "health"
        self.line = line
        self.job_id = job_id
        self.future = future
        self.deadline = deadline
        self.timeout = timeout
        self.cancel = cancel
        #: When the line was handed to the sidecar (time.monotonic()), once it was.
        self.written_at: Optional[float] = None
        self.where = "new"  # then "waiting", "in hand", "settled"
        self.timer: Optional[Timer] = None
        #: Whether ``length`` counts it: from submit() until it is written or settled.
        self.counted = False


class RequestQueue:
    """Entries waiting to be written, oldest first, and the one in hand. Used
    on the event thread, but ``length``, ``count`` and ``uncount`` anywhere."""

    def __init__(
        self,
        clock: Clock,
        on_give_up: Callable[[Entry, str], None],
        on_callback_error: Callable[[BaseException], None],
    ) -> None:
        self._clock = clock
        #: A caller gave up on an entry (waiting or in hand): kind "timeout" or "cancelled".
        self._on_give_up = on_give_up
        #: A future's done callback raised.
        self._on_callback_error = on_callback_error
        self._waiting: Deque[Entry] = deque()
        self._current: Optional[Entry] = None
        self._count = 0
        self._count_lock = threading.Lock()
        self._watched: Dict[Entry, None] = {}  # in call order
        self._poll: Optional[Timer] = None

    @property
    def length(self) -> int:
        """Entries submitted and not yet written nor settled."""
        return self._count

    def count(self, entry: Entry) -> None:
        """Counts an entry from the moment it is submitted, on any thread."""
        with self._count_lock:
            entry.counted = True
            self._count += 1

    def uncount(self, entry: Entry) -> None:
        """Stops counting an entry (written, settled, its future cancelled); any thread."""
        with self._count_lock:
            if entry.counted:
                entry.counted = False
                self._count -= 1

    @property
    def in_hand(self) -> Optional[Entry]:
        return self._current

    def is_waiting(self, entry: Entry) -> bool:
        return entry.where == "waiting"

    def add(self, entry: Entry) -> None:
        entry.where = "waiting"
        self._waiting.append(entry)
        if entry.deadline is not None:
            entry.timer = self._clock.at(entry.deadline, lambda: self._give_up(entry, "timeout"))
        if entry.cancel is not None:
            self._watched[entry] = None
            if self._poll is None:
                self._poll = self._clock.after(CANCEL_POLL, self._look_at_cancel_events)

    def take_next(self, now: float) -> Optional[Entry]:
        """Takes the next waiting entry into hand (its future then runs); none
        while one is in hand. Entries whose future was cancelled are dropped;
        those whose deadline has passed are given up while still waiting, so
        that they are never written."""
        if self._current is not None:
            return None
        while self._waiting:
            entry = self._waiting.popleft()
            if entry.where != "waiting":
                continue  # settled while waiting
            if entry.deadline is not None and entry.deadline <= now:
                self._give_up(entry, "timeout")
                continue
            if not entry.future.set_running_or_notify_cancel():
                self.settle(entry, None)
                continue
            self.uncount(entry)
            entry.where = "in hand"
            self._current = entry
            return entry
        return None

    def hold(self, entry: Entry) -> None:
        """Takes an entry that its caller wrote itself straight into hand
        (there is none in hand); its future already runs."""
        entry.where = "in hand"
        self._current = entry

    def settle(self, entry: Entry, outcome: object) -> None:
        """Settles an entry (waiting or in hand): an exception fails its future,
        anything else is its result. A future already done is left alone."""
        was = entry.where
        if was == "settled":
            return
        if entry.counted:
            self.uncount(entry)
        if self._current is entry:
            self._current = None
        entry.where = "settled"
        if entry.timer is not None:
            entry.timer.cancel()
        if entry.cancel is not None:
            self._watched.pop(entry, None)
        future = entry.future
        try:
            # A future in hand runs; one not yet written may have been cancelled.
            if was != "in hand" and not future.set_running_or_notify_cancel():
                return
            if isinstance(outcome, BaseException):
                future.set_exception(outcome)
            else:
                future.set_result(outcome)
        except InvalidStateError:
            pass  # settled by someone else
        except RuntimeError as err:
            if future.done():
                return  # settled by someone else (set_running_or_notify_cancel says so this way)
            self._on_callback_error(err)
        except BaseException as err:  # a done callback raised what the future does not catch
            self._on_callback_error(err)

    def waiting_entries(self) -> List[Entry]:
        """Every entry waiting, in order (not the one in hand)."""
        return [e for e in self._waiting if e.where == "waiting"]

    def entry_of(self, future: "Future[Any]") -> Optional[Entry]:
        """The unsettled entry of a future, when there is one."""
        if self._current is not None and self._current.future is future:
            return self._current
        return next((e for e in self._waiting if e.future is future and e.where == "waiting"), None)

    def _give_up(self, entry: Entry, kind: str) -> None:
        if entry.where != "settled":
            self._on_give_up(entry, kind)

    def _look_at_cancel_events(self) -> None:
        self._poll = None
        for entry in [e for e in self._watched if e.cancel is not None and e.cancel.is_set()]:
            self._give_up(entry, "cancelled")
        if self._watched:
            self._poll = self._clock.after(CANCEL_POLL, self._look_at_cancel_events)
