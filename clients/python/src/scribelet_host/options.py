"""The keywords of Scribelet.start(), checked once into one record."""

from __future__ import annotations

import os
from dataclasses import dataclass
from typing import Callable, Dict, Mapping, Optional, Union

from .errors import StartError
from .events import as_seconds
from .locate import locate_scribelet, system_lookup
from .protocol import LogMessage, StateEvent, StatusMessage
from .restart import NoRestart, RestartPolicy

#: A path as start() takes it.
PathArg = Union[str, "os.PathLike[str]"]


@dataclass(frozen=True)
class StartOptions:
    """What start() was given, checked: the program, the whole environment
    of the sidecar, its working directory, the callbacks, the restart
    decision and the time for the ready line."""

    binary: str
    api_url: str
    env: Mapping[str, str]
    cwd: Optional[str]
    on_log: Optional[Callable[[LogMessage], None]]
    on_status: Optional[Callable[[StatusMessage], None]]
    on_stderr: Optional[Callable[[str], None]]
    on_state: Optional[Callable[[StateEvent], None]]
    on_warning: Optional[Callable[[str], None]]
    restart: RestartPolicy
    ready_timeout: float


def check_start_options(
    binary: Optional[PathArg],
    api_url: Optional[str],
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
) -> StartOptions:
    """The options, or TypeError/ValueError naming the first that is wrong.
    Without ``binary``, the program found (locate.py), or StartError
    ``binary-missing`` naming every place looked."""
    if binary is not None and (not isinstance(binary, (str, os.PathLike)) or os.fspath(binary) == ""):
        raise TypeError("binary must be the path of the scribelet program, or left out")
    if api_url is None:
        raise TypeError("api_url is required: the base URL of the dictation service")
    if not isinstance(api_url, str):
        raise TypeError(f"api_url must be a str, not {type(api_url).__name__}")
    if api_url.strip() == "":
        raise ValueError("api_url is required: the base URL of the dictation service")
    if env is not None:
        if not isinstance(env, Mapping) or not all(isinstance(k, str) and isinstance(v, str) for k, v in env.items()):
            raise TypeError("env must map str to str")
    if cwd is not None and not isinstance(cwd, (str, os.PathLike)):
        raise TypeError("cwd must be a path")
    callbacks: Dict[str, object] = {
        "on_log": on_log,
        "on_status": on_status,
        "on_stderr": on_stderr,
        "on_state": on_state,
        "on_warning": on_warning,
    }
    for name, fn in callbacks.items():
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
    seconds = as_seconds(ready_timeout)
    if not (seconds > 0):
        raise ValueError(f"ready_timeout must be positive, not {ready_timeout!r}")
    # What the system would refuse when it starts the process, refused now.
    given = os.fspath(binary) if binary is not None else None
    if given is not None:
        _check_os_text("binary", given)
    _check_os_text("api_url", api_url)
    folder = os.fspath(cwd) if cwd is not None else None
    if folder is not None:
        _check_os_text("cwd", folder)
    for key, value in (env or {}).items():
        _check_os_text("a name in env", key)
        if "=" in key:
            raise ValueError(f"a name in env holds '=', which ends an environment variable's name: {key!r}")
        _check_os_text(f"env[{key!r}]", value)

    located = locate_scribelet(given, system_lookup())
    if located.binary is None:
        raise StartError("binary-missing", f"scribelet did not start: {located.missing}")
    return StartOptions(
        binary=located.binary,
        api_url=api_url,
        env={**os.environ, **(env or {}), "DICTATION_API_URL": api_url},
        cwd=folder,
        on_log=on_log,
        on_status=on_status,
        on_stderr=on_stderr,
        on_state=on_state,
        on_warning=on_warning,
        restart=policy,
        ready_timeout=seconds,
    )


def _check_os_text(name: str, text: str) -> None:
    """A text the system can hand to a program: no NUL, and a form in its encoding."""
    if "\0" in text:
        raise ValueError(f"{name} holds a NUL character, which the system cannot pass on: {text!r}")
    try:
        os.fsencode(text)
    except UnicodeEncodeError:
        raise ValueError(f"{name} holds an unpaired surrogate, which has no form the system takes: {text!r}") from None
