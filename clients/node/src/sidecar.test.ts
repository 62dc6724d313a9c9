// The library against the built scribelet and scribelet-devservice.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { chmodSync, writeFileSync } from "node:fs";
import { join } from "node:path";

import { DictationError, Scribelet, StartError, type StateEvent, type StatusMessage } from "./index.js";
import {
  closedPort,
  sampleWav,
  scratchDir,
  scribeletBinary,
  startDevservice,
  until,
  writeWav,
  type Devservice,
} from "./test-support.js";

const services: Devservice[] = [];
const sidecars: Scribelet[] = [];
const scratch = scratchDir();

async function service(...flags: string[]): Promise<string> {
  const s = await startDevservice(...flags);
  services.push(s);
  return s.url;
}

async function sidecar(apiUrl: string, extra: Partial<Parameters<typeof Scribelet.start>[0]> = {}): Promise<Scribelet> {
  const s = await Scribelet.start({ binary: scribeletBinary(), apiUrl, ...extra });
  sidecars.push(s);
  return s;
}

function failure(p: Promise<unknown>): Promise<DictationError> {
  return p.then(
    (v) => assert.fail(`expected a DictationError, got ${JSON.stringify(v)}`),
    (e: unknown) => {
      assert.ok(e instanceof DictationError, String(e));
      return e;
    },
  );
}

after(async () => {
  await Promise.all(sidecars.map((s) => s.stop({ graceMs: 1000 })));
  await Promise.all(services.map((s) => s.stop()));
  scratch.remove();
});

describe("against the built sidecar", { timeout: 60_000 }, () => {
  let url: string;
  before(async () => {
    url = await service();
  });

  test("results, and every kind of failure the sidecar reports", { timeout: 30_000 }, async () => {
    const s = await sidecar(url);
    assert.deepEqual(s.ready, { apiUrl: url, healthy: true });
    assert.deepEqual(await s.health(), { ok: true, detail: url });

    const plain = await s.dictate({ wavPath: sampleWav, jobId: "j1", source: "hotkey" });
    assert.equal(plain.jobId, "j1");
    assert.equal(plain.source, "hotkey");
    assert.equal(plain.cleanedText, "So this is a quick test of dictation, and it works.");
    assert.equal(plain.outputType, "prose");
    assert.ok(plain.applied.includes("spoken_punctuation"));

    const raw = await s.dictate({ wavPath: sampleWav, cleanup: false, options: { output_type: "note" } });
    assert.equal(raw.source, "mic");
    assert.equal(raw.cleanedText, raw.rawText);
    assert.equal(raw.outputType, "note");
    assert.deepEqual(raw.applied, []);

    const read = await failure(s.dictate({ wavPath: join(scratch.dir, "missing.wav"), jobId: "r" }));
    assert.deepEqual(
      [read.kind, read.stage, read.jobId, read.maybeDelivered, read.httpStatus],
      ["read", "read", "r", false, null],
    );
    assert.match(read.message, /^read wav: /);

    const invalid = await failure(s.dictate({ wavPath: sampleWav, cleanup: "false" as unknown as boolean }));
    assert.equal(invalid.kind, "protocol");

    const cases: Array<{
      name: string;
      apiUrl: () => Promise<string>;
      kind: string;
      stage: string;
      message: RegExp;
      sent: boolean;
      httpStatus?: number;
    }> = [
      {
        name: "the service names a stage",
        apiUrl: () => service("--fail-every", "1", "--fail-status", "502", "--fail-stage", "transcribe"),
        kind: "service",
        stage: "transcribe",
        message: /^transcribe: API returned 502: failure injected on dictation 1$/,
        sent: true,
        httpStatus: 502,
      },
      {
        name: "the service names a stage that the sidecar also uses",
        apiUrl: () => service("--fail-every", "1", "--fail-status", "503", "--fail-stage", "network"),
        kind: "service",
        stage: "network",
        message: /^network: API returned 503: /,
        sent: true,
        httpStatus: 503,
      },
      {
        name: "the service names none",
        apiUrl: () => service("--fail-every", "1", "--fail-stage="),
        kind: "api",
        stage: "api",
        message: /^api: API returned 500: /,
        sent: true,
        httpStatus: 500,
      },
      {
        name: "nothing listens",
        apiUrl: async () => `http://127.0.0.1:${await closedPort()}`,
        kind: "network",
        stage: "network",
        message: /^network: cannot reach API at /,
        sent: false,
      },
      {
        name: "a name that does not resolve",
        apiUrl: async () => "http://no-such-host.invalid",
        kind: "network",
        stage: "network",
        message: /^network: cannot reach API at .*resolve/,
        sent: false,
      },
      {
        name: "a URL that cannot be parsed",
        apiUrl: async () => "http://127.0.0.1:99999",
        kind: "upload",
        stage: "upload",
        message: /^upload: invalid URL /,
        sent: false,
      },
    ];
    for (const c of cases) {
      const other = await sidecar(await c.apiUrl());
      const err = await failure(other.dictate({ wavPath: sampleWav, jobId: c.name }));
      assert.deepEqual(
        [err.kind, err.stage, err.jobId, err.maybeDelivered, err.httpStatus],
        [c.kind, c.stage, c.name, c.sent, c.httpStatus ?? null],
        c.name,
      );
      assert.match(err.message, c.message, c.name);
      // The next request is still answered.
      assert.equal(typeof (await other.health()).ok, "boolean", c.name);
      await other.stop();
    }
  });

  test("a queue of many jobs is answered in order", { timeout: 30_000 }, async () => {
    const s = await sidecar(url);
    const wav = join(scratch.dir, "short.wav");
    writeWav(wav, "um short note period");
    const finished: string[] = [];
    const calls = Array.from({ length: 100 }, (_, i) => {
      const jobId = `q${i}`;
      const p =
        i % 10 === 5
          ? failure(s.dictate({ wavPath: join(scratch.dir, "none.wav"), jobId })).then((e) => `${e.jobId} ${e.kind}`)
          : i % 10 === 9
            ? s.health().then((h) => String(h.ok))
            : s.dictate({ wavPath: wav, jobId }).then((r) => `${r.jobId} ${r.cleanedText}`);
      return p.then((v) => {
        finished.push(jobId);
        return v;
      });
    });
    assert.equal(s.queued, 99);
    const answers = await Promise.all(calls);
    assert.deepEqual(
      finished,
      Array.from({ length: 100 }, (_, i) => `q${i}`),
    );
    answers.forEach((a, i) => {
      const want = i % 10 === 5 ? `q${i} read` : i % 10 === 9 ? "true" : `q${i} Short note.`;
      assert.equal(a, want);
    });
  });

  test(
    "transcripts of several hundred KB, with standard error flooded and never looked at",
    { timeout: 30_000 },
    async () => {
      // Each result is a line of some 400 KB, and so is its log line on
      // standard error: far more than a pipe holds, and nobody here reads it.
      const s = await sidecar(url);
      const words = "dictation ".repeat(40_000).trim();
      const wav = join(scratch.dir, "long.wav");
      writeWav(wav, words);
      for (let i = 0; i < 3; ++i) {
        const r = await s.dictate({ wavPath: wav, cleanup: false });
        assert.equal(r.rawText, words);
      }
    },
  );
});

