"""The library against the built scribelet and scribelet-devservice."""

from __future__ import annotations

import asyncio
import os
import signal
import threading
from concurrent.futures import Future
from pathlib import Path
from typing import Any, Callable, List, Optional, Tuple

import pytest
from conftest import SAMPLE_TEXT, SAMPLE_WAV, alive, closed_port, until, write_wav

from scribelet_host import AsyncScribelet, DictationError, Scribelet, StateEvent, StatusMessage

SAMPLE = str(SAMPLE_WAV)
Service = Callable[..., str]


def test_results_and_every_kind_the_sidecar_reports(scribelet_bin: str, devservice: Service, tmp_path: Path) -> None:
    url = devservice()
    with Scribelet.start(scribelet_bin, url) as s:
        assert (s.ready.api_url, s.ready.healthy) == (url, True)
        assert (s.health().ok, s.health().detail) == (True, url)
        r = s.dictate(SAMPLE, job_id="j1", source="hotkey")
        assert (r.job_id, r.source, r.cleaned_text, r.output_type) == ("j1", "hotkey", SAMPLE_TEXT, "prose")
        assert "spoken_punctuation" in r.applied
        raw = s.dictate(SAMPLE, cleanup=False, options={"output_type": "note"})
        assert (raw.source, raw.cleaned_text, raw.output_type, raw.applied) == ("mic", raw.raw_text, "note", [])

        with pytest.raises(DictationError) as read:
            s.dictate(str(tmp_path / "missing.wav"), job_id="r")
        e = read.value
        assert (e.kind, e.stage, e.job_id, e.maybe_delivered, e.http_status) == ("read", "read", "r", False, None)
        assert e.message.startswith("read wav: ")
        with pytest.raises(DictationError) as invalid:
            s.dictate(SAMPLE, cleanup="false")  # type: ignore[arg-type]
        assert invalid.value.kind == "protocol"

    # The service's URL, then the failure: kind, stage, the start of the
    # message, whether it may have been delivered and the service's status.
    cases: List[Tuple[str, str, str, str, bool, Optional[int]]] = [
        (
            devservice("--fail-every", "1", "--fail-status", "502", "--fail-stage", "transcribe"),
            *("service", "transcribe", "transcribe: API returned 502: failure injected on dictation 1", True, 502),
        ),
        (
            devservice("--fail-every", "1", "--fail-status", "503", "--fail-stage", "network"),
            *("service", "network", "network: API returned 503: ", True, 503),
        ),
        (devservice("--fail-every", "1", "--fail-stage="), "api", "api", "api: API returned 500: ", True, 500),
        (f"http://127.0.0.1:{closed_port()}", "network", "network", "network: cannot reach API at ", False, None),
        ("http://127.0.0.1:99999", "upload", "upload", "upload: invalid URL ", False, None),
    ]
    for api_url, kind, stage, message, sent, status in cases:
        with Scribelet.start(scribelet_bin, api_url) as other:
            with pytest.raises(DictationError) as err:
                other.dictate(SAMPLE, job_id=kind)
            e = err.value
            assert (e.stage, e.job_id) == (stage, kind), api_url
            assert (e.kind, e.maybe_delivered, e.http_status) == (kind, sent, status), api_url
            assert e.message.startswith(message), e.message
            assert isinstance(other.health().ok, bool)  # the next request is still answered


