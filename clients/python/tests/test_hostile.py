"""A careless or hostile host, and a hostile sidecar: calls from callbacks,
callbacks that raise anything, arguments the operating system refuses,
restart decisions that make no sense, Ctrl-C, fork(), replies that do not
decode, numbers too large for a float. Nothing may freeze the library: every
call returns or fails promptly, and stop() ends the sidecar."""

from __future__ import annotations

import copy
import json
import os
import pickle
import signal
import stat
import threading
import time
from pathlib import Path
from typing import Any, Callable, Dict, List, Sequence

import pytest
from conftest import StandIn, alive, until

from scribelet_host import (
    DictationError,
    Restart,
    RestartPolicy,
    Scribelet,
    StartError,
    StateEvent,
)

URL = "http://stand-in.invalid"
PROMPT = 5.0  # seconds within which a call must return or fail


def within(seconds: float, fn: Callable[[], Any]) -> Any:
    """fn's result, or an AssertionError when it has not returned in time
    (the call is left hanging on a thread of its own)."""
    box: Dict[str, Any] = {}

    def run() -> None:
        try:
            box["value"] = fn()
        except BaseException as err:  # handed to the test
            box["error"] = err

    t = threading.Thread(target=run, daemon=True)
    t.start()
    t.join(seconds)
    assert not t.is_alive(), f"did not return within {seconds} s"
    if "error" in box:
        raise box["error"]
    return box.get("value")


def start(*args: Any, **kwargs: Any) -> Scribelet:
    """Scribelet.start(), which must return or fail promptly."""
    s: Scribelet = within(PROMPT * 2, lambda: Scribelet.start(*args, **kwargs))
    return s


def stop_within(s: Scribelet, seconds: float = PROMPT) -> None:
    within(seconds, lambda: s.stop(grace=1.0))


# ---- 1. blocking calls from callbacks ----


@pytest.mark.parametrize("where", ["on_log", "on_status", "on_state", "on_warning", "on_stderr", "done"])
@pytest.mark.parametrize("call", ["dictate", "health"])
def test_a_blocking_call_from_a_callback_fails_at_once_and_submit_works(
    stand_in: StandIn, where: str, call: str
) -> None:
    env = stand_in.env(
        {
            "sidecars": [
                {
                    "replies": [
                        [
                            {"raw": "not JSON"},
                            {"log": "uploading"},
                            {"stderr": "busy"},
                            {"status": True},
                            {"result": {}},
                        ]
                    ]
                }
            ]
        }
    )
    outcome: Dict[str, Any] = {}
    holder: Dict[str, Scribelet] = {}

    def inside(_: object = None) -> None:
        if "error" in outcome or "s" not in holder:
            return
        s = holder["s"]
        try:
            if call == "dictate":
                s.dictate("inner.wav", job_id="inner")
            else:
                s.health()
            outcome["error"] = None
        except BaseException as err:
            outcome["error"] = err
        outcome["next"] = s.submit("next.wav", job_id="next")

    callbacks: Dict[str, Any] = {where: inside} if where != "done" else {}
    if where == "on_state":
        callbacks = {"on_state": lambda e: inside() if e.state == "restarting" else None}
        env = stand_in.env({"sidecars": [{"replies": [[{"status": True}, {"exit": 1}]]}, {}]})
    callbacks.setdefault("on_warning", lambda _: None)
    s = start(stand_in.binary, URL, env=env, restart=RestartPolicy(initial_delay=0), **callbacks)
    holder["s"] = s
    try:
        first = s.submit("a.wav", job_id="A")
        if where == "done":
            first.add_done_callback(inside)
        within(PROMPT, lambda: first.exception())
        until(lambda: "next" in outcome, "the call inside the callback", seconds=PROMPT)
        err = outcome["error"]
        assert isinstance(err, RuntimeError), err
        assert "submit()" in str(err) and "callback" in str(err)
        assert within(PROMPT, lambda: outcome["next"].result()).job_id == "next"
        assert within(PROMPT, lambda: s.dictate("after.wav")).raw_text == "after.wav"
    finally:
        stop_within(s)


