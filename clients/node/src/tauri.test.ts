// The Tauri adapter against a stand-in of the shell plugin's Command (Tauri
// cannot run here), which runs the built sidecar underneath.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import { constants } from "node:os";
import { dirname, join } from "node:path";
import { after, test } from "node:test";
import { fileURLToPath } from "node:url";

import {
  DictationError,
  Scribelet,
  StartError,
  StopError,
  tauriTransport,
  type TauriChild,
  type TauriCommand,
} from "./tauri.js";
import { LineSplitter } from "./lines.js";
import { sampleWav, scribeletBinary, startDevservice, type Devservice } from "./test-support.js";

type Listener = (value: never) => void;

class Emitter {
  private readonly listeners = new Map<string, Listener[]>();
  on(event: string, listener: Listener): this {
    this.listeners.set(event, [...(this.listeners.get(event) ?? []), listener]);
    return this;
  }
  emit(event: string, value: unknown): void {
    for (const fn of this.listeners.get(event) ?? []) (fn as (v: unknown) => void)(value);
  }
}

/**
 * Behaves as the plugin's Command does: text mode gives one event per line
 * (its line feed kept), raw mode chunks of bytes as arrays of numbers (as
 * they cross the IPC bridge); Child can write and kill, not close input.
 */
class FakeCommand extends Emitter {
  readonly stdout = new Emitter();
  readonly stderr = new Emitter();
  env: Record<string, string> = {};

  constructor(
    private readonly encoding: "raw" | "utf-8",
    /** What the app may not do, as without the shell plugin's permission. */
    private readonly refused: { write?: boolean; kill?: boolean } = {},
  ) {
    super();
  }

  spawn(): Promise<TauriChild> {
    const child = spawn(scribeletBinary(), [], { env: { ...process.env, ...this.env }, stdio: "pipe" });
    for (const [stream, emitter] of [
      [child.stdout, this.stdout],
      [child.stderr, this.stderr],
    ] as const) {
      const lines = new LineSplitter((line) => emitter.emit("data", line + "\n"));
      stream.on("data", (chunk: Buffer) =>
        this.encoding === "raw" ? emitter.emit("data", Array.from(chunk)) : lines.push(chunk),
      );
    }
    child.on("close", (code, signal) =>
      this.emit("close", { code, signal: signal ? constants.signals[signal] : null }),
    );
    return Promise.resolve({
      pid: child.pid!,
      write: async (data) => {
        if (this.refused.write) throw "shell.stdin_write not allowed";
        child.stdin.write(typeof data === "string" ? data : Buffer.from(data));
      },
      kill: async () => {
        if (this.refused.kill) throw "shell.kill not allowed";
        child.kill("SIGKILL");
      },
    });
  }
}

let devservice: Devservice | undefined;
after(() => devservice?.stop());

for (const encoding of ["raw", "utf-8"] as const) {
  test(`over the shell plugin's Command (${encoding} output)`, { timeout: 20_000 }, async () => {
    devservice ??= await startDevservice("--latency-ms", "300");
    const commands: FakeCommand[] = [];
    const transport = tauriTransport((env) => {
      const c = new FakeCommand(encoding);
      c.env = env;
      commands.push(c);
      return c as TauriCommand;
    });
    const s = await Scribelet.start({ apiUrl: devservice.url, transport });
    assert.equal(commands[0]!.env.DICTATION_API_URL, devservice.url);
    assert.deepEqual(await s.health(), { ok: true, detail: devservice.url });
    const r = await s.dictate({ wavPath: sampleWav, jobId: "t1" });
    assert.equal(r.cleanedText, "So this is a quick test of dictation, and it works.");

    // Without a way to close input, stop waits for the answer in hand, then kills.
    const sending = new Promise<void>((ok) => s.on("status", () => ok()));
    const inFlight = s.dictate({ wavPath: sampleWav, jobId: "t2" });
    await sending;
    await s.stop();
    assert.equal((await inFlight).jobId, "t2");
    assert.equal(s.state, "stopped");
  });
}

test("a spawn the shell plugin refuses fails the start as spawn-failed", { timeout: 5000 }, async () => {
  const refusing = new FakeCommand("raw");
  refusing.spawn = () => Promise.reject(new Error("shell.spawn not allowed"));
  const err = await Scribelet.start({
    apiUrl: "http://127.0.0.1:9",
    transport: tauriTransport(() => refusing as TauriCommand),
  }).catch((e: unknown) => e);
  assert.ok(err instanceof StartError, String(err));
  assert.equal(err.reason, "spawn-failed");
  assert.match(err.message, /shell\.spawn not allowed/);
});

test(
  "without permission to write, a dictation fails at once and the sidecar is ended",
  { timeout: 10_000 },
  async () => {
    const commands: FakeCommand[] = [];
    const s = await Scribelet.start({
      apiUrl: "http://127.0.0.1:9",
      restart: false,
      transport: tauriTransport((env) => {
        const c = new FakeCommand("raw", { write: true });
        c.env = env;
        commands.push(c);
        return c as TauriCommand;
      }),
    });
    const warnings: string[] = [];
    s.on("warning", (w) => warnings.push(w));
    const err = await s.dictate({ wavPath: sampleWav }).catch((e: unknown) => e);
    assert.ok(err instanceof DictationError, String(err));
    assert.equal(err.kind, "exited");
    assert.match(err.message, /a write to it failed/);
    assert.deepEqual(warnings, ["write failed: shell.stdin_write not allowed"]);
    assert.equal(s.state, "failed");
    assert.equal(s.pid, undefined);
    await s.stop();
  },
);

test(
  "without permission to kill, stop() rejects and names the sidecar still running",
  { timeout: 10_000 },
  async () => {
    const s = await Scribelet.start({
      apiUrl: "http://127.0.0.1:9",
      transport: tauriTransport((env) => {
        const c = new FakeCommand("raw", { kill: true });
        c.env = env;
        return c as TauriCommand;
      }),
    });
    const pid = s.pid!;
    try {
      const err = await s.stop({ graceMs: 100 }).catch((e: unknown) => e);
      assert.ok(err instanceof StopError, String(err));
      assert.equal(
        err.message,
        `scribelet (pid ${pid}) is still running: it could not be ended (shell.kill not allowed)`,
      );
      assert.deepEqual(err.pids, [pid]);
      assert.equal(s.state, "failed");
      assert.equal(s.pid, pid);
      process.kill(pid, 0); // it does run
    } finally {
      process.kill(pid, "SIGKILL");
    }
  },
);

test("the modules a webview loads import nothing from Node", () => {
  const dist = dirname(fileURLToPath(import.meta.url));
  const webviewModules = [
    "tauri.js",
    "core.js",
    "scribelet.js",
    "queue.js",
    "supervisor.js",
    "restart.js",
    "errors.js",
    "requests.js",
    "messages.js",
    "correlation.js",
    "events.js",
    "options.js",
    "transport.js",
    "clock.js",
    "lines.js",
  ];
  for (const file of webviewModules) {
    const text = readFileSync(join(dist, file), "utf8");
    assert.doesNotMatch(text, /from\s+["']node:|require\(/, file);
    assert.doesNotMatch(text, /\bprocess\.[a-z]+\b(?!\s+[a-z])|\bBuffer\.[a-z]+\(/, file);
  }
});
