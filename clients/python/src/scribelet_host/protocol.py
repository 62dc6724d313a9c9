"""The line protocol: request lines checked and written, reply lines read."""

from __future__ import annotations

import json
import math
import os
from dataclasses import dataclass, field
from typing import Any, Dict, List, Mapping, Optional, Union

from .events import as_seconds

#: The longest request line the sidecar takes, its line feed included, in UTF-8 bytes.
MAX_LINE_BYTES = 1024 * 1024


class InvalidRequest(ValueError):
    """A call that must not be sent; becomes a DictationError of kind protocol."""


@dataclass(frozen=True)
class DictationResult:
    job_id: str
    source: str
    raw_text: str
    cleaned_text: str
    output_type: str
    applied: List[str] = field(default_factory=list)
    ms: int = 0


@dataclass(frozen=True)
class HealthResult:
    ok: bool
    detail: str


@dataclass(frozen=True)
class Ready:
    api_url: str
    healthy: bool


@dataclass(frozen=True)
class StatusMessage:
    job_id: str
    state: str
    source: str


@dataclass(frozen=True)
class LogMessage:
    level: str
    msg: str


@dataclass(frozen=True)
class StateEvent:
    state: str
    detail: Optional[str] = None


def _describe(value: object) -> str:
    if value is None:
        return "None"
    return f"a {type(value).__name__}"


def _check_text(name: str, value: object, required: bool) -> Optional[str]:
    if value is None:
        if required:
            raise InvalidRequest(f"{name} is required")
        return None
    if not isinstance(value, str):
        raise InvalidRequest(f"{name} must be a str, not {_describe(value)}")
    if required and value == "":
        raise InvalidRequest(f"{name} must not be empty")
    try:
        value.encode("utf-8")
    except UnicodeEncodeError:
        raise InvalidRequest(f"{name} holds an unpaired surrogate, which has no UTF-8 form") from None
    return value


def _encode_options(options: object) -> Optional[str]:
    if options is None:
        return None
    if isinstance(options, str):
        return _check_text("options", options, False)
    if not isinstance(options, Mapping):
        raise InvalidRequest(f"options must be a str or a dict, not {_describe(options)}")
    try:
        text = json.dumps(dict(options), ensure_ascii=False, separators=(",", ":"), allow_nan=False)
    except (TypeError, ValueError) as err:
        raise InvalidRequest(f"options cannot be written as JSON: {err}") from None
    except RecursionError:
        raise InvalidRequest("options cannot be written as JSON: they are nested too deeply") from None
    return _check_text("options", text, False)


def _line(record: Mapping[str, object]) -> str:
    return json.dumps(record, ensure_ascii=False, separators=(",", ":"))


def encode_dictate(
    wav_path: object,
    job_id: object,
    source: object = None,
    options: object = None,
    cleanup: object = None,
) -> str:
    """Checks a dictation request and returns its line, without the line feed."""
    if isinstance(wav_path, os.PathLike):
        wav_path = os.fspath(wav_path)
    record: Dict[str, object] = {"type": "dictate"}
    jid = _check_text("job_id", job_id, False)
    if jid is not None:
        record["job_id"] = jid
    record["wav_path"] = _check_text("wav_path", wav_path, True)
    src = _check_text("source", source, False)
    if src is not None:
        record["source"] = src
    opts = _encode_options(options)
    if opts:
        record["dictation_options"] = opts
    if cleanup is not None:
        if not isinstance(cleanup, bool):
            raise InvalidRequest(f"cleanup must be True or False, not {_describe(cleanup)}")
        record["cleanup"] = cleanup
    # The sidecar then states the facts of a failure: who named the stage,
    # whether anything was sent, the service's status.
    record["facts"] = True
    text = _line(record)
    size = len(text.encode("utf-8")) + 1
    if size > MAX_LINE_BYTES:
        raise InvalidRequest(f"the request line would be {size} bytes; the sidecar takes at most {MAX_LINE_BYTES}")
    return text


HEALTH_LINE = _line({"type": "health"})


def check_timeout(timeout: object) -> Optional[float]:
    """A time-out in seconds: None, or a positive number (any size; one too
    large for a float is infinite)."""
    if timeout is None:
        return None
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)):
        raise InvalidRequest(f"timeout must be a positive number of seconds, not {_describe(timeout)}")
    seconds = as_seconds(timeout)
    if not (seconds > 0):
        raise InvalidRequest(f"timeout must be a positive number of seconds, not {timeout!r}")
    return seconds


@dataclass
class Message:
    """One message from the sidecar, with the keys it left out (or sent as null) filled in."""

    type: str
    job_id: str = ""
    source: str = ""
    raw_text: str = ""
    cleaned_text: str = ""
    output_type: str = ""
    applied: List[str] = field(default_factory=list)
    ms: int = 0
    stage: str = ""
    error: str = ""
    state: str = ""
    level: str = ""
    msg: str = ""
    api_url: str = ""
    healthy: bool = False
    ok: bool = False
    detail: str = ""
    origin: str = ""
    sent: Optional[bool] = None
    http_status: Optional[int] = None


# The keys taken as they come when their value has this type; any other
# value counts as left out.
_PLAIN_KEYS: Dict[str, type] = {
    key: str
    for key in (
        "job_id",
        "source",
        "raw_text",
        "cleaned_text",
        "output_type",
        "stage",
        "error",
        "state",
        "level",
        "msg",
        "api_url",
        "detail",
        "origin",
    )
}
_PLAIN_KEYS.update(healthy=bool, ok=bool, sent=bool)


def _number(text: str) -> Union[int, float]:
    # An integer of any length is read; one too long to be a figure becomes
    # a float (infinite when it must), where Python would refuse it.
    return int(text) if len(text) <= 20 else float(text)


_decoder = json.JSONDecoder(parse_int=_number)


def decode_message(line: str) -> Optional[Message]:
    """The message on a line, or None when the line is not a JSON object with
    a type (a line too deeply nested to decode included)."""
    try:
        value, end = _decoder.raw_decode(line)
        if end != len(line) and not line[end:].isspace():
            return None
    except (ValueError, RecursionError):
        try:  # the sidecar writes none, but space before the value is allowed
            value = _decoder.decode(line)
        except (ValueError, RecursionError):
            return None
    if type(value) is not dict or type(value.get("type")) is not str:
        return None
    fields = {key: v for key, v in value.items() if _PLAIN_KEYS.get(key) is type(v)}
    msg = Message(type=value["type"], **fields)
    applied = value.get("applied")
    if type(applied) is list:
        msg.applied = [a for a in applied if type(a) is str]
    ms = value.get("ms")
    if type(ms) is int or (type(ms) is float and math.isfinite(ms)):
        msg.ms = int(ms) if ms > 0 else 0
    status = value.get("http_status")
    if type(status) is int and 100 <= status <= 999:
        msg.http_status = status
    return msg


OptionsArg = Union[str, Mapping[str, Any], None]
