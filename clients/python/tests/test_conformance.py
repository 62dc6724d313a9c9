"""The shared conformance scenarios (clients/conformance) against the library,
with the scripted stand-in sidecar as the binary."""

from __future__ import annotations

import json
import threading
import time
from concurrent.futures import Future
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional, Sequence, Set, Tuple

import pytest

from conftest import alive

from scribelet_host import (
    DictationError,
    DictationResult,
    HealthResult,
    Restart,
    RestartPolicy,
    Scribelet,
    StartError,
)

CONFORMANCE = Path(__file__).resolve().parents[2] / "conformance"
SCENARIOS = sorted(CONFORMANCE.glob("*.json"))
STAND_IN = CONFORMANCE / "stand_in.py"
WAIT = 15.0


def expand(value: Any) -> Any:
    if isinstance(value, list):
        return [expand(v) for v in value]
    if isinstance(value, dict):
        if set(value) == {"$repeat"}:
            text, times = value["$repeat"]
            return text * times
        return {k: expand(v) for k, v in value.items()}
    return value


class Observer:
    """What the library reported, for waits and checks."""

    def __init__(self) -> None:
        self.cond = threading.Condition()
        self.states: List[str] = []
        self.warnings: List[str] = []
        self.logs: List[str] = []
        self.statuses: List[str] = []
        self.settled: List[str] = []
        # Run once, inside the next callback of that kind ("warning",
        # "status", "status:<job id>", "log:<msg>", "settled:<label>").
        self.hooks: Dict[str, List[Callable[[], None]]] = {}
        # What went wrong inside a callback, where no assertion can stop the test.
        self.problems: List[str] = []
        self.cancelled_labels: Set[str] = set()

    def add(self, into: List[str], value: str, *hooks: str) -> None:
        with self.cond:
            into.append(value)
            self.cond.notify_all()
            run = [fn for hook in hooks for fn in self.hooks.pop(hook, [])]
        for fn in run:
            fn()

    def hook(self, event: str, fn: Callable[[], None]) -> None:
        with self.cond:
            self.hooks.setdefault(event, []).append(fn)

    def until(self, check: Callable[[], bool], what: str) -> None:
        """Waits for check(), looked at on every report and every 20 ms."""
        deadline = time.monotonic() + WAIT
        with self.cond:
            while not check():
                if time.monotonic() > deadline:
                    raise AssertionError(f"timed out waiting for {what}")
                self.cond.wait(0.02)


def received(folder: Path) -> List[List[str]]:
    out: List[List[str]] = []
    n = 0
    while (folder / f"launch-{n}").exists():
        path = folder / f"received-{n}.jsonl"
        out.append(path.read_text(encoding="utf-8").splitlines() if path.exists() else [])
        n += 1
    return out


def launches(folder: Path) -> int:
    return len(list(folder.glob("launch-*")))


def check_error(err: BaseException, want: Dict[str, Any], label: str) -> None:
    assert isinstance(err, DictationError), f"{label}: {err!r}"
    for key, value in want.items():
        if key == "message_contains":
            for part in value:
                assert part in err.message, f"{label}: {part!r} not in {err.message!r}"
        else:
            assert getattr(err, key) == value, f"{label}: {key} is {getattr(err, key)!r}, not {value!r} ({err!r})"


def check_fields(got: object, want: Dict[str, Any], label: str) -> None:
    for key, value in want.items():
        assert getattr(got, key) == expand(value), f"{label}: {key} is {getattr(got, key)!r:.200}"


