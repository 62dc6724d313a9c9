"""The sidecar as a child process: started with pipes on all three streams,
which the event thread reads and writes without blocking (its output line by
line, its standard error always, whether anybody listens or not), and its end
reported once, after the last line. Knows no message and no request: the
supervisor drives it."""

from __future__ import annotations

import collections
import os
import select
import signal
import subprocess
import threading
import time
from typing import IO, Callable, Deque, Dict, List, Optional, Tuple

from .errors import StartError
from .events import EventThread, Timer, let_go
from .lines import LineSplitter

#: The longest output line taken from the sidecar. Its longest line is a
#: 1 MiB reply escaped; anything much longer means the stream is broken.
MAX_OUTPUT_LINE = 64 * 1024 * 1024
#: Standard error is handed over in pieces of at most this size.
STDERR_PIECE = 4 * 1024 * 1024
STDERR_TAIL_LINES = 8
#: Bytes taken from a pipe at a time.
READ_SIZE = 64 * 1024
#: The longest wait between two looks for the exit of a process whose output has ended.
EXIT_POLL_MAX = 0.05
#: A process whose output has ended is done with: if it has not exited this
#: long after, it gets SIGTERM, and SIGKILL KILL_GRACE seconds later.
OUTPUT_CLOSED_GRACE = 0.1
#: Seconds between SIGTERM and SIGKILL.
KILL_GRACE = 2.0
#: While an answer is awaited, standard error is looked at this often rather
#: than watched; a look that finds this much goes back to watching it.
STDERR_LOOK = 0.05
STDERR_BUSY = 16 * 1024

#: What was read from the sidecar, in the order read, for the event thread:
#: ("line", text), ("stderr", text), ("end", "") when standard output
#: ended, ("overlong", "") when a line was too long.
Inbound = Tuple[str, str]
#: A borrower wakes the event thread once this much has gathered for it,
#: so that a host making one blocking call after the other, which never
#: needs it, does not make it keep everything.
INBOUND_WAKE = 256


class ExitInfo:
    """How a process ended: ``status`` (negative: killed by that signal),
    ``reason`` when the library itself ended it; ``start_failure`` (a
    StartError's reason) when it never started."""

    def __init__(
        self, status: Optional[int], reason: Optional[str] = None, start_failure: Optional[str] = None
    ) -> None:
        self.status = status
        self.reason = reason
        self.start_failure = start_failure

    def describe(self) -> str:
        if self.start_failure is not None and self.reason:
            return self.reason
        if self.status is None:
            how = "ended"
        elif self.status < 0:
            try:
                name = signal.Signals(-self.status).name
            except ValueError:
                name = str(-self.status)
            how = f"killed by signal {name}"
        else:
            how = f"exit status {self.status}"
        return f"{self.reason}, then {how}" if self.reason else how


