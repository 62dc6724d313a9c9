#!/usr/bin/env python3
"""A scripted stand-in for the scribelet sidecar, started by the host
libraries' tests in its place. It plays the sidecar that a scenario file
describes (README.md in this folder).

Environment:
  SCRIBELET_SCENARIO     the scenario file
  SCRIBELET_STANDIN_DIR  a scratch folder: each start takes the next launch
                         number there, and records its start time, its
                         process id and the request lines it read
"""

import json
import os
import signal
import sys
import time


def launch_number(folder):
    n = 0
    while True:
        try:
            fd = os.open(os.path.join(folder, f"launch-{n}"), os.O_CREAT | os.O_EXCL | os.O_WRONLY)
        except FileExistsError:
            n += 1
            continue
        os.write(fd, repr(time.time()).encode())
        os.close(fd)
        with open(os.path.join(folder, f"pid-{n}"), "w", encoding="ascii") as f:
            f.write(str(os.getpid()))
        return n


def expand(value, request):
    """Fills in "$job_id", "$source" and "$wav_path" from the request and
    expands {"$repeat": [text, times]}."""
    if isinstance(value, str):
        if value in ("$job_id", "$source", "$wav_path"):
            return request.get(value[1:]) or ("mic" if value == "$source" else "")
        return value
    if isinstance(value, list):
        return [expand(v, request) for v in value]
    if isinstance(value, dict):
        if set(value) == {"$repeat"}:
            text, times = value["$repeat"]
            return text * times
        return {k: expand(v, request) for k, v in value.items()}
    return value


def out(record):
    sys.stdout.write(json.dumps(record, ensure_ascii=False, separators=(",", ":")) + "\n")
    sys.stdout.flush()


def log(text):
    out({"type": "log", "level": "info", "msg": text})
    sys.stderr.write(f"scribelet: {text}\n")
    sys.stderr.flush()


def echo(request, record):
    """A reply to the request: its job_id and source first, as the sidecar writes them."""
    head = {"type": record.pop("type")}
    if request.get("job_id"):
        head["job_id"] = request["job_id"]
    if request.get("type") == "dictate":
        head["source"] = request.get("source") or "mic"
    head.update(record)
    return {k: v for k, v in head.items() if v not in ("", [], 0, None) or k in ("ok", "healthy")}


FACTS = ("origin", "sent", "http_status")


def error_reply(request, fields):
    """An error reply. The facts named in the action (origin, sent, http_status)
    follow the error's text, as the sidecar writes them: only when the request
    asked for them with "facts": true."""
    fields = dict(fields)
    facts = {key: fields.pop(key) for key in FACTS if key in fields}
    reply = echo(request, {"type": "error", **fields})
    if request.get("facts") is True:
        reply.update(facts)
    return reply


def act(actions, request):
    for action in actions:
        ((what, arg),) = action.items()
        arg = expand(arg, request)
        if what == "ready":
            out({"type": "ready", "api_url": "http://stand-in.invalid", "healthy": arg})
            log(f"ready — api=http://stand-in.invalid healthy={'true' if arg else 'false'}")
        elif what == "write":
            out(arg)
        elif what == "raw":
            sys.stdout.write(arg + "\n")
            sys.stdout.flush()
        elif what == "log":
            log(arg)
        elif what == "stderr":
            sys.stderr.write(arg + "\n")
            sys.stderr.flush()
        elif what == "stderr_flood":
            # Log lines on standard error only, far more than a pipe holds.
            line = "scribelet: " + "x" * 1000 + "\n"
            for _ in range(arg // len(line) + 1):
                sys.stderr.write(line)
            sys.stderr.flush()
        elif what == "status":
            out(echo(request, {"type": "status", "state": "sending"}))
        elif what == "result":
            fields = {"raw_text": request.get("wav_path", ""), **arg}
            out(echo(request, {"type": "result", **fields}))
        elif what == "error":
            out(error_reply(request, arg))
        elif what == "health":
            out({"type": "health_result", **arg})
        elif what == "sleep":
            time.sleep(arg)
        elif what == "close_output":
            # Standard output closed, the process still running.
            sys.stdout.flush()
            os.close(1)
        elif what == "hang":
            while True:
                time.sleep(3600)
        elif what == "ignore_sigterm":
            signal.signal(signal.SIGTERM, signal.SIG_IGN)
        elif what == "exit":
            sys.stdout.flush()
            os._exit(arg)
        elif what == "kill":
            sys.stdout.flush()
            os.kill(os.getpid(), getattr(signal, arg))
            time.sleep(10)
        else:
            raise SystemExit(f"stand-in: unknown action {what!r}")


def default_reply(request):
    if request.get("type") == "health":
        return [{"health": {"ok": True, "detail": "http://stand-in.invalid"}}]
    if request.get("type") == "dictate":
        src = request.get("source") or "mic"
        return [{"log": f"[{src}] uploading 10 bytes to /dictate"}, {"status": True}, {"result": {}}]
    return [{"error": {"stage": "protocol", "error": f"unknown type: {request.get('type', '')}"}}]


def main():
    folder = os.environ["SCRIBELET_STANDIN_DIR"]
    with open(os.environ["SCRIBELET_SCENARIO"], encoding="utf-8") as f:
        scenario = json.load(f)
    n = launch_number(folder)
    scripts = scenario.get("sidecars") or [{}]
    script = scripts[min(n, len(scripts) - 1)]
    replies = script.get("replies", [])
    received = open(os.path.join(folder, f"received-{n}.jsonl"), "a", encoding="utf-8")

    act(script.get("on_start", [{"ready": True}]), {})
    count = 0
    for raw in sys.stdin.buffer:
        line = raw.decode("utf-8", errors="replace").rstrip("\n")
        received.write(line + "\n")
        received.flush()
        try:
            request = json.loads(line)
        except ValueError:
            out({"type": "error", "stage": "protocol", "error": "bad json: not JSON"})
            continue
        actions = replies[count] if count < len(replies) else default_reply(request)
        count += 1
        act(actions, request)
    act(script.get("on_end", []), {})
    sys.exit(0)


if __name__ == "__main__":
    main()
