"""Scribelet: the coordinator. It owns the queue, the one sidecar process and
the restart decision, and changes them only on its own event thread: the
process's threads, the callers and the timers post work to it, so no two
changes ever interleave."""

from __future__ import annotations

import itertools
import os
import threading
import time
import warnings
from concurrent.futures import Future
from typing import Any, Callable, Dict, List, Mapping, Optional, Union

from .events import EventThread, Timer
from .jobs import Job, JobQueue
from .process import ExitInfo, SidecarProcess
from .protocol import (
    HEALTH_LINE,
    DictationError,
    DictationResult,
    HealthResult,
    InvalidRequest,
    LogMessage,
    Message,
    OptionsArg,
    Ready,
    StartError,
    StateEvent,
    StatusMessage,
    check_timeout,
    decode_message,
    encode_dictate,
    classify_reply,
)
from .restart import GiveUp, NoRestart, RestartPolicy

#: Seconds between SIGTERM and SIGKILL.
KILL_GRACE = 2.0
#: How often cancel events are looked at while one is watched.
CANCEL_POLL = 0.02


class ScribeletWarning(UserWarning):
    """What the library noticed without failing a request: an unreadable
    line, a reply with no request in hand, a callback that raised."""


class _Proc:
    """The coordinator's view of one process."""

    def __init__(self) -> None:
        self.sidecar: Optional[SidecarProcess] = None
        self.ready = False
        self.exited = False
        self.timers: List["Timer"] = []


def _ms_since(t: Optional[float]) -> int:
    return int((time.monotonic() - t) * 1000) if t is not None else 0