class SidecarProcess:
    """Starts one process and reports its output lines, its standard error
    and its exit through the callbacks, on the event thread."""

    def __init__(
        self,
        loop: EventThread,
        binary: str,
        env: Dict[str, str],
        cwd: Optional[str],
        on_line: Callable[[str], None],
        on_stderr: Callable[[str], None],
        on_exit: Callable[[ExitInfo], None],
        max_line: Optional[int] = None,
    ) -> None:
        self._loop = loop
        self._on_exit = on_exit
        self._on_stderr = on_stderr
        self._end_reason: Optional[str] = None
        self._tail: Deque[str] = collections.deque(maxlen=STDERR_TAIL_LINES)
        if cwd is not None and not os.path.isdir(cwd):
            raise StartError("cwd-missing", f"cannot start {binary}: the working directory {cwd} does not exist")
        try:
            self._popen = subprocess.Popen(
                [binary],
                stdin=subprocess.PIPE,
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
                env=env,
                cwd=cwd,
                close_fds=True,
                # Apart from the terminal's signals: Ctrl-C in the host's
                # terminal is for the host. It still ends when its input closes.
                start_new_session=True,
            )
        except FileNotFoundError as err:
            raise StartError("binary-missing", f"cannot start {binary}: no such file ({err.strerror})") from None
        except PermissionError as err:
            raise StartError("not-executable", f"cannot start {binary}: not executable ({err.strerror})") from None
        except OSError as err:
            raise StartError("spawn-failed", f"cannot start {binary}: {err.strerror or err}") from None
        except (ValueError, TypeError) as err:  # arguments the system refused
            raise StartError("spawn-failed", f"cannot start {binary}: {err}") from None
        self.pid: int = self._popen.pid
        streams = (self._popen.stdin, self._popen.stdout, self._popen.stderr)
        self._streams: List[IO[bytes]] = [s for s in streams if s is not None]
        self._stdin, self._stdout, self._stderr = (s.fileno() for s in self._streams)
        for fd in (self._stdin, self._stdout, self._stderr):
            os.set_blocking(fd, False)
        self._max_line = max_line if max_line is not None else MAX_OUTPUT_LINE
        # Whoever reads the output streams holds _reading: the event thread
        # for a moment, or a caller that borrowed them (lend_output) for
        # the time of its request. What is read goes to _inbound, which
        # only the event thread empties (_dispatch), in the order read.
        self._on_line = on_line
        self._reading = threading.Lock()
        self._inbound: Deque[Inbound] = collections.deque()
        self._taken: Optional[List[Inbound]] = None  # what a borrower read, for it to look at
        # Under _reading: whether standard output and standard error have ended.
        self._output_ended = False
        self._stderr_ended = False
        self._lines = LineSplitter(
            lambda text: self._push("line", text),
            max_line=self._max_line,
            on_overlong=lambda: self._push("overlong", ""),
        )
        self._stderr_lines = LineSplitter(lambda text: self._push("stderr", text), piece=STDERR_PIECE)
        # What a borrower waits on: standard output only (see read_lent).
        self._lend_poll = select.poll()
        self._lend_poll.register(self._stdout, select.POLLIN)
        self._close_when_returned = False
        self._unwritten: Deque[bytes] = collections.deque()
        # Held while writing to standard input or closing it: write_now() may
        # come from another thread.
        self._input_lock = threading.Lock()
        self._input_open = True
        self._close_input_when_written = False
        self._output_open = True
        self._stderr_open = True
        self._exit_poll = 0.001
        self._output_closed_at = 0.0
        self._exited = False
        self._stderr_timer: Optional[Timer] = None
        self._awaiting = False
        loop.watch(self._stdout, False, self._read_output, once=True)
        loop.watch(self._stderr, False, self._read_stderr, once=True)

    # ---- what the supervisor calls ----

    def write(self, line: str) -> None:
        """Writes one line (the line feed is added) as far as the pipe takes
        it now; the rest goes when the sidecar reads. Never blocks."""
        if not self._input_open or self._close_input_when_written:
            return
        self._unwritten.append((line + "\n").encode("utf-8"))
        if len(self._unwritten) == 1:
            self._write_input()

    def write_now(self, line: str) -> Optional[bytes]:
        """Writes one line from any thread, as far as the pipe takes it now,
        when nothing else is left to write; returns the rest (empty when all
        of it went; a line behind others is all rest), or None when the input
        is closed. The rest goes through write_rest(), on the event thread."""
        data = (line + "\n").encode("utf-8")
        with self._input_lock:
            if not self._input_open or self._close_input_when_written:
                return None
            if self._unwritten:
                return data
            try:
                n = os.write(self._stdin, data)
            except BlockingIOError:
                n = 0
            except OSError:
                return b""  # the process is going away; its exit tells the rest
        return data[n:]

    def write_rest(self, rest: bytes) -> None:
        """What write_now() left to write; on the event thread."""
        if self._input_open:
            self._unwritten.append(rest)
            if len(self._unwritten) == 1:
                self._write_input()

    def awaiting_output(self, awaiting: bool) -> None:
        """Whether an answer is awaited. Meanwhile standard error is not
        watched (each of its lines would cost a wake-up) but looked at every
        STDERR_LOOK; a look that finds a flood, or no answer awaited any more,
        goes back to watching it. Its lines then come that much later."""
        self._awaiting = awaiting
        if awaiting and self._stderr_timer is None and self._stderr_open:
            self._loop.unwatch(self._stderr)
            self._stderr_timer = self._loop.after(STDERR_LOOK, self._look_at_stderr)

    def close_input(self) -> None:
        """Closes standard input once the lines written before are out."""
        self._close_input_when_written = True
        if not self._unwritten:
            self._end_input()

    def kill(self, force: bool) -> None:
        """SIGTERM, or SIGKILL when forced; nothing once the process is reaped."""
        try:
            if force:
                self._popen.kill()
            else:
                self._popen.terminate()
        except OSError:
            pass  # already gone

    def end(self, reason: str, force: bool = True) -> None:
        """Ends the process for a reason of the library's own, named in the
        exit: SIGKILL, or SIGTERM unless ``force``."""
        if self._end_reason is None:
            self._end_reason = reason
        self.kill(force)

    def abandon(self) -> None:
        """SIGKILL, the pipes closed and the process reaped on a thread of
        its own: for a library that is going away."""
        self.kill(True)
        self._close_all()
        self._inbound.clear()
        if not self._exited:
            threading.Thread(target=self._popen.wait, name=f"scribelet-{self.pid}-reap", daemon=True).start()

    def forget_in_child(self) -> None:
        """In a child made by fork(): the pipes are let go, so that the
        sidecar still sees its input end when the parent closes it. Not
        those closed already: their numbers may be others' now."""
        let_go(*(stream.fileno() for stream in self._streams if not stream.closed))

    def stderr_tail(self) -> str:
        return " | ".join(self._tail)

    # ---- the output streams lent to a caller ----

    def lend_output(self) -> bool:
        """Lets the calling thread read the output streams itself (read_lent)
        until return_output(); the event thread meanwhile leaves them alone,
        without being woken. False where the event thread cannot lend them
        (no epoll) or standard output has ended."""
        if not self._loop.can_lend:
            return False
        self._reading.acquire()
        if self._output_ended or not self._output_open:
            self._reading.release()
            return False
        self._loop.disarm(self._stdout)
        self._loop.disarm(self._stderr)
        return True

    def read_lent(self) -> List[Inbound]:
        """Waits a moment (STDERR_LOOK at most) for standard output and reads
        what there is; returns what was read (queued for the event thread as
        well). Standard error is not waited for, as each of its lines would
        cost a wake-up: it is read when standard output keeps quiet that
        long, and when the streams are given back. Ends with ("end", "")
        once standard output has ended, or a line was too long
        ("overlong"); ("closed", "") once the event thread closed the
        streams (the library is going away)."""
        if not self._output_open:
            return [("closed", "")]
        ready = self._lend_poll.poll(STDERR_LOOK * 1000.0)
        taken: List[Inbound] = []
        self._taken = taken
        try:
            if ready:
                self._take_output()
            else:
                self._take_all_stderr()
        finally:
            self._taken = None
        return taken

    def return_output(self, wake: bool) -> None:
        """Gives the output streams back to the event thread, which handles
        what was read; ``wake`` when it should do so now rather than when
        it next wakes (it also does once much has gathered)."""
        if self._output_open:
            self._take_all_stderr()
        # Released first: the event thread, woken by a rearm, must find the
        # streams free (finding them lent, it leaves them disarmed).
        self._reading.release()
        self._loop.rearm(self._stdout)
        self._loop.rearm(self._stderr)
        if self._close_when_returned:
            if not self._loop.post(self._close_output_streams):
                self._close_output_streams()  # the event thread has ended
            return
        self._loop.post(self._dispatch, wake=wake or len(self._inbound) >= INBOUND_WAKE)

    # ---- the pipes, on the event thread ----

    def _write_input(self) -> None:
        while self._unwritten:
            data = self._unwritten[0]
            try:
                n = os.write(self._stdin, data)
            except BlockingIOError:
                n = 0
            except OSError:
                # The process is going away; its exit tells the rest.
                self._unwritten.clear()
                self._end_input()
                return
            if n < len(data):
                self._unwritten[0] = data[n:]
                if not self._loop.watching(self._stdin):
                    self._loop.watch(self._stdin, True, self._write_input)
                return
            self._unwritten.popleft()
        self._loop.unwatch(self._stdin)
        if self._close_input_when_written:
            self._end_input()

    def _end_input(self) -> None:
        with self._input_lock:
            if not self._input_open:
                return
            self._input_open = False
            self._loop.unwatch(self._stdin)
            _close(self._streams[0])

    def _read_output(self) -> None:
        self._read_watched(self._stdout, self._take_output, lambda: self._output_ended)

    def _read_stderr(self) -> None:
        self._read_watched(self._stderr, self._take_stderr, lambda: self._stderr_ended)

    def _read_watched(self, fd: int, take: Callable[[], object], ended: Callable[[], bool]) -> None:
        """A stream is readable: it is watched once, so rearmed here after
        reading, unless a caller has it lent (who rearms it when done)."""
        if not self._reading.acquire(blocking=False):
            return
        try:
            take()
            if not ended():
                self._loop.rearm(fd)
        finally:
            self._reading.release()
        self._dispatch()

    def _take_output(self) -> None:
        """Reads what standard output holds now; holding _reading."""
        data = _read(self._stdout)
        if data is None or self._output_ended:
            return
        if data:
            self._lines.feed(data)
            return
        self._output_ended = True
        self._lines.end()
        self._push("end", "")

    def _take_stderr(self) -> int:
        """Reads what standard error holds now, holding _reading; the number of bytes."""
        data = _read(self._stderr)
        if data is None or self._stderr_ended:
            return 0
        if data:
            self._stderr_lines.feed(data)
            return len(data)
        self._stderr_ended = True
        self._stderr_lines.end()
        self._push("stderr-end", "")
        return 0

    def _push(self, what: str, text: str) -> None:
        # deque.append and popleft are atomic: no lock between the reader and _dispatch.
        item = (what, text)
        self._inbound.append(item)
        if self._taken is not None:
            self._taken.append(item)

    def _dispatch(self) -> None:
        """Hands on what was read, in the order read; on the event thread.
        One item at a time: a callback may dispatch again."""
        inbound = self._inbound
        while inbound:
            what, text = inbound.popleft()
            if what == "line":
                self._on_line(text)
            elif what == "stderr":
                self._stderr_line(text)
            elif what == "end":
                self._end_output()
            elif what == "stderr-end":
                self._end_stderr()
            else:
                self._overlong()

    def _end_output(self) -> None:
        if not self._output_open:
            return
        self._output_open = False
        self._loop.unwatch(self._stdout)
        _close(self._streams[1])
        self._output_closed_at = time.monotonic()
        self._look_for_exit()

    def _look_at_stderr(self) -> None:
        self._stderr_timer = None
        flood = self._drain_stderr() >= STDERR_BUSY
        if not self._stderr_open:
            return
        if flood or not self._awaiting:
            self._loop.watch(self._stderr, False, self._read_stderr, once=True)
        else:
            self._stderr_timer = self._loop.after(STDERR_LOOK, self._look_at_stderr)

    def _drain_stderr(self) -> int:
        """Reads what standard error holds now, unless it is lent; the number of bytes."""
        if not self._reading.acquire(blocking=False):
            return 0
        try:
            total = self._take_all_stderr()
        finally:
            self._reading.release()
        self._dispatch()
        return total

    def _take_all_stderr(self) -> int:
        """Reads what standard error holds now, holding _reading; the number of bytes."""
        total = 0
        while self._stderr_open and not self._stderr_ended:
            got = self._take_stderr()
            total += got
            if got < READ_SIZE:
                break
        return total

    def _end_stderr(self) -> None:
        if not self._stderr_open:
            return
        self._stderr_open = False
        if self._stderr_timer is not None:
            self._stderr_timer.cancel()
            self._stderr_timer = None
        self._loop.unwatch(self._stderr)
        _close(self._streams[2])

    def _stderr_line(self, text: str) -> None:
        self._tail.append(text if len(text) <= 500 else text[:500] + "…")
        self._on_stderr(text)

    def _overlong(self) -> None:
        self.end(f"an output line longer than {self._max_line} bytes")

    def _look_for_exit(self) -> None:
        """Once the output has ended: the exit, looked for until it comes."""
        status = self._popen.poll()
        if status is None:
            waited = time.monotonic() - self._output_closed_at
            if waited >= OUTPUT_CLOSED_GRACE + KILL_GRACE:
                self.kill(True)
            elif waited >= OUTPUT_CLOSED_GRACE and self._end_reason is None:
                self.end("it closed its standard output", force=False)
            self._loop.after(self._exit_poll, self._look_for_exit)
            self._exit_poll = min(self._exit_poll * 2, EXIT_POLL_MAX)
            return
        self._exited = True
        # The last standard-error lines belong to the exit's story (what is
        # there now: another process may hold it open).
        while self._stderr_open and self._drain_stderr() > 0:
            pass
        self._close_all()
        self._dispatch()  # a last standard-error line without its line feed
        self._on_exit(ExitInfo(status, self._end_reason))

    def _close_all(self) -> None:
        self._unwritten.clear()
        self._end_input()
        if not self._reading.acquire(blocking=False):
            # A caller reads them now: closed once it gives them back.
            self._output_open = False
            self._close_when_returned = True
            return
        try:
            self._lines.stop()
            if not self._stderr_ended:
                self._stderr_ended = True
                self._stderr_lines.end()
        finally:
            self._reading.release()
        self._close_output_streams()

    def _close_output_streams(self) -> None:
        if self._output_open or not self._streams[1].closed:
            self._output_open = False
            self._loop.unwatch(self._stdout)
            _close(self._streams[1])
        self._end_stderr()


def _read(fd: int) -> Optional[bytes]:
    """What a pipe holds now: None when nothing (yet), empty at its end (or
    when it broke)."""
    try:
        return os.read(fd, READ_SIZE)
    except BlockingIOError:
        return None
    except OSError:
        return b""


def _close(stream: IO[bytes]) -> None:
    try:
        stream.close()
    except OSError:
        pass
