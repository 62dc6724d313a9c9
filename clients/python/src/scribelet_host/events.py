"""The one thread on which a Scribelet changes its state, and its clock: work
posted by other threads, timers and the readiness of the sidecar's pipes are
handled there, in order, one at a time."""

from __future__ import annotations

import heapq
import itertools
import math
import os
import select
import threading
import time
from collections import deque
from typing import Callable, Deque, Dict, List, Optional, Protocol, Sequence, Tuple

#: The longest single wait; a later deadline is simply waited for again.
_MAX_WAIT = 3600.0


def as_seconds(value: float) -> float:
    """A number of seconds as the clock takes it: a number too large for a
    float (10**400) counts as infinite, that is without end."""
    try:
        return float(value)
    except OverflowError:
        return math.inf


class Timer:
    """A call due at a time; ``cancel()`` keeps it from running."""

    __slots__ = ("fn", "cancelled")

    def __init__(self, fn: Callable[[], None]) -> None:
        self.fn = fn
        self.cancelled = False

    def cancel(self) -> None:
        self.cancelled = True


class Clock(Protocol):
    """What the queue and the supervisor use of the event thread: timers."""

    def at(self, when: float, fn: Callable[[], None]) -> Timer:
        ...

    def after(self, seconds: float, fn: Callable[[], None]) -> Timer:
        ...


class EventThread:
    """Runs posted callables, due timers and the callbacks of watched
    descriptors. ``on_error`` receives what a callable raised. Once
    ``finish()`` has been called the thread ends as soon as nothing is left
    to run, and from then on ``post`` refuses work (returns False)."""

    def __init__(self, name: str, on_error: Callable[[BaseException], None]) -> None:
        self._on_error = on_error
        self._lock = threading.Lock()
        self._inbox: Deque[Callable[[], None]] = deque()
        self._closed = False
        self._finishing = False
        # Set while the thread waits in poll(): a post then writes a byte
        # to the wake pipe, and only then.
        self._waiting = False
        self._woken = False
        self._timers: List[Tuple[float, int, Timer]] = []
        self._seq = itertools.count()
        self._poller = _Poller()
        self._wake_read, self._wake_write = os.pipe()
        os.set_blocking(self._wake_read, False)
        os.set_blocking(self._wake_write, False)
        self._poller.register(self._wake_read, False, False)
        self._watched: Dict[int, Callable[[], None]] = {}
        # Rounds that ran posted work without looking at the descriptors.
        self._busy_rounds = 0
        self._thread = threading.Thread(target=self._run, name=name, daemon=True)

    def start(self) -> None:
        self._thread.start()

    def is_current(self) -> bool:
        return threading.current_thread() is self._thread

    def post(self, fn: Callable[[], None], wake: bool = True) -> bool:
        """Runs fn on the thread; False when the thread has ended. Without
        ``wake``, fn waits until the thread wakes for something else (it
        runs before whatever woke it is handled)."""
        with self._lock:
            if self._closed:
                return False
            self._inbox.append(fn)
            if wake and self._waiting and not self._woken:
                self._woken = True
                os.write(self._wake_write, b"\0")
            return True

    def after(self, seconds: float, fn: Callable[[], None]) -> Timer:
        """Runs fn after ``seconds``; call only on the thread itself."""
        return self.at(time.monotonic() + seconds, fn)

    def at(self, when: float, fn: Callable[[], None]) -> Timer:
        """Runs fn once ``time.monotonic()`` reaches ``when``; call only on the thread itself."""
        timer = Timer(fn)
        heapq.heappush(self._timers, (when, next(self._seq), timer))
        return timer

    def watch(self, fd: int, writable: bool, fn: Callable[[], None], once: bool = False) -> None:
        """Calls fn whenever the descriptor is readable (or writable) until
        ``unwatch``; call only on the thread itself. With ``once`` (only
        where ``can_lend``), fn is called once and then not again until
        ``rearm``."""
        self._poller.register(fd, writable, once)
        self._watched[fd] = fn

    @property
    def can_lend(self) -> bool:
        """Whether a descriptor watched ``once`` can be disarmed and rearmed
        from another thread without waking this one (epoll)."""
        return self._poller.can_lend

    def rearm(self, fd: int) -> None:
        """Watches a descriptor watched ``once`` again; from any thread."""
        self._poller.arm(fd, True)

    def disarm(self, fd: int) -> None:
        """Stops watching a descriptor watched ``once`` until ``rearm``,
        without waking the thread; from any thread."""
        self._poller.arm(fd, False)

    def watching(self, fd: int) -> bool:
        return fd in self._watched

    def unwatch(self, fd: int) -> None:
        if self._watched.pop(fd, None) is not None:
            self._poller.unregister(fd)

    def finish(self) -> None:
        """Ends the thread once what was posted has run; call on the thread."""
        self._finishing = True

    def join(self, timeout: float) -> None:
        if not self.is_current() and self._thread.is_alive():
            self._thread.join(timeout)

    def _run(self) -> None:
        try:
            while self._round():
                pass
        finally:
            self._poller.close()
            os.close(self._wake_read)
            os.close(self._wake_write)

    def _round(self) -> bool:
        """Runs what was posted; else waits for a descriptor or the next timer
        and runs that. False once the thread is to end."""
        with self._lock:
            batch = self._take_inbox()
            if not batch and self._finishing:
                self._closed = True
                return False
            self._waiting = not batch
        wait: Optional[float]
        if batch:
            for posted in batch:
                self._guard(posted)
            # Posted work comes first, but never keeps the pipes waiting long.
            self._busy_rounds += 1
            if self._busy_rounds < 8:
                return True
            wait = 0.0
        else:
            wait = self._next_wait() if self._timers else None
        self._busy_rounds = 0
        ready = self._poller.wait(wait)
        with self._lock:
            self._waiting = False
            self._woken = False
            batch = self._take_inbox()
        # What was posted while the thread waited comes before what woke it.
        for posted in batch:
            self._guard(posted)
        watched = self._watched
        for fd, _ in ready:
            if fd == self._wake_read:
                self._empty_wake_pipe()
                continue
            callback = watched.get(fd)
            if callback is not None:  # a callback may have stopped watching another descriptor
                self._guard(callback)
        timers = self._timers
        if timers:
            now = time.monotonic()
            while timers and timers[0][0] <= now:
                timer = heapq.heappop(timers)[2]
                if not timer.cancelled:
                    self._guard(timer.fn)
        return True

    def _take_inbox(self) -> Sequence[Callable[[], None]]:
        """What was posted (call with the lock held); a new inbox only when
        there was something."""
        batch = self._inbox
        if not batch:
            return ()
        self._inbox = deque()
        return batch

    def _empty_wake_pipe(self) -> None:
        # Every byte there, whoever wrote it: a byte left would wake the thread at once, forever.
        try:
            while os.read(self._wake_read, 512):
                pass
        except BlockingIOError:
            pass

    def _next_wait(self) -> Optional[float]:
        """Seconds until the next timer that is still to run (None: no timer)."""
        timers = self._timers
        while timers and timers[0][2].cancelled:
            heapq.heappop(timers)
        if not timers:
            return None
        return min(max(timers[0][0] - time.monotonic(), 0.0), _MAX_WAIT)

    def forget_in_child(self) -> None:
        """In a child made by fork(), which has no such thread: posts are
        refused, and the wake pipe is let go (without closing descriptors
        that other objects may own). Nothing once the thread has ended: its
        descriptors are closed, and their numbers may be others' now."""
        if self._closed:
            return
        self._closed = True
        let_go(self._wake_read, self._wake_write)
        self._poller.forget_in_child()

    def _guard(self, fn: Callable[[], None]) -> None:
        try:
            fn()
        except BaseException as err:  # whatever a step raises must not end the thread
            try:
                self._on_error(err)
            except BaseException:
                pass


