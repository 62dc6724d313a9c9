"""Behaviour of the library that the shared scenarios do not cover: start-up
failures and arguments, callbacks, futures, stopping from a callback, the
output line cap, and the asyncio API, against the scripted stand-in."""

from __future__ import annotations

import asyncio
import os
import stat
import threading
from concurrent.futures import Future
from pathlib import Path
from typing import Any, Callable, Dict, List

import pytest
from conftest import StandIn, alive, until

import scribelet_host.child_process
from scribelet_host import AsyncScribelet, DictationError, RestartPolicy, Scribelet, StartError, StateEvent

URL = "http://stand-in.invalid"


def test_start_says_what_failed(tmp_path: Path) -> None:
    with pytest.raises(StartError) as missing:
        Scribelet.start(str(tmp_path / "no-such-binary"), URL)
    assert missing.value.reason == "binary-missing"
    assert "no-such-binary" in str(missing.value)

    plain = tmp_path / "plain"
    plain.write_text("#!/bin/sh\n")
    with pytest.raises(StartError) as not_exec:
        Scribelet.start(str(plain), URL)
    assert not_exec.value.reason == "not-executable"

    runnable = tmp_path / "runnable"
    runnable.write_text("#!/bin/sh\nexit 0\n")
    runnable.chmod(runnable.stat().st_mode | stat.S_IXUSR)
    with pytest.raises(StartError) as no_cwd:
        Scribelet.start(str(runnable), URL, cwd=str(tmp_path / "gone"))
    assert no_cwd.value.reason == "cwd-missing"
    assert "gone" in str(no_cwd.value)

    with pytest.raises(StartError) as exited:
        Scribelet.start(str(runnable), URL)
    assert (exited.value.reason, exited.value.status) == ("exited", 0)


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"api_url": "  "}, ValueError),
        ({"api_url": None}, TypeError),
        ({"binary": ""}, TypeError),
        ({"env": {"A": 1}}, TypeError),
        ({"on_log": "print"}, TypeError),
        ({"restart": {"max_restarts": 1}}, TypeError),
        ({"ready_timeout": 0}, ValueError),
        ({"ready_timeout": "5"}, TypeError),
    ],
)
def test_invalid_start_arguments(kwargs: Dict[str, Any], error: type) -> None:
    args: Dict[str, Any] = {"binary": "/bin/true", "api_url": URL, **kwargs}
    with pytest.raises(error):
        Scribelet.start(**args)


def test_callbacks_that_raise_are_warnings_and_change_nothing(stand_in: StandIn) -> None:
    def boom(_: object) -> None:
        raise RuntimeError("boom")

    warnings: List[str] = []
    with Scribelet.start(
        stand_in.binary,
        URL,
        env=stand_in.env({}),
        on_log=boom,
        on_status=boom,
        on_state=boom,
        on_stderr=boom,
        on_warning=warnings.append,
    ) as s:
        assert s.dictate("a.wav", job_id="A").raw_text == "a.wav"
        assert s.health().ok
    assert any("on_log callback raised RuntimeError('boom')" in w for w in warnings)
    assert any("on_status" in w for w in warnings)
    assert s.state == "stopped"


def test_without_on_warning_warnings_go_to_the_warnings_module(stand_in: StandIn) -> None:
    env = stand_in.env({"sidecars": [{"replies": [[{"raw": "not json"}, {"result": {}}]]}]})
    with pytest.warns(scribelet_host.ScribeletWarning, match="unreadable line"):
        with Scribelet.start(stand_in.binary, URL, env=env) as s:
            s.dictate("a.wav")


def test_future_cancel_drops_a_queued_job(stand_in: StandIn) -> None:
    env = stand_in.env({"sidecars": [{"replies": [[{"status": True}, {"sleep": 0.3}, {"result": {}}]]}]})
    statuses: List[str] = []
    with Scribelet.start(stand_in.binary, URL, env=env, on_status=lambda m: statuses.append(m.job_id)) as s:
        first = s.submit("a.wav", job_id="A")
        queued = s.submit("b.wav", job_id="B")
        after = s.submit("c.wav", job_id="C")
        until(lambda: statuses == ["A"], "the status of A")
        assert s.queued == 2
        assert not first.cancel(), "a job in hand cannot be taken back through its future"
        assert queued.cancel()
        until(lambda: s.queued == 1, "the cancelled job to leave the queue")
        assert first.result(timeout=10).job_id == "A"
        assert after.result(timeout=10).job_id == "C"
    assert statuses == ["A", "C"]


