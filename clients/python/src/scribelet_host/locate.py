"""Which scribelet program to start when start() is given no ``binary``: the
one inside this package (the platform wheel carries it in ``_sidecar/bin``),
then scribelet on PATH. ``locate_scribelet`` is the rule, over a Lookup;
``system_lookup`` is the real file system and PATH."""

from __future__ import annotations

import os
from dataclasses import dataclass
from typing import Callable, List, Optional, Sequence

#: Where the program sits inside the package (the sample is in
#: ``_sidecar/share/scribelet/``, where the self-test looks beside it).
PACKAGED_BINARY = ("_sidecar", "bin", "scribelet")


@dataclass(frozen=True)
class Lookup:
    """What the rule may ask of the system."""

    #: The folder of the installed scribelet_host package.
    package_dir: str
    #: Whether a path is a file that may be executed.
    is_executable: Callable[[str], bool]
    #: The folders of PATH, in order.
    path_dirs: Sequence[str]


@dataclass(frozen=True)
class Located:
    """The program to start, or (``binary`` None) every place looked and what to do."""

    binary: Optional[str]
    source: str = ""
    missing: str = ""


def locate_scribelet(given: Optional[str], lookup: Lookup) -> Located:
    """``given`` when there is one; else the package's own program; else the
    first executable scribelet in a folder of PATH."""
    if given is not None:
        return Located(given, "given")
    looked: List[str] = ["no binary was given"]

    packaged = os.path.join(lookup.package_dir, *PACKAGED_BINARY)
    if lookup.is_executable(packaged):
        return Located(packaged, "package")
    looked.append(f"the installed scribelet-host has no executable {packaged} (the platform wheel carries it)")

    candidates = list(dict.fromkeys(os.path.join(d, "scribelet") for d in lookup.path_dirs if d != ""))
    for candidate in candidates:
        if lookup.is_executable(candidate):
            return Located(candidate, "path")
    looked.append(f"no scribelet on PATH: {', '.join(candidates)}" if candidates else "PATH is empty")

    return Located(
        None,
        missing=f"no scribelet program found: {'; '.join(looked)}. "
        "Pass binary, install the platform wheel of scribelet-host, or put scribelet on PATH",
    )


def _is_executable(path: str) -> bool:
    return os.path.isfile(path) and os.access(path, os.X_OK)


def system_lookup() -> Lookup:
    """The system's: this package's folder, and PATH."""
    return Lookup(
        package_dir=os.path.dirname(os.path.abspath(__file__)),
        is_executable=_is_executable,
        path_dirs=os.environ.get("PATH", "").split(os.pathsep),
    )
