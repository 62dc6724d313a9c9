"""Run the scribelet dictation sidecar from Python: sync (``Scribelet``) and
asyncio (``AsyncScribelet``)."""

from .aio import AsyncScribelet
from .client import Scribelet, ScribeletWarning
from .jobs import Job, JobQueue
from .protocol import (
    KINDS,
    MAX_LINE_BYTES,
    DictationError,
    DictationResult,
    HealthResult,
    LogMessage,
    Ready,
    StartError,
    StateEvent,
    StatusMessage,
)
from .restart import Decision, GiveUp, NoRestart, Restart, RestartPolicy

__all__ = [
    "AsyncScribelet",
    "Decision",
    "DictationError",
    "DictationResult",
    "GiveUp",
    "HealthResult",
    "Job",
    "JobQueue",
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
