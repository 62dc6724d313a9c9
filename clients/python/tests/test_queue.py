"""The queue of requests: call order, the one in hand, time-outs and cancel
events, on a clock the test moves."""

import heapq
import itertools
import threading
from concurrent.futures import Future
from typing import Any, Callable, List, Optional, Tuple

from scribelet_host.events import Timer
from scribelet_host.queue import CANCEL_POLL, Entry, RequestQueue


class FakeClock:
    def __init__(self) -> None:
        self.now = 0.0
        self._timers: List[Tuple[float, int, Timer]] = []
        self._seq = itertools.count()

    def at(self, when: float, fn: Callable[[], None]) -> Timer:
        timer = Timer(fn)
        heapq.heappush(self._timers, (when, next(self._seq), timer))
        return timer

    def after(self, seconds: float, fn: Callable[[], None]) -> Timer:
        return self.at(self.now + seconds, fn)

    def advance_to(self, t: float) -> None:
        while self._timers and self._timers[0][0] <= t:
            when, _, timer = heapq.heappop(self._timers)
            self.now = when
            if not timer.cancelled:
                timer.fn()
        self.now = t


class Fixture:
    def __init__(self) -> None:
        self.clock = FakeClock()
        self.given_up: List[Tuple[str, str]] = []
        self.queue = RequestQueue(self.clock, lambda e, kind: self.given_up.append((e.job_id, kind)))

    def add(self, name: str, deadline: Optional[float] = None, cancel: Optional[threading.Event] = None) -> Entry:
        entry = Entry("dictate", "{}", name, Future(), deadline=deadline, timeout=1.0, cancel=cancel)
        self.queue.add(entry)
        return entry


def test_entries_leave_in_call_order_one_at_a_time() -> None:
    f = Fixture()
    a, b, c = f.add("a"), f.add("b"), f.add("c")
    assert f.queue.length == 3
    f.queue.settle(b, RuntimeError("dropped"))
    assert f.queue.length == 2
    assert isinstance(b.future.exception(), RuntimeError)
    assert f.queue.take_next() is a
    assert f.queue.in_hand is a and a.future.running()
    assert f.queue.take_next() is None, "one in hand at a time"
    assert f.queue.length == 1
    f.queue.settle(a, "done")
    assert a.future.result() == "done" and f.queue.in_hand is None
    assert f.queue.take_next() is c
    assert f.queue.length == 0
    assert f.queue.waiting_entries() == []


def test_an_entry_whose_future_was_cancelled_is_skipped() -> None:
    f = Fixture()
    a, b = f.add("a"), f.add("b")
    assert a.future.cancel()
    assert f.queue.take_next() is b
    assert f.queue.length == 0
    assert f.queue.entry_of(b.future) is b and f.queue.entry_of(a.future) is None


def test_deadlines_give_up_waiting_and_in_hand_entries_by_the_clock() -> None:
    f = Fixture()
    late, early, none = f.add("late", deadline=20.0), f.add("early", deadline=10.0), f.add("none")
    f.clock.advance_to(9.99)
    assert f.given_up == []
    f.clock.advance_to(10.0)
    assert f.given_up == [("early", "timeout")]
    assert f.queue.take_next() is late
    f.queue.settle(early, RuntimeError("timeout"))
    f.clock.advance_to(20.0)
    assert f.given_up == [("early", "timeout"), ("late", "timeout")], "in hand, its deadline still counts"
    f.queue.settle(late, "answered")
    f.queue.settle(none, "answered")
    f.clock.advance_to(100.0)
    assert len(f.given_up) == 2


def test_a_settled_entry_is_never_given_up() -> None:
    f = Fixture()
    ev = threading.Event()
    a = f.add("a", deadline=5.0, cancel=ev)
    f.queue.settle(a, "answered")
    ev.set()
    f.clock.advance_to(10.0)
    assert f.given_up == []


def test_cancel_events_are_looked_at_while_an_entry_carries_one() -> None:
    f = Fixture()
    ev = threading.Event()
    a, b = f.add("a", cancel=ev), f.add("b", cancel=ev)
    f.clock.advance_to(CANCEL_POLL)
    assert f.given_up == []
    ev.set()
    f.clock.advance_to(CANCEL_POLL * 1.5)
    assert f.given_up == [], "not looked at again within the poll interval"
    f.clock.advance_to(CANCEL_POLL * 2)
    assert f.given_up == [("a", "cancelled"), ("b", "cancelled")]
    for e in (a, b):
        f.queue.settle(e, RuntimeError("cancelled"))
    f.clock.advance_to(1.0)
    assert len(f.given_up) == 2


def test_settling_twice_keeps_the_first_outcome() -> None:
    f = Fixture()
    a = f.add("a")
    f.queue.settle(a, "first")
    f.queue.settle(a, "second")
    f.queue.settle(a, RuntimeError("third"))
    result: Any = a.future.result()
    assert result == "first"
    assert f.queue.length == 0