@pytest.mark.parametrize("path", SCENARIOS, ids=[p.stem for p in SCENARIOS])
def test_scenario(path: Path, tmp_path: Path) -> None:
    scenario = json.loads(path.read_text(encoding="utf-8"))
    seen = Observer()
    seen.cancelled_labels = {step["cancel"] for step in scenario.get("steps", []) if "cancel" in step}
    options = scenario.get("start", {})
    restart: Optional[RestartPolicy] = None
    if "restart" in options:
        restart = RestartPolicy(**options["restart"])
    elif "restart_decision" in options:
        restart = UnusableDecision(options["restart_decision"])

    def start() -> Scribelet:
        return Scribelet.start(
            str(STAND_IN),
            "http://stand-in.invalid",
            env={"SCRIBELET_SCENARIO": str(path), "SCRIBELET_STANDIN_DIR": str(tmp_path)},
            on_state=lambda e: seen.add(seen.states, e.state),
            on_warning=lambda w: seen.add(seen.warnings, w, "warning"),
            on_log=lambda m: seen.add(seen.logs, m.msg, f"log:{m.msg}"),
            on_status=lambda m: seen.add(seen.statuses, m.job_id, "status", f"status:{m.job_id}"),
            restart=restart,
            ready_timeout=options.get("ready_timeout", 10.0),
        )

    if "start_error" in scenario:
        want = scenario["start_error"]
        with pytest.raises(StartError) as info:
            start()
        assert info.value.reason == want["reason"]
        if "status" in want:
            assert info.value.status == want["status"]
        for part in want.get("message_contains", []):
            assert part in info.value.message
        return

    s = start()
    calls: Dict[str, Tuple["Future[Any]", threading.Event]] = {}
    try:
        for step in scenario["steps"]:
            run_step(s, step, calls, seen, tmp_path)
        states = list(seen.states)
    finally:
        stop_within(s, 1.0)
    assert seen.problems == []

    want = scenario.get("expect", {})
    if "states" in want:
        assert states == want["states"]
    if "launches" in want:
        assert launches(tmp_path) == want["launches"]
    if "sent" in want:
        assert received(tmp_path) == want["sent"]
    if "sent_job_ids" in want:
        ids = [[json.loads(line).get("job_id", "health") for line in lines] for lines in received(tmp_path)]
        assert ids == want["sent_job_ids"]
    for part in want.get("warnings", []):
        assert any(part in w for w in seen.warnings), f"no warning with {part!r} in {seen.warnings}"
    if "logs" in want:
        assert seen.logs == want["logs"]
    if "statuses" in want:
        assert seen.statuses == want["statuses"]
    if want.get("all_ended"):
        pids = [int((tmp_path / f"pid-{n}").read_text()) for n in range(launches(tmp_path))]
        seen.until(lambda: not any(alive(pid) for pid in pids), "every stand-in to end")
    if "launch_gaps_at_least" in want:
        times = [float((tmp_path / f"launch-{n}").read_text()) for n in range(launches(tmp_path))]
        gaps = [b - a for a, b in zip(times, times[1:])]
        for gap, least in zip(gaps, want["launch_gaps_at_least"]):
            assert gap >= least, f"started again after {gap:.3f} s, before the back-off of {least} s"


def run_step(
    s: Scribelet,
    step: Dict[str, Any],
    calls: Dict[str, Tuple["Future[Any]", threading.Event]],
    seen: Observer,
    folder: Path,
) -> None:
    label: Optional[str] = step.get("as")
    if "expect" in step:
        expect_outcome(step, calls)
    elif "from_callback" in step:
        where = step["from_callback"]
        event = where if isinstance(where, str) else ":".join(*where.items())
        seen.hook(event, lambda: call_from_callback(s, step, calls, seen))
    elif "dictate" in step or "health" in step:
        start_call(s, step, calls, seen)
    elif "cancel" in step:
        calls[step["cancel"]][1].set()
    elif "block_in_callback" in step:
        block = step["block_in_callback"]
        seen.hook(f"status:{block['status']}", lambda: time.sleep(block["seconds"]))
    elif "await_status" in step:
        job_id: str = step["await_status"]
        seen.until(lambda: job_id in seen.statuses, f"a status of {step['await_status']}")
    elif "await_received" in step:
        n: int = step["await_received"]
        seen.until(lambda: sum(len(r) for r in received(folder)) >= n, f"{n} request lines")
    elif "stop" in step:
        s.stop(grace=step["stop"].get("grace", 5.0))
    elif "expect_order" in step:
        order = step["expect_order"]
        seen.until(lambda: all(x in seen.settled for x in order), "the calls to settle")
        assert [x for x in seen.settled if x in order] == order
    elif "expect_state" in step:
        assert s.state == step["expect_state"]
    elif "expect_launches" in step:
        assert launches(folder) == step["expect_launches"]
    else:
        raise AssertionError(f"unknown step {step}")