class Scribelet:
    """A running sidecar and the queue of requests to it.

    Safe to use from any number of threads; requests are written in call
    order, one at a time. Callbacks (``on_log``, ``on_status``, ``on_state``,
    ``on_warning``) run on the library's event thread, ``on_stderr`` on the
    thread that reads standard error; keep them short. An exception in a
    callback is reported as a warning and changes nothing else.
    """

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        raise TypeError("use Scribelet.start(...)")

    @classmethod
    def start(
        cls,
        binary: str,
        api_url: str,
        *,
        env: Optional[Mapping[str, str]] = None,
        cwd: Optional[str] = None,
        on_log: Optional[Callable[[LogMessage], None]] = None,
        on_status: Optional[Callable[[StatusMessage], None]] = None,
        on_stderr: Optional[Callable[[str], None]] = None,
        on_state: Optional[Callable[[StateEvent], None]] = None,
        on_warning: Optional[Callable[[str], None]] = None,
        restart: Union[RestartPolicy, bool, None] = None,
        ready_timeout: float = 20.0,
    ) -> "Scribelet":
        """Starts the sidecar and returns once it has sent its ``ready`` line;
        raises StartError when it does not."""
        s: Scribelet = object.__new__(cls)
        s._setup(binary, api_url, env, cwd, on_log, on_status, on_stderr, on_state, on_warning, restart, ready_timeout)
        s._events.post(s._launch)
        s._started.wait()
        if s._start_error is not None:
            s._events.join(timeout=5.0)
            raise s._start_error
        return s

    def _setup(
        self,
        binary: str,
        api_url: str,
        env: Optional[Mapping[str, str]],
        cwd: Optional[str],
        on_log: Optional[Callable[[LogMessage], None]],
        on_status: Optional[Callable[[StatusMessage], None]],
        on_stderr: Optional[Callable[[str], None]],
        on_state: Optional[Callable[[StateEvent], None]],
        on_warning: Optional[Callable[[str], None]],
        restart: Union[RestartPolicy, bool, None],
        ready_timeout: float,
    ) -> None:
        if not isinstance(binary, (str, os.PathLike)) or str(binary) == "":
            raise TypeError("binary is required: the path of the scribelet program")
        if not isinstance(api_url, str):
            raise TypeError(f"api_url must be a str, not {type(api_url).__name__}")
        if api_url.strip() == "":
            raise ValueError("api_url is required: the base URL of the dictation service")
        if env is not None:
            if not isinstance(env, Mapping) or not all(
                isinstance(k, str) and isinstance(v, str) for k, v in env.items()
            ):
                raise TypeError("env must map str to str")
        if cwd is not None and not isinstance(cwd, (str, os.PathLike)):
            raise TypeError("cwd must be a path")
        for name, fn in (
            ("on_log", on_log),
            ("on_status", on_status),
            ("on_stderr", on_stderr),
            ("on_state", on_state),
            ("on_warning", on_warning),
        ):
            if fn is not None and not callable(fn):
                raise TypeError(f"{name} must be callable")
        if restart is None or restart is True:
            policy: RestartPolicy = RestartPolicy()
        elif restart is False:
            policy = NoRestart()
        elif isinstance(restart, RestartPolicy):
            policy = restart
        else:
            raise TypeError("restart must be a RestartPolicy or False")
        if isinstance(ready_timeout, bool) or not isinstance(ready_timeout, (int, float)):
            raise TypeError("ready_timeout must be a number of seconds")
        if not (ready_timeout > 0):
            raise ValueError(f"ready_timeout must be positive, not {ready_timeout!r}")

        self._binary = os.fspath(binary)
        self._cwd = os.fspath(cwd) if cwd is not None else None
        self._env: Dict[str, str] = {**os.environ, **(env or {}), "DICTATION_API_URL": api_url}
        self._callbacks: Dict[str, Optional[Callable[[Any], None]]] = {
            "log": on_log,
            "status": on_status,
            "stderr": on_stderr,
            "state": on_state,
        }
        self._on_warning = on_warning
        self._policy = policy
        self._ready_timeout = float(ready_timeout)

        self._live: List[_Proc] = []
        self._restart_timer: Optional[Timer] = None
        self._jobs = JobQueue()
        self._in_hand: Optional[Job] = None
        self._proc: Optional[_Proc] = None
        self._exits: List[float] = []
        self._job_counter = itertools.count(1)
        self._state: Optional[str] = None
        self._failure: Optional[str] = None
        self._stopping = False
        self._finished = False
        self._stop_grace = 5.0
        self._started = threading.Event()
        self._start_error: Optional[StartError] = None
        self._stopped = threading.Event()
        self.ready = Ready(api_url="", healthy=False)
        self._events = EventThread(
            "scribelet-events",
            tick=self._check_jobs,
            next_wakeup=lambda now: self._jobs.next_wakeup(now, CANCEL_POLL),
            on_error=lambda err: self._warn(f"internal error: {err!r}"),
        )
        self._events.start()

    # ---- the public face ----

    @property
    def state(self) -> str:
        """The state: "starting", "ready", "restarting", "stopped" or "failed"."""
        return self._state or "starting"

    @property
    def pid(self) -> Optional[int]:
        """The process id of the sidecar now running."""
        p = self._proc
        return p.sidecar.pid if p is not None and p.sidecar is not None and not p.exited else None

    @property
    def queued(self) -> int:
        """Requests waiting behind the one in hand."""
        return len(self._jobs)

    def health(self, timeout: Optional[float] = None) -> HealthResult:
        """Asks the sidecar to probe the service."""
        return self.submit_health(timeout).result()

    def submit_health(self, timeout: Optional[float] = None) -> "Future[HealthResult]":
        """Queues a health request and returns its future at once."""
        future: "Future[HealthResult]" = self._job("health", HEALTH_LINE, "", timeout, None)
        return future

    def dictate(
        self,
        wav_path: Union[str, "os.PathLike[str]"],
        *,
        job_id: Optional[str] = None,
        source: Optional[str] = None,
        options: OptionsArg = None,
        cleanup: Optional[bool] = None,
        timeout: Optional[float] = None,
        cancel: Optional[threading.Event] = None,
    ) -> DictationResult:
        """Dictates one recording; blocks until it is answered."""
        return self.submit(
            wav_path, job_id=job_id, source=source, options=options, cleanup=cleanup, timeout=timeout, cancel=cancel
        ).result()

    def submit(
        self,
        wav_path: Union[str, "os.PathLike[str]"],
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
        jid = job_id if job_id is not None else f"job-{next(self._job_counter)}"
        try:
            line = encode_dictate(wav_path, jid, source, options, cleanup)
        except InvalidRequest as err:
            return _failed(
                DictationError("protocol", f"invalid request: {err}", job_id=jid if isinstance(jid, str) else "")
            )
        return self._job("dictate", line, jid, timeout, cancel)

    def stop(self, grace: float = 5.0) -> None:
        """Drops queued requests (``cancelled``), closes the sidecar's input so
        that it answers the request in hand and exits; after ``grace`` seconds
        SIGTERM, and SIGKILL two seconds later. Returns once it has ended
        (at once when called from a callback, which runs on the event thread)."""
        if isinstance(grace, bool) or not isinstance(grace, (int, float)):
            raise TypeError(f"grace must be a number of seconds, not {grace!r}")
        if grace != grace or grace < 0:
            raise ValueError(f"grace must be zero or more seconds, not {grace!r}")
        if self._events.is_current():
            self._begin_stop(float(grace))
            return
        if self._events.post(lambda: self._begin_stop(float(grace))):
            self._stopped.wait()
        self._events.join(timeout=5.0)

    def __enter__(self) -> "Scribelet":
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()

    # ---- requests ----

    def _job(self, kind: str, line: str, job_id: str, timeout: object, cancel: object) -> "Future[Any]":
        try:
            seconds = check_timeout(timeout)
            if cancel is not None and not isinstance(cancel, threading.Event):
                raise InvalidRequest(f"cancel must be a threading.Event, not a {type(cancel).__name__}")
        except InvalidRequest as err:
            return _failed(DictationError("protocol", f"invalid request: {err}", job_id=job_id))
        future: "Future[Any]" = Future()
        deadline = time.monotonic() + seconds if seconds is not None else None
        job = Job(kind, line, job_id, future, deadline=deadline, timeout=seconds, cancel=cancel)

        # A queued job cancelled through its future leaves the queue.
        def dropped(f: "Future[Any]") -> None:
            if f.cancelled():
                self._events.post(lambda: None if self._jobs.remove(job) else None)

        future.add_done_callback(dropped)
        if not self._events.post(lambda: self._enqueue(job)):
            self._settle(job, self._closed_error(job_id))
        return future

    def _enqueue(self, job: Job) -> None:
        if job.done:
            return
        if self._stopping or self._state in ("stopped", "failed"):
            self._settle(job, self._closed_error(job.job_id))
            return
        if job.cancel is not None and job.cancel.is_set():
            self._settle(job, DictationError("cancelled", "cancelled before it was sent", job_id=job.job_id))
            return
        self._jobs.push(job)
        self._pump()

    def _pump(self) -> None:
        """Writes the next request when the sidecar is ready and has none in hand."""
        p = self._proc
        if self._in_hand is not None or self._stopping or p is None or not p.ready or p.exited or p.sidecar is None:
            return
        while True:
            job = self._jobs.pop_next()
            if job is None:
                return
            if job.future.set_running_or_notify_cancel():
                break
        self._in_hand = job
        job.written_at = time.monotonic()
        p.sidecar.write(job.line)

    def _settle(self, job: Job, outcome: Union[DictationError, DictationResult, HealthResult]) -> None:
        if job.future.done():
            return
        if not job.future.running() and not job.future.set_running_or_notify_cancel():
            return
        if isinstance(outcome, DictationError):
            job.future.set_exception(outcome)
        else:
            job.future.set_result(outcome)

    def _given_up(self, job: Job, kind: str, message: str) -> DictationError:
        written = job.written_at is not None
        return DictationError(
            kind,
            message,
            job_id=job.job_id,
            ms=_ms_since(job.written_at),
            maybe_delivered=job.kind == "dictate" and written,
        )

    def _abandon(self, job: Job, kind: str, why: str) -> None:
        """A request given up by its caller: dropped when queued, else the sidecar is replaced."""
        if job.done:
            return
        if self._jobs.remove(job) or job is not self._in_hand:
            self._settle(job, DictationError(kind, f"{why} (not sent)", job_id=job.job_id))
            return
        # The protocol has no cancel: only ending the sidecar frees it.
        self._in_hand = None
        self._settle(job, self._given_up(job, kind, f"{why}; the sidecar was restarted to drop it"))
        if not self._stopping:
            what = "time-out" if kind == "timeout" else "cancel"
            self._replace(f"{what} of {job.job_id or 'a health request'}")

    def _check_jobs(self) -> None:
        now = time.monotonic()
        for job in self._jobs.expired(now):
            self._abandon(job, "timeout", f"no answer within {job.timeout:g} s")
        for job in self._jobs.cancelled(now, CANCEL_POLL):
            self._abandon(job, "cancelled", "cancelled")

    def _closed_error(self, job_id: str) -> DictationError:
        return DictationError("exited", self._failure or "scribelet has been stopped", job_id=job_id)

    def cancel_future(self, future: "Future[Any]") -> None:
        """Cancels the job of a future from submit(): dropped when queued, the
        sidecar restarted when it is in hand. (The asyncio API uses this.)"""
        if not self._events.post(lambda: self._cancel_future(future)):
            future.cancel()

    def _cancel_future(self, future: "Future[Any]") -> None:
        job = self._in_hand if self._in_hand is not None and self._in_hand.future is future else None
        if job is None:
            if not future.done():
                future.cancel()
            return
        self._abandon(job, "cancelled", "cancelled")

    # ---- replies ----

    def _on_line(self, proc: _Proc, text: str) -> None:
        if proc is not self._proc or proc.exited:
            return
        msg = decode_message(text)
        if msg is None:
            if text.strip():
                self._warn(f"unreadable line from scribelet: {text[:200]}")
            return
        if msg.type == "ready":
            if proc.ready:
                return
            proc.ready = True
            self.ready = Ready(api_url=msg.api_url, healthy=msg.healthy)
            if not self._stopping:
                self._set_state("ready")
            if not self._started.is_set():
                self._started.set()
            self._pump()
        elif msg.type == "log":
            self._emit("log", LogMessage(level=msg.level, msg=msg.msg))
        elif msg.type == "status":
            self._emit("status", StatusMessage(job_id=msg.job_id, state=msg.state, source=msg.source))
        elif msg.type in ("health_result", "result", "error"):
            self._on_reply(msg)
        else:
            self._warn(f"unknown message type from scribelet: {msg.type}")

    def _on_reply(self, msg: Message) -> None:
        job = self._in_hand
        if job is None:
            self._warn(f"a {msg.type} message with no request in hand")
            return
        self._in_hand = None
        other_job = msg.job_id != "" and msg.job_id != job.job_id
        # An error may answer either kind; a result only a dictation, a
        # health_result only a health request.
        wrong_kind = (msg.type == "health_result" and job.kind != "health") or (
            msg.type == "result" and job.kind == "health"
        )
        if other_job or wrong_kind:
            # The sidecar always echoes the id: the stream is out of step.
            got = f"job {msg.job_id!r}" if msg.job_id else "a health request"
            why = f"reply for another job: a {msg.type} for {got} came while {job.job_id or 'a health request'} was in hand"
            self._warn(why)
            self._settle(job, self._given_up(job, "protocol", why))
            if not self._stopping:
                self._replace("reply for another job")
            return
        self._settle(job, self._outcome(job, msg))
        self._pump()

    def _outcome(self, job: Job, msg: Message) -> Union[DictationError, DictationResult, HealthResult]:
        if msg.type == "health_result":
            return HealthResult(ok=msg.ok, detail=msg.detail)
        if msg.type == "result":
            return DictationResult(
                job_id=job.job_id,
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
            job_id=job.job_id,
            ms=msg.ms,
            maybe_delivered=job.kind == "dictate" and sent,
            http_status=msg.http_status,
        )

    # ---- processes ----

    def _launch(self, state: Optional[str] = "starting", detail: Optional[str] = None) -> None:
        """Starts a process; ``state``, when given, is announced first."""
        if state is not None:
            self._set_state(state, detail)
        if self._stopping:  # a state callback may have called stop()
            return
        proc = _Proc()
        self._proc = proc

        def on_line(text: str) -> None:
            self._events.post(lambda: self._on_line(proc, text))

        def on_exit(info: ExitInfo) -> None:
            self._events.post(lambda: self._on_exit(proc, info))

        try:
            proc.sidecar = SidecarProcess(self._binary, self._env, self._cwd, on_line, self._on_stderr, on_exit)
        except StartError as err:
            proc.exited = True
            self._proc = None
            self._after_exit(proc, err.message, err)
            return
        self._live.append(proc)
        proc.timers.append(self._events.after(self._ready_timeout, lambda: self._ready_overdue(proc)))

    def _ready_overdue(self, proc: _Proc) -> None:
        if not proc.ready and not proc.exited and proc.sidecar is not None:
            proc.sidecar.end(f"no ready line within {self._ready_timeout:g} s")
            self._kill(proc)

    def _replace(self, detail: str) -> None:
        """Ends the current process (its exit is then ignored) and starts another."""
        old = self._proc
        self._proc = None
        if old is not None:
            self._kill(old)
        self._launch("restarting", detail)

    def _kill(self, proc: _Proc) -> None:
        """SIGTERM now, SIGKILL if it is still there after a grace period."""
        if proc.exited or proc.sidecar is None:
            return
        sidecar = proc.sidecar
        sidecar.kill(False)
        proc.timers.append(self._events.after(KILL_GRACE, lambda: None if proc.exited else sidecar.kill(True)))

    def _on_stderr(self, line: str) -> None:
        self._emit("stderr", line)

    def _on_exit(self, proc: _Proc, info: ExitInfo) -> None:
        if proc.exited:
            return
        proc.exited = True
        for t in proc.timers:
            t.cancel()
        if proc in self._live:
            self._live.remove(proc)
        if proc is not self._proc:
            if self._stopping and self._proc is None:
                self._finish_stop()
            return
        self._proc = None
        tail = proc.sidecar.stderr_tail() if proc.sidecar is not None else ""
        how = info.describe()
        if not proc.ready and not self._stopping and not self._started.is_set():
            reason = "no-ready-line" if info.reason and info.reason.startswith("no ready") else "exited"
            err = StartError(
                reason, f"scribelet did not start: {how}{_tail_note(tail)}", status=info.status, stderr=tail
            )
            self._after_exit(proc, err.message, err)
            return
        self._after_exit(proc, how + _tail_note(tail), None)

    def _after_exit(self, proc: _Proc, how: str, start_error: Optional[StartError]) -> None:
        job = self._in_hand
        self._in_hand = None
        if self._stopping:
            if job is not None:
                self._settle(job, self._given_up(job, "cancelled", f"scribelet was stopped before it answered ({how})"))
            self._finish_stop()
            return
        if start_error is not None and not self._started.is_set():
            # The first start failed: tell the caller of start() at once.
            self._failure = start_error.message
            self._start_error = start_error
            self._set_state("failed", self._failure)
            self._fail_queued()
            self._started.set()
            self._finish()
            return
        if job is not None:
            self._settle(job, self._given_up(job, "exited", f"scribelet exited with the request in hand ({how})"))
        now = time.monotonic()
        self._exits = self._exits[-99:] + [now]  # enough for any sensible window
        decision = self._policy.decide(list(self._exits), now)
        if isinstance(decision, GiveUp):
            self._failure = f"{decision.reason} (last: {how})"
            self._set_state("failed", self._failure)
            self._fail_queued()
            return
        self._set_state("restarting", f"{how}; restarting in {decision.delay:g} s")
        self._restart_timer = self._events.after(decision.delay, lambda: self._launch(None))

    def _fail_queued(self) -> None:
        for job in self._jobs.take_all():
            self._settle(job, self._closed_error(job.job_id))

    # ---- stopping ----

    def _begin_stop(self, grace: float) -> None:
        if self._stopping or self._finished:
            return
        self._stopping = True
        if self._restart_timer is not None:
            self._restart_timer.cancel()
        for job in self._jobs.take_all():
            self._settle(
                job, DictationError("cancelled", "scribelet was stopped before it was sent", job_id=job.job_id)
            )
        proc = self._proc
        if proc is None or proc.exited or proc.sidecar is None:
            self._finish_stop()
            return
        sidecar = proc.sidecar
        if not proc.ready:
            self._kill(proc)
        else:
            sidecar.close_input()
            running = proc
            proc.timers.append(self._events.after(grace, lambda: self._kill(running)))
        # Past SIGKILL and a little more: stop() returns even if no exit is seen.
        proc.timers.append(self._events.after(grace + KILL_GRACE + 3.0, self._finish_stop))

    def _finish_stop(self) -> None:
        if self._finished:
            return
        job = self._in_hand
        self._in_hand = None
        if job is not None:
            self._settle(job, self._given_up(job, "cancelled", "scribelet was stopped before it answered"))
        if not self._started.is_set():
            self._start_error = StartError("stopped", "scribelet was stopped before it was ready")
            self._started.set()
        self._proc = None
        if self._state != "failed":
            self._set_state("stopped")
        self._finish()

    def _finish(self) -> None:
        # No sidecar outlives the library: one still going away is killed now.
        for proc in self._live:
            if not proc.exited and proc.sidecar is not None:
                proc.sidecar.kill(True)
        self._finished = True
        self._stopping = True
        self._events.finish()
        self._stopped.set()

    # ---- events ----

    def _set_state(self, state: str, detail: Optional[str] = None) -> None:
        if self._state == state and state != "restarting":
            return
        self._state = state
        self._emit("state", StateEvent(state=state, detail=detail))

    def _emit(self, event: str, value: object) -> None:
        fn = self._callbacks.get(event)
        if fn is None:
            return
        try:
            fn(value)
        except Exception as err:
            self._warn(f"the on_{event} callback raised {err!r}")

    def _warn(self, text: str) -> None:
        if self._on_warning is not None:
            try:
                self._on_warning(text)
                return
            except Exception as err:
                text = f"{text} (and the on_warning callback raised {err!r})"
        warnings.warn(text, ScribeletWarning, stacklevel=2)


def _failed(err: BaseException) -> "Future[Any]":
    f: "Future[Any]" = Future()
    f.set_running_or_notify_cancel()
    f.set_exception(err)
    return f


def _tail_note(tail: str) -> str:
    return f"; standard error ended with: {tail}" if tail else ""
