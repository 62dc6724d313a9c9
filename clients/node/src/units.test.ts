// The parts under the coordinator, on a clock that moves only when told:
// the restart decision, the request queue, the process supervisor, and the
// rules for the sidecar's error replies.
import assert from "node:assert/strict";
import { test } from "node:test";

import { dictationOutcome, healthOutcome, isForeign, type Call } from "./correlation.js";
import { classifyReply, DictationError } from "./errors.js";
import { RequestQueue, type GiveUpKind } from "./queue.js";
import { decodeMessage, type Inbound, type TerminalReply } from "./messages.js";
import { checkDictation, checkHealth, type CheckedRequest, type SignalLike } from "./requests.js";
import { backoffRestart, neverRestart, restartDecider } from "./restart.js";
import { killGraceMs, Supervisor, type Proc } from "./supervisor.js";
import { ManualClock } from "./test-support.js";
import type { ExitInfo, SpawnSidecar, TransportHandlers } from "./transport.js";

test("the back-off restart decision", () => {
  const decide = backoffRestart({ maxRestarts: 3, windowMs: 1000, initialDelayMs: 100, maxDelayMs: 250 });
  const cases: Array<[string, number[], number, unknown]> = [
    ["first exit", [0], 0, { action: "restart", delayMs: 100 }],
    ["second within the window doubles", [0, 10], 10, { action: "restart", delayMs: 200 }],
    ["third is capped", [0, 10, 20], 20, { action: "restart", delayMs: 250 }],
    [
      "fourth within the window gives up",
      [0, 10, 20, 30],
      30,
      { action: "give-up", reason: "scribelet exited 4 times within 1000 ms; gave up restarting it" },
    ],
    ["old exits fall out of the window", [0, 10, 20, 1500], 1500, { action: "restart", delayMs: 100 }],
  ];
  for (const [name, exits, now, want] of cases) assert.deepEqual(decide(exits, now), want, name);
  assert.deepEqual(backoffRestart()([0], 0), { action: "restart", delayMs: 250 }, "defaults");
  assert.equal(neverRestart([0], 0).action, "give-up");
  assert.equal(restartDecider(false), neverRestart);
  const own = () => ({ action: "restart" as const, delayMs: 1 });
  assert.equal(restartDecider(own), own, "a host's own decision is used as it is");
  for (const bad of [{ maxRestarts: -1 }, { windowMs: NaN }, { initialDelayMs: "5" }, 7]) {
    assert.throws(() => restartDecider(bad as never), TypeError, JSON.stringify(bad));
  }
});

test("error replies are classified by the facts the sidecar states, never by their text", () => {
  // [stage, origin, sent, kind, maybeDelivered]; undefined: the reply does not state it.
  const cases: Array<[string, string | undefined, boolean | undefined, string, boolean]> = [
    ["read", "sidecar", false, "read", false],
    ["upload", "sidecar", false, "upload", false],
    ["protocol", "sidecar", false, "protocol", false],
    ["network", "sidecar", false, "network", false],
    ["network", "sidecar", true, "network", true],
    ["api", "sidecar", true, "api", true],
    ["transcribe", "service", true, "service", true],
    ["network", "service", true, "service", true],
    ["read", "service", true, "service", true],
    ["api", "service", true, "service", true],
    // Without facts (an older sidecar): the stage's name decides the kind; it may have been delivered.
    ["read", undefined, undefined, "read", true],
    ["network", undefined, undefined, "network", true],
    ["protocol", undefined, undefined, "protocol", true],
    ["api", undefined, undefined, "api", true],
    ["transcribe", undefined, undefined, "service", true],
    // An origin that is neither counts as none.
    ["upload", "elsewhere", false, "upload", false],
    ["transcribe", "sidecar", true, "service", true],
  ];
  for (const [stage, origin, sent, kind, maybeDelivered] of cases) {
    assert.deepEqual(
      classifyReply({ stage, origin, sent }),
      { kind, maybeDelivered },
      `${stage} ${origin} ${String(sent)}`,
    );
  }
});