def start_call(
    s: Scribelet, step: Dict[str, Any], calls: Dict[str, Tuple["Future[Any]", threading.Event]], seen: Observer
) -> None:
    """Starts the dictation or health request of a step, without waiting for it."""
    label: str = step["as"]
    cancel = threading.Event()
    future: "Future[Any]"
    if "dictate" in step:
        # An event only where the scenario cancels: a call without one may
        # take the library's shortest way (written on the caller's thread).
        cancelled = step["as"] in seen.cancelled_labels
        future = s.submit(**dictate_args(step), cancel=cancel if cancelled else None)
    else:
        future = s.submit_health(timeout=step["health"].get("timeout"))
    calls[label] = (future, cancel)
    future.add_done_callback(lambda f: seen.add(seen.settled, label, f"settled:{label}"))


def call_from_callback(
    s: Scribelet, step: Dict[str, Any], calls: Dict[str, Tuple["Future[Any]", threading.Event]], seen: Observer
) -> None:
    """Inside a callback: the blocking form of the call must fail at once,
    naming submit(); then the call is submitted."""
    began = time.monotonic()
    try:
        if "dictate" in step:
            s.dictate(**dictate_args(step))
        else:
            s.health(timeout=step["health"].get("timeout"))
        seen.problems.append(f"{step['as']}: the blocking call returned inside a callback")
    except RuntimeError as err:
        if "submit()" not in str(err):
            seen.problems.append(f"{step['as']}: the error does not name submit(): {err}")
    except BaseException as err:  # the test must go on to report it
        seen.problems.append(f"{step['as']}: the blocking call raised {err!r}")
    if time.monotonic() - began > 1.0:
        seen.problems.append(f"{step['as']}: the blocking call took {time.monotonic() - began:.1f} s to fail")
    start_call(s, step, calls, seen)


def dictate_args(step: Dict[str, Any]) -> Dict[str, Any]:
    args = expand(step["dictate"])
    return {
        "wav_path": args.get("wav_path"),
        "job_id": args.get("job_id"),
        "source": args.get("source"),
        "options": args.get("options"),
        "cleanup": args.get("cleanup"),
        "timeout": args.get("timeout"),
    }


class UnusableDecision(RestartPolicy):
    """A restart decision that gives no usable answer: it raises ("raise"),
    returns nothing ("none") or a restart after NaN seconds ("nan")."""

    def __init__(self, how: str) -> None:
        super().__init__()
        object.__setattr__(self, "how", how)

    def decide(self, exits: Sequence[float], now: float) -> Any:
        how = getattr(self, "how")
        if how == "raise":
            raise RuntimeError("the policy broke")
        return Restart(float("nan")) if how == "nan" else None


def stop_within(s: Scribelet, seconds: float) -> None:
    """Stops the library; fails instead of hanging when it cannot."""
    done = threading.Thread(target=s.stop, kwargs={"grace": seconds}, daemon=True)
    done.start()
    done.join(WAIT)
    assert not done.is_alive(), "stop() did not return"


def expect_outcome(step: Dict[str, Any], calls: Dict[str, Tuple["Future[Any]", threading.Event]]) -> None:
    name = step["expect"]
    future = calls[name][0]
    err = future.exception(timeout=WAIT)
    if "error" in step:
        assert err is not None, f"{name}: succeeded with {future.result()!r:.300}"
        check_error(err, step["error"], name)
    else:
        assert err is None, f"{name}: failed with {err!r}"
        got = future.result()
        if "result" in step:
            assert isinstance(got, DictationResult)
            check_fields(got, step["result"], name)
        else:
            assert isinstance(got, HealthResult)
            check_fields(got, step["health"], name)
