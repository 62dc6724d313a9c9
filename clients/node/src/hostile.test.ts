// The library driven as a careless or hostile host would: listeners that
// stop it, odd option values, signal look-alikes, transports that call back
// at once, replies out of step.
import assert from "node:assert/strict";
import { test } from "node:test";

import {
  DictationError,
  LineSplitter,
  Scribelet,
  StartError,
  StopError,
  type RestartDecider,
  type SpawnSidecar,
  type StateEvent,
  type TransportHandlers,
} from "./core.js";
import { fakeSidecars, flush, ManualClock, readyLine, until } from "./test-support.js";

async function started(extra: Partial<Parameters<typeof Scribelet.start>[0]> = {}) {
  const fake = fakeSidecars();
  const states: StateEvent[] = [];
  const warnings: string[] = [];
  const starting = Scribelet.start({
    apiUrl: "http://127.0.0.1:9",
    transport: fake.launcher,
    onState: (e) => states.push(e),
    ...extra,
  });
  fake.procs[0]!.say(readyLine);
  const s = await starting;
  s.on("warning", (w) => warnings.push(w));
  return { s, fake, states, warnings, first: fake.procs[0]! };
}

function outcome<T>(p: Promise<T>): Promise<T | DictationError> {
  return p.catch((e: unknown) => {
    if (e instanceof DictationError) return e;
    throw e;
  });
}

test("stop() called by a state listener during a restart leaves no sidecar running", { timeout: 5000 }, async () => {
  for (const cause of ["cancel", "time-out", "crash"] as const) {
    let stopped: Promise<void> | undefined;
    const { s, fake, first } = await started({
      restart: { initialDelayMs: 0 },
      onState: (e) => {
        if (e.state === "restarting") stopped ??= s.stop();
      },
    });
    const abort = new AbortController();
    const job = outcome(
      s.dictate({ wavPath: "a.wav", signal: abort.signal, timeoutMs: cause === "time-out" ? 5 : undefined }),
    );
    if (cause === "cancel") abort.abort();
    if (cause === "crash") first.exit(1);
    await job;
    await until(() => stopped !== undefined, 2000, "the restart");
    await stopped;
    assert.deepEqual(fake.live(), [], cause);
    await flush();
    assert.deepEqual(fake.live(), [], `${cause}: nothing started later`);
    assert.equal(s.state, "stopped", cause);
  }
});

test("a time-out of 2^31 ms or more is honoured, not fired at once", { timeout: 5000 }, async () => {
  const { s, first } = await started();
  const settled: string[] = [];
  for (const timeoutMs of [2 ** 31, 2 ** 40, Number.MAX_SAFE_INTEGER]) {
    const job = s.dictate({ wavPath: "a.wav", jobId: `t${timeoutMs}`, timeoutMs }).then(
      (r) => settled.push(`ok ${r.jobId}`),
      (e: DictationError) => settled.push(`${e.kind} ${e.jobId}`),
    );
    await new Promise((ok) => setTimeout(ok, 20));
    assert.deepEqual(first.kills, [], "the sidecar was not ended");
    first.say({ type: "result", job_id: `t${timeoutMs}` });
    await job;
  }
  assert.deepEqual(settled, [`ok t${2 ** 31}`, `ok t${2 ** 40}`, `ok t${Number.MAX_SAFE_INTEGER}`]);
  await s.stop();
});

test("readyTimeoutMs and graceMs are checked at the call; large values are honoured", { timeout: 5000 }, async () => {
  const fake = fakeSidecars();
  for (const readyTimeoutMs of [Infinity, NaN, -1, 0, "200"]) {
    await assert.rejects(
      Scribelet.start({
        apiUrl: "http://127.0.0.1:9",
        transport: fake.launcher,
        readyTimeoutMs: readyTimeoutMs as number,
      }),
      (e: Error) => e instanceof TypeError && /readyTimeoutMs must be/.test(e.message),
      String(readyTimeoutMs),
    );
  }
  assert.equal(fake.procs.length, 0, "nothing was started");

  const starting = Scribelet.start({ apiUrl: "http://127.0.0.1:9", transport: fake.launcher, readyTimeoutMs: 2 ** 31 });
  await new Promise((ok) => setTimeout(ok, 20));
  assert.deepEqual(fake.procs[0]!.kills, [], "not killed at once");
  fake.procs[0]!.say(readyLine);
  const s = await starting;
  for (const graceMs of [NaN, "200", -5, Infinity]) {
    await assert.rejects(
      s.stop({ graceMs: graceMs as number }),
      (e: Error) => e instanceof TypeError && /graceMs must be/.test(e.message),
      String(graceMs),
    );
  }
  assert.equal(s.state, "ready", "a refused stop() stops nothing");
  await s.stop({ graceMs: 2 ** 31 });
  assert.equal(s.state, "stopped");
});

