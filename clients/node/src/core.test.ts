// The ordering core over a fake transport: what is written when, and which
// reply answers which call.
import assert from "node:assert/strict";
import { test } from "node:test";

import { DictationError, maxLineBytes, Scribelet, type StateEvent } from "./core.js";
import { fakeSidecars, ManualClock, until } from "./test-support.js";

const ready = { type: "ready", api_url: "http://127.0.0.1:9", healthy: true };

async function started(extra: Partial<Parameters<typeof Scribelet.start>[0]> = {}) {
  const fake = fakeSidecars();
  const states: StateEvent[] = [];
  const starting = Scribelet.start({
    apiUrl: "http://127.0.0.1:9",
    transport: fake.launcher,
    onState: (e) => states.push(e),
    ...extra,
  });
  fake.procs[0]!.say(ready);
  const s = await starting;
  return { s, fake, states, first: fake.procs[0]! };
}

/** Settles a promise into a value or its DictationError, for assertions. */
function outcome<T>(p: Promise<T>): Promise<T | DictationError> {
  return p.catch((e: unknown) => {
    if (e instanceof DictationError) return e;
    throw e;
  });
}

const flush = () => new Promise((ok) => setImmediate(ok));

test("replies are matched to calls by order, one request on the wire at a time", { timeout: 5000 }, async () => {
  const { s, first: p } = await started();
  assert.equal(p.env.DICTATION_API_URL, "http://127.0.0.1:9");
  const logs: string[] = [];
  s.on("log", (l) => logs.push(l.msg));

  const health = s.health();
  const a = outcome(s.dictate({ wavPath: "a.wav", jobId: "A" }));
  const b = s.dictate({
    wavPath: "b.wav",
    jobId: "B",
    source: "hotkey",
    cleanup: false,
    options: { output_type: "note" },
  });
  assert.deepEqual(p.written, ['{"type":"health"}'], "only the first request is written");

  p.say({ type: "health_result", ok: false, detail: "no 200 from http://127.0.0.1:9/health" });
  p.say({ type: "log", level: "info", msg: "health check: ok=false" });
  assert.deepEqual(await health, { ok: false, detail: "no 200 from http://127.0.0.1:9/health" });
  assert.equal(p.written[1], '{"type":"dictate","job_id":"A","wav_path":"a.wav","facts":true}');

  // An error without a job id (as for a line that did not decode) still answers A.
  p.say({ type: "log", level: "info", msg: "[mic] uploading 10 bytes to /dictate" });
  p.say({ type: "status", job_id: "A", state: "sending", source: "mic" });
  p.say({ type: "error", stage: "protocol", error: "bad json: something" });
  const errA = await a;
  assert.ok(errA instanceof DictationError);
  assert.deepEqual(
    [errA.kind, errA.stage, errA.jobId, errA.message],
    ["protocol", "protocol", "A", "bad json: something"],
  );

  assert.equal(
    p.written[2],
    '{"type":"dictate","job_id":"B","wav_path":"b.wav","source":"hotkey","dictation_options":"{\\"output_type\\":\\"note\\"}","cleanup":false,"facts":true}',
  );
  p.say({ type: "result", job_id: "B", source: "hotkey", raw_text: "hi", output_type: "note", ms: 7 });
  assert.deepEqual(await b, {
    jobId: "B",
    source: "hotkey",
    rawText: "hi",
    cleanedText: "",
    outputType: "note",
    applied: [],
    ms: 7,
  });
  assert.deepEqual(logs, ["health check: ok=false", "[mic] uploading 10 bytes to /dictate"]);
  assert.equal(p.written.length, 3);
  await s.stop();
});

