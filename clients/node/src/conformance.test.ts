// The shared conformance scenarios (clients/conformance) against the library's
// public API, with the scripted stand-in sidecar as the binary. Names and
// times in the files follow the Python API; they are mapped here. Each kind
// of step, check and start option is one entry of a table below; a key that
// no table knows fails the scenario rather than being skipped.
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

import { DictationError, Scribelet } from "./index.js";

const here = dirname(fileURLToPath(import.meta.url));
const conformance = resolve(here, "../../conformance");
const standIn = join(conformance, "stand_in.py");
const waitMs = 15_000;

// Scenario files are free-form JSON.
type Json = any;

function expand(value: Json): Json {
  if (Array.isArray(value)) return value.map(expand);
  if (value !== null && typeof value === "object") {
    const keys = Object.keys(value);
    if (keys.length === 1 && keys[0] === "$repeat") {
      const [text, times] = value.$repeat as [string, number];
      return text.repeat(times);
    }
    return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, expand(v)]));
  }
  return value;
}

const camel = (key: string) => key.replace(/_([a-z])/g, (_, c: string) => c.toUpperCase());
const seconds = (s: unknown) => (typeof s === "number" ? s * 1000 : (s as undefined));

async function until(check: () => boolean, what: string): Promise<void> {
  const deadline = Date.now() + waitMs;
  while (!check()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((ok) => setTimeout(ok, 20));
  }
}

/** The promise's value; fails instead of hanging when it does not settle in time. */
function within<T>(p: Promise<T>, what: string): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<never>((_, fail) => (timer = setTimeout(() => fail(new Error(what)), waitMs)));
  return Promise.race([p, late]).finally(() => clearTimeout(timer));
}

function launches(dir: string): number {
  return readdirSync(dir).filter((f) => f.startsWith("launch-")).length;
}

function received(dir: string): string[][] {
  const out: string[][] = [];
  for (let n = 0; existsSync(join(dir, `launch-${n}`)); ++n) {
    const path = join(dir, `received-${n}.jsonl`);
    out.push(
      existsSync(path)
        ? readFileSync(path, "utf8")
            .split("\n")
            .filter((l) => l !== "")
        : [],
    );
  }
  return out;
}

interface Call {
  outcome: Promise<{ ok: true; value: Json } | { ok: false; error: unknown }>;
  abort: AbortController;
}

// The keys of an expected error and the DictationError fields they name;
// `http_status` null means the reply stated no status.
const errorFields: Record<string, keyof DictationError> = {
  kind: "kind",
  stage: "stage",
  job_id: "jobId",
  ms: "ms",
  maybe_delivered: "maybeDelivered",
  http_status: "httpStatus",
  message: "message",
};

function checkError(err: unknown, want: Record<string, Json>, label: string): void {
  assert.ok(err instanceof DictationError, `${label}: ${String(err)}`);
  for (const [key, value] of Object.entries(want)) {
    if (key === "message_contains") {
      for (const part of value as string[])
        assert.ok(
          err.message.includes(part),
          `${label}: ${JSON.stringify(part)} not in ${JSON.stringify(err.message)}`,
        );
      continue;
    }
    const field = errorFields[key];
    if (field === undefined) throw new Error(`${label}: unknown error key ${key}`);
    assert.deepEqual(err[field], value, `${label}: ${key} (${err.kind}: ${err.message})`);
  }
}

function checkFields(got: Record<string, unknown>, want: Record<string, Json>, label: string): void {
  for (const [key, value] of Object.entries(want)) {
    const v = got[camel(key)];
    assert.ok(
      JSON.stringify(v) === JSON.stringify(expand(value)),
      `${label}: ${key} is ${JSON.stringify(v)?.slice(0, 200)}`,
    );
  }
}

/**
 * Work to do once, inside the next callback of a kind: "warning", "status",
 * "status:<job id>", "log:<msg>", "settled:<label>".
 */
type Hooks = Map<string, Array<() => void>>;

function hook(hooks: Hooks, event: string, fn: () => void): void {
  hooks.set(event, [...(hooks.get(event) ?? []), fn]);
}

function fire(hooks: Hooks, ...events: string[]): void {
  const run = events.flatMap((event) => {
    const fns = hooks.get(event) ?? [];
    hooks.delete(event);
    return fns;
  });
  for (const fn of run) fn();
}

function alive(pid: number): boolean {
  try {
    process.kill(pid, 0);
    return true;
  } catch (err) {
    return (err as NodeJS.ErrnoException).code === "EPERM";
  }
}