describe("ending and restarting the sidecar", { timeout: 60_000 }, () => {
  test("cancel of a queued and of the in-flight job; the next job still succeeds", { timeout: 30_000 }, async () => {
    const slow = await service("--latency-ms", "1500");
    const statuses: StatusMessage[] = [];
    const states: StateEvent[] = [];
    const s = await sidecar(slow, { onStatus: (m) => statuses.push(m), onState: (e) => states.push(e) });
    const firstPid = s.pid;
    const abortFirst = new AbortController();
    const abortSecond = new AbortController();
    const first = failure(s.dictate({ wavPath: sampleWav, jobId: "c1", signal: abortFirst.signal }));
    const second = failure(s.dictate({ wavPath: sampleWav, jobId: "c2", signal: abortSecond.signal }));
    const third = s.dictate({ wavPath: sampleWav, jobId: "c3" });
    await until(() => statuses.length === 1, 10_000, "the upload of c1");
    abortSecond.abort();
    abortFirst.abort();
    const [e1, e2] = await Promise.all([first, second]);
    assert.deepEqual([e1.kind, e1.jobId, e1.maybeDelivered], ["cancelled", "c1", true]);
    assert.deepEqual([e2.kind, e2.jobId, e2.maybeDelivered], ["cancelled", "c2", false]);
    assert.equal((await third).jobId, "c3");
    assert.deepEqual(
      statuses.map((m) => m.jobId),
      ["c1", "c3"],
      "c2 was never sent",
    );
    assert.notEqual(s.pid, firstPid);
    assert.deepEqual(
      states.map((e) => e.state),
      ["starting", "ready", "restarting", "ready"],
    );

    // A time-out against a service that never answers the second upload.
    const hanging = await service("--hang-every", "2");
    const h = await sidecar(hanging);
    await h.dictate({ wavPath: sampleWav });
    const timedOut = await failure(h.dictate({ wavPath: sampleWav, jobId: "t", timeoutMs: 1000 }));
    assert.deepEqual([timedOut.kind, timedOut.maybeDelivered], ["timeout", true]);
    assert.ok(timedOut.ms >= 900, `ms is ${timedOut.ms}`);
    assert.equal((await h.dictate({ wavPath: sampleWav, jobId: "after" })).jobId, "after");
  });

  test(
    "a sidecar killed mid-upload is restarted; the queued job is sent to the new one",
    { timeout: 30_000 },
    async () => {
      const slow = await service("--latency-ms", "1000");
      const states: StateEvent[] = [];
      const s = await sidecar(slow, { onState: (e) => states.push(e) });
      const sending = new Promise<void>((ok) => s.on("status", () => ok()));
      const killed = failure(s.dictate({ wavPath: sampleWav, jobId: "k1" }));
      const queued = s.dictate({ wavPath: sampleWav, jobId: "k2" });
      await sending;
      process.kill(s.pid!, "SIGKILL");
      const err = await killed;
      assert.deepEqual([err.kind, err.maybeDelivered], ["exited", true]);
      assert.match(err.message, /killed by signal SIGKILL/);
      assert.equal((await queued).jobId, "k2");
      assert.deepEqual(
        states.map((e) => e.state),
        ["starting", "ready", "restarting", "ready"],
      );
    },
  );

  test("stop with a job in flight answers it first", { timeout: 30_000 }, async () => {
    const slow = await service("--latency-ms", "800");
    const s = await sidecar(slow);
    const sending = new Promise<void>((ok) => s.on("status", () => ok()));
    const inFlight = s.dictate({ wavPath: sampleWav, jobId: "s1" });
    const notSent = failure(s.dictate({ wavPath: sampleWav, jobId: "s2" }));
    await sending;
    const pid = s.pid!;
    await s.stop();
    assert.equal((await inFlight).jobId, "s1");
    assert.equal((await notSent).kind, "cancelled");
    assert.equal(s.state, "stopped");
    assert.throws(() => process.kill(pid, 0), { code: "ESRCH" });
    assert.equal((await failure(s.dictate({ wavPath: sampleWav }))).kind, "exited");
  });

  test("a sidecar that cannot start rejects start() with a StartError saying why", { timeout: 15_000 }, async () => {
    await assert.rejects(Scribelet.start({ binary: scribeletBinary(), apiUrl: "  " }), /apiUrl is required/);
    const script = (name: string, body: string, mode = 0o755) => {
      const path = join(scratch.dir, name);
      writeFileSync(path, `#!/bin/sh\n${body}\n`);
      chmodSync(path, mode);
      return path;
    };
    const cases: Array<{
      name: string;
      binary: string;
      cwd?: string;
      readyTimeoutMs?: number;
      reason: string;
      message: RegExp;
      code?: number;
    }> = [
      {
        name: "no binary",
        binary: join(scratch.dir, "no-such-binary"),
        reason: "binary-missing",
        message: /no-such-binary: no such program/,
      },
      {
        name: "not executable",
        binary: script("plain", "exit 0", 0o644),
        reason: "not-executable",
        message: /plain: it is not executable/,
      },
      {
        name: "no working directory",
        binary: scribeletBinary(),
        cwd: join(scratch.dir, "no-such-dir"),
        reason: "cwd-missing",
        message: /the working directory .*no-such-dir does not exist/,
      },
      {
        name: "exits at once",
        binary: script("exits", "echo 'cannot open the device' >&2; exit 3"),
        reason: "exited",
        message: /did not start: exit status 3; standard error ended with: cannot open the device/,
        code: 3,
      },
      {
        name: "no ready line",
        binary: script("silent", "exec sleep 30"),
        readyTimeoutMs: 200,
        reason: "no-ready-line",
        message: /no ready line within 200 ms, then killed by signal SIGTERM/,
      },
      {
        name: "a line over 64 MiB",
        binary: script("flood", "head -c 70000000 /dev/zero | tr '\\0' a; sleep 30"),
        reason: "exited",
        message: /a line of standard output longer than 67108864 bytes/,
      },
    ];
    for (const c of cases) {
      const err = await Scribelet.start({
        binary: c.binary,
        cwd: c.cwd,
        apiUrl: "http://127.0.0.1:9",
        readyTimeoutMs: c.readyTimeoutMs,
      }).then(
        () => assert.fail(`${c.name}: started`),
        (e: unknown) => e,
      );
      assert.ok(err instanceof StartError, `${c.name}: ${String(err)}`);
      assert.equal(err.reason, c.reason, c.name);
      assert.match(err.message, c.message, c.name);
      if (c.code !== undefined) assert.equal(err.code, c.code, c.name);
    }
  });
});