test("invalid calls are refused before anything is written", { timeout: 5000 }, async () => {
  const { s, first: p } = await started();
  const longPath = (n: number) => "x".repeat(n);
  // The line {"type":"dictate","job_id":"L","wav_path":"…","facts":true} and its line feed.
  const overhead = '{"type":"dictate","job_id":"L","wav_path":"","facts":true}'.length + 1;
  const cases: Array<[string, unknown, RegExp]> = [
    ["no request", undefined, /must be an object/],
    ["no wavPath", {}, /wavPath is required/],
    ["empty wavPath", { wavPath: "" }, /wavPath must not be empty/],
    ["wavPath a number", { wavPath: 3 }, /wavPath must be a string, not a number/],
    ["jobId a number", { wavPath: "a.wav", jobId: 7 }, /jobId must be a string, not a number/],
    ["source an object", { wavPath: "a.wav", source: {} }, /source must be a string, not an object/],
    ["options a number", { wavPath: "a.wav", options: 1 }, /options must be a string or an object, not a number/],
    ["options an array", { wavPath: "a.wav", options: ["x"] }, /not an array/],
    ["options not JSON", { wavPath: "a.wav", options: { n: 10n } }, /cannot be written as JSON/],
    ["cleanup a string", { wavPath: "a.wav", cleanup: "false" }, /cleanup must be true or false, not a string/],
    ["lone surrogate", { wavPath: "a.wav", jobId: "a\ud800" }, /unpaired surrogate/],
    ["timeoutMs zero", { wavPath: "a.wav", timeoutMs: 0 }, /timeoutMs must be a positive number/],
    ["signal not a signal", { wavPath: "a.wav", signal: {} }, /signal must be an AbortSignal/],
    ["line one byte over", { wavPath: longPath(maxLineBytes - overhead + 1), jobId: "L" }, /would be 1048577 bytes/],
  ];
  for (const [name, request, message] of cases) {
    const err = await outcome(s.dictate(request as never));
    assert.ok(err instanceof DictationError, name);
    assert.equal(err.kind, "protocol", name);
    assert.match(err.message, message, name);
  }
  assert.deepEqual(p.written, []);

  // A line of exactly 1 MiB with its line feed is sent.
  const fits = s.dictate({ wavPath: longPath(maxLineBytes - overhead), jobId: "L" });
  assert.equal(p.written.length, 1);
  assert.equal(Buffer.byteLength(p.written[0]! + "\n"), maxLineBytes);
  p.say({ type: "error", job_id: "L", stage: "read", error: "read wav: too long" });
  await assert.rejects(fits, { kind: "read" });
  await s.stop();
  assert.ok(p.inputClosed);
  assert.equal(s.state, "stopped");
  await assert.rejects(s.health(), { kind: "exited", message: "scribelet has been stopped" });
});

test(
  "a cancelled or timed-out job in hand ends the sidecar; the queue goes to the next one",
  { timeout: 5000 },
  async () => {
    const { s, fake, states, first } = await started();
    const abort = new AbortController();
    const inHand = outcome(s.dictate({ wavPath: "a.wav", jobId: "A", signal: abort.signal }));
    const dropped = new AbortController();
    const queuedCancelled = outcome(s.dictate({ wavPath: "b.wav", jobId: "B", signal: dropped.signal }));
    const later = s.dictate({ wavPath: "c.wav", jobId: "C", timeoutMs: 60_000 });
    first.say({ type: "status", job_id: "A", state: "sending", source: "mic" });

    dropped.abort();
    const b = await queuedCancelled;
    assert.ok(b instanceof DictationError);
    assert.deepEqual([b.kind, b.jobId, b.maybeDelivered], ["cancelled", "B", false]);
    assert.equal(fake.procs.length, 1, "a queued job is dropped without a restart");

    abort.abort();
    const a = await inHand;
    assert.ok(a instanceof DictationError);
    assert.deepEqual([a.kind, a.jobId, a.maybeDelivered], ["cancelled", "A", true]);
    assert.deepEqual(first.kills, [false]);
    assert.equal(fake.procs.length, 2);
    const second = fake.procs[1]!;
    first.say({ type: "result", job_id: "A" }); // late lines of the old process are ignored
    first.exit(null, "SIGTERM");
    second.say(ready);
    assert.deepEqual(second.written, ['{"type":"dictate","job_id":"C","wav_path":"c.wav","facts":true}']);
    second.say({ type: "result", job_id: "C", raw_text: "c" });
    assert.equal((await later).rawText, "c");

    // A time-out while in hand works the same way.
    const slow = outcome(s.dictate({ wavPath: "d.wav", jobId: "D", timeoutMs: 30 }));
    const d = await slow;
    assert.ok(d instanceof DictationError);
    assert.deepEqual([d.kind, d.maybeDelivered], ["timeout", true], "written, so it may have been sent");
    assert.deepEqual(second.kills, [false]);
    assert.equal(fake.procs.length, 3);
    assert.deepEqual(
      states.map((e) => e.state),
      ["starting", "ready", "restarting", "ready", "restarting"],
    );
    await s.stop();
  },
);

