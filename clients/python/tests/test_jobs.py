"""The queue of pending requests: call order, deadlines and cancel events,
with the time passed in."""

import threading
from concurrent.futures import Future
from typing import Any, Optional

from scribelet_host import Job, JobQueue


def job(name: str, deadline: Optional[float] = None, cancel: Optional[threading.Event] = None) -> Job:
    return Job("dictate", "{}", name, Future(), deadline=deadline, timeout=1.0, cancel=cancel)


def settle(j: Job) -> None:
    f: "Future[Any]" = j.future
    f.set_running_or_notify_cancel()
    f.set_result(None)


def test_jobs_leave_in_call_order_skipping_settled_ones() -> None:
    q = JobQueue()
    a, b, c = job("a"), job("b"), job("c")
    for j in (a, b, c):
        q.push(j)
    assert len(q) == 3
    settle(b)
    assert len(q) == 2
    assert q.pop_next() is a
    assert q.pop_next() is c
    assert q.pop_next() is None


def test_removing_a_job_and_taking_all() -> None:
    q = JobQueue()
    a, b, c = job("a"), job("b"), job("c")
    for j in (a, b, c):
        q.push(j)
    assert q.remove(b)
    assert not q.remove(b)
    b.future.cancel()
    assert q.take_all() == [a, c]
    assert q.pop_next() is None


def test_deadlines_fall_due_by_the_clock_given() -> None:
    q = JobQueue()
    late, early, none = job("late", deadline=20.0), job("early", deadline=10.0), job("none")
    for j in (late, early, none):
        q.push(j)
    assert q.next_wakeup(now=0.0, poll=0.05) == 10.0
    assert q.expired(9.99) == []
    assert q.expired(10.0) == [early]
    settle(early)
    assert q.next_wakeup(now=10.0, poll=0.05) == 20.0
    settle(late)  # answered before its deadline: never reported
    assert q.expired(100.0) == []
    assert q.next_wakeup(now=100.0, poll=0.05) is None


def test_an_in_hand_job_keeps_its_deadline_when_watched() -> None:
    q = JobQueue()
    j = job("a", deadline=5.0)
    q.push(j)
    assert q.pop_next() is j
    # Popped (written) but not settled: its deadline still counts.
    assert q.expired(5.0) == [j]


def test_cancel_events_are_polled_while_a_job_carries_one() -> None:
    q = JobQueue()
    ev = threading.Event()
    a = job("a", cancel=ev)
    q.push(a)
    assert q.next_wakeup(now=1.0, poll=0.05) == 1.05
    assert q.cancelled(now=1.0, poll=0.05) == []
    ev.set()
    assert q.cancelled(now=1.01, poll=0.05) == [], "not looked at again within the poll interval"
    assert q.cancelled(now=1.05, poll=0.05) == [a]
    settle(a)
    assert q.cancelled(now=2.0, poll=0.05) == []
    assert q.next_wakeup(now=2.0, poll=0.05) is None