test(
  "a dictation written and then given up counts as maybe delivered, status line read or not",
  { timeout: 5000 },
  async () => {
    const { s, first, fake } = await started();
    // The host's loop was busy: the abort is handled before the status line is read.
    const abort = new AbortController();
    const job = outcome(s.dictate({ wavPath: "a.wav", jobId: "A", signal: abort.signal }));
    assert.equal(first.written.length, 1);
    abort.abort();
    first.say({ type: "status", job_id: "A", state: "sending", source: "mic" });
    const e = await job;
    assert.ok(e instanceof DictationError);
    assert.deepEqual([e.kind, e.maybeDelivered], ["cancelled", true]);

    const second = fake.procs[1]!;
    second.say(readyLine);
    const timedOut = outcome(s.dictate({ wavPath: "b.wav", jobId: "B", timeoutMs: 5 }));
    const t = await timedOut;
    assert.ok(t instanceof DictationError);
    assert.deepEqual([t.kind, t.maybeDelivered], ["timeout", true]);
    await s.stop();
  },
);

test("a signal look-alike without removeEventListener is refused, not a crash later", { timeout: 5000 }, async () => {
  const { s, first } = await started();
  const lookAlikes: unknown[] = [
    { aborted: false, addEventListener() {} },
    { aborted: false, removeEventListener() {} },
    { addEventListener() {}, removeEventListener() {} },
    "signal",
  ];
  for (const signal of lookAlikes) {
    const e = await outcome(s.dictate({ wavPath: "a.wav", signal: signal as AbortSignal }));
    assert.ok(e instanceof DictationError);
    assert.deepEqual([e.kind, e.message], ["protocol", "invalid request: signal must be an AbortSignal"]);
    const h = await outcome(s.health({ signal: signal as AbortSignal }));
    assert.ok(h instanceof DictationError && h.kind === "protocol");
  }
  assert.deepEqual(first.written, []);
  const ok = s.dictate({ wavPath: "a.wav", jobId: "ok" });
  first.say({ type: "result", job_id: "ok" });
  assert.equal((await ok).jobId, "ok");
  await s.stop();
});

test("LineSplitter keeps a copy of a partial line, not a view of the caller's buffer", () => {
  const lines: string[] = [];
  const split = new LineSplitter((l) => lines.push(l));
  const buffer = Buffer.from("abc");
  split.push(buffer);
  buffer.write("xyz"); // a transport reusing its read buffer
  split.push(Buffer.from("def\nghi"));
  buffer.write("123");
  split.push(Buffer.from("\n"));
  assert.deepEqual(lines, ["abcdef", "ghi"]);
});

test("LineSplitter ends the stream at a line over its limit", () => {
  const lines: string[] = [];
  const overlong: number[] = [];
  const split = new LineSplitter((l) => lines.push(l), { maxLineBytes: 4, onOverlong: (n) => overlong.push(n) });
  split.push(Buffer.from("abcd\r\nab"));
  split.push(Buffer.from("cde"));
  split.push(Buffer.from("\nlater\n"));
  split.end();
  assert.deepEqual(lines, ["abcd"]);
  assert.deepEqual(overlong, [5]);
  const inOne: number[] = [];
  new LineSplitter(() => {}, { maxLineBytes: 4, onOverlong: (n) => inOne.push(n) }).push(Buffer.from("abcdef\n"));
  assert.deepEqual(inOne, [6]);
});

