"""One sidecar process at a time: starting it, its ready time-out, ending it
(SIGTERM, then SIGKILL) and its exit. The supervisor reads no message and
knows no request; it reports to its owner. Everything here happens on the
event thread."""

from __future__ import annotations

from typing import Callable, List, Optional

from .child_process import KILL_GRACE, ExitInfo, SidecarProcess
from .errors import StartError
from .events import EventThread, Timer
from .options import StartOptions


class Proc:
    """One process, from its start to its exit."""

    def __init__(self) -> None:
        self.sidecar: Optional[SidecarProcess] = None
        self.ready = False
        self.exited = False
        self.ready_timed_out = False
        self.timers: List[Timer] = []

    @property
    def pid(self) -> Optional[int]:
        return self.sidecar.pid if self.sidecar is not None and not self.exited else None

    def stderr_tail(self) -> str:
        return self.sidecar.stderr_tail() if self.sidecar is not None else ""


class Supervisor:
    """Starts and ends processes; ``on_line(proc, text)``, ``on_stderr(text)``
    and ``on_exit(proc, info)`` are called on the event thread."""

    def __init__(
        self,
        clock: EventThread,
        options: StartOptions,
        on_line: Callable[[Proc, str], None],
        on_stderr: Callable[[str], None],
        on_exit: Callable[[Proc, ExitInfo], None],
    ) -> None:
        self._clock = clock
        self._options = options
        self._on_line = on_line
        self._on_stderr = on_stderr
        self._on_exit = on_exit
        self._live: List[Proc] = []

    @property
    def running(self) -> List[Proc]:
        """Processes not yet exited (the current one and any being ended)."""
        return list(self._live)

    def launch(self, register: Callable[[Proc], None]) -> Proc:
        """Starts a process; its ready time-out runs from now. ``register``
        gets it before anything of it is reported. A process that cannot
        start is reported as an exit with ``start_failure`` set."""
        proc = Proc()
        register(proc)

        def on_line(text: str) -> None:
            if not proc.exited:
                self._on_line(proc, text)

        def on_exit(info: ExitInfo) -> None:
            self._exit(proc, info)

        options = self._options
        try:
            proc.sidecar = SidecarProcess(
                self._clock, options.binary, dict(options.env), options.cwd, on_line, self._on_stderr, on_exit
            )
        except StartError as err:
            # Reported after launch() returns, as an exit would be.
            info = ExitInfo(None, err.message, start_failure=err.reason)
            self._clock.post(lambda: on_exit(info))
            return proc
        self._live.append(proc)
        proc.timers.append(self._clock.after(options.ready_timeout, lambda: self._ready_overdue(proc)))
        return proc

    def mark_ready(self, proc: Proc) -> None:
        proc.ready = True

    def write(self, proc: Proc, line: str) -> None:
        """Writes a request; its answer is then awaited."""
        if proc.sidecar is not None and not proc.exited:
            proc.sidecar.write(line)
            proc.sidecar.awaiting_output(True)

    def write_rest(self, proc: Proc, rest: bytes) -> None:
        """Writes what write_now() left of a request written from another thread."""
        if proc.sidecar is not None and not proc.exited:
            proc.sidecar.write_rest(rest)

    def awaiting(self, proc: Proc) -> None:
        """A request written from another thread is in hand: its answer is awaited."""
        if proc.sidecar is not None and not proc.exited:
            proc.sidecar.awaiting_output(True)

    def idle(self, proc: Proc) -> None:
        """No answer is awaited."""
        if proc.sidecar is not None and not proc.exited:
            proc.sidecar.awaiting_output(False)

    def close_input(self, proc: Proc) -> None:
        """Closes the process's input once the lines written before are out."""
        if proc.sidecar is not None and not proc.exited:
            proc.sidecar.close_input()

    def kill(self, proc: Proc) -> None:
        """SIGTERM now, SIGKILL if it is still there after KILL_GRACE."""
        if proc.exited or proc.sidecar is None:
            return
        sidecar = proc.sidecar
        sidecar.kill(False)
        proc.timers.append(self._clock.after(KILL_GRACE, lambda: None if proc.exited else sidecar.kill(True)))

    def forget_in_child(self) -> None:
        """In a child made by fork(): every process's pipes are let go."""
        for proc in self._live:
            if proc.sidecar is not None:
                proc.sidecar.forget_in_child()

    def kill_all_now(self) -> None:
        """SIGKILL to every process still there: no sidecar outlives the library."""
        for proc in self._live:
            if not proc.exited and proc.sidecar is not None:
                proc.sidecar.abandon()

    def _ready_overdue(self, proc: Proc) -> None:
        if not proc.ready and not proc.exited and proc.sidecar is not None:
            proc.ready_timed_out = True
            proc.sidecar.end(f"no ready line within {self._options.ready_timeout:g} s")
            self.kill(proc)

    def _exit(self, proc: Proc, info: ExitInfo) -> None:
        if proc.exited:
            return
        proc.exited = True
        for timer in proc.timers:
            timer.cancel()
        if proc in self._live:
            self._live.remove(proc)
        self._on_exit(proc, info)