# ---- 2. callbacks that raise anything ----


@pytest.mark.parametrize("error", [SystemExit(3), KeyboardInterrupt(), GeneratorExit(), RuntimeError("boom")])
def test_whatever_a_callback_raises_becomes_a_warning(stand_in: StandIn, error: BaseException) -> None:
    def boom(_: object) -> None:
        raise error

    warnings: List[str] = []
    env = stand_in.env(
        {"sidecars": [{"replies": [[{"raw": "not JSON"}, {"stderr": "x"}, {"status": True}, {"result": {}}]]}]}
    )
    s = start(
        stand_in.binary,
        URL,
        env=env,
        on_log=boom,
        on_status=boom,
        on_state=boom,
        on_stderr=boom,
        on_warning=lambda w: warnings.append(w),
    )
    try:
        first = s.submit("a.wav", job_id="A")
        first.add_done_callback(boom)
        assert within(PROMPT, lambda: first.result()).job_id == "A"
        assert within(PROMPT, lambda: s.dictate("b.wav")).raw_text == "b.wav"
        assert within(PROMPT, lambda: s.health()).ok
    finally:
        stop_within(s)
    assert s.state == "stopped"
    # concurrent.futures itself logs an Exception from a done callback.
    done = [] if isinstance(error, Exception) else ["a done callback"]
    for callback in ["on_log", "on_status", "on_state", "on_stderr", *done]:
        assert any(callback in w and type(error).__name__ in w for w in warnings), (callback, warnings)


def test_an_on_warning_that_raises_anything_is_survived(stand_in: StandIn) -> None:
    def boom(_: str) -> None:
        raise SystemExit(1)

    env = stand_in.env({"sidecars": [{"replies": [[{"raw": "not JSON"}, {"result": {}}]]}]})
    s = start(stand_in.binary, URL, env=env, on_warning=boom)
    try:
        with pytest.warns(Warning, match="unreadable line"):
            assert within(PROMPT, lambda: s.dictate("a.wav")).raw_text == "a.wav"
    finally:
        stop_within(s)


# ---- 3. arguments the operating system refuses ----


@pytest.mark.parametrize(
    "kwargs",
    [
        {"binary": "scribe\0let"},
        {"api_url": "http://service\0.example"},
        {"env": {"A": "b\0c"}},
        {"env": {"A\0": "b"}},
        {"env": {"A=B": "c"}},
        {"env": {"A": "\ud800"}},
        {"env": {"\udc00": "a"}},
        {"cwd": "/tmp\0/x"},
    ],
)
def test_start_refuses_what_the_os_would_at_once(stand_in: StandIn, kwargs: Dict[str, Any]) -> None:
    args: Dict[str, Any] = {"binary": stand_in.binary, "api_url": URL, **kwargs}
    if "env" in kwargs:
        args["env"] = {**stand_in.env({}), **kwargs["env"]}
    with pytest.raises(ValueError):
        within(PROMPT, lambda: Scribelet.start(**args))
    assert stand_in.launches() == 0


# ---- 4. restart decisions that make no sense ----


class Decides(RestartPolicy):
    def __init__(self, answer: Callable[[], Any]) -> None:
        super().__init__()
        object.__setattr__(self, "answer", answer)

    def decide(self, exits: Sequence[float], now: float) -> Any:
        return getattr(self, "answer")()


def _raise() -> Any:
    raise ValueError("the policy broke")


