#!/usr/bin/env python3
"""The dev service under a heavy user: its memory and whether it stays answerable.

Starts scribelet-devservice on a free port of 127.0.0.1 for each case, then

  memory   sends the uploads of one case and reads the service's peak
           (VmHWM) and resident (VmRSS) memory from /proc/PID/status;
  held     opens many connections that hold on (idle ones, event streams,
           clients that send a header or a body a byte at a time, dictations
           that hang) and times GET /health, GET / and PUT /_/settings
           meanwhile.

  bench/devservice-limits.py [--service build/scribelet-devservice] [memory|held ...]

Linux only (/proc). Loopback only; every wait has a limit. Not part of the
test suite: run it by hand. Uses the Python standard library alone.
"""

import argparse
import http.client
import json
import os
import socket
import struct
import subprocess
import sys
import time

MIB = 1 << 20


def wav(seconds=0.1, rate=16000, comment=b""):
    """16-bit mono PCM of silence, with an ICMT comment when one is given."""
    data = b"\0" * (int(rate * seconds) * 2)
    fmt = struct.pack("<4sIHHIIHH", b"fmt ", 16, 1, 1, rate, rate * 2, 2, 16)
    chunks = fmt + struct.pack("<4sI", b"data", len(data)) + data
    if comment:
        icmt = comment + b"\0"  # NUL-terminated, padded to an even length
        icmt += b"\0" * (len(icmt) % 2)
        info = b"INFO" + struct.pack("<4sI", b"ICMT", len(icmt)) + icmt
        chunks += struct.pack("<4sI", b"LIST", len(info)) + info
    return b"RIFF" + struct.pack("<I", 4 + len(chunks)) + b"WAVE" + chunks


def form(parts):
    """A multipart/form-data body of (name, bytes, filename) parts."""
    boundary = "benchboundary7d3f"
    out = []
    for name, content, filename in parts:
        disposition = f'form-data; name="{name}"' + (f'; filename="{filename}"' if filename else "")
        out.append(f"--{boundary}\r\nContent-Disposition: {disposition}\r\n\r\n".encode() + content + b"\r\n")
    out.append(f"--{boundary}--\r\n".encode())
    return b"".join(out), f"multipart/form-data; boundary={boundary}"


