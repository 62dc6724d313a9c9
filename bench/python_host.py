#!/usr/bin/env python3
"""Measures the Python host library (clients/python) side by side with what a
Python host would otherwise write, against the dev service on 127.0.0.1:

  hand     the sidecar driven by hand: one request line written, its reply
           lines read, in one thread
  library  Scribelet.dictate() of scribelet_host, one call after the other
  http     the same upload without a sidecar: multipart POSTs on one kept
           connection (Debian's python3-requests when it is installed, else
           the standard library's http.client)

The three loops take turns: each round runs BENCH_JOBS sequential dictations
of testdata/sample.wav in every loop, so that the machine's changing load
falls on all of them alike. Prints, per loop, the median over the rounds of
the wall time per job and of this process's CPU time per job (all its
threads; the sidecar's own time is not counted), and the library's ratios to
the hand-written loop.

Environment: SCRIBELET_BIN and SCRIBELET_DEVSERVICE (the built programs;
default build/scribelet and build/scribelet-devservice), BENCH_JOBS (jobs per
loop and round, default 200), BENCH_ROUNDS (default 5). Loopback only; not
part of the test suite: run it by hand on a quiet machine.
"""

from __future__ import annotations

import http.client
import json
import os
import re
import statistics
import subprocess
import sys
import time
import urllib.parse
import uuid
from pathlib import Path
from typing import Callable, Dict, List, Tuple

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "clients" / "python" / "src"))

from scribelet_host import Scribelet  # noqa: E402

SAMPLE = REPO / "testdata" / "sample.wav"
Loop = Callable[[int], None]


def program(variable: str, name: str) -> str:
    path = os.environ.get(variable) or str(REPO / "build" / name)
    if not os.access(path, os.X_OK):
        sys.exit(f"bench: {path} is not a program; build it or set {variable}")
    return path


def start_service(devservice: str) -> Tuple["subprocess.Popen[bytes]", str]:
    child = subprocess.Popen(
        [devservice, "--host", "127.0.0.1", "--port", "0"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL
    )
    assert child.stdout is not None
    first = child.stdout.readline().decode()
    m = re.match(r"^listening on (http://\S+)\n", first)
    if not m:
        child.kill()
        sys.exit(f"bench: the dev service said {first!r}")
    return child, m.group(1)


class ByHand:
    """The sidecar driven by hand: write a line, read until its reply."""

    def __init__(self, scribelet: str, url: str) -> None:
        self.child = subprocess.Popen(
            [scribelet],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
            env={**os.environ, "DICTATION_API_URL": url},
        )
        assert self.child.stdin is not None and self.child.stdout is not None
        self.stdin, self.stdout = self.child.stdin, self.child.stdout
        while json.loads(self.stdout.readline())["type"] != "ready":
            pass
        self.line = json.dumps({"type": "dictate", "job_id": "hand", "wav_path": str(SAMPLE)}).encode() + b"\n"

    def run(self, jobs: int) -> None:
        for _ in range(jobs):
            self.stdin.write(self.line)
            self.stdin.flush()
            while True:
                reply = json.loads(self.stdout.readline())
                if reply["type"] == "result":
                    break
                if reply["type"] == "error":
                    raise SystemExit(f"bench: the sidecar failed: {reply}")

    def close(self) -> None:
        self.stdin.close()
        self.child.wait(timeout=10)


class ByLibrary:
    def __init__(self, scribelet: str, url: str) -> None:
        self.s = Scribelet.start(scribelet, url)

    def run(self, jobs: int) -> None:
        for _ in range(jobs):
            self.s.dictate(SAMPLE)

    def close(self) -> None:
        self.s.stop()


class ByHttp:
    """The upload itself, as a host without the sidecar would send it."""

    def __init__(self, url: str) -> None:
        self.url = url + "/dictate"
        boundary = uuid.uuid4().hex
        self.headers = {"Content-Type": f"multipart/form-data; boundary={boundary}"}
        head = (
            f'--{boundary}\r\nContent-Disposition: form-data; name="file"; filename="recording.wav"\r\n'
            "Content-Type: application/octet-stream\r\n\r\n"
        ).encode()
        self.body = head + SAMPLE.read_bytes() + f"\r\n--{boundary}--\r\n".encode()
        try:
            import requests  # type: ignore[import-untyped]

            self.session = requests.Session()
            self.post: Callable[[], None] = self._requests_post
            self.name = f"requests {requests.__version__}"
        except ImportError:
            parts = urllib.parse.urlsplit(self.url)
            self.conn = http.client.HTTPConnection(parts.hostname or "127.0.0.1", parts.port)
            self.path = parts.path
            self.post = self._http_client_post
            self.name = "http.client"

    def _requests_post(self) -> None:
        reply = self.session.post(self.url, data=self.body, headers=self.headers)
        if reply.status_code != 200:
            raise SystemExit(f"bench: the service answered {reply.status_code}")
        json.loads(reply.content)

    def _http_client_post(self) -> None:
        self.conn.request("POST", self.path, body=self.body, headers=self.headers)
        reply = self.conn.getresponse()
        data = reply.read()
        if reply.status != 200:
            raise SystemExit(f"bench: the service answered {reply.status}")
        json.loads(data)

    def run(self, jobs: int) -> None:
        for _ in range(jobs):
            self.post()

    def close(self) -> None:
        pass


def main() -> None:
    scribelet = program("SCRIBELET_BIN", "scribelet")
    devservice = program("SCRIBELET_DEVSERVICE", "scribelet-devservice")
    jobs = int(os.environ.get("BENCH_JOBS", "200"))
    rounds = int(os.environ.get("BENCH_ROUNDS", "5"))
    service, url = start_service(devservice)
    try:
        hand, library, upload = ByHand(scribelet, url), ByLibrary(scribelet, url), ByHttp(url)
        loops: Dict[str, Loop] = {"hand": hand.run, "library": library.run, upload.name: upload.run}
        for run in loops.values():
            run(20)  # warm up: connections, caches
        wall: Dict[str, List[float]] = {name: [] for name in loops}
        cpu: Dict[str, List[float]] = {name: [] for name in loops}
        for _ in range(rounds):
            for name, run in loops.items():
                t0, c0 = time.perf_counter(), time.process_time()
                run(jobs)
                wall[name].append((time.perf_counter() - t0) / jobs * 1000)
                cpu[name].append((time.process_time() - c0) / jobs * 1000)
        for each in (hand, library, upload):
            each.close()
    finally:
        service.terminate()
        service.wait(timeout=10)

    print(f"{rounds} rounds of {jobs} sequential dictations of {SAMPLE.name} per loop, against the dev service")
    print(f"{'loop':<24} {'wall ms/job':>12} {'host CPU ms/job':>16}")
    for name in loops:
        print(f"{name:<24} {statistics.median(wall[name]):>12.3f} {statistics.median(cpu[name]):>16.3f}")
    ratio = statistics.median(wall["library"]) / statistics.median(wall["hand"])
    print(f"library / hand, wall time: {ratio:.2f}")


if __name__ == "__main__":
    main()
