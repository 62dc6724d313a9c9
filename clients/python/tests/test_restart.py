"""The restart decision: a pure function of the exits so far and the time."""

from typing import List, Union

import pytest

from scribelet_host import GiveUp, NoRestart, Restart, RestartPolicy

policy = RestartPolicy(max_restarts=3, window=60.0, initial_delay=0.25, max_delay=1.0)


@pytest.mark.parametrize(
    "exits, now, want",
    [
        ([100.0], 100.0, Restart(0.25)),
        ([100.0, 101.0], 101.0, Restart(0.5)),
        ([100.0, 101.0, 102.0], 102.0, Restart(1.0)),  # 1.0: doubled to the cap
        ([100.0, 101.0, 102.0, 103.0], 103.0, GiveUp("scribelet exited 4 times within 60 s; gave up restarting it")),
        # Exits older than the window no longer count: the delay starts over.
        ([0.0, 1.0, 2.0, 100.0], 100.0, Restart(0.25)),
        # Exactly one window ago is outside it.
        ([40.0, 99.99], 99.99, Restart(0.5)),
        ([40.0, 100.0], 100.0, Restart(0.25)),
    ],
)
def test_back_off_doubles_within_the_window_and_gives_up_past_the_limit(
    exits: List[float], now: float, want: Union[Restart, GiveUp]
) -> None:
    assert policy.decide(exits, now) == want


def test_the_delay_never_exceeds_the_cap() -> None:
    many = RestartPolicy(max_restarts=100, initial_delay=0.25, max_delay=5.0)
    delays = [many.decide([float(t) for t in range(n)], float(n)) for n in range(1, 12)]
    assert [d.delay for d in delays if isinstance(d, Restart)] == [0.25, 0.5, 1.0, 2.0, 4.0] + [5.0] * 6


def test_no_restart_gives_up_at_once() -> None:
    assert isinstance(NoRestart().decide([1.0], 1.0), GiveUp)
    assert isinstance(RestartPolicy(max_restarts=0).decide([1.0], 1.0), GiveUp)


def test_a_host_may_replace_the_decision() -> None:
    class Always(RestartPolicy):
        def decide(self, exits: List[float], now: float) -> Union[Restart, GiveUp]:  # type: ignore[override]
            return Restart(0.0)

    assert Always().decide([0.0] * 1000, 0.0) == Restart(0.0)


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"max_restarts": -1}, ValueError),
        ({"max_restarts": 1.5}, TypeError),
        ({"max_restarts": True}, TypeError),
        ({"window": 0}, ValueError),
        ({"window": float("nan")}, TypeError),
        ({"initial_delay": -0.1}, ValueError),
        ({"max_delay": "5"}, TypeError),
    ],
)
def test_invalid_policies_are_refused(kwargs: dict, error: type) -> None:  # type: ignore[type-arg]
    with pytest.raises(error):
        RestartPolicy(**kwargs)