class Service:
    def __init__(self, binary, *flags):
        self.proc = subprocess.Popen(
            [binary, "--port", "0", *flags], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True
        )
        line = self.proc.stdout.readline()
        if not line.startswith("listening on http://127.0.0.1:"):
            raise SystemExit(f"devservice-limits: no banner from the service: {line!r}")
        self.port = int(line.rsplit(":", 1)[1])

    def memory(self):
        """(VmHWM, VmRSS) in MiB."""
        fields = {}
        with open(f"/proc/{self.proc.pid}/status") as status:
            for line in status:
                key, _, value = line.partition(":")
                fields[key] = value.strip()
        return tuple(int(fields[k].split()[0]) / 1024 for k in ("VmHWM", "VmRSS"))

    def request(self, method, path, body=None, headers=None, timeout=60):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            res = conn.getresponse()
            return res.status, res.read()
        finally:
            conn.close()

    def upload(self, parts, chunked=False):
        body, content_type = form(parts)
        if not chunked:
            return self.request("POST", "/dictate", body, {"Content-Type": content_type})[0]
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)
        try:
            step = 4 * MIB
            chunks = (body[i : i + step] for i in range(0, len(body), step))
            conn.request("POST", "/dictate", chunks, {"Content-Type": content_type}, encode_chunked=True)
            res = conn.getresponse()
            res.read()
            return res.status
        finally:
            conn.close()

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def memory_cases(binary):
    small = wav()
    options = json.dumps({"output_type": "note", "padding": "x" * (16 * MIB)}).encode()
    commented = wav(comment=b"word " * (8 * MIB // 5))
    big = wav(seconds=400 * MIB / 32000)
    plain = wav(seconds=16 * MIB / 32000)
    cases = [
        ("100 uploads, 16 MiB dictation_options each", 100, [("file", small, "r.wav"), ("dictation_options", options, None)], False),
        ("40 uploads, an 8 MiB comment each", 40, [("file", commented, "r.wav")], False),
        ("one 400 MiB upload", 1, [("file", big, "r.wav")], False),
        ("one 400 MiB upload, chunked", 1, [("file", big, "r.wav")], True),
        ("100 uploads, 16 MiB of samples each", 100, [("file", plain, "r.wav")], False),
    ]
    print("| case | replies | peak (VmHWM) | resident after (VmRSS) | peak after GET /_/state | its time |")
    print("|---|---|---|---|---|---|")
    for name, count, parts, chunked in cases:
        service = Service(binary)
        try:
            statuses = {}
            for _ in range(count):
                status = service.upload(parts, chunked)
                statuses[status] = statuses.get(status, 0) + 1
            peak, resident = service.memory()
            # The page's first look: everything kept, as JSON.
            start = time.monotonic()
            try:
                service.request("GET", "/_/state", timeout=300)
                took = f"{time.monotonic() - start:.1f} s"
            except (OSError, http.client.HTTPException) as e:
                took = f"no answer within 300 s ({type(e).__name__})"
            shown = ", ".join(f"{n}× {s}" for s, n in sorted(statuses.items()))
            print(
                f"| {name} | {shown} | {peak:.0f} MiB | {resident:.0f} MiB | {service.memory()[0]:.0f} MiB | {took} |",
                flush=True,
            )
        finally:
            service.stop()


def held_case(binary, streams=200, slow=50, hung=50):
    service = Service(binary, "--hang-every", "1")
    held = []
    try:
        def connect():
            s = socket.create_connection(("127.0.0.1", service.port), timeout=5)
            held.append(s)
            return s

        host = f"Host: 127.0.0.1:{service.port}\r\n".encode()
        for _ in range(streams):
            connect().sendall(b"GET /_/events HTTP/1.1\r\n" + host + b"\r\n")
        for i in range(slow):
            s = connect()
            if i % 2:
                s.sendall(b"GET /health HTTP/1.1\r\nHo")  # the rest of the header never comes
            else:
                s.sendall(b"POST /dictate HTTP/1.1\r\n" + host + b"Content-Length: 100000\r\n\r\nxx")
        body, content_type = form([("file", wav(), "r.wav")])
        for _ in range(hung):
            s = connect()
            s.sendall(
                f"POST /dictate HTTP/1.1\r\nHost: 127.0.0.1:{service.port}\r\nContent-Type: {content_type}\r\n"
                f"Content-Length: {len(body)}\r\n\r\n".encode()
                + body
            )
        time.sleep(1)
        print(f"| with {streams} event streams asked for, {slow} slow clients, {hung} hanging dictations held | time |")
        print("|---|---|")
        for method, path, payload in (
            ("GET", "/health", None),
            ("GET", "/", None),
            ("PUT", "/_/settings", b'{"hang_every":0}'),
        ):
            start = time.monotonic()
            try:
                status, _ = service.request(method, path, payload, timeout=5)
                took = f"{(time.monotonic() - start) * 1000:.0f} ms ({status})"
            except (OSError, http.client.HTTPException) as e:
                took = f"no answer within 5 s ({type(e).__name__})"
            print(f"| {method} {path} | {took} |", flush=True)
        # The hanging dictations' clients leave: what they held is freed.
        for s in held[streams + slow :]:
            s.close()
        time.sleep(1.5)
        try:
            state = json.loads(service.request("GET", "/_/state", timeout=5)[1])
            waiting = sum(1 for r in state["requests"] if r["path"] == "/dictate" and r["status"] is None)
            shown = f"{waiting} of {hung}"
        except (OSError, http.client.HTTPException) as e:
            shown = f"unknown: no answer from /_/state within 5 s ({type(e).__name__})"
        print(f"| hanging dictations still waiting 1.5 s after their clients left | {shown} |")
    finally:
        for s in held:
            s.close()
        service.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--service", default="build/scribelet-devservice")
    parser.add_argument("cases", nargs="*", default=["memory", "held"], choices=["memory", "held"])
    args = parser.parse_args()
    if not os.access(args.service, os.X_OK):
        raise SystemExit(f"devservice-limits: no program at {args.service}")
    if "memory" in args.cases:
        memory_cases(args.service)
    if "held" in args.cases:
        held_case(args.service)


if __name__ == "__main__":
    sys.exit(main())