def test_stop_from_a_state_callback_while_restarting_leaves_no_sidecar(stand_in: StandIn) -> None:
    env = stand_in.env({"sidecars": [{"replies": [[{"status": True}, {"hang": True}]]}, {}]})
    holder: Dict[str, Scribelet] = {}
    pids: List[int] = []

    def on_state(e: StateEvent) -> None:
        if e.state == "restarting":
            holder["s"].stop(grace=0.5)

    s = Scribelet.start(stand_in.binary, URL, env=env, on_state=on_state)
    holder["s"] = s
    pids.append(s.pid or 0)
    cancel = threading.Event()
    job = s.submit("a.wav", job_id="A", cancel=cancel)
    until(lambda: stand_in.launches() == 1 and (stand_in.folder / "received-0.jsonl").exists(), "the request")
    cancel.set()
    with pytest.raises(DictationError) as err:
        job.result(timeout=10)
    assert err.value.kind == "cancelled"
    s.stop()
    assert s.state == "stopped"
    assert stand_in.launches() == 1, "no new sidecar was started after stop()"
    until(lambda: not alive(pids[0]), "the old sidecar to end", seconds=5)


def test_an_output_line_over_the_cap_ends_the_sidecar(stand_in: StandIn, monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setattr(scribelet_host.child_process, "MAX_OUTPUT_LINE", 10_000)
    env = stand_in.env(
        {"sidecars": [{"replies": [[{"status": True}, {"result": {"raw_text": {"$repeat": ["x", 20_000]}}}]]}, {}]}
    )
    with Scribelet.start(stand_in.binary, URL, env=env, restart=RestartPolicy(initial_delay=0.01)) as s:
        with pytest.raises(DictationError) as err:
            s.dictate("a.wav")
        assert err.value.kind == "exited"
        assert "an output line longer than 10000 bytes" in err.value.message
        assert s.dictate("b.wav").raw_text == "b.wav"


def test_async_cancel_of_the_awaiting_task_cancels_the_job(stand_in: StandIn) -> None:
    env = stand_in.env({"sidecars": [{"replies": [[{"status": True}, {"hang": True}]]}, {}]})

    async def main() -> None:
        async with await AsyncScribelet.start(stand_in.binary, URL, env=env) as s:
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(s.dictate("a.wav", job_id="A"), 0.5)
            r = await s.dictate("b.wav", job_id="B")
            assert r.raw_text == "b.wav"
            assert (await s.health()).ok
            assert s.state == "ready"
        assert s.state == "stopped"

    asyncio.run(main())
    assert stand_in.launches() == 2


def test_calls_after_stop_fail_as_exited(stand_in: StandIn) -> None:
    s = Scribelet.start(stand_in.binary, URL, env=stand_in.env({}))
    for grace, error in (("200", TypeError), (float("nan"), ValueError), (-1, ValueError)):
        with pytest.raises(error):
            s.stop(grace=grace)  # type: ignore[arg-type]
    assert s.state == "ready"
    s.stop()
    s.stop()  # a second stop is harmless
    calls: List[Callable[[], object]] = [lambda: s.dictate("a.wav"), s.health]
    for call in calls:
        with pytest.raises(DictationError) as err:
            call()
        assert err.value.kind == "exited"
    assert s.pid is None


@pytest.mark.skipif(not Path("/proc/self/environ").exists(), reason="reads /proc")
def test_env_and_cwd_reach_the_sidecar(stand_in: StandIn, tmp_path: Path) -> None:
    env = stand_in.env({"sidecars": [{"replies": [[{"status": True}, {"result": {}}]]}]})
    with Scribelet.start(stand_in.binary, "http://service.example", env=env, cwd=str(tmp_path)) as s:
        pid = s.pid
        assert pid is not None
        environ = Path(f"/proc/{pid}/environ").read_bytes().split(b"\0")
        assert b"DICTATION_API_URL=http://service.example" in environ
        assert os.readlink(f"/proc/{pid}/cwd") == str(tmp_path)


@pytest.mark.parametrize(
    "reply",
    [
        {"health": {"ok": True}},  # a health_result while a dictation is in hand
        {"write": {"type": "result", "job_id": "A"}},  # a result while a health request is in hand
    ],
)
def test_a_reply_of_the_other_kind_is_out_of_step(stand_in: StandIn, reply: Dict[str, Any]) -> None:
    env = stand_in.env({"sidecars": [{"replies": [[reply]]}, {}]})
    warnings: List[str] = []
    with Scribelet.start(stand_in.binary, URL, env=env, on_warning=warnings.append) as s:
        first: "Future[Any]"
        if "health" in reply:
            first = s.submit("a.wav", job_id="A")
        else:
            first = s.submit_health()
        err = first.exception(timeout=10)
        assert isinstance(err, DictationError)
        assert err.kind == "protocol" and "reply for another job" in err.message
        assert s.dictate("b.wav", job_id="B").raw_text == "b.wav"
    assert stand_in.launches() == 2
    assert any("reply for another job" in w for w in warnings)


def test_an_error_answers_a_health_request(stand_in: StandIn) -> None:
    env = stand_in.env(
        {"sidecars": [{"replies": [[{"error": {"stage": "protocol", "error": "unknown type: health"}}]]}]}
    )
    with Scribelet.start(stand_in.binary, URL, env=env) as s:
        with pytest.raises(DictationError) as err:
            s.health()
        assert (err.value.kind, err.value.message, err.value.maybe_delivered) == (
            "protocol",
            "unknown type: health",
            False,
        )
    assert stand_in.launches() == 1


def test_restarts_leave_no_threads_or_descriptors_behind(stand_in: StandIn) -> None:
    env = stand_in.env({"sidecars": [{"replies": [[{"status": True}, {"hang": True}]]}]})
    fds = Path("/proc/self/fd")
    threads_before = threading.active_count()
    fds_before = len(list(fds.iterdir())) if fds.exists() else 0
    with Scribelet.start(stand_in.binary, URL, env=env) as s:
        for i in range(5):
            with pytest.raises(DictationError) as err:
                s.dictate("a.wav", job_id=f"t{i}", timeout=0.2)
            assert err.value.kind == "timeout"
    until(lambda: threading.active_count() == threads_before, "the library's threads to end", seconds=10)
    if fds.exists():
        assert len(list(fds.iterdir())) == fds_before


def test_a_request_written_on_the_callers_thread_and_stop_at_once(stand_in: StandIn) -> None:
    # An idle sidecar takes a request on the caller's thread; stop() right
    # after it still lets the sidecar answer it, and so does its exit (the
    # last one exits, unanswered, once stop() has closed its input: an exit
    # before stop() would be a plain "exited").
    env = stand_in.env({"sidecars": [{}, {}, {}, {"replies": [[]], "on_end": [{"exit": 3}]}]})
    for n in range(4):
        s = Scribelet.start(stand_in.binary, URL, env=env)
        job = s.submit("a.wav", job_id=f"j{n}")
        s.stop()
        if n < 3:
            assert job.result(timeout=10).raw_text == "a.wav"
        else:
            err = job.exception(timeout=10)
            assert isinstance(err, DictationError) and (err.kind, err.maybe_delivered) == ("cancelled", True)


# A blocking call with no callback set, on an idle sidecar, writes its
# request and reads the answer on the caller's thread; whatever needs the
# event thread (a warning, an answer out of step, the sidecar going away)
# hands the reading back to it. Each case: what the sidecar answers A with,
# how A ends, whether a warning is given, and how many sidecars it took.
@pytest.mark.parametrize(
    "replies, ends, warned, launches",
    [
        ([{"status": True}, {"result": {}}], "result", False, 1),
        (
            [{"status": True}, {"error": {"stage": "transcribe", "error": "busy", "origin": "service", "sent": True}}],
            "service",
            False,
            1,
        ),
        ([{"raw": "not json"}, {"status": True}, {"result": {}}], "result", True, 1),
        ([{"write": {"type": "news"}}, {"result": {}}], "result", True, 1),
        ([{"status": True}, {"write": {"type": "result", "job_id": "Z"}}], "protocol", True, 2),
        ([{"write": {"type": "health_result", "ok": True}}], "protocol", True, 2),
        ([{"status": True}, {"exit": 3}], "exited: exit status 3", False, 2),
        ([{"status": True}, {"close_output": True}, {"hang": True}], "exited: it closed its standard output", False, 2),
    ],
)
def test_a_blocking_call_without_callbacks_reads_its_own_answer(
    stand_in: StandIn, replies: List[Dict[str, Any]], ends: str, warned: bool, launches: int
) -> None:
    env = stand_in.env({"sidecars": [{"replies": [replies]}, {}]})
    warnings: List[str] = []
    kind, _, says = ends.partition(": ")
    with Scribelet.start(stand_in.binary, URL, env=env, on_warning=warnings.append) as s:
        try:
            assert s.dictate("a.wav", job_id="A").raw_text == "a.wav"
            got, message = "result", ""
        except DictationError as err:
            got, message = err.kind, err.message
        assert got == kind and says in message, (got, message)
        # The library goes on: the next call is answered, by the same sidecar or the next.
        for job in ("B", "C"):
            assert s.dictate(f"{job}.wav", job_id=job).raw_text == f"{job}.wav"
        assert s.queued == 0 and s.state == "ready"
    assert bool(warnings) == warned, warnings
    assert stand_in.launches() == launches


def test_blocking_calls_on_many_threads_with_submits_between_are_answered_in_order(stand_in: StandIn) -> None:
    env = stand_in.env({"sidecars": [{}]})
    with Scribelet.start(stand_in.binary, URL, env=env) as s:
        answers: Dict[str, str] = {}

        def caller(name: str) -> None:
            for i in range(40):
                job = f"{name}-{i}"
                if i % 5 == 0:
                    answers[job] = s.submit(f"{job}.wav", job_id=job).result(timeout=10).raw_text
                else:
                    answers[job] = s.dictate(f"{job}.wav", job_id=job).raw_text
                if i % 7 == 0:
                    assert s.health().ok

        threads = [threading.Thread(target=caller, args=(f"t{n}",)) for n in range(6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        assert not any(t.is_alive() for t in threads)
    assert len(answers) == 240 and all(text == f"{job}.wav" for job, text in answers.items())