def test_a_hundred_jobs_from_eight_threads_are_answered_in_call_order(
    scribelet_bin: str, devservice: Service, tmp_path: Path
) -> None:
    wav = str(write_wav(tmp_path / "short.wav", "um short note period"))
    lock = threading.Lock()
    called: List[str] = []
    settled: List[str] = []
    futures: List["Future[Any]"] = []
    with Scribelet.start(scribelet_bin, devservice()) as s:
        assert s.queued == 0

        def worker(t: int) -> None:
            for i in range(t, 100, 8):
                job_id = f"q{i}"
                with lock:  # the order of calls is the order of this list
                    path = str(tmp_path / "none.wav") if i % 10 == 5 else wav
                    # Some with a time-out, which waits in the queue, some without,
                    # which an idle sidecar takes at once: the order holds across both.
                    f = s.submit(path, job_id=job_id, timeout=60 if i % 3 == 0 else None)
                    called.append(job_id)
                    futures.append(f)
                f.add_done_callback(lambda _f, j=job_id: settled.append(j))  # type: ignore[misc]

        threads = [threading.Thread(target=worker, args=(t,)) for t in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for f in futures:
            f.exception(timeout=60)
    assert len(called) == 100
    assert settled == called
    for f, job_id in zip(futures, called):
        if int(job_id[1:]) % 10 == 5:
            assert isinstance(f.exception(), DictationError) and f.exception().kind == "read"  # type: ignore[union-attr]
        else:
            assert (f.result().job_id, f.result().cleaned_text) == (job_id, "Short note.")


def test_a_long_transcript_with_standard_error_flooded_and_never_read(
    scribelet_bin: str, devservice: Service, tmp_path: Path
) -> None:
    # Each result is a line of some 400 KB, and so is its log line on standard
    # error: far more than a pipe holds, and nobody here reads it.
    words = ("dictation " * 40_000).strip()
    wav = str(write_wav(tmp_path / "long.wav", words))
    with Scribelet.start(scribelet_bin, devservice()) as s:
        for _ in range(3):
            assert s.dictate(wav, cleanup=False).raw_text == words


def test_cancel_in_hand_restarts_and_a_time_out_too(scribelet_bin: str, devservice: Service) -> None:
    statuses: List[StatusMessage] = []
    states: List[StateEvent] = []
    with Scribelet.start(
        scribelet_bin, devservice("--latency-ms", "1500"), on_status=statuses.append, on_state=states.append
    ) as s:
        first_pid = s.pid
        c1, c2 = threading.Event(), threading.Event()
        first = s.submit(SAMPLE, job_id="c1", cancel=c1)
        second = s.submit(SAMPLE, job_id="c2", cancel=c2)
        third = s.submit(SAMPLE, job_id="c3")
        until(lambda: len(statuses) == 1, "the upload of c1")
        c2.set()
        c1.set()
        e1, e2 = first.exception(timeout=15), second.exception(timeout=15)
        assert isinstance(e1, DictationError) and isinstance(e2, DictationError)
        assert (e1.kind, e1.job_id, e1.maybe_delivered) == ("cancelled", "c1", True)
        assert (e2.kind, e2.job_id, e2.maybe_delivered) == ("cancelled", "c2", False)
        assert third.result(timeout=30).job_id == "c3"
        assert [m.job_id for m in statuses] == ["c1", "c3"], "c2 was never sent"
        assert s.pid != first_pid
        assert first_pid is not None and not alive(first_pid)
        assert [e.state for e in states] == ["starting", "ready", "restarting", "ready"]

    with Scribelet.start(scribelet_bin, devservice("--hang-every", "2")) as h:
        h.dictate(SAMPLE)
        with pytest.raises(DictationError) as timed_out:
            h.dictate(SAMPLE, job_id="t", timeout=1.0)
        assert (timed_out.value.kind, timed_out.value.maybe_delivered) == ("timeout", True)
        assert timed_out.value.ms >= 900
        assert h.dictate(SAMPLE, job_id="after").job_id == "after"


def test_a_sidecar_killed_mid_upload_is_restarted(scribelet_bin: str, devservice: Service) -> None:
    states: List[str] = []
    sending = threading.Event()
    with Scribelet.start(
        scribelet_bin,
        devservice("--latency-ms", "1000"),
        on_state=lambda e: states.append(e.state),
        on_status=lambda _: sending.set(),
    ) as s:
        killed = s.submit(SAMPLE, job_id="k1")
        queued = s.submit(SAMPLE, job_id="k2")
        assert sending.wait(10)
        assert s.pid is not None
        os.kill(s.pid, signal.SIGKILL)
        err = killed.exception(timeout=10)
        assert isinstance(err, DictationError)
        assert (err.kind, err.maybe_delivered) == ("exited", True)
        assert "killed by signal SIGKILL" in err.message
        assert queued.result(timeout=30).job_id == "k2"
        assert states == ["starting", "ready", "restarting", "ready"]


def test_stop_with_a_job_in_flight_answers_it_first(scribelet_bin: str, devservice: Service) -> None:
    sending = threading.Event()
    s = Scribelet.start(scribelet_bin, devservice("--latency-ms", "800"), on_status=lambda _: sending.set())
    in_flight = s.submit(SAMPLE, job_id="s1")
    not_sent = s.submit(SAMPLE, job_id="s2")
    assert sending.wait(10)
    pid = s.pid
    assert pid is not None
    s.stop()
    assert in_flight.result(timeout=0).job_id == "s1"
    err = not_sent.exception(timeout=0)
    assert isinstance(err, DictationError) and err.kind == "cancelled"
    assert s.state == "stopped"
    assert not alive(pid)
    with pytest.raises(DictationError) as after:
        s.dictate(SAMPLE)
    assert after.value.kind == "exited"


def test_the_asyncio_api_under_wait_for(scribelet_bin: str, devservice: Service) -> None:
    fast, slow = devservice(), devservice("--latency-ms", "3000")

    async def main() -> None:
        async with await AsyncScribelet.start(scribelet_bin, fast) as s:
            results = await asyncio.gather(*(s.dictate(SAMPLE, job_id=f"a{i}") for i in range(5)), s.health())
            assert [r.job_id for r in results[:5]] == [f"a{i}" for i in range(5)]
            assert results[5].ok
        async with await AsyncScribelet.start(scribelet_bin, slow) as s:
            first_pid = s.pid
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(s.dictate(SAMPLE, job_id="w1"), 0.5)
            assert s.state in ("restarting", "ready")
            r = await asyncio.wait_for(s.dictate(SAMPLE, job_id="w2"), 20)
            assert r.cleaned_text == SAMPLE_TEXT
            assert s.pid != first_pid

    asyncio.run(main())
