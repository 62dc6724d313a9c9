"""Run the scribelet dictation sidecar from Python: sync (``Scribelet``) and
asyncio (``AsyncScribelet``)."""

from .aio import AsyncScribelet
from .errors import KINDS, DictationError, StartError
from .protocol import (
    MAX_LINE_BYTES,
    DictationResult,
    HealthResult,
    LogMessage,
    Ready,
    StateEvent,
    StatusMessage,
)
from .restart import Decision, GiveUp, NoRestart, Restart, RestartPolicy
from .scribelet import Scribelet, ScribeletWarning

__all__ = [
    "AsyncScribelet",
    "Decision",
    "DictationError",
    "DictationResult",
    "GiveUp",
    "HealthResult",
    "KINDS",
    "LogMessage",
    "MAX_LINE_BYTES",
    "NoRestart",
    "Ready",
    "Restart",
    "RestartPolicy",
    "Scribelet",
    "ScribeletWarning",
    "StartError",
    "StateEvent",
    "StatusMessage",
]
__version__ = "0.1.0"
