"""The rule that picks the scribelet program when start() is given none:
the given one, the package's own, then PATH; else every place looked."""

from __future__ import annotations

import asyncio
import os
from pathlib import Path
from typing import Optional, Sequence

import pytest
from conftest import StandIn

from scribelet_host import AsyncScribelet, Scribelet, StartError
from scribelet_host.locate import Located, Lookup, locate_scribelet

PACKAGE = "/venv/lib/python3/site-packages/scribelet_host"
PACKAGED = f"{PACKAGE}/_sidecar/bin/scribelet"
MISSING_PACKAGED = f"the installed scribelet-host has no executable {PACKAGED} (the platform wheel carries it)"
ADVICE = ". Pass binary, install the platform wheel of scribelet-host, or put scribelet on PATH"


def lookup(executables: Sequence[str], path_dirs: Sequence[str]) -> Lookup:
    return Lookup(package_dir=PACKAGE, is_executable=lambda p: p in executables, path_dirs=path_dirs)


@pytest.mark.parametrize(
    "name, given, executables, path_dirs, want",
    [
        (
            "the given binary, unchecked",
            "/opt/app/scribelet",
            [PACKAGED],
            ["/usr/bin"],
            Located("/opt/app/scribelet", "given"),
        ),
        (
            "the package's own before PATH",
            None,
            [PACKAGED, "/usr/bin/scribelet"],
            ["/usr/bin"],
            Located(PACKAGED, "package"),
        ),
        (
            "the first folder of PATH that has one",
            None,
            ["/b/scribelet", "/c/scribelet"],
            ["/a", "", "/b", "/c"],
            Located("/b/scribelet", "path"),
        ),
        (
            "none: every place looked, each folder once",
            None,
            [],
            ["/a", "/b", "/a", ""],
            Located(
                None,
                missing="no scribelet program found: no binary was given; "
                f"{MISSING_PACKAGED}; no scribelet on PATH: /a/scribelet, /b/scribelet{ADVICE}",
            ),
        ),
        (
            "none, PATH empty",
            None,
            [],
            [""],
            Located(
                None,
                missing=f"no scribelet program found: no binary was given; {MISSING_PACKAGED}; PATH is empty{ADVICE}",
            ),
        ),
    ],
)
def test_locate_scribelet(
    name: str, given: Optional[str], executables: Sequence[str], path_dirs: Sequence[str], want: Located
) -> None:
    assert locate_scribelet(given, lookup(executables, path_dirs)) == want, name


def test_start_without_binary_names_every_place_looked(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    # A folder of PATH with a scribelet that may not be executed: passed over.
    (tmp_path / "scribelet").write_text("#!/bin/sh\n")
    monkeypatch.setenv("PATH", str(tmp_path))
    with pytest.raises(StartError) as missing:
        Scribelet.start(api_url="http://stand-in.invalid")
    assert missing.value.reason == "binary-missing"
    assert str(missing.value).startswith("scribelet did not start: no scribelet program found: no binary was given; ")
    assert f"; no scribelet on PATH: {tmp_path / 'scribelet'}. Pass binary" in str(missing.value)


def test_start_without_binary_runs_the_scribelet_on_path(
    stand_in: StandIn, tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    folder = tmp_path / "bin"
    folder.mkdir()
    (folder / "scribelet").symlink_to(stand_in.binary)
    monkeypatch.setenv("PATH", f"{folder}{os.pathsep}{os.environ.get('PATH', '')}")

    async def main() -> None:
        async with await AsyncScribelet.start(api_url="http://stand-in.invalid", env=stand_in.env({})) as s:
            assert (await s.dictate("a.wav")).raw_text == "a.wav"

    asyncio.run(main())
    assert stand_in.launches() == 1