@pytest.mark.parametrize(
    "answer, named",
    [
        (_raise, "the policy broke"),
        (lambda: None, "None"),
        (lambda: Restart(float("nan")), "nan"),
        (lambda: Restart(float("inf")), "inf"),
        (lambda: Restart(-1.0), "-1"),
        (lambda: Restart("soon"), "soon"),  # type: ignore[arg-type]
        (lambda: Restart(10**400), "Restart"),
        (lambda: 0.5, "0.5"),
        (lambda: Restart(True), "True"),
    ],
)
def test_an_unusable_restart_decision_counts_as_giving_up(
    stand_in: StandIn, answer: Callable[[], Any], named: str
) -> None:
    env = stand_in.env({"sidecars": [{"replies": [[{"status": True}, {"exit": 3}]]}]})
    states: List[StateEvent] = []
    s = start(stand_in.binary, URL, env=env, restart=Decides(answer), on_state=states.append)
    try:
        first = s.submit("a.wav", job_id="A")
        queued = s.submit("b.wav", job_id="B")
        err = within(PROMPT, lambda: queued.exception())
        assert isinstance(err, DictationError) and err.kind == "exited"
        assert "the restart decision" in err.message and named in err.message, err.message
        assert isinstance(first.exception(), DictationError)
        assert s.state == "failed"
        assert [e.state for e in states] == ["starting", "ready", "failed"]
        assert stand_in.launches() == 1
    finally:
        stop_within(s)
    assert s.state == "failed"


# ---- 5. queued ----


def test_queued_counts_a_request_as_soon_as_submit_returns(stand_in: StandIn) -> None:
    entered, hold = threading.Event(), threading.Event()

    def on_status(_: object) -> None:
        entered.set()
        hold.wait(PROMPT)

    s = start(stand_in.binary, URL, env=stand_in.env({}), on_status=on_status)
    try:
        first = s.submit("a.wav", job_id="A")
        assert entered.wait(PROMPT)
        # The event thread now waits inside on_status: nothing posted is taken.
        futures = [s.submit(f"{n}.wav", job_id=n) for n in "BCD"]
        assert s.queued == 3
        assert futures[1].cancel()
        assert s.queued == 2
        hold.set()
        for f in (first, futures[0], futures[2]):
            within(PROMPT, f.result)
        assert s.queued == 0
    finally:
        hold.set()
        stop_within(s)


def test_queued_can_be_read_from_any_thread_while_jobs_flow(stand_in: StandIn) -> None:
    errors: List[BaseException] = []
    flowing = threading.Event()
    s = start(stand_in.binary, URL, env=stand_in.env({}))

    def read() -> None:
        while not flowing.is_set():
            try:
                assert s.queued >= 0
            except BaseException as err:
                errors.append(err)
                return

    reader = threading.Thread(target=read)
    reader.start()
    try:
        for _ in range(5):
            futures = [s.submit(f"{n}.wav") for n in range(40)]
            for f in futures:
                within(PROMPT, f.result)
    finally:
        flowing.set()
        reader.join()
        stop_within(s)
    assert errors == []


# ---- 6. many restarts ----


def test_a_limit_of_more_than_a_hundred_restarts_still_gives_up(tmp_path: Path) -> None:
    # A sidecar that says it is ready and exits at once, every time.
    script = tmp_path / "crashing"
    script.write_text(
        "#!/bin/sh\n"
        f"echo x >> '{tmp_path}/launches'\n"
        'echo \'{"type":"ready","api_url":"http://x","healthy":true}\'\n'
        "exit 1\n"
    )
    script.chmod(script.stat().st_mode | stat.S_IXUSR)
    policy = RestartPolicy(max_restarts=120, window=600, initial_delay=0, max_delay=0)
    s = start(str(script), URL, restart=policy)
    try:
        until(lambda: s.state == "failed", "the library to give up", seconds=60)
        assert (tmp_path / "launches").read_text().count("x") == 121
    finally:
        stop_within(s)


# ---- 7. Ctrl-C ----


def test_the_sidecar_is_apart_from_the_terminals_signals(stand_in: StandIn) -> None:
    s = start(stand_in.binary, URL, env=stand_in.env({}))
    try:
        pid = s.pid
        assert pid is not None
        # Its own session: Ctrl-C in the host's terminal does not reach it.
        assert os.getsid(pid) == pid and os.getpgid(pid) != os.getpgid(0)
    finally:
        stop_within(s)


