"""The sidecar as a child process: started with pipes on all three streams,
its output read line by line on one thread, its standard error always
drained on another, its input written on a third (a write never blocks the
library), and its end reported once, after the last line. Knows no message
and no request: the supervisor drives it."""

from __future__ import annotations

import collections
import os
import queue
import signal
import subprocess
import threading
from typing import IO, Callable, Deque, Dict, Optional

from .errors import StartError

#: The longest output line taken from the sidecar. Its longest line is a
#: 1 MiB reply escaped; anything much longer means the stream is broken.
MAX_OUTPUT_LINE = 64 * 1024 * 1024
#: Standard error is handed over in pieces of at most this size.
STDERR_PIECE = 4 * 1024 * 1024
STDERR_TAIL_LINES = 8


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
    """Starts one process; reports lines, standard error and the exit through
    the callbacks, each from the thread that saw it."""

    def __init__(
        self,
        binary: str,
        env: Dict[str, str],
        cwd: Optional[str],
        on_line: Callable[[str], None],
        on_stderr: Callable[[str], None],
        on_exit: Callable[[ExitInfo], None],
        max_line: Optional[int] = None,
    ) -> None:
        self._on_line = on_line
        self._on_stderr = on_stderr
        self._on_exit = on_exit
        self._max_line = max_line if max_line is not None else MAX_OUTPUT_LINE
        self._end_reason: Optional[str] = None
        self._tail: Deque[str] = collections.deque(maxlen=STDERR_TAIL_LINES)
        self._tail_lock = threading.Lock()
        self._writes: "queue.SimpleQueue[Optional[bytes]]" = queue.SimpleQueue()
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
            )
        except FileNotFoundError as err:
            raise StartError("binary-missing", f"cannot start {binary}: no such file ({err.strerror})") from None
        except PermissionError as err:
            raise StartError("not-executable", f"cannot start {binary}: not executable ({err.strerror})") from None
        except OSError as err:
            raise StartError("not-executable", f"cannot start {binary}: {err.strerror or err}") from None
        self.pid: int = self._popen.pid
        self._stderr_thread = self._thread(self._read_stderr, "stderr")
        self._thread(self._write_input, "stdin")
        self._thread(self._read_output, "stdout")

    def _thread(self, target: Callable[[], None], what: str) -> threading.Thread:
        t = threading.Thread(target=target, name=f"scribelet-{self.pid}-{what}", daemon=True)
        t.start()
        return t

    # ---- what the supervisor calls ----

    def write(self, line: str) -> None:
        """Queues one line (the line feed is added); never blocks."""
        self._writes.put((line + "\n").encode("utf-8"))

    def close_input(self) -> None:
        """Closes standard input once the lines queued before are written."""
        self._writes.put(None)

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

    def stderr_tail(self) -> str:
        with self._tail_lock:
            return " | ".join(self._tail)

    # ---- the threads ----

    def _write_input(self) -> None:
        stdin = self._popen.stdin
        assert stdin is not None
        while True:
            data = self._writes.get()
            if data is None:
                break
            try:
                stdin.write(data)
                stdin.flush()
            except (OSError, ValueError):
                break  # the process is going away; its exit tells the rest
        try:
            stdin.close()
        except OSError:
            pass

    def _read_output(self) -> None:
        stdout = self._popen.stdout
        assert stdout is not None
        try:
            while True:
                raw = stdout.readline(self._max_line + 1)
                if not raw:
                    break
                if not raw.endswith(b"\n") and len(raw) > self._max_line:
                    self.end(f"an output line longer than {self._max_line} bytes")
                    break
                self._on_line(_text(raw))
        except (OSError, ValueError):
            pass
        finally:
            status = self._popen.wait()
            self._writes.put(None)  # ends the input thread
            # The last standard-error lines belong to the exit's story.
            self._stderr_thread.join(timeout=1.0)
            _close(stdout)
            self._on_exit(ExitInfo(status, self._end_reason))

    def _read_stderr(self) -> None:
        stderr = self._popen.stderr
        assert stderr is not None
        try:
            while True:
                raw = stderr.readline(STDERR_PIECE)
                if not raw:
                    break
                text = _text(raw)
                with self._tail_lock:
                    self._tail.append(text if len(text) <= 500 else text[:500] + "…")
                self._on_stderr(text)
        except (OSError, ValueError):
            pass
        finally:
            _close(stderr)


def _text(raw: bytes) -> str:
    if raw.endswith(b"\n"):
        raw = raw[:-1]
        if raw.endswith(b"\r"):
            raw = raw[:-1]
    return raw.decode("utf-8", errors="replace")


def _close(stream: IO[bytes]) -> None:
    try:
        stream.close()
    except OSError:
        pass
