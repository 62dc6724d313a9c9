"""Pending requests in call order, with their deadlines and cancel events.

The queue knows nothing of processes: the coordinator asks it what is due at
a given time and which request goes out next.
"""

from __future__ import annotations

import heapq
import itertools
import threading
from collections import deque
from concurrent.futures import Future
from typing import Any, Deque, List, Optional, Tuple


class Job:
    """One request, from the call until its future is settled."""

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
        self.written_at: Optional[float] = None

    @property
    def done(self) -> bool:
        return self.future.done()


class JobQueue:
    """Requests waiting to be written, oldest first."""

    def __init__(self) -> None:
        self._waiting: Deque[Job] = deque()
        self._deadlines: List[Tuple[float, int, Job]] = []
        self._watched: List[Job] = []
        self._seq = itertools.count()
        self._last_look: Optional[float] = None

    def __len__(self) -> int:
        return sum(1 for j in self._waiting if not j.done)

    def push(self, job: Job) -> None:
        self._waiting.append(job)
        self.watch(job)

    def watch(self, job: Job) -> None:
        """Keeps an eye on the job's deadline and cancel event until it is settled."""
        if job.deadline is not None:
            heapq.heappush(self._deadlines, (job.deadline, next(self._seq), job))
        if job.cancel is not None:
            self._watched.append(job)

    def pop_next(self) -> Optional[Job]:
        """The next request to write, skipping those already settled."""
        while self._waiting:
            job = self._waiting.popleft()
            if not job.done:
                return job
        return None

    def remove(self, job: Job) -> bool:
        """Takes a waiting request out; False when it was not waiting."""
        try:
            self._waiting.remove(job)
        except ValueError:
            return False
        return True

    def take_all(self) -> List[Job]:
        jobs = [j for j in self._waiting if not j.done]
        self._waiting.clear()
        return jobs

    def expired(self, now: float) -> List[Job]:
        """Unsettled jobs whose deadline has passed."""
        out: List[Job] = []
        while self._deadlines and self._deadlines[0][0] <= now:
            job = heapq.heappop(self._deadlines)[2]
            if not job.done:
                out.append(job)
        return out

    def cancelled(self, now: float, poll: float) -> List[Job]:
        """Unsettled jobs whose cancel event is set, looked at no more often
        than every ``poll`` seconds (many jobs may carry one); forgets
        settled ones."""
        if self._last_look is not None and now - self._last_look < poll:
            return []
        self._last_look = now
        self._watched = [j for j in self._watched if not j.done]
        return [j for j in self._watched if j.cancel is not None and j.cancel.is_set()]

    def next_wakeup(self, now: float, poll: float) -> Optional[float]:
        """When to look again: the next deadline, or within ``poll`` seconds
        while a cancel event is watched (an Event cannot call back)."""
        while self._deadlines and self._deadlines[0][2].done:
            heapq.heappop(self._deadlines)
        times = [self._deadlines[0][0]] if self._deadlines else []
        if any(not j.done for j in self._watched):
            times.append(now + poll)
        return min(times) if times else None