@pytest.mark.skipif(threading.current_thread() is not threading.main_thread(), reason="needs the main thread")
def test_ctrl_c_during_a_blocking_call_cancels_its_job(stand_in: StandIn) -> None:
    env = stand_in.env({"sidecars": [{"replies": [[{"status": True}, {"hang": True}]]}, {}]})
    statuses: List[str] = []
    s = start(stand_in.binary, URL, env=env, on_status=lambda m: statuses.append(m.job_id))
    main = threading.main_thread().ident or 0

    def press_ctrl_c() -> None:
        until(lambda: statuses == ["A"], "the upload of A")
        signal.pthread_kill(main, signal.SIGINT)

    presser = threading.Thread(target=press_ctrl_c)
    presser.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            s.dictate("a.wav", job_id="A")
        presser.join()
        assert s.queued == 0
        assert s.dictate("b.wav", job_id="B", timeout=PROMPT).job_id == "B"
        assert stand_in.launches() == 2, "the sidecar was replaced to drop A"
    finally:
        stop_within(s)


# ---- 8. fork() ----


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork()")
def test_a_forked_child_neither_uses_nor_holds_the_sidecar(stand_in: StandIn) -> None:
    logs: List[str] = []
    env = stand_in.env({"sidecars": [{"on_end": [{"log": "input closed"}]}]})
    s = start(stand_in.binary, URL, env=env, on_log=lambda m: logs.append(m.msg))
    read_end, write_end = os.pipe()
    child = os.fork()
    if child == 0:  # the child: every call fails at once; then it lingers, as a pool worker would
        os.close(read_end)
        results = []
        calls: List[Callable[[], object]] = [lambda: s.dictate("a.wav"), s.health, lambda: s.submit("a.wav"), s.stop]
        for call in calls:
            began = time.monotonic()
            try:
                call()
                results.append("returned")
            except RuntimeError as err:
                results.append("refused" if "fork" in str(err) and time.monotonic() - began < 1 else str(err))
            except BaseException as err:
                results.append(repr(err))
        os.write(write_end, json.dumps(results).encode())
        os.close(write_end)
        time.sleep(4)
        os._exit(0)
    os.close(write_end)
    try:
        with os.fdopen(read_end, "rb") as reader:
            results = json.loads(within(PROMPT, reader.read))
        assert results == ["refused"] * 4
        assert within(PROMPT, lambda: s.dictate("b.wav")).raw_text == "b.wav"
        began = time.monotonic()
        stop_within(s, 3.0)
        assert time.monotonic() - began < 2.0
        assert "input closed" in logs, "the sidecar saw its input end while the child lived"
    finally:
        os.kill(child, signal.SIGKILL)
        os.waitpid(child, 0)


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork()")
def test_a_fork_leaves_alone_what_a_stopped_library_had_open(stand_in: StandIn) -> None:
    stopped = start(stand_in.binary, URL, env=stand_in.env({}))
    stop_within(stopped)
    read_end, write_end = os.pipe()  # takes numbers the stopped library had
    child = os.fork()
    if child == 0:
        try:
            os.close(read_end)
            os.write(write_end, b"from the child")
        finally:
            os._exit(0)
    os.close(write_end)
    try:
        with os.fdopen(read_end, "rb") as reader:
            assert within(PROMPT, reader.read) == b"from the child"
    finally:
        os.waitpid(child, 0)
    assert stopped.state == "stopped"


# ---- 9. a hostile sidecar ----


@pytest.mark.parametrize(
    "reply, ms",
    [
        ('{"type":"result","job_id":"A","raw_text":"t","ms":' + "9" * 400 + "}", 0),
        ('{"type":"result","job_id":"A","raw_text":"t","ms":' + "9" * 5000 + "}", 0),
        ('{"type":"result","job_id":"A","raw_text":"t","ms":1e400}', 0),
        ('{"type":"result","job_id":"A","raw_text":"t","ms":-5}', 0),
        ('{"type":"result","job_id":"A","raw_text":"t","ms":12.7}', 12),
    ],
)
def test_a_reply_with_an_absurd_figure_still_ends_its_job(stand_in: StandIn, reply: str, ms: int) -> None:
    env = stand_in.env({"sidecars": [{"replies": [[{"raw": reply}]]}]})
    s = start(stand_in.binary, URL, env=env)
    try:
        r = within(PROMPT, lambda: s.dictate("a.wav", job_id="A"))
        assert (r.raw_text, r.ms) == ("t", ms)
    finally:
        stop_within(s)


