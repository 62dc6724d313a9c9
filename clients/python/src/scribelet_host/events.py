"""The one thread on which a Scribelet changes its state, and its clock: work
posted by other threads and timers run there, in order, one at a time."""

from __future__ import annotations

import heapq
import itertools
import queue
import threading
import time
from typing import Callable, List, Optional, Protocol, Tuple

#: The longest single wait; a later deadline is simply waited for again.
_MAX_WAIT = 3600.0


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
    """Runs posted callables and due timers. ``on_error`` receives what a
    callable raised. Once ``finish()`` has been called the thread ends as soon
    as nothing is left to run, and from then on ``post`` refuses work
    (returns False)."""

    def __init__(self, name: str, on_error: Callable[[Exception], None]) -> None:
        self._on_error = on_error
        self._inbox: "queue.SimpleQueue[Callable[[], None]]" = queue.SimpleQueue()
        self._lock = threading.Lock()
        self._closed = False
        self._finishing = False
        self._timers: List[Tuple[float, int, Timer]] = []
        self._seq = itertools.count()
        self._thread = threading.Thread(target=self._run, name=name, daemon=True)

    def start(self) -> None:
        self._thread.start()

    def is_current(self) -> bool:
        return threading.current_thread() is self._thread

    def post(self, fn: Callable[[], None]) -> bool:
        """Runs fn on the thread; False when the thread has ended."""
        with self._lock:
            if self._closed:
                return False
            self._inbox.put(fn)
            return True

    def after(self, seconds: float, fn: Callable[[], None]) -> Timer:
        """Runs fn after ``seconds``; call only on the thread itself."""
        return self.at(time.monotonic() + seconds, fn)

    def at(self, when: float, fn: Callable[[], None]) -> Timer:
        """Runs fn once ``time.monotonic()`` reaches ``when``; call only on the thread itself."""
        timer = Timer(fn)
        heapq.heappush(self._timers, (when, next(self._seq), timer))
        return timer

    def finish(self) -> None:
        """Ends the thread once what was posted has run; call on the thread."""
        self._finishing = True

    def join(self, timeout: float) -> None:
        if not self.is_current() and self._thread.is_alive():
            self._thread.join(timeout)

    def _run(self) -> None:
        while True:
            wait: Optional[float] = None
            if self._timers:
                wait = min(max(self._timers[0][0] - time.monotonic(), 0.0), _MAX_WAIT)
            fn: Optional[Callable[[], None]]
            try:
                fn = self._inbox.get_nowait() if wait == 0.0 else self._inbox.get(timeout=wait)
            except queue.Empty:
                fn = None
            if fn is not None:
                self._guard(fn)
            now = time.monotonic()
            while self._timers and self._timers[0][0] <= now:
                timer = heapq.heappop(self._timers)[2]
                if not timer.cancelled:
                    self._guard(timer.fn)
            if self._finishing:
                with self._lock:
                    if self._inbox.empty():
                        self._closed = True
                        return

    def _guard(self, fn: Callable[[], None]) -> None:
        try:
            fn()
        except Exception as err:  # a fault in one step must not end the thread
            self._on_error(err)