test("a reply for another job fails the job in hand and replaces the sidecar", { timeout: 5000 }, async () => {
  const cases: Array<[string, object]> = [
    ["another job's id", { type: "result", job_id: "B", raw_text: "B's words" }],
    ["an error for another job", { type: "error", job_id: "B", stage: "read", error: "read wav: gone" }],
    ["a health reply", { type: "health_result", ok: true, detail: "x" }],
  ];
  for (const [name, reply] of cases) {
    const { s, fake, first, warnings } = await started();
    const a = outcome(s.dictate({ wavPath: "a.wav", jobId: "A" }));
    const b = s.dictate({ wavPath: "b.wav", jobId: "B" });
    first.say(reply);
    const e = await a;
    assert.ok(e instanceof DictationError, name);
    assert.deepEqual(
      [e.kind, e.message, e.jobId, e.maybeDelivered],
      ["protocol", "reply for another job", "A", true],
      name,
    );
    assert.equal(warnings.length, 1, name);
    assert.match(warnings[0]!, /while job "A" was in hand/, name);
    assert.deepEqual(first.kills, [false], name);
    const second = fake.procs[1]!;
    second.say(readyLine);
    assert.deepEqual(second.written, ['{"type":"dictate","job_id":"B","wav_path":"b.wav","facts":true}'], name);
    second.say({ type: "result", job_id: "B", raw_text: "b" });
    assert.equal((await b).rawText, "b", name);
    await s.stop();
  }
  // A health request answered by a dictation's reply is out of step as well.
  const { s, first } = await started();
  const h = outcome(s.health());
  first.say({ type: "result", job_id: "X" });
  const he = await h;
  assert.ok(he instanceof DictationError);
  assert.deepEqual([he.kind, he.maybeDelivered], ["protocol", false]);
  await s.stop();
});

test("many jobs sharing one signal add one listener and no warning", { timeout: 5000 }, async () => {
  const warned: string[] = [];
  const onWarning = (w: Error) => warned.push(w.name);
  process.on("warning", onWarning);
  try {
    const { s, first } = await started();
    const abort = new AbortController();
    const jobs = Array.from({ length: 30 }, (_, i) =>
      outcome(s.dictate({ wavPath: "a.wav", jobId: `j${i}`, signal: abort.signal })),
    );
    for (let i = 0; i < 10; ++i) first.say({ type: "result", job_id: `j${i}` });
    abort.abort();
    const results = await Promise.all(jobs);
    assert.equal(results.filter((r) => r instanceof DictationError && r.kind === "cancelled").length, 20);
    await flush();
    assert.deepEqual(warned, []);
    await s.stop();
  } finally {
    process.off("warning", onWarning);
  }
});

test(
  "a transport that answers inside its own calls loses nothing, even with 20,000 jobs queued",
  { timeout: 20_000 },
  async () => {
    // Ready inside the launch call; each reply inside write(), but for the
    // first job, which is held until the queue is full and then cancelled:
    // the restart's ready line and all 20,000 replies then come at once.
    let spawned = 0;
    const transport: SpawnSidecar = (_env, handlers) => {
      ++spawned;
      handlers.line(JSON.stringify(readyLine));
      return {
        write(line) {
          const { job_id } = JSON.parse(line) as { job_id: string };
          if (job_id === "held") return;
          handlers.line(JSON.stringify({ type: "status", job_id, state: "sending", source: "mic" }));
          handlers.line(JSON.stringify({ type: "result", job_id, raw_text: job_id }));
        },
        closeInput: () => handlers.exit({ code: 0, signal: null }),
        kill: () => handlers.exit({ code: null, signal: "SIGTERM" }),
      };
    };
    const s = await Scribelet.start({ apiUrl: "http://127.0.0.1:9", transport });
    const abort = new AbortController();
    const held = outcome(s.dictate({ wavPath: "a.wav", jobId: "held", signal: abort.signal }));
    const n = 20_000;
    const order: string[] = [];
    const failures: string[] = [];
    const jobs = Array.from({ length: n }, (_, i) =>
      s.dictate({ wavPath: "a.wav", jobId: `j${i}` }).then(
        (r) => void order.push(r.rawText),
        (e: Error) => void failures.push(`${e.name}: ${e.message}`),
      ),
    );
    assert.equal(s.queued, n);
    abort.abort();
    assert.equal(((await held) as DictationError).kind, "cancelled");
    await until(() => order.length + failures.length === n, 10_000, "every job answered");
    await Promise.all(jobs);
    assert.deepEqual(failures, []);
    assert.ok(
      order.every((id, i) => id === `j${i}`),
      "answered in order",
    );
    await s.stop();
    assert.equal(spawned, 2);
    assert.equal(s.state, "stopped");
  },
);