test("a reply becomes the typed outcome of the call in hand, or is for another job", () => {
  const dictation = checkDictation({ wavPath: "a.wav", jobId: "A" }, () => "unused");
  const health = checkHealth({});
  assert.ok(dictation.ok && health.ok);
  const result = decodeMessage('{"type":"result","job_id":"A","raw_text":"um hi","cleaned_text":"Hi.","ms":4}')!;
  const error = decodeMessage(
    '{"type":"error","job_id":"A","stage":"transcribe","error":"transcribe: API returned 502: x","origin":"service","sent":true,"http_status":502}',
  )!;
  const idless = decodeMessage('{"type":"error","stage":"protocol","error":"bad json: x"}')!;
  const other = decodeMessage('{"type":"result","job_id":"B"}')!;
  const healthy = decodeMessage('{"type":"health_result","ok":true,"detail":"fine"}')!;
  assert.ok([result, error, idless, other, healthy].every((m) => m.type !== "unknown"));

  assert.deepEqual(dictationOutcome(result as TerminalReply, dictation.request), {
    ok: true,
    value: { jobId: "A", source: "", rawText: "um hi", cleanedText: "Hi.", outputType: "", applied: [], ms: 4 },
  });
  const failed = dictationOutcome(error as TerminalReply, dictation.request);
  assert.ok(!failed.ok);
  assert.deepEqual(
    [failed.error.kind, failed.error.stage, failed.error.httpStatus, failed.error.maybeDelivered],
    ["service", "transcribe", 502, true],
  );
  assert.deepEqual(healthOutcome(healthy as TerminalReply, health.request), {
    ok: true,
    value: { ok: true, detail: "fine" },
  });
  const healthError = healthOutcome(error as TerminalReply, health.request);
  assert.ok(!healthError.ok && !healthError.error.maybeDelivered, "a health request delivers nothing");

  // [reply, the request in hand, foreign]
  const cases: Array<[string, Inbound, CheckedRequest, boolean]> = [
    ["its own result", result, dictation.request, false],
    ["an error without an id", idless, dictation.request, false],
    ["another job's result", other, dictation.request, true],
    ["a health reply to a dictation", healthy, dictation.request, true],
    ["a health reply", healthy, health.request, false],
    ["an error without an id, to a health request", idless, health.request, false],
    ["a dictation's result to a health request", result, health.request, true],
    ["a dictation's error to a health request", error, health.request, true],
  ];
  for (const [name, reply, request, foreign] of cases) {
    assert.equal(isForeign(reply as TerminalReply, request), foreign, name);
  }
  assert.deepEqual(decodeMessage('{"type":"hello"}'), { type: "unknown", name: "hello" });
  assert.equal(decodeMessage("[1]"), undefined);
});

function call(jobId: string, log: string[], limits: { signal?: SignalLike; timeoutMs?: number } = {}): Call {
  return {
    request: { kind: "dictate", line: jobId, jobId, ...limits },
    writtenAt: undefined,
    answer: (reply) => void log.push(`${jobId} answered ${reply.type}`),
    fail: (error) => void log.push(`${jobId} failed ${error.kind}`),
  };
}

/** An AbortSignal that counts its listeners. */
function countingSignal() {
  const ac = new AbortController();
  let listeners = 0;
  const signal = ac.signal;
  const add = signal.addEventListener.bind(signal);
  const remove = signal.removeEventListener.bind(signal);
  signal.addEventListener = ((...args: Parameters<typeof add>) => (++listeners, add(...args))) as typeof add;
  signal.removeEventListener = ((...args: Parameters<typeof remove>) => (
    --listeners,
    remove(...args)
  )) as typeof remove;
  return { ac, signal, listeners: () => listeners };
}

test("the queue: order, time-outs of any length, one listener per signal", () => {
  const clock = new ManualClock();
  const gaveUp: string[] = [];
  const log: string[] = [];
  let q!: RequestQueue;
  q = new RequestQueue(clock, (c: Call, kind: GiveUpKind) => {
    gaveUp.push(`${c.request.jobId} ${kind} ${q.isWaiting(c) ? "waiting" : "in hand"}`);
    if (q.release(c)) c.fail(new DictationError({ kind, message: kind }));
  });
  const shared = countingSignal();
  const a = call("a", log, { timeoutMs: 2 ** 31 + 5 });
  const b = call("b", log, { signal: shared.signal });
  const c = call("c", log, { signal: shared.signal, timeoutMs: 50 });
  const d = call("d", log);
  for (const each of [a, b, c, d]) q.add(each);
  assert.equal(shared.listeners(), 1, "one listener for two calls");
  assert.equal(q.length, 4);
  assert.equal(q.takeNext(), a);
  assert.equal(q.takeNext(), undefined, "one in hand at a time");

  clock.advance(49);
  assert.deepEqual(gaveUp, []);
  clock.advance(1);
  assert.deepEqual(gaveUp, ["c timeout waiting"]);
  assert.equal(q.length, 2);
  assert.equal(shared.listeners(), 1, "b still listens");

  shared.ac.abort();
  assert.deepEqual(gaveUp, ["c timeout waiting", "b cancelled waiting"]);
  assert.equal(shared.listeners(), 0, "no listener left behind");

  clock.advance(2 ** 31 - 100);
  assert.equal(gaveUp.length, 2, "a long time-out does not fire early");
  clock.advance(200);
  assert.deepEqual(gaveUp.slice(2), ["a timeout in hand"]);
  assert.equal(q.takeNext(), d, "released calls are skipped");
  assert.equal(q.release(d), true);
  d.answer({
    type: "result",
    job_id: "d",
    source: "",
    raw_text: "",
    cleaned_text: "",
    output_type: "",
    applied: [],
    ms: 0,
  });
  assert.equal(q.release(d), false, "a call is let go once");
  assert.deepEqual(log, ["c failed timeout", "b failed cancelled", "a failed timeout", "d answered result"]);
  assert.equal(q.length, 0);
  assert.equal(clock.pending, 0, "no timer left");
});