test("a back-off allowing 100 restarts or more still gives up after one exit too many", () => {
  for (const maxRestarts of [100, 150]) {
    const fake = fakeSidecars();
    const clock = new ManualClock();
    void Scribelet.start({
      apiUrl: "http://127.0.0.1:9",
      transport: fake.launcher,
      clock,
      restart: { maxRestarts, initialDelayMs: 0, maxDelayMs: 0, windowMs: 60_000 },
    }).then((s) => s.stop());
    fake.procs[0]!.say(ready);
    const states: string[] = [];
    for (let exits = 1; exits <= maxRestarts + 1; ++exits) {
      fake.procs[exits - 1]!.exit(1);
      clock.advance(0);
      states.push(fake.procs.length > exits ? "restarted" : "gave up");
    }
    assert.deepEqual(
      states,
      [...Array<string>(maxRestarts).fill("restarted"), "gave up"],
      `maxRestarts ${maxRestarts}`,
    );
  }
});

test("a crashing sidecar is restarted with back-off, then given up on", { timeout: 5000 }, async () => {
  const { s, fake, states, first } = await started({
    restart: { maxRestarts: 2, initialDelayMs: 5, windowMs: 60_000 },
  });
  const inHand = outcome(s.dictate({ wavPath: "a.wav", jobId: "A" }));
  const queued = s.dictate({ wavPath: "b.wav", jobId: "B" });
  first.say({ type: "status", job_id: "A", state: "sending", source: "mic" });
  first.handlers.stderr("scribelet: [mic] uploading 10 bytes to /dictate");
  first.exit(null, "SIGKILL");
  const a = await inHand;
  assert.ok(a instanceof DictationError);
  assert.deepEqual([a.kind, a.maybeDelivered], ["exited", true]);
  assert.match(a.message, /killed by signal SIGKILL/);

  await until(() => fake.procs.length === 2, 2000, "the first restart");
  fake.procs[1]!.say(ready);
  assert.deepEqual(
    fake.procs[1]!.written,
    ['{"type":"dictate","job_id":"B","wav_path":"b.wav","facts":true}'],
    "the queued job is sent again",
  );
  fake.procs[1]!.exit(1); // before it answers: B fails as well, and is not sent again
  await assert.rejects(queued, { kind: "exited", maybeDelivered: true });

  const waiting = outcome(s.dictate({ wavPath: "c.wav", jobId: "C" }));
  await until(() => fake.procs.length === 3, 2000, "the second restart");
  fake.procs[2]!.exit(1); // before ready: the third exit in the window is one too many
  const c = await waiting;
  assert.ok(c instanceof DictationError);
  assert.equal(c.kind, "exited");
  assert.match(
    c.message,
    /exited 3 times within 60000 ms; gave up restarting it \(last: exit status 1\).*uploading 10 bytes/,
  );
  assert.equal(s.state, "failed");
  assert.deepEqual(
    states.map((e) => e.state),
    ["starting", "ready", "restarting", "ready", "restarting", "failed"],
  );
  await assert.rejects(s.health(), { kind: "exited", message: /gave up restarting/ });
  await flush();
  assert.equal(fake.procs.length, 3);
});