test("null stands for a left-out value, as plain JavaScript callers expect", { timeout: 5000 }, async () => {
  const { s, first } = await started({ env: null, onLog: null, restart: null, readyTimeoutMs: null } as never);
  const job = s.dictate({
    wavPath: "a.wav",
    jobId: null,
    source: null,
    options: null,
    cleanup: null,
    signal: null,
    timeoutMs: null,
  } as never);
  assert.deepEqual(first.written, ['{"type":"dictate","job_id":"job-1","wav_path":"a.wav","facts":true}']);
  first.say({ type: "result", job_id: "job-1" });
  assert.equal((await job).jobId, "job-1");
  const h = s.health(null as never);
  first.say({ type: "health_result", ok: true, detail: "fine" });
  assert.deepEqual(await h, { ok: true, detail: "fine" });
  const h2 = s.health({ signal: null, timeoutMs: null } as never);
  first.say({ type: "health_result", ok: true, detail: "fine" });
  await h2;
  await s.stop(null as never);
  assert.equal(s.state, "stopped");
  await s.stop({ graceMs: null } as never);
});

/** Values a careless listener or decision may throw or return, none of which turns into a string. */
function unprintables(): Array<[string, unknown]> {
  const trap = () => {
    throw new Error("trapped");
  };
  return [
    ["an object without a prototype", Object.create(null)],
    ["a symbol", Symbol("s")],
    ["a proxy that throws on every use", new Proxy({}, { get: trap, getPrototypeOf: trap, has: trap, ownKeys: trap })],
    ["an object whose toString throws", { toString: trap }],
  ];
}

test("a listener that throws anything at all becomes a warning", { timeout: 5000 }, async () => {
  for (const [name, thrown] of unprintables()) {
    const raise = () => {
      throw thrown;
    };
    const { s, first, warnings } = await started({ onLog: raise, onStatus: raise, onStderr: raise, onState: raise });
    for (const event of ["log", "status", "stderr", "state", "warning"] as const) s.on(event, raise);
    const job = s.dictate({ wavPath: "a.wav", jobId: "A" });
    first.say({ type: "log", level: "info", msg: "[mic] uploading 10 bytes to /dictate" });
    first.say({ type: "status", job_id: "A", state: "sending", source: "mic" });
    first.handlers.stderr("scribelet: [mic] uploading 10 bytes to /dictate");
    first.say({ type: "result", job_id: "A", raw_text: "a" });
    assert.equal((await job).rawText, "a", name);
    await s.stop();
    assert.equal(s.state, "stopped", name);
    for (const event of ["log", "status", "stderr", "state"]) {
      assert.ok(
        warnings.some((w) => w.startsWith(`a ${event} listener threw`)),
        `${name}: ${event} in ${JSON.stringify(warnings)}`,
      );
    }
  }
});

test(
  "a transport that throws anything at all fails the start or the write, and says so",
  { timeout: 5000 },
  async () => {
    for (const [name, thrown] of unprintables()) {
      const spawnThrows: SpawnSidecar = () => {
        throw thrown;
      };
      const err = await Scribelet.start({ apiUrl: "http://127.0.0.1:9", transport: spawnThrows }).catch(
        (e: unknown) => e,
      );
      assert.ok(err instanceof StartError, `${name}: ${String(err)}`);
      assert.equal(err.reason, "spawn-failed", name);

      const writeThrows: SpawnSidecar = (_env, handlers) => {
        handlers.line(JSON.stringify(readyLine));
        return {
          write() {
            throw thrown;
          },
          kill: () => handlers.exit({ code: null, signal: "SIGTERM" }),
        };
      };
      const s = await Scribelet.start({ apiUrl: "http://127.0.0.1:9", transport: writeThrows, restart: false });
      const warnings: string[] = [];
      s.on("warning", (w) => warnings.push(w));
      const e = await outcome(s.dictate({ wavPath: "a.wav" }));
      assert.ok(e instanceof DictationError, name);
      assert.equal(e.kind, "exited", name);
      assert.match(e.message, /a write to it failed/, name);
      assert.ok(
        warnings.some((w) => w.startsWith("write failed: ")),
        name,
      );
      await s.stop();
    }
  },
);