class _Poller:
    """Waits for descriptors: epoll where the system has it, else poll().
    With epoll a descriptor registered ``once`` is disarmed after each
    report, and may be disarmed or rearmed from any thread (epoll_ctl is
    safe beside a waiting epoll_wait), which poll() cannot do."""

    def __init__(self) -> None:
        self._epoll: Optional["select.epoll"] = select.epoll() if hasattr(select, "epoll") else None
        self._poll: Optional["select.poll"] = None if self._epoll is not None else select.poll()
        self._once: Dict[int, int] = {}  # descriptor -> its events, for those watched once

    @property
    def can_lend(self) -> bool:
        return self._epoll is not None

    def register(self, fd: int, writable: bool, once: bool) -> None:
        if self._epoll is not None:
            events = select.EPOLLOUT if writable else select.EPOLLIN
            if once:
                events |= select.EPOLLONESHOT
                self._once[fd] = events
            else:
                self._once.pop(fd, None)
            try:
                self._epoll.register(fd, events)
            except FileExistsError:  # watched already: as poll() does, the new events count
                self._epoll.modify(fd, events)
        else:
            assert self._poll is not None
            self._poll.register(fd, select.POLLOUT if writable else select.POLLIN)

    def arm(self, fd: int, armed: bool) -> None:
        events = self._once.get(fd)
        if self._epoll is None or events is None:
            return
        try:
            self._epoll.modify(fd, events if armed else 0)
        except (OSError, ValueError):
            pass  # unregistered meanwhile, or the poller closed: nothing to watch

    def unregister(self, fd: int) -> None:
        self._once.pop(fd, None)
        if self._epoll is not None:
            try:
                self._epoll.unregister(fd)
            except (OSError, ValueError):
                pass  # closed already
        else:
            assert self._poll is not None
            self._poll.unregister(fd)

    def wait(self, seconds: Optional[float]) -> List[Tuple[int, int]]:
        if self._epoll is not None:
            return self._epoll.poll(-1 if seconds is None else seconds)
        assert self._poll is not None
        return self._poll.poll(None if seconds is None else seconds * 1000.0)

    def close(self) -> None:
        if self._epoll is not None:
            self._epoll.close()

    def forget_in_child(self) -> None:
        if self._epoll is not None and not self._epoll.closed:
            let_go(self._epoll.fileno())


def let_go(*fds: int) -> None:
    """Points the descriptors at /dev/null: the pipes behind them are let go,
    while the numbers stay taken until their owners close them."""
    try:
        null = os.open(os.devnull, os.O_RDWR)
    except OSError:
        return
    for fd in fds:
        try:
            os.dup2(null, fd)
        except OSError:
            pass
    os.close(null)