def test_a_line_too_deep_to_decode_is_a_warning(stand_in: StandIn) -> None:
    deep = '{"type":"log","x":' + "[" * 100_000 + "]" * 100_000 + "}"
    env = stand_in.env({"sidecars": [{"replies": [[{"raw": deep}, {"result": {}}]]}]})
    warnings: List[str] = []
    s = start(stand_in.binary, URL, env=env, on_warning=warnings.append)
    try:
        assert within(PROMPT, lambda: s.dictate("a.wav")).raw_text == "a.wav"
    finally:
        stop_within(s)
    assert any("unreadable line" in w for w in warnings)


# ---- 10. numbers too large for a float ----


def test_numbers_too_large_for_a_float_count_as_without_end(stand_in: StandIn) -> None:
    env = stand_in.env({"sidecars": [{"replies": [[{"status": True}, {"result": {}}]]}]})
    s = start(stand_in.binary, URL, env=env, ready_timeout=10**400)
    try:
        assert within(PROMPT, lambda: s.dictate("a.wav", timeout=10**400)).raw_text == "a.wav"
        assert within(PROMPT, lambda: s.health(timeout=10**400)).ok
        nested: Dict[str, Any] = {}
        for _ in range(100_000):
            nested = {"n": nested}
        err = within(PROMPT, lambda: s.submit("b.wav", options=nested).exception())
        assert isinstance(err, DictationError) and err.kind == "protocol" and "nested too deeply" in err.message
        within(PROMPT, lambda: s.stop(grace=10**400))
    finally:
        stop_within(s)
    assert s.state == "stopped"


@pytest.mark.parametrize("field", ["window", "initial_delay", "max_delay"])
def test_a_restart_policy_takes_a_huge_number(field: str) -> None:
    RestartPolicy(**{field: 10**400})


# ---- 11. a deadline passed before the job was written: in the shared scenarios (expired_before_written) ----

# ---- 12. stop() from on_stderr ----


def test_stop_from_on_stderr_returns_at_once(stand_in: StandIn) -> None:
    env = stand_in.env({"sidecars": [{"replies": [[{"stderr": "scribelet: now"}, {"hang": True}]]}]})
    took: List[float] = []
    holder: Dict[str, Scribelet] = {}

    def on_stderr(line: str) -> None:
        if line == "scribelet: now":
            began = time.monotonic()
            holder["s"].stop(grace=0.2)
            took.append(time.monotonic() - began)

    s = start(stand_in.binary, URL, env=env, on_stderr=on_stderr)
    holder["s"] = s
    try:
        job = s.submit("a.wav", job_id="A")
        err = within(PROMPT, lambda: job.exception())
        assert isinstance(err, DictationError) and err.kind == "cancelled"
        assert took and took[0] < 0.2, took
    finally:
        stop_within(s)


# ---- 13. errors that travel ----


@pytest.mark.parametrize(
    "error",
    [
        DictationError(
            "service",
            "transcribe: API returned 502",
            stage="transcribe",
            job_id="A",
            ms=7,
            maybe_delivered=True,
            http_status=502,
        ),
        DictationError("timeout", "no answer within 1 s", job_id="B"),
        StartError("exited", "scribelet did not start: exit status 2", status=2, stderr="no URL"),
        StartError("stopped", "scribelet was stopped before it was ready"),
    ],
)
def test_errors_can_be_pickled_and_copied(error: Exception) -> None:
    for twin in (pickle.loads(pickle.dumps(error)), copy.copy(error), copy.deepcopy(error)):
        assert type(twin) is type(error)
        assert vars(twin) == vars(error)
        assert str(twin) == str(error)


def test_paths_are_taken_for_binary_and_cwd(stand_in: StandIn, tmp_path: Path) -> None:
    # mypy --strict type-checks this call too.
    s = start(Path(stand_in.binary), URL, env=stand_in.env({}), cwd=tmp_path)
    try:
        assert within(PROMPT, lambda: s.dictate(Path("a.wav"))).raw_text == "a.wav"
    finally:
        stop_within(s)