test("the queue keeps its order through many calls let go anywhere", () => {
  const q = new RequestQueue(new ManualClock(), () => {});
  const log: string[] = [];
  const calls = Array.from({ length: 3000 }, (_, i) => call(`c${i}`, log));
  for (const c of calls) q.add(c);
  // Let go of every call but each seventh, from the back, then from the front.
  const kept = calls.filter((_, i) => i % 7 === 0);
  for (const c of [...calls].reverse().filter((_, i) => i % 2 === 0)) if (!kept.includes(c)) q.release(c);
  for (const c of calls) if (!kept.includes(c)) q.release(c);
  assert.equal(q.length, kept.length);
  assert.deepEqual(q.waitingCalls(), kept);
  const taken: Call[] = [];
  for (let c; (c = q.takeNext()); q.release(c)) taken.push(c);
  assert.deepEqual(taken, kept);
  assert.equal(q.length, 0);
});

interface FakeTransport {
  handlers: TransportHandlers;
  kills: boolean[];
  written: string[];
}

function supervised(readyTimeoutMs = 1000) {
  const clock = new ManualClock();
  const events: string[] = [];
  const spawned: FakeTransport[] = [];
  const spawn: SpawnSidecar = (_env, handlers) => {
    const t: FakeTransport = { handlers, kills: [], written: [] };
    spawned.push(t);
    return { write: (l) => void t.written.push(l), kill: (force) => void t.kills.push(force) };
  };
  const sup = new Supervisor(
    spawn,
    clock,
    {
      line: (_p, text) => events.push(`line ${text}`),
      stderr: (text) => events.push(`stderr ${text}`),
      warning: (text) => events.push(`warning ${text}`),
      exit: (_p: Proc, _info: ExitInfo, how) => events.push(`exit ${how}`),
    },
    readyTimeoutMs,
  );
  return { clock, events, spawned, sup };
}

test("the supervisor: ready time-out, SIGTERM then SIGKILL, one exit", () => {
  const { clock, events, spawned, sup } = supervised(1000);
  const proc = sup.launch({}, () => {});
  const t = spawned[0]!;
  clock.advance(999);
  assert.deepEqual(t.kills, []);
  clock.advance(1);
  assert.deepEqual(t.kills, [false], "SIGTERM at the ready time-out");
  clock.advance(killGraceMs - 1);
  assert.deepEqual(t.kills, [false]);
  clock.advance(1);
  assert.deepEqual(t.kills, [false, true], "SIGKILL after the grace period");
  t.handlers.line("late"); // lines of a process being ended are dropped
  t.handlers.exit({ code: null, signal: "SIGKILL" });
  t.handlers.exit({ code: 0, signal: null });
  assert.deepEqual(events, ["exit no ready line within 1000 ms, then killed by signal SIGKILL"]);
  assert.deepEqual(sup.running, []);
  assert.ok(proc.gone);
  assert.equal(clock.pending, 0);

  // Ready in time: no time-out; a process that exits after SIGTERM gets no SIGKILL.
  const p2 = sup.launch({}, () => {});
  sup.markReady(p2);
  clock.advance(5000);
  sup.kill(p2);
  spawned[1]!.handlers.exit({ code: null, signal: "SIGTERM" });
  clock.advance(killGraceMs * 2);
  assert.deepEqual(spawned[1]!.kills, [false]);
});

test("the supervisor takes a transport's calls back in order, after the call into it returns", () => {
  const clock = new ManualClock();
  const seen: string[] = [];
  let sup!: Supervisor;
  const spawn: SpawnSidecar = (_env, handlers) => {
    handlers.line("during spawn");
    seen.push("spawn returns");
    return {
      write(line) {
        handlers.line(`reply to ${line}`);
        seen.push(`write ${line} returns`);
      },
      kill() {
        handlers.exit({ code: null, signal: "SIGTERM" });
      },
    };
  };
  let proc!: Proc;
  sup = new Supervisor(
    spawn,
    clock,
    {
      line: (_p, text) => {
        seen.push(`line ${text}`);
        // Writing from inside a report does not nest the next report.
        if (text === "reply to 1") sup.write(proc, "2");
      },
      stderr: () => {},
      warning: (w) => seen.push(`warning ${w}`),
      exit: (_p, _i, how) => seen.push(`exit ${how}`),
    },
    1000,
  );
  proc = sup.launch({}, () => seen.push("registered"));
  sup.write(proc, "1");
  sup.kill(proc);
  assert.deepEqual(seen, [
    "registered",
    "spawn returns",
    "line during spawn",
    "write 1 returns",
    "line reply to 1",
    "write 2 returns",
    "line reply to 2",
    "exit killed by signal SIGTERM",
  ]);
});
