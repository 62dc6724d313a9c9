"""The coordinator: one Scribelet ties the request queue, the supervisor of
the sidecar process and the restart decision together. It alone holds the
state, and changes it only on its own event thread, which also reads and
writes the sidecar's pipes: the callers and the timers post work to it, so no
two changes ever interleave. The queue and the supervisor report to it and never call each
other."""

from __future__ import annotations

import collections
import itertools
import math
import os
import threading
import time
import warnings
import weakref
from concurrent.futures import Future
from dataclasses import dataclass
from typing import Any, Callable, Deque, List, Mapping, Optional, Tuple, Union

from .child_process import KILL_GRACE, ExitInfo, SidecarProcess
from .errors import DictationError, StartError, classify_reply
from .events import EventThread, Timer, as_seconds
from .options import PathArg, StartOptions, check_start_options
from .protocol import (
    HEALTH_LINE,
    DictationResult,
    HealthResult,
    InvalidRequest,
    LogMessage,
    Message,
    OptionsArg,
    Ready,
    StateEvent,
    StatusMessage,
    check_timeout,
    decode_message,
    encode_dictate,
)
from .queue import Entry, RequestQueue
from .restart import GiveUp, Restart, RestartPolicy
from .supervisor import Proc, Supervisor

Outcome = Union[DictationError, DictationResult, HealthResult]

# Every library of this process, for what a child made by fork() must let go.
_libraries: "weakref.WeakSet[Scribelet]" = weakref.WeakSet()


class ScribeletWarning(UserWarning):
    """What the library noticed without failing a request: an unreadable
    line, a reply with no request in hand, a callback that raised."""


@dataclass
class _Phase:
    """The one private state; the public ``state`` is derived from it.

    ``name``: "starting" (the first start, until its ready line), "ready",
    "restarting", "stopping" (``shown`` is the state still shown), "stopped"
    or "failed" (``reason`` says why)."""

    name: str
    proc: Optional[Proc] = None
    backoff: Optional[Timer] = None
    shown: str = ""
    reason: str = ""
    before: Optional["_Phase"] = None


def _ms_since(t: Optional[float]) -> int:
    return int((time.monotonic() - t) * 1000) if t is not None else 0


