"""Test support: the built binaries, the dev service, recordings and the
scripted stand-in sidecar."""

from __future__ import annotations

import json
import os
import re
import socket
import struct
import subprocess
import time
from pathlib import Path
from typing import Any, Callable, Dict, Iterator, List

import pytest

REPO = Path(__file__).resolve().parents[3]
STAND_IN = REPO / "clients" / "conformance" / "stand_in.py"
SAMPLE_WAV = REPO / "testdata" / "sample.wav"
SAMPLE_TEXT = "So this is a quick test of dictation, and it works."


def binary(name: str) -> str:
    path = os.environ.get(name)
    if not path:
        pytest.skip(f"{name} must name the built binary (scripts/test-python.sh sets it)")
    return path


@pytest.fixture
def scribelet_bin() -> str:
    return binary("SCRIBELET_BIN")


@pytest.fixture
def devservice() -> Iterator[Callable[..., str]]:
    """Starts scribelet-devservice on a free port with the given flags; returns its URL."""
    path = binary("SCRIBELET_DEVSERVICE")
    children: List["subprocess.Popen[bytes]"] = []

    def start(*flags: str) -> str:
        child = subprocess.Popen(
            [path, "--host", "127.0.0.1", "--port", "0", *flags],
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
        )
        children.append(child)
        assert child.stdout is not None
        first = child.stdout.readline().decode()  # the service says where it listens first
        m = re.match(r"^listening on (http://\S+)\n", first)
        assert m, f"the dev service said {first!r}"
        return m.group(1)

    yield start
    for child in children:
        child.terminate()
        try:
            child.wait(timeout=5)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()
        if child.stdout is not None:
            child.stdout.close()


def closed_port() -> int:
    """A port on 127.0.0.1 that nothing listens on (just released)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port: int = s.getsockname()[1]
    return port


def write_wav(path: Path, comment: str) -> Path:
    """A short 16 kHz mono WAV whose comment (LIST/INFO ICMT) is what the dev
    service returns as its transcript."""

    def chunk(cid: bytes, body: bytes) -> bytes:
        return cid + struct.pack("<I", len(body)) + body + (b"\0" if len(body) % 2 else b"")

    fmt = struct.pack("<HHIIHH", 1, 1, 16000, 32000, 2, 16)
    info = b"INFO" + chunk(b"ICMT", comment.encode() + b"\0")
    body = b"WAVE" + chunk(b"fmt ", fmt) + chunk(b"LIST", info) + chunk(b"data", bytes(3200))
    path.write_bytes(chunk(b"RIFF", body))
    return path


class StandIn:
    """A stand-in sidecar playing a scenario written on the fly."""

    def __init__(self, folder: Path) -> None:
        self.folder = folder
        self.binary = str(STAND_IN)

    def env(self, scenario: Dict[str, Any]) -> Dict[str, str]:
        path = self.folder / "scenario.json"
        path.write_text(json.dumps(scenario), encoding="utf-8")
        return {"SCRIBELET_SCENARIO": str(path), "SCRIBELET_STANDIN_DIR": str(self.folder)}

    def launches(self) -> int:
        return len(list(self.folder.glob("launch-*")))


@pytest.fixture
def stand_in(tmp_path: Path) -> StandIn:
    return StandIn(tmp_path)


def until(check: Callable[[], bool], what: str, seconds: float = 15.0) -> None:
    deadline = time.monotonic() + seconds
    while not check():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.01)


def alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie is gone for every purpose here.
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii") as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except OSError:
        return True
