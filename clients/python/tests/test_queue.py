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
        self.errors: List[BaseException] = []
        self.queue = RequestQueue(self.clock, self.give_up, self.errors.append)

    def give_up(self, entry: Entry, kind: str) -> None:
        self.given_up.append((entry.job_id, kind))
        if kind == "timeout" and entry.where == "waiting":
            self.queue.settle(entry, TimeoutError(entry.job_id))

    def add(self, name: str, deadline: Optional[float] = None, cancel: Optional[threading.Event] = None) -> Entry:
        entry = Entry("dictate", "{}", name, Future(), deadline=deadline, timeout=1.0, cancel=cancel)
        self.queue.count(entry)
        self.queue.add(entry)
        return entry


def test_entries_leave_in_call_order_one_at_a_time() -> None:
    f = Fixture()
    a, b, c = f.add("a"), f.add("b"), f.add("c")
    assert f.queue.length == 3
    f.queue.settle(b, RuntimeError("dropped"))
    assert f.queue.length == 2
    assert isinstance(b.future.exception(), RuntimeError)
    assert f.queue.take_next(f.clock.now) is a
    assert f.queue.in_hand is a and a.future.running()
    assert f.queue.take_next(f.clock.now) is None, "one in hand at a time"
    assert f.queue.length == 1
    f.queue.settle(a, "done")
    assert a.future.result() == "done" and f.queue.in_hand is None
    assert f.queue.take_next(f.clock.now) is c
    assert f.queue.length == 0
    assert f.queue.waiting_entries() == []


def test_an_entry_whose_future_was_cancelled_is_skipped() -> None:
    f = Fixture()
    a, b = f.add("a"), f.add("b")
    assert a.future.cancel()
    assert f.queue.take_next(f.clock.now) is b
    assert f.queue.length == 0
    assert f.queue.entry_of(b.future) is b and f.queue.entry_of(a.future) is None


def test_deadlines_give_up_waiting_and_in_hand_entries_by_the_clock() -> None:
    f = Fixture()
    late, early, none = f.add("late", deadline=20.0), f.add("early", deadline=10.0), f.add("none")
    f.clock.advance_to(9.99)
    assert f.given_up == []
    f.clock.advance_to(10.0)
    assert f.given_up == [("early", "timeout")]
    assert f.queue.take_next(f.clock.now) is late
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


def test_an_entry_past_its_deadline_is_given_up_not_taken() -> None:
    f = Fixture()
    a, b, c = f.add("a"), f.add("b", deadline=5.0), f.add("c")
    assert f.queue.take_next(0.0) is a
    f.queue.settle(a, "answered")
    # The deadline passed while a was answered, before its timer ran.
    assert f.queue.take_next(6.0) is c
    assert f.given_up == [("b", "timeout")]
    assert isinstance(b.future.exception(), TimeoutError) and not b.future.running()


def test_the_count_follows_an_entry_from_submit_to_its_writing() -> None:
    f = Fixture()
    early = Entry("dictate", "{}", "early", Future())
    f.queue.count(early)  # submitted, not yet taken in by the event thread
    assert f.queue.length == 1
    a = f.add("a")
    assert f.queue.length == 2
    assert a.future.cancel()
    f.queue.uncount(a)  # what the cancel does at once, on the caller's thread
    f.queue.uncount(a)
    assert f.queue.length == 1
    f.queue.settle(a, None)
    assert f.queue.length == 1
    f.queue.add(early)
    assert f.queue.take_next(0.0) is early
    assert f.queue.length == 0


def test_a_done_callback_that_raises_anything_is_reported() -> None:
    f = Fixture()
    a = f.add("a")

    def boom(_: "Future[Any]") -> None:
        raise KeyboardInterrupt

    a.future.add_done_callback(boom)
    f.queue.settle(a, "answered")
    assert a.future.result() == "answered"
    assert [type(e) for e in f.errors] == [KeyboardInterrupt]
