// Test support: the built binaries, the stand-in service, recordings. Not
// part of the package.

import { spawn, type ChildProcess } from "node:child_process";
import { chmodSync, copyFileSync, cpSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

import type { Clock, Timer } from "./clock.js";
import { packagedBinary, sidecarPackageName } from "./locate.js";
import type { SpawnSidecar, TransportHandlers } from "./transport.js";

function required(name: string): string {
  const value = process.env[name];
  if (!value) throw new Error(`${name} must name the built binary (scripts/test-node.sh sets it)`);
  return value;
}

export const scribeletBinary = (): string => required("SCRIBELET_BIN");
export const devserviceBinary = (): string => required("SCRIBELET_DEVSERVICE");
/** The words of the spoken sample recording, as the dev service reads them. */
export const sampleWords = "um so this is a quick test of dictation comma and it works period";
/** A recording that the dev service transcribes as the spoken sample, made for this run. */
export const sampleWav = (() => {
  const dir = mkdtempSync(join(tmpdir(), "scribelet-host-sample-"));
  process.on("exit", () => rmSync(dir, { recursive: true, force: true }));
  const path = join(dir, "sample.wav");
  writeWav(path, sampleWords);
  return path;
})();

export interface Devservice {
  url: string;
  stop(): Promise<void>;
}

/** Starts scribelet-devservice on a free port of 127.0.0.1 with the given flags. */
export async function startDevservice(...flags: string[]): Promise<Devservice> {
  const child: ChildProcess = spawn(devserviceBinary(), ["--host", "127.0.0.1", "--port", "0", ...flags], {
    stdio: ["ignore", "pipe", "pipe"],
  });
  child.stderr!.resume();
  const url = await new Promise<string>((ok, fail) => {
    const timer = setTimeout(() => fail(new Error("the dev service did not report its port within 10 s")), 10_000);
    let text = "";
    child.stdout!.on("data", (d: Buffer) => {
      text += d.toString();
      const m = /^listening on (http:\/\/\S+)\n/.exec(text);
      if (m) {
        clearTimeout(timer);
        ok(m[1]!);
      }
    });
    child.on("exit", (code) => {
      clearTimeout(timer);
      fail(new Error(`the dev service exited with status ${code}`));
    });
  });
  child.stdout!.resume();
  return {
    url,
    stop: () =>
      new Promise<void>((done) => {
        if (child.exitCode !== null || child.signalCode !== null) return done();
        const force = setTimeout(() => child.kill("SIGKILL"), 5000);
        child.once("exit", () => {
          clearTimeout(force);
          done();
        });
        child.kill("SIGTERM");
      }),
  };
}

/** A port on 127.0.0.1 that nothing listens on (just released). */
export async function closedPort(): Promise<number> {
  const server = createServer();
  await new Promise<void>((ok) => server.listen(0, "127.0.0.1", ok));
  const port = (server.address() as { port: number }).port;
  await new Promise<void>((ok) => server.close(() => ok()));
  return port;
}

/** A scratch folder, removed by the returned function. */
export function scratchDir(): { dir: string; remove: () => void } {
  const dir = mkdtempSync(join(tmpdir(), "scribelet-host-test-"));
  return { dir, remove: () => rmSync(dir, { recursive: true, force: true }) };
}

/** This library's folder (package.json, dist/). */
export const packageDir = resolve(dirname(fileURLToPath(import.meta.url)), "..");

/**
 * Installs this library into `app`/node_modules as npm does: a copy of its
 * package.json and build (Node would follow a link back here, away from
 * `app`). Returns the installed folder.
 */
export function installLibraryCopy(app: string): string {
  const host = join(app, "node_modules", "@scribelet", "host");
  mkdirSync(host, { recursive: true });
  copyFileSync(join(packageDir, "package.json"), join(host, "package.json"));
  cpSync(join(packageDir, "dist"), join(host, "dist"), { recursive: true });
  return host;
}

/**
 * Installs a platform package for this platform and processor into
 * `app`/node_modules, carrying a copy of `binary`. Returns the program's path.
 */
export function installPlatformPackage(app: string, binary: string): string {
  const name = sidecarPackageName(process.platform, process.arch);
  const dir = join(app, "node_modules", name);
  const program = join(dir, ...packagedBinary);
  mkdirSync(dirname(program), { recursive: true });
  writeFileSync(join(dir, "package.json"), JSON.stringify({ name, version: "0.0.0" }));
  copyFileSync(binary, program);
  chmodSync(program, 0o755);
  return program;
}

/**
 * Writes a short 16 kHz mono WAV whose comment (LIST/INFO ICMT) is what the
 * dev service returns as its transcript.
 */
export function writeWav(path: string, comment: string): void {
  const chunk = (id: string, body: Buffer) => {
    const head = Buffer.alloc(8);
    head.write(id, 0, "latin1");
    head.writeUInt32LE(body.length, 4);
    return Buffer.concat([head, body, body.length % 2 ? Buffer.alloc(1) : Buffer.alloc(0)]);
  };
  const fmt = Buffer.alloc(16);
  fmt.writeUInt16LE(1, 0); // PCM
  fmt.writeUInt16LE(1, 2); // mono
  fmt.writeUInt32LE(16000, 4);
  fmt.writeUInt32LE(32000, 8);
  fmt.writeUInt16LE(2, 12);
  fmt.writeUInt16LE(16, 14);
  const info = Buffer.concat([Buffer.from("INFO", "latin1"), chunk("ICMT", Buffer.from(comment + "\0", "utf8"))]);
  const body = Buffer.concat([
    Buffer.from("WAVE", "latin1"),
    chunk("fmt ", fmt),
    chunk("LIST", info),
    chunk("data", Buffer.alloc(3200)),
  ]);
  writeFileSync(path, chunk("RIFF", body));
}

/** Resolves after ms. */
export const sleep = (ms: number) => new Promise<void>((ok) => setTimeout(ok, ms));

/** Resolves once check() holds, polling every 10 ms; rejects after ms. */
export async function until(check: () => boolean, ms: number, what: string): Promise<void> {
  const deadline = Date.now() + ms;
  while (!check()) {
    if (Date.now() > deadline) throw new Error(`timed out after ${ms} ms waiting for ${what}`);
    await sleep(10);
  }
}

/** A clock that moves only when told to: timers fire in order of their due time. */
export class ManualClock implements Clock {
  private at = 0;
  private seq = 0;
  private timers: Array<{ due: number; seq: number; fn: () => void; live: boolean }> = [];

  now(): number {
    return this.at;
  }

  after(ms: number, fn: () => void): Timer {
    const t = { due: this.at + ms, seq: this.seq++, fn, live: true };
    this.timers.push(t);
    return { cancel: () => void (t.live = false) };
  }

  /** Timers not yet fired nor cancelled. */
  get pending(): number {
    return this.timers.filter((t) => t.live).length;
  }

  /** Moves time on by ms, firing each timer due on the way. */
  advance(ms: number): void {
    const end = this.at + ms;
    for (let guard = 0; guard < 100_000; ++guard) {
      const live = this.timers.filter((t) => t.live && t.due <= end);
      if (live.length === 0) break;
      const next = live.reduce((a, b) => (a.due < b.due || (a.due === b.due && a.seq < b.seq) ? a : b));
      next.live = false;
      this.at = Math.max(this.at, next.due);
      next.fn();
    }
    this.timers = this.timers.filter((t) => t.live);
    this.at = end;
  }
}

export interface FakeProc {
  env: Record<string, string>;
  handlers: TransportHandlers;
  written: string[];
  kills: boolean[];
  inputClosed: boolean;
  exited: boolean;
  say(msg: object): void;
  exit(code: number | null, signal?: string): void;
}

/**
 * Stand-in sidecar processes: each records what is written to it and goes
 * away soon after its input closes or it gets a signal, as a real one does.
 */
export function fakeSidecars() {
  const procs: FakeProc[] = [];
  const spawn: SpawnSidecar = (env, handlers) => {
    const p: FakeProc = {
      env,
      handlers,
      written: [],
      kills: [],
      inputClosed: false,
      exited: false,
      say: (msg) => handlers.line(JSON.stringify(msg)),
      exit: (code, signal) => {
        if (p.exited) return;
        p.exited = true;
        handlers.exit({ code, signal: signal ?? null });
      },
    };
    procs.push(p);
    return {
      write: (line: string) => void p.written.push(line),
      closeInput: () => {
        p.inputClosed = true;
        setImmediate(() => p.exit(0));
      },
      kill: (force: boolean) => {
        p.kills.push(force);
        setImmediate(() => p.exit(null, force ? "SIGKILL" : "SIGTERM"));
      },
    };
  };
  return { procs, launcher: spawn, live: () => procs.filter((p) => !p.exited) };
}

export const readyLine = { type: "ready", api_url: "http://127.0.0.1:9", healthy: true };

/** Resolves on the next turn of the event loop, after pending I/O callbacks. */
export const flush = () => new Promise<void>((ok) => setImmediate(ok));
