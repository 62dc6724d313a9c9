"""AsyncScribelet: the same sidecar and queue for asyncio. The work happens on
the library's threads; the results come back to the caller's event loop."""

from __future__ import annotations

import asyncio
import functools
import threading
from concurrent.futures import Future
from typing import Any, Callable, Mapping, Optional, TypeVar, Union

from .options import PathArg
from .scribelet import Scribelet
from .protocol import DictationResult, HealthResult, LogMessage, OptionsArg, Ready, StateEvent, StatusMessage
from .restart import RestartPolicy

T = TypeVar("T")


class AsyncScribelet:
    """``await AsyncScribelet.start(...)`` takes the keywords of
    ``Scribelet.start``. Cancelling a task that awaits ``dictate`` or
    ``health`` (``asyncio.wait_for`` does so at its time-out) cancels the
    job: dropped when queued, the sidecar restarted when it was in hand.
    Callbacks run on the library's threads, not on the event loop: use
    ``loop.call_soon_threadsafe`` to reach it."""

    def __init__(self, sync: Scribelet) -> None:
        self.sync = sync

    @classmethod
    async def start(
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
    ) -> "AsyncScribelet":
        starting = functools.partial(
            Scribelet.start,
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
        result: "Future[Scribelet]" = Future()
        threading.Thread(target=_run_into, args=(starting, result), name="scribelet-start", daemon=True).start()
        try:
            sync = await _awaitable(result)
        except asyncio.CancelledError:
            # Whoever started it is gone: stop it once it is up.
            result.add_done_callback(lambda f: None if f.cancelled() or f.exception() else f.result().stop())
            raise
        return cls(sync)

    @property
    def ready(self) -> Ready:
        return self.sync.ready

    @property
    def state(self) -> str:
        return self.sync.state

    @property
    def queued(self) -> int:
        return self.sync.queued

    @property
    def pid(self) -> Optional[int]:
        return self.sync.pid

    async def dictate(
        self,
        wav_path: PathArg,
        *,
        job_id: Optional[str] = None,
        source: Optional[str] = None,
        options: OptionsArg = None,
        cleanup: Optional[bool] = None,
        timeout: Optional[float] = None,
    ) -> DictationResult:
        """Dictates one recording (see ``Scribelet.dictate``)."""
        future = self.sync.submit(
            wav_path, job_id=job_id, source=source, options=options, cleanup=cleanup, timeout=timeout
        )
        return await self._settled(future)

    async def health(self, timeout: Optional[float] = None) -> HealthResult:
        return await self._settled(self.sync.submit_health(timeout))

    async def stop(self, grace: float = 5.0) -> None:
        done: "Future[None]" = Future()
        threading.Thread(target=_run_into, args=(lambda: self.sync.stop(grace), done), daemon=True).start()
        await asyncio.shield(_awaitable(done))

    async def __aenter__(self) -> "AsyncScribelet":
        return self

    async def __aexit__(self, *exc: object) -> None:
        await self.stop()

    async def _settled(self, future: "Future[T]") -> T:
        try:
            return await _awaitable(future)
        except asyncio.CancelledError:
            self.sync.cancel_future(future)
            raise


def _run_into(fn: Callable[[], T], future: "Future[T]") -> None:
    if not future.set_running_or_notify_cancel():
        return
    try:
        future.set_result(fn())
    except BaseException as err:  # handed to the awaiting task
        future.set_exception(err)


def _awaitable(future: "Future[T]") -> "asyncio.Future[T]":
    """An asyncio future settled from a concurrent one, without cancelling
    the concurrent one when the asyncio one is cancelled."""
    loop = asyncio.get_running_loop()
    waiter: "asyncio.Future[T]" = loop.create_future()

    def copy(f: "Future[T]") -> None:
        if waiter.done():
            return
        if f.cancelled():
            waiter.cancel()
            return
        err = f.exception()
        if err is not None:
            waiter.set_exception(err)
        else:
            waiter.set_result(f.result())

    def relay(f: "Future[Any]") -> None:
        try:
            loop.call_soon_threadsafe(copy, f)
        except RuntimeError:
            pass  # the loop is closed: nobody is waiting

    future.add_done_callback(relay)
    return waiter