test("a restart decision that answers garbage counts as giving up", { timeout: 5000 }, async () => {
  const trap = () => {
    throw new Error("trapped");
  };
  const deciders: Array<[string, () => unknown]> = [
    ...unprintables().map(([name, value]): [string, () => unknown] => [
      `a reason that is ${name}`,
      () => ({ action: "give-up", reason: value }),
    ]),
    ...unprintables().map(([name, value]): [string, () => unknown] => [
      `throws ${name}`,
      () => {
        throw value;
      },
    ]),
    [
      "an action getter that throws",
      () => ({
        get action() {
          return trap();
        },
      }),
    ],
    ["a proxy that throws on every use", () => new Proxy({}, { get: trap, has: trap, getPrototypeOf: trap })],
    [
      "a delay getter that throws",
      () => ({
        action: "restart",
        get delayMs() {
          return trap();
        },
      }),
    ],
    ["a delay that is text", () => ({ action: "restart", delayMs: "5" })],
    ["a negative delay", () => ({ action: "restart", delayMs: -1 })],
    ["null", () => null],
    ["a promise", async () => ({ action: "restart", delayMs: 0 })],
    ["an unknown action", () => ({ action: "later" })],
  ];
  for (const [name, decide] of deciders) {
    const { s, fake, first, states } = await started({ restart: decide as RestartDecider });
    const inHand = outcome(s.dictate({ wavPath: "a.wav", jobId: "A" }));
    const queued = outcome(s.dictate({ wavPath: "b.wav", jobId: "B" }));
    assert.doesNotThrow(() => first.exit(1), name);
    for (const job of [await inHand, await queued]) {
      assert.ok(job instanceof DictationError, name);
      assert.equal(job.kind, "exited", name);
    }
    assert.equal(s.state, "failed", name);
    assert.equal(states.at(-1)?.state, "failed", name);
    assert.equal(typeof states.at(-1)?.detail, "string", name);
    const later = await outcome(s.dictate({ wavPath: "c.wav" }));
    assert.ok(later instanceof DictationError && later.kind === "exited", name);
    await flush();
    assert.equal(fake.procs.length, 1, `${name}: not started again`);
    await s.stop();
  }
});

/**
 * Runs fn and counts the array elements that the array methods which scan
 * or move elements were called on: a measure of work that does not depend
 * on the machine's speed.
 */
async function elementsTouched(fn: () => Promise<void>): Promise<number> {
  const methods = ["splice", "shift", "unshift", "slice", "filter", "map", "indexOf", "includes", "findIndex"] as const;
  const originals = methods.map((m) => Array.prototype[m]);
  let touched = 0;
  methods.forEach((m, i) => {
    const original = originals[i] as (...args: unknown[]) => unknown;
    (Array.prototype as unknown as Record<string, unknown>)[m] = function (this: unknown[], ...args: unknown[]) {
      touched += this.length;
      return original.apply(this, args);
    };
  });
  try {
    await fn();
  } finally {
    methods.forEach((m, i) => ((Array.prototype as unknown as Record<string, unknown>)[m] = originals[i]));
  }
  return touched;
}

test("dropping many queued calls costs work in proportion to their number", { timeout: 20_000 }, async () => {
  const n = 20_000;
  for (const how of ["stop()", "each call's own signal, in order", "one signal shared by all"] as const) {
    const { s } = await started();
    const shared = new AbortController();
    const own = Array.from({ length: n }, () => new AbortController());
    const jobs = own.map((ac) =>
      outcome(s.dictate({ wavPath: "a.wav", signal: how === "one signal shared by all" ? shared.signal : ac.signal })),
    );
    const touched = await elementsTouched(async () => {
      if (how === "stop()") await s.stop();
      else if (how === "one signal shared by all") shared.abort();
      else for (const ac of own) ac.abort();
      await Promise.all(jobs);
    });
    assert.ok(touched <= 20 * n, `${how}: ${touched} array elements touched to drop ${n} calls`);
    await s.stop();
  }
});

/**
 * A transport whose process says it is ready at once and answers every
 * dictation, but whose writes or kills may fail, synchronously or later,
 * as Tauri's do without the permission; a kill may also be taken and
 * ignored. Its pid is 4242.
 */
function refusingTransport(how: { write?: "throws" | "rejects"; kill?: "throws" | "rejects" | "ignored" }) {
  const refused = (what: string) => new Error(`${what} not allowed`);
  const spawned: TransportHandlers[] = [];
  const spawn: SpawnSidecar = (_env, handlers) => {
    spawned.push(handlers);
    handlers.line(JSON.stringify(readyLine));
    const exit = () => setImmediate(() => handlers.exit({ code: null, signal: "SIGKILL" }));
    return {
      pid: 4242,
      write(line) {
        if (how.write === "throws") throw refused("write");
        if (how.write === "rejects") return Promise.reject(refused("write"));
        const { job_id } = JSON.parse(line) as { job_id?: string };
        setImmediate(() => handlers.line(JSON.stringify({ type: "result", job_id })));
        return undefined;
      },
      closeInput: how.kill === undefined ? exit : () => {},
      kill() {
        if (how.kill === "throws") throw refused("kill");
        if (how.kill === "rejects") return Promise.reject(refused("kill"));
        if (how.kill !== "ignored") exit();
        return undefined;
      },
    };
  };
  return { spawn, spawned };
}