/** One scenario being run: the library, the stand-in's folder and what the host saw. */
interface Run {
  s: Scribelet;
  dir: string;
  calls: Map<string, Call>;
  /** Labels of the calls, in the order they settled. */
  settled: string[];
  states: string[];
  warnings: string[];
  logs: string[];
  statuses: string[];
  hooks: Hooks;
  /** The states seen when the steps ended, before the runner stops the library. */
  finalStates: string[];
}

function track(run: Run, label: string, p: Promise<Json>, abort: AbortController): void {
  const outcome = p.then(
    (value) => ({ ok: true as const, value }),
    (error: unknown) => ({ ok: false as const, error }),
  );
  void outcome.then(() => {
    run.settled.push(label);
    fire(run.hooks, `settled:${label}`);
  });
  run.calls.set(label, { outcome, abort });
}

// The steps, each named by its first key; "expect" and "from_callback" come
// first, as their steps also carry a "health" or "dictate" key.
const steps: Array<[string, (step: Json, run: Run) => void | Promise<void>]> = [
  [
    "expect",
    async (step, run) => {
      const call = run.calls.get(step.expect)!;
      const got = await within(call.outcome, `${step.expect} did not settle`);
      if (step.error) {
        assert.ok(!got.ok, `${step.expect}: succeeded with ${JSON.stringify(got.ok && got.value)?.slice(0, 300)}`);
        checkError(got.error, step.error, step.expect);
      } else {
        assert.ok(got.ok, `${step.expect}: failed with ${!got.ok && String(got.error)}`);
        checkFields(got.value, step.result ?? step.health, step.expect);
      }
    },
  ],
  [
    "from_callback",
    (step, run) => {
      const where = step.from_callback;
      const event = typeof where === "string" ? where : Object.entries(where)[0]!.join(":");
      const call = step.dictate ? "dictate" : "health";
      hook(run.hooks, event, () => void steps.find(([key]) => key === call)![1](step, run));
    },
  ],
  [
    "dictate",
    (step, run) => {
      const a = expand(step.dictate);
      const abort = new AbortController();
      const request: Record<string, unknown> = { wavPath: a.wav_path, signal: abort.signal };
      if ("job_id" in a) request.jobId = a.job_id;
      if ("source" in a) request.source = a.source;
      if ("options" in a) request.options = a.options;
      if ("cleanup" in a) request.cleanup = a.cleanup;
      if ("timeout" in a) request.timeoutMs = seconds(a.timeout);
      track(run, step.as, run.s.dictate(request as never), abort);
    },
  ],
  [
    "health",
    (step, run) => {
      const abort = new AbortController();
      const opts: { signal: AbortSignal; timeoutMs?: number } = { signal: abort.signal };
      if ("timeout" in step.health) opts.timeoutMs = seconds(step.health.timeout);
      track(run, step.as, run.s.health(opts), abort);
    },
  ],
  ["cancel", (step, run) => run.calls.get(step.cancel)!.abort.abort()],
  [
    "block_in_callback",
    (step, run) => {
      const { status, seconds: s } = step.block_in_callback;
      hook(run.hooks, `status:${status}`, () => {
        const until = Date.now() + seconds(s)!;
        while (Date.now() < until);
      });
    },
  ],
  [
    "await_status",
    (step, run) => until(() => run.statuses.includes(step.await_status), `a status of ${step.await_status}`),
  ],
  [
    "await_received",
    (step, run) =>
      until(() => received(run.dir).flat().length >= step.await_received, `${step.await_received} request lines`),
  ],
  ["stop", (step, run) => run.s.stop({ graceMs: seconds(step.stop.grace ?? 5) })],
  [
    "expect_order",
    async (step, run) => {
      const order = step.expect_order as string[];
      await until(() => order.every((x) => run.settled.includes(x)), "the calls to settle");
      assert.deepEqual(
        run.settled.filter((x) => order.includes(x)),
        order,
      );
    },
  ],
  ["expect_state", (step, run) => assert.equal(run.s.state, step.expect_state)],
  ["expect_launches", (step, run) => assert.equal(launches(run.dir), step.expect_launches)],
];

