"""The failures the library reports: DictationError for a request,
StartError for a sidecar that did not start; and the rule that classifies
the sidecar's ``error`` replies."""

from __future__ import annotations

from typing import Any, Optional, Tuple

#: Where a dictation failed.
KINDS = ("read", "upload", "network", "api", "service", "protocol", "cancelled", "timeout", "exited")

# The stages the sidecar names itself. A reply without facts whose stage is
# none of these is the service's.
_SIDECAR_STAGES = frozenset(("read", "upload", "network", "api", "protocol"))


class DictationError(Exception):
    """The failure of a dictation or a health request.

    ``kind`` is one of :data:`KINDS`; ``stage`` is the stage the sidecar
    reported (for ``service``, the stage the service named), or the kind for
    failures the library reports itself; ``message`` (also ``str(e)``) the
    sidecar's text or the library's explanation; ``ms`` the sidecar's figure,
    or the milliseconds since the request was written; ``http_status`` the
    status of the service's final reply when the sidecar got one, else None.

    ``maybe_delivered`` is true when the service may have received the
    recording, and sending it again may dictate it twice. For a reply of the
    sidecar it is the reply's ``sent``: false only when no byte of the request
    reached any server. A reply without that fact (a sidecar from before it
    stated facts) counts as maybe delivered: nothing proves otherwise. A request given up
    after its line was written may have been delivered; one never written was
    not. Health requests are never delivered.
    """

    def __init__(
        self,
        kind: str,
        message: str,
        *,
        stage: Optional[str] = None,
        job_id: str = "",
        ms: int = 0,
        maybe_delivered: bool = False,
        http_status: Optional[int] = None,
    ) -> None:
        super().__init__(message)
        self.kind = kind
        self.stage = stage if stage else kind
        self.message = message
        self.job_id = job_id
        self.ms = ms
        self.maybe_delivered = maybe_delivered
        self.http_status = http_status

    def __str__(self) -> str:
        return self.message

    def __reduce__(self) -> Tuple[Any, ...]:
        # Pickled (say, back from a process pool) and copied whole.
        return (type(self), (self.kind, self.message), self.__dict__)

    def __repr__(self) -> str:
        return (
            f"DictationError(kind={self.kind!r}, stage={self.stage!r}, message={self.message!r}, "
            f"job_id={self.job_id!r}, ms={self.ms}, maybe_delivered={self.maybe_delivered}, "
            f"http_status={self.http_status})"
        )


class StartError(Exception):
    """The sidecar did not start.

    ``reason`` says what failed: ``"binary-missing"``, ``"not-executable"``,
    ``"cwd-missing"``, ``"spawn-failed"`` (the system would not start it for
    another reason), ``"exited"`` (``status`` holds the exit status or, as a
    negative number, the signal), ``"no-ready-line"`` (no ``ready`` line in time) or
    ``"stopped"`` (``stop()`` came first). ``stderr`` is the end of the
    sidecar's standard error, ``message`` (also ``str(e)``) the whole story.
    """

    def __init__(self, reason: str, message: str, *, status: Optional[int] = None, stderr: str = "") -> None:
        super().__init__(message)
        self.reason = reason
        self.message = message
        self.status = status
        self.stderr = stderr

    def __str__(self) -> str:
        return self.message

    def __reduce__(self) -> Tuple[Any, ...]:
        return (type(self), (self.reason, self.message), self.__dict__)


def classify_reply(stage: str, origin: str, sent: Optional[bool]) -> Tuple[str, bool]:
    """The kind of an ``error`` reply to a dictation, and whether the
    recording may have been delivered, from the facts the sidecar states:
    kind ``service`` when the service named the stage (``origin``), else the
    stage; maybe delivered when ``sent``. A reply without facts (``sent`` is
    None) is judged by its stage alone: a stage that is none of the sidecar's
    own is the service's, and it may have been delivered, whatever the stage."""
    kind = "service" if origin == "service" or stage not in _SIDECAR_STAGES else stage
    return kind, True if sent is None else sent