test("a write that fails later ends the job as one that fails at once", { timeout: 5000 }, async () => {
  for (const write of ["throws", "rejects"] as const) {
    for (const kill of [undefined, "rejects"] as const) {
      const name = `write ${write}, kill ${kill ?? "works"}`;
      const { spawn } = refusingTransport({ write, kill });
      const s = await Scribelet.start({ apiUrl: "http://127.0.0.1:9", transport: spawn, restart: false });
      const warnings: string[] = [];
      s.on("warning", (w) => warnings.push(w));
      const job = outcome(s.dictate({ wavPath: "a.wav", jobId: "A" }));
      const settled = await Promise.race([job, new Promise((ok) => setTimeout(() => ok("pending"), 2000))]);
      assert.ok(settled instanceof DictationError, `${name}: ${String(settled)}`);
      assert.deepEqual([settled.kind, settled.maybeDelivered], ["exited", true], name);
      assert.match(settled.message, /a write to it failed/, name);
      assert.ok(
        warnings.some((w) => w === "write failed: write not allowed"),
        `${name}: ${JSON.stringify(warnings)}`,
      );
      assert.equal(s.state, "failed", name);
      await s.stop().catch(() => {});
    }
  }
});

test("stop() rejects, naming the process, when the sidecar cannot be ended", { timeout: 10_000 }, async () => {
  for (const kill of ["throws", "rejects", "ignored"] as const) {
    const clock = new ManualClock();
    const { spawn } = refusingTransport({ kill });
    const states: StateEvent[] = [];
    const s = await Scribelet.start({
      apiUrl: "http://127.0.0.1:9",
      transport: spawn,
      clock,
      onState: (e) => states.push(e),
    });
    assert.equal((await s.dictate({ wavPath: "a.wav", jobId: "A" })).jobId, "A");
    let result: unknown = "pending";
    const stopping = s.stop({ graceMs: 100 });
    stopping.then(
      () => (result = "resolved"),
      (e: unknown) => (result = e),
    );
    // Time for the grace period, SIGTERM, SIGKILL and the wait after it.
    for (let i = 0; i < 20 && result === "pending"; ++i) {
      await flush();
      clock.advance(1000);
    }
    assert.ok(result instanceof StopError, `${kill}: ${String(result)}`);
    assert.match(result.message, /scribelet \(pid 4242\)/, kill);
    assert.match(result.message, /still running/, kill);
    assert.deepEqual(result.pids, [4242], kill);
    assert.equal(s.state, "failed", kill);
    assert.equal(states.at(-1)?.state, "failed", kill);
    assert.equal(s.pid, 4242, `${kill}: the process still running`);
    assert.equal(s.stop(), stopping, kill);
    await assert.rejects(s.dictate({ wavPath: "b.wav" }), { kind: "exited" }, kill);
  }
});

test("start() takes a signal that cancels the start until the sidecar is ready", { timeout: 5000 }, async () => {
  const fake = fakeSidecars();
  const start = (signal: unknown, states?: string[]) =>
    Scribelet.start({
      apiUrl: "http://127.0.0.1:9",
      transport: fake.launcher,
      signal: signal as AbortSignal,
      onState: (e) => states?.push(e.state),
    });
  const stopped = (e: unknown) => e instanceof StartError && e.reason === "stopped";

  const early = new AbortController();
  early.abort();
  await assert.rejects(start(early.signal), stopped, "aborted before the call");
  assert.equal(fake.procs.length, 0, "nothing was started");

  const midway = new AbortController();
  const states: string[] = [];
  const starting = start(midway.signal, states);
  assert.equal(fake.procs.length, 1);
  midway.abort();
  await assert.rejects(starting, stopped, "aborted while starting");
  assert.deepEqual(fake.live(), [], "the process was ended");
  assert.deepEqual(states, ["starting", "stopped"]);

  const late = new AbortController();
  const ready = start(late.signal);
  fake.procs[1]!.say(readyLine);
  const s = await ready;
  late.abort();
  await flush();
  assert.equal(s.state, "ready", "a signal aborted after the start changes nothing");
  await s.stop();

  await assert.rejects(start({ aborted: false }), TypeError, "a signal look-alike without listeners");
});