class Scribelet:
    """A running sidecar and the queue of requests to it.

    Safe to use from any number of threads; requests are written in call
    order, one at a time. Callbacks run on the library's event thread; keep
    them short. The blocking calls (``dictate``, ``health``) refuse to run
    there: use ``submit`` in a callback. An exception in a
    callback is reported as a warning and changes nothing else.
    """

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        raise TypeError("use Scribelet.start(...)")

    @classmethod
    def start(
        cls,
        binary: Optional[PathArg] = None,
        api_url: Optional[str] = None,
        *,
        env: Optional[Mapping[str, str]] = None,
        cwd: Optional[PathArg] = None,
        on_log: Optional[Callable[[LogMessage], None]] = None,
        on_status: Optional[Callable[[StatusMessage], None]] = None,
        on_stderr: Optional[Callable[[str], None]] = None,
        on_state: Optional[Callable[[StateEvent], None]] = None,
        on_warning: Optional[Callable[[str], None]] = None,
        restart: Union[RestartPolicy, bool, None] = None,
        ready_timeout: float = 20.0,
    ) -> "Scribelet":
        """Starts the sidecar (``binary``; without it, the one inside this
        package, else scribelet on PATH) and returns once it has sent its
        ``ready`` line; raises StartError when it does not. ``api_url`` is
        required: ``start(api_url=...)`` when no binary is given."""
        options = check_start_options(
            binary,
            api_url,
            env=env,
            cwd=cwd,
            on_log=on_log,
            on_status=on_status,
            on_stderr=on_stderr,
            on_state=on_state,
            on_warning=on_warning,
            restart=restart,
            ready_timeout=ready_timeout,
        )
        s: Scribelet = object.__new__(cls)
        s._setup(options)
        s._events.post(s._begin)
        s._started.wait()
        if s._start_error is not None:
            s._events.join(timeout=5.0)
            raise s._start_error
        return s

    def _setup(self, options: StartOptions) -> None:
        self._options = options
        self._pid = os.getpid()
        self._forked = False
        #: The ``ready`` line of the sidecar now running (updated on every restart).
        self.ready = Ready(api_url="", healthy=False)
        self._phase = _Phase("starting")
        self._announced: Optional[str] = None
        self._exits: List[float] = []
        self._job_counter = itertools.count(1)
        self._finished = False
        self._started = threading.Event()
        self._start_error: Optional[StartError] = None
        self._stopped = threading.Event()
        # The lane: while the sidecar is ready and nothing is in hand or
        # waiting, a caller writes its request itself (see _send), which
        # saves waking the event thread; a blocking call also reads its
        # answer itself (_ask_directly). _lane_holder: the blocking call
        # that took the lane, which may open it again. The requests written
        # so, in the order written, until the event thread takes each into
        # hand. All under the lane's lock.
        self._lane = threading.Lock()
        self._lane_proc: Optional[Proc] = None
        self._lane_holder: Optional[Entry] = None
        self._direct: Deque[Tuple[Entry, Proc]] = collections.deque()
        self._events = EventThread("scribelet-events", on_error=lambda err: self._warn(f"internal error: {err!r}"))
        self._queue = RequestQueue(
            self._events, self._give_up, lambda err: self._warn(f"a done callback raised {err!r}")
        )
        self._supervisor = Supervisor(self._events, options, self._on_line, self._on_stderr, self._on_exit)
        self._events.start()
        _libraries.add(self)

    def _begin(self) -> None:
        self._announce()
        self._launch_for("starting")

    # ---- the public face ----

    @property
    def state(self) -> str:
        """The state: "starting", "ready", "restarting", "stopped" or "failed"."""
        phase = self._phase
        return phase.shown if phase.name == "stopping" else phase.name

    @property
    def pid(self) -> Optional[int]:
        """The process id of the sidecar now running."""
        proc = self._phase.proc
        return proc.pid if proc is not None else None

    @property
    def queued(self) -> int:
        """Requests waiting behind the one in hand."""
        return self._queue.length

    def health(self, timeout: Optional[float] = None) -> HealthResult:
        """Asks the sidecar to probe the service; blocks until it is answered."""
        self._refuse_blocking("health()")
        result: HealthResult = self._ask(self._entry("health", HEALTH_LINE, "", timeout, None))
        return result

    def submit_health(self, timeout: Optional[float] = None) -> "Future[HealthResult]":
        """Queues a health request and returns its future at once."""
        self._refuse_in_child()
        return self._submit(lambda: self._entry("health", HEALTH_LINE, "", timeout, None))

    def dictate(
        self,
        wav_path: PathArg,
        *,
        job_id: Optional[str] = None,
        source: Optional[str] = None,
        options: OptionsArg = None,
        cleanup: Optional[bool] = None,
        timeout: Optional[float] = None,
        cancel: Optional[threading.Event] = None,
    ) -> DictationResult:
        """Dictates one recording; blocks until it is answered. Interrupted
        (Ctrl-C), it cancels the job."""
        self._refuse_blocking("dictate()")
        result: DictationResult = self._ask(
            self._dictation(wav_path, job_id, source, options, cleanup, timeout, cancel)
        )
        return result

    def submit(
        self,
        wav_path: PathArg,
        *,
        job_id: Optional[str] = None,
        source: Optional[str] = None,
        options: OptionsArg = None,
        cleanup: Optional[bool] = None,
        timeout: Optional[float] = None,
        cancel: Optional[threading.Event] = None,
    ) -> "Future[DictationResult]":
        """Queues one dictation and returns its future at once. An invalid
        call gives a future that has already failed (kind ``protocol``).
        ``Future.cancel()`` drops a job still queued; ``cancel`` cancels it
        queued or in hand."""
        self._refuse_in_child()
        return self._submit(lambda: self._dictation(wav_path, job_id, source, options, cleanup, timeout, cancel))

    def stop(self, grace: float = 5.0) -> None:
        """Drops queued requests (``cancelled``), closes the sidecar's input so
        that it answers the request in hand and exits; after ``grace`` seconds
        SIGTERM, and SIGKILL two seconds later. Returns once it has ended
        (at once when called from a callback, which runs on the event thread).
        A grace too large for a float waits without end."""
        self._refuse_in_child()
        if isinstance(grace, bool) or not isinstance(grace, (int, float)):
            raise TypeError(f"grace must be a number of seconds, not {grace!r}")
        seconds = as_seconds(grace)
        if seconds != seconds or seconds < 0:
            raise ValueError(f"grace must be zero or more seconds, not {grace!r}")
        if self._events.is_current():
            self._begin_stop(seconds)
            return
        if self._events.post(lambda: self._begin_stop(seconds)):
            self._stopped.wait()
        self._events.join(timeout=5.0)

    def cancel_future(self, future: "Future[Any]") -> None:
        """Cancels the job of a future from submit(): dropped when queued, the
        sidecar restarted when it is in hand. (The asyncio API uses this.)"""
        if not self._events.post(lambda: self._cancel_future(future)):
            future.cancel()

    def _wait(self, future: "Future[Any]") -> Any:
        """The outcome of a blocking call; interrupted, it cancels the job."""
        try:
            return future.result()
        except BaseException:
            if not future.done():
                self.cancel_future(future)
            raise

    def _refuse_blocking(self, call: str) -> None:
        self._refuse_in_child()
        if self._events.is_current():
            raise RuntimeError(
                f"{call} waits for the sidecar's answer, which this library's event thread delivers, and was "
                "called on that thread (from a callback): it would wait for itself. Use submit() or "
                "submit_health() there: the future settles later (add_done_callback to go on from it)."
            )

    def _refuse_in_child(self) -> None:
        if self._forked:
            raise RuntimeError(
                f"this Scribelet was started in process {self._pid} and cannot be used in a child made by "
                "fork(): its sidecar belongs to the parent. Start another one in the child."
            )

    def _forget_in_child(self) -> None:
        """In a child made by fork(): refuse every call, let go of the pipes."""
        self._forked = True
        self._lane_proc = None  # (its lock may be held by a thread the child does not have)
        self._events.forget_in_child()
        self._supervisor.forget_in_child()

    def __enter__(self) -> "Scribelet":
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()

    # ---- requests ----

    def _dictation(
        self,
        wav_path: object,
        job_id: Optional[str],
        source: object,
        options: object,
        cleanup: object,
        timeout: object,
        cancel: object,
    ) -> Entry:
        """A dictation checked; an invalid one raises DictationError (kind protocol)."""
        jid = job_id if job_id is not None else f"job-{next(self._job_counter)}"
        try:
            line = encode_dictate(wav_path, jid, source, options, cleanup)
        except InvalidRequest as err:
            raise DictationError(
                "protocol", f"invalid request: {err}", job_id=jid if isinstance(jid, str) else ""
            ) from None
        return self._entry("dictate", line, jid, timeout, cancel)

    def _submit(self, make: Callable[[], Entry]) -> "Future[Any]":
        """The future of a request made by ``make``: one that has already
        failed when the request is invalid."""
        try:
            entry = make()
        except DictationError as err:
            return _failed(err)
        self._send(entry)
        return entry.future

    @staticmethod
    def _entry(kind: str, line: str, job_id: str, timeout: object, cancel: object) -> Entry:
        """A request checked; an invalid one raises DictationError (kind protocol)."""
        try:
            seconds = check_timeout(timeout)
            if cancel is not None and not isinstance(cancel, threading.Event):
                raise InvalidRequest(f"cancel must be a threading.Event, not a {type(cancel).__name__}")
        except InvalidRequest as err:
            raise DictationError("protocol", f"invalid request: {err}", job_id=job_id) from None
        deadline = time.monotonic() + seconds if seconds is not None else None
        return Entry(kind, line, job_id, Future(), deadline=deadline, timeout=seconds, cancel=cancel)

    def _ask(self, entry: Entry) -> Any:
        """The outcome of a blocking call: its answer, or its error raised."""
        options = self._options
        # With a callback to call, every answer would need the event thread.
        quiet = options.on_log is None and options.on_status is None and options.on_stderr is None
        if entry.timeout is None and entry.cancel is None and quiet:
            taken, outcome = self._ask_directly(entry)
            if taken:
                if outcome is None:
                    return self._wait(entry.future)
                if isinstance(outcome, DictationError):
                    raise outcome
                return outcome
        self._send(entry)
        return self._wait(entry.future)

    def _send(self, entry: Entry) -> None:
        """Writes a request at once when the lane is open, else queues it."""
        future, job_id = entry.future, entry.job_id
        # Written at once, the future runs: Future.cancel() can no longer take it back.
        if entry.timeout is None and entry.cancel is None and self._write_directly(entry):
            return

        # Future.cancel() takes the same way out as a cancel event.
        def cancelled(f: "Future[Any]") -> None:
            if f.cancelled():
                self._queue.uncount(entry)
                self._events.post(lambda: self._give_up(entry, "cancelled"))

        future.add_done_callback(cancelled)
        with self._lane:
            self._lane_proc = None  # what comes after this call waits behind it
            self._lane_holder = None
            self._queue.count(entry)
        if not self._events.post(lambda: self._enqueue(entry)):
            self._queue.settle(entry, self._closed_error(job_id))

    def _write_directly(self, entry: Entry) -> bool:
        """Writes the request on the caller's thread when the lane is open:
        the sidecar ready, nothing in hand or waiting. The event thread takes
        it into hand before it reads the answer. False when the lane is shut."""
        if self._events.is_current():
            return False
        with self._lane:
            proc = self._lane_proc
            if proc is None or proc.sidecar is None:
                return False
            if not self._write_in_lane(entry, proc, proc.sidecar):
                return False
        return True

    def _write_in_lane(self, entry: Entry, proc: Proc, sidecar: SidecarProcess) -> bool:
        """Takes the lane and writes the request; under the lane's lock.
        False when the sidecar's input is closed (it is going away)."""
        self._lane_proc = None
        self._lane_holder = None
        entry.written_at = time.monotonic()
        rest = sidecar.write_now(entry.line)
        if rest is None:
            entry.written_at = None
            return False
        entry.future.set_running_or_notify_cancel()
        self._direct.append((entry, proc))
        if rest:  # part of the line waits for the sidecar to read: the event thread writes it
            tail = rest
            self._events.post(lambda: self._supervisor.write_rest(proc, tail))
        else:  # the event thread need not wake for it
            self._events.post(self._take_direct, wake=False)
        return True

    def _ask_directly(self, entry: Entry) -> Tuple[bool, Optional[Outcome]]:
        """A blocking call on the open lane writes its request and reads the
        answer itself, the sidecar's output lent to it: no other thread
        wakes. Returns whether the lane was taken, and the outcome when it
        could be told from the answer alone; None means: wait for the
        future, which the event thread settles (the answer needs it for a
        callback or a warning, or the sidecar went away)."""
        if self._events.is_current():
            return False, None
        with self._lane:
            proc = self._lane_proc
            sidecar = proc.sidecar if proc is not None else None
            if proc is None or sidecar is None or not sidecar.lend_output():
                return False, None
            if not self._write_in_lane(entry, proc, sidecar):
                sidecar.return_output(wake=False)
                return False, None
            self._lane_holder = entry
        try:
            outcome = self._read_answer(entry, sidecar)
        except BaseException:
            # Interrupted (Ctrl-C): the event thread reads on, and cancels the job.
            sidecar.return_output(wake=True)
            self.cancel_future(entry.future)
            raise
        sidecar.return_output(wake=outcome is None)
        if outcome is None:
            return True, None
        with self._lane:
            if self._lane_holder is entry:  # nobody came or shut it meanwhile
                self._lane_holder = None
                self._lane_proc = proc
        return True, outcome

    def _read_answer(self, entry: Entry, sidecar: SidecarProcess) -> Optional[Outcome]:
        """Reads the lent output until the answer to ``entry`` and returns
        its outcome; None as soon as something needs the event thread (a
        warning to give, an answer out of step, the output's end), which
        then reads on and settles the future. Called only when no callback
        is set: log and status lines need nobody now."""
        while True:
            for what, text in sidecar.read_lent():
                if what == "stderr" or what == "stderr-end":
                    continue
                if what != "line":  # the output ended, or broke
                    return None
                msg = decode_message(text)
                if msg is None:
                    if text.strip():
                        return None
                elif msg.type in ("health_result", "result", "error"):
                    # Whatever came with it in the same read waits for the event thread.
                    return self._outcome(entry, msg) if self._answers(entry, msg) else None
                elif msg.type not in ("log", "status"):
                    return None

    def _take_direct(self) -> None:
        """Takes the requests that callers wrote themselves into hand, in
        the order written, one at a time: the next once the one in hand is
        answered. One whose sidecar went away fails."""
        while self._queue.in_hand is None:
            with self._lane:
                if not self._direct:
                    return
                entry, proc = self._direct.popleft()
            self._queue.hold(entry)
            phase = self._phase
            if phase.proc is proc and phase.name in ("ready", "stopping"):
                self._supervisor.awaiting(proc)
            else:  # its sidecar went away before the event thread heard of it
                error = self._given_up(entry, "exited", "scribelet ended with the request in hand")
                self._queue.settle(entry, error)

    def _settle_in_hand(self, kind: str, message: str) -> None:
        """Fails the request in hand and every one written after it, all
        to the process that has just ended (or is given up)."""
        entry = self._queue.in_hand
        if entry is not None:
            self._queue.settle(entry, self._given_up(entry, kind, message))
        while True:
            with self._lane:
                if not self._direct:
                    return
                entry, _ = self._direct.popleft()
            self._queue.hold(entry)
            self._queue.settle(entry, self._given_up(entry, kind, message))

    def _shut_lane(self) -> None:
        with self._lane:
            self._lane_proc = None
            self._lane_holder = None

    def _enqueue(self, entry: Entry) -> None:
        if entry.future.done():
            self._queue.settle(entry, None)  # cancelled through its future: no longer counted
            return
        if self._phase.name in ("stopping", "stopped", "failed"):
            self._queue.settle(entry, self._closed_error(entry.job_id))
            return
        if entry.cancel is not None and entry.cancel.is_set():
            self._queue.settle(entry, DictationError("cancelled", "cancelled before it was sent", job_id=entry.job_id))
            return
        self._queue.add(entry)
        self._pump()

    def _pump(self) -> None:
        """Writes the next request when the sidecar is ready and has none in hand."""
        phase = self._phase
        if phase.name != "ready" or phase.proc is None:
            return
        self._take_direct()  # written already: they come first
        if self._queue.in_hand is not None:
            return
        entry = self._queue.take_next(time.monotonic())
        if entry is None:
            if self._queue.in_hand is None:
                self._supervisor.idle(phase.proc)
                with self._lane:
                    if self._queue.length == 0 and not self._direct:
                        self._lane_proc = phase.proc
            return
        entry.written_at = time.monotonic()
        self._supervisor.write(phase.proc, entry.line)

    def _give_up(self, entry: Entry, kind: str) -> None:
        """A caller gave up (time-out, cancel event, Future.cancel(), a
        cancelled task): a waiting entry is dropped; the one in hand costs
        the sidecar."""
        if entry.where == "settled":
            return
        why = f"no answer within {entry.timeout:g} s" if kind == "timeout" else "cancelled"
        if entry.where != "in hand":
            self._queue.settle(entry, DictationError(kind, f"{why} (not sent)", job_id=entry.job_id))
            return
        # The protocol has no cancel: only ending the sidecar frees it.
        self._queue.settle(entry, self._given_up(entry, kind, f"{why}; the sidecar was restarted to drop it"))
        if self._phase.name == "ready":
            what = "time-out" if kind == "timeout" else "cancel"
            self._replace(f"{what} of {entry.job_id or 'a health request'}")

    def _cancel_future(self, future: "Future[Any]") -> None:
        entry = self._queue.entry_of(future)
        if entry is not None:
            self._give_up(entry, "cancelled")
        elif not future.done():
            future.cancel()

    def _given_up(self, entry: Entry, kind: str, message: str) -> DictationError:
        """The error for a request written and then given up; a written dictation may have been delivered."""
        return DictationError(
            kind,
            message,
            job_id=entry.job_id,
            ms=_ms_since(entry.written_at),
            maybe_delivered=entry.kind == "dictate" and entry.written_at is not None,
        )

    def _closed_error(self, job_id: str) -> DictationError:
        phase = self._phase
        reason = phase.reason or (phase.before.reason if phase.before is not None else "")
        return DictationError("exited", reason or "scribelet has been stopped", job_id=job_id)

    def _fail_waiting(self) -> None:
        for entry in self._queue.waiting_entries():
            self._queue.settle(entry, self._closed_error(entry.job_id))

    # ---- replies ----

    def _on_line(self, proc: Proc, text: str) -> None:
        if proc is not self._phase.proc:
            return  # late lines of a process being ended
        msg = decode_message(text)
        if msg is None:
            if text.strip():
                self._warn(f"unreadable line from scribelet: {text[:200]}")
            return
        if msg.type == "ready":
            self._on_ready(proc, msg)
        elif msg.type == "log":
            if self._options.on_log is not None:
                self._emit(self._options.on_log, "log", LogMessage(level=msg.level, msg=msg.msg))
        elif msg.type == "status":
            if self._options.on_status is not None:
                status = StatusMessage(job_id=msg.job_id, state=msg.state, source=msg.source)
                self._emit(self._options.on_status, "status", status)
        elif msg.type in ("health_result", "result", "error"):
            self._on_reply(msg)
        else:
            self._warn(f"unknown message type from scribelet: {msg.type}")

    def _on_ready(self, proc: Proc, msg: Message) -> None:
        if proc.ready:
            return
        self._supervisor.mark_ready(proc)
        self.ready = Ready(api_url=msg.api_url, healthy=msg.healthy)
        if self._phase.name not in ("starting", "restarting"):
            return
        self._phase = _Phase("ready", proc=proc)
        self._announce()
        self._started.set()
        self._pump()

    def _on_reply(self, msg: Message) -> None:
        if self._queue.in_hand is None:
            self._take_direct()  # a request written by its caller, not yet taken in
        entry = self._queue.in_hand
        if entry is None:
            self._warn(f"a {msg.type} message with no request in hand")
            return
        if not self._answers(entry, msg):
            # The sidecar always echoes the id: the stream is out of step.
            got = f"job {msg.job_id!r}" if msg.job_id else "a health request"
            why = (
                f"reply for another job: a {msg.type} for {got} came while "
                f"{entry.job_id or 'a health request'} was in hand"
            )
            self._warn(why)
            self._queue.settle(entry, self._given_up(entry, "protocol", why))
            if self._phase.name == "ready":
                self._replace("reply for another job")
            return
        self._queue.settle(entry, self._outcome(entry, msg))
        self._pump()

    @staticmethod
    def _answers(entry: Entry, msg: Message) -> bool:
        """Whether a terminal reply answers the request in hand: the sidecar
        echoes its id; an error may answer either kind, a result only a
        dictation, a health_result only a health request."""
        if msg.job_id != "" and msg.job_id != entry.job_id:
            return False
        if msg.type == "health_result":
            return entry.kind == "health"
        return msg.type != "result" or entry.kind != "health"

    @staticmethod
    def _outcome(entry: Entry, msg: Message) -> Outcome:
        """What a terminal reply means for the request it answers."""
        if msg.type == "health_result":
            return HealthResult(ok=msg.ok, detail=msg.detail)
        if msg.type == "result":
            return DictationResult(
                job_id=entry.job_id,
                source=msg.source,
                raw_text=msg.raw_text,
                cleaned_text=msg.cleaned_text,
                output_type=msg.output_type,
                applied=msg.applied,
                ms=msg.ms,
            )
        stage = msg.stage or "protocol"
        kind, sent = classify_reply(stage, msg.origin, msg.sent)
        return DictationError(
            kind,
            msg.error,
            stage=stage,
            job_id=entry.job_id,
            ms=msg.ms,
            maybe_delivered=entry.kind == "dictate" and sent,
            http_status=msg.http_status,
        )

    # ---- the process ----

    def _launch_for(self, name: str) -> None:
        """Starts a process for the phase given, unless stop() came first (a state callback may call it)."""
        phase = self._phase
        if phase.name != name or phase.proc is not None:
            return

        def register(proc: Proc) -> None:
            phase.proc = proc

        self._supervisor.launch(register)

    def _replace(self, detail: str) -> None:
        """Ends the current process (its exit is then ignored) and starts another."""
        self._shut_lane()
        old = self._phase.proc
        self._phase = _Phase("restarting")
        self._take_direct()  # those written to the process ended here fail
        if old is not None:
            self._supervisor.kill(old)
        self._announce(detail)
        self._launch_for("restarting")

    def _on_stderr(self, line: str) -> None:
        self._emit(self._options.on_stderr, "stderr", line)

    def _on_exit(self, proc: Proc, info: ExitInfo) -> None:
        phase = self._phase
        if proc is not phase.proc:
            # A process that was being ended; stop() may wait for it no longer.
            if phase.name == "stopping" and phase.proc is None:
                self._finish_stop()
            return
        self._shut_lane()
        phase.proc = None
        tail = proc.stderr_tail()
        how = info.describe() + _tail_note(tail)
        if phase.name == "stopping":
            self._settle_in_hand("cancelled", f"scribelet was stopped before it answered ({how})")
            self._finish_stop()
            return
        if phase.name == "starting":
            if info.start_failure is not None:
                self._fail(info.describe(), StartError(info.start_failure, info.describe()))
            else:
                reason = "no-ready-line" if proc.ready_timed_out else "exited"
                message = f"scribelet did not start: {how}"
                self._fail(message, StartError(reason, message, status=info.status, stderr=tail))
            self._finish()
            return
        self._settle_in_hand("exited", f"scribelet exited with the request in hand ({how})")
        now = time.monotonic()
        # Enough for any sensible window, and for the policy's own limit.
        kept = max(100, self._options.restart.max_restarts + 1)
        self._exits = self._exits[-(kept - 1) :] + [now]
        delay, give_up = self._decide(list(self._exits), now)
        if give_up is not None:
            self._fail(f"{give_up} (last: {how})")
            return
        restarting = _Phase("restarting")
        self._phase = restarting
        restarting.backoff = self._events.after(delay, lambda: self._launch_for("restarting"))
        self._announce(f"{how}; restarting in {delay:g} s")

    def _decide(self, exits: List[float], now: float) -> Tuple[float, Optional[str]]:
        """The restart policy's decision: a delay, or why to give up. A
        decision that raises or makes no sense counts as giving up."""
        try:
            decision: object = self._options.restart.decide(exits, now)
        except BaseException as err:  # the host's code: whatever it raises
            return 0.0, f"the restart decision failed: {err!r}"
        if isinstance(decision, GiveUp):
            return 0.0, str(decision.reason)
        if isinstance(decision, Restart):
            delay = decision.delay
            if isinstance(delay, (int, float)) and not isinstance(delay, bool):
                seconds = as_seconds(delay)
                if math.isfinite(seconds) and seconds >= 0:
                    return seconds, None
        return 0.0, f"the restart decision gave no usable answer: {_short(repr(decision))}"

    def _fail(self, reason: str, start_error: Optional[StartError] = None) -> None:
        """Gives up for good: state ``failed``, waiting requests fail."""
        self._shut_lane()
        self._phase = _Phase("failed", reason=reason)
        self._announce(reason)
        if not self._started.is_set():
            self._start_error = start_error or StartError("exited", reason)
            self._started.set()
        self._fail_waiting()

    # ---- stopping ----

    def _begin_stop(self, grace: float) -> None:
        before = self._phase
        if before.name in ("stopping", "stopped") or self._finished:
            return
        self._shut_lane()
        self._take_direct()
        if before.backoff is not None:
            before.backoff.cancel()
        proc = before.proc
        self._phase = _Phase("stopping", proc=proc, shown=self.state, before=before)
        supervisor = self._supervisor
        for entry in self._queue.waiting_entries():
            error = DictationError("cancelled", "scribelet was stopped before it was sent", job_id=entry.job_id)
            self._queue.settle(entry, error)
        if proc is None or proc.exited:
            self._phase.proc = None
            self._finish_stop()
            return
        running = proc
        if not running.ready:
            supervisor.kill(running)
        else:
            supervisor.close_input(running)
            running.timers.append(self._events.after(grace, lambda: supervisor.kill(running)))
        # Past SIGKILL and a little more: stop() returns even if no exit is seen.
        running.timers.append(self._events.after(grace + KILL_GRACE + 3.0, self._finish_stop))

    def _finish_stop(self) -> None:
        if self._finished:
            return
        # Only when the process would not go away:
        self._settle_in_hand("cancelled", "scribelet was stopped before it answered")
        if not self._started.is_set():
            self._start_error = StartError("stopped", "scribelet was stopped before it was ready")
            self._started.set()
        before = self._phase.before
        if before is not None and before.name == "failed":
            self._phase = before
        else:
            self._phase = _Phase("stopped")
            self._announce()
        self._finish()

    def _finish(self) -> None:
        # No sidecar outlives the library: one still going away is killed now.
        self._supervisor.kill_all_now()
        self._finished = True
        self._events.finish()
        self._stopped.set()

    # ---- events ----

    def _announce(self, detail: Optional[str] = None) -> None:
        """Tells on_state the state now, once per change (every restart); it may call stop()."""
        state = self.state
        if self._announced == state and state != "restarting":
            return
        self._announced = state
        self._emit(self._options.on_state, "state", StateEvent(state=state, detail=detail))

    def _emit(self, callback: Optional[Callable[[Any], None]], event: str, value: object) -> None:
        if callback is None:
            return
        try:
            callback(value)
        except BaseException as err:  # the host's code: whatever it raises, the library goes on
            self._warn(f"the on_{event} callback raised {err!r}")

    def _warn(self, text: str) -> None:
        on_warning = self._options.on_warning
        if on_warning is not None:
            try:
                on_warning(text)
                return
            except BaseException as err:
                text = f"{text} (and the on_warning callback raised {err!r})"
        try:
            warnings.warn(text, ScribeletWarning, stacklevel=2)
        except BaseException:
            pass  # warnings turned into errors: there is nobody left to tell


def _failed(err: BaseException) -> "Future[Any]":
    f: "Future[Any]" = Future()
    f.set_running_or_notify_cancel()
    f.set_exception(err)
    return f


def _short(text: str) -> str:
    return text if len(text) <= 200 else text[:200] + "…"


def _after_fork_in_child() -> None:
    for library in list(_libraries):
        try:
            library._forget_in_child()
        except Exception:
            pass  # the others must still refuse: nothing here may stop the loop


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)


def _tail_note(tail: str) -> str:
    return f"; standard error ended with: {tail}" if tail else ""