// The checks after the steps, by their key in "expect".
const finalChecks: Record<string, (want: Json, run: Run) => void | Promise<void>> = {
  states: (want, run) => assert.deepEqual(run.finalStates, want),
  launches: (want, run) => assert.equal(launches(run.dir), want),
  sent: (want, run) => assert.deepEqual(received(run.dir), want),
  sent_job_ids: (want, run) =>
    assert.deepEqual(
      received(run.dir).map((lines) => lines.map((l) => JSON.parse(l).job_id ?? "health")),
      want,
    ),
  warnings: (want, run) => {
    for (const part of want as string[]) {
      assert.ok(
        run.warnings.some((w) => w.includes(part)),
        `no warning with ${JSON.stringify(part)} in ${JSON.stringify(run.warnings)}`,
      );
    }
  },
  logs: (want, run) => assert.deepEqual(run.logs, want),
  statuses: (want, run) => assert.deepEqual(run.statuses, want),
  all_ended: async (want, run) => {
    if (!want) return;
    const pids = Array.from({ length: launches(run.dir) }, (_, n) =>
      Number(readFileSync(join(run.dir, `pid-${n}`), "utf8")),
    );
    await until(() => !pids.some(alive), "every stand-in to end");
  },
  launch_gaps_at_least: (want, run) => {
    const times = Array.from({ length: launches(run.dir) }, (_, n) =>
      Number(readFileSync(join(run.dir, `launch-${n}`), "utf8")),
    );
    (want as number[]).forEach((least, i) => {
      if (i + 1 >= times.length) return;
      const gap = times[i + 1]! - times[i]!;
      assert.ok(gap >= least, `started again after ${gap.toFixed(3)} s, before the back-off of ${least} s`);
    });
  },
};

// The start options of a scenario, as the library's.
const startOptions: Record<string, (value: Json) => Record<string, unknown>> = {
  restart: (r) => ({
    restart: {
      maxRestarts: r.max_restarts,
      windowMs: seconds(r.window),
      initialDelayMs: seconds(r.initial_delay),
      maxDelayMs: seconds(r.max_delay),
    },
  }),
  ready_timeout: (t) => ({ readyTimeoutMs: seconds(t) }),
  restart_decision: (how) => ({ restart: unusableDecisions[how as string] }),
};

// Restart decisions that give no usable answer, by the scenario's name.
const unusableDecisions: Record<string, () => unknown> = {
  raise: () => {
    throw new Error("the policy broke");
  },
  none: () => undefined,
  nan: () => ({ action: "restart", delayMs: NaN }),
};

function known<T>(table: Record<string, T>, key: string, where: string): T {
  const entry = table[key];
  if (entry === undefined) throw new Error(`unknown ${where} ${JSON.stringify(key)}`);
  return entry;
}

const files = readdirSync(conformance)
  .filter((f) => f.endsWith(".json"))
  .sort();

for (const file of files) {
  test(`conformance: ${file}`, { timeout: 120_000 }, async () => {
    const path = join(conformance, file);
    const scenario = JSON.parse(readFileSync(path, "utf8"));
    const dir = mkdtempSync(join(tmpdir(), "scribelet-conformance-"));
    const hooks: Hooks = new Map();
    const seen = { states: [] as string[], logs: [] as string[], statuses: [] as string[], hooks };
    const options: Record<string, unknown> = { readyTimeoutMs: seconds(10) };
    for (const [key, value] of Object.entries(scenario.start ?? {}))
      Object.assign(options, known(startOptions, key, "start option")(value));
    const start = () =>
      Scribelet.start({
        binary: standIn,
        apiUrl: "http://stand-in.invalid",
        env: { SCRIBELET_SCENARIO: path, SCRIBELET_STANDIN_DIR: dir },
        onState: (e) => void seen.states.push(e.state),
        onLog: (m) => {
          seen.logs.push(m.msg);
          fire(hooks, `log:${m.msg}`);
        },
        onStatus: (m) => {
          seen.statuses.push(m.jobId);
          fire(hooks, "status", `status:${m.jobId}`);
        },
        ...options,
      });

    try {
      if (scenario.start_error) {
        const want = scenario.start_error;
        const err = await start().then(
          (s) => {
            void s.stop();
            assert.fail("start() succeeded");
          },
          (e: unknown) => e as Error & { reason?: unknown; status?: unknown },
        );
        // The type that says what failed: its reason and exit status.
        if ("reason" in err) assert.equal(err.reason, want.reason);
        if ("status" in want) assert.equal((err as { code?: unknown }).code, want.status);
        for (const part of want.message_contains ?? [])
          assert.ok(err.message.includes(part), `${part} not in ${err.message}`);
        return;
      }

      const run: Run = {
        s: await start(),
        dir,
        calls: new Map(),
        settled: [],
        warnings: [],
        finalStates: [],
        ...seen,
      };
      run.s.on("warning", (w) => {
        run.warnings.push(w);
        fire(hooks, "warning");
      });
      try {
        for (const step of scenario.steps as Json[]) {
          const kind = steps.find(([key]) => key in step);
          if (!kind) throw new Error(`unknown step ${JSON.stringify(step)}`);
          await kind[1](step, run);
        }
        run.finalStates = [...run.states];
      } finally {
        await within(run.s.stop({ graceMs: 1000 }), "stop() did not return");
      }
      for (const [key, want] of Object.entries(scenario.expect ?? {}))
        await known(finalChecks, key, "check")(want, run);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });
}
