// The type declarations as strict consumers see them: no ambient types at
// all ("types": []), resolution through the package's exports, as an ES
// module and as CommonJS; a webview consumer without Node's types installed.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdirSync, symlinkSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join, resolve } from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

import { scratchDir } from "./test-support.js";

const packageDir = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const require = createRequire(import.meta.url);

const nodeConsumer = `
import { Scribelet, DictationError, StartError, childProcessTransport, type DictateRequest, type DictationResult,
  type ErrorKind, type StartOptions, type StateEvent, type ScribeletEvents, type RestartDecider, type SpawnSidecar } from "@scribelet/host";
import pkg from "@scribelet/host/package.json" with { type: "json" };
const decide: RestartDecider = (exits) => (exits.length > 2 ? { action: "give-up", reason: "too many" } : { action: "restart", delayMs: 100 });
const options: StartOptions = { binary: "/opt/scribelet", apiUrl: "http://127.0.0.1:9", restart: decide, onState: (e: StateEvent) => void e.detail };
export async function run(): Promise<string> {
  const s = await Scribelet.start(options);
  const off = s.on("warning", (w: ScribeletEvents["warning"]) => void w.length);
  off();
  const request: DictateRequest = { wavPath: "a.wav", signal: new AbortController().signal, timeoutMs: 1000 };
  try {
    const r: DictationResult = await s.dictate(request);
    return r.cleanedText + pkg.version;
  } catch (e) {
    if (e instanceof DictationError) { const k: ErrorKind = e.kind; return k + String(e.maybeDelivered); }
    if (e instanceof StartError) return e.reason;
    throw e;
  } finally {
    await s.stop({ graceMs: 100 });
  }
}
export const spawn: SpawnSidecar = childProcessTransport({ binary: "scribelet" });
`;

// The same through the CommonJS declarations: an Electron main process written in CommonJS.
const commonjsConsumer = `
import { Scribelet, DictationError, StopError, type DictateRequest, type StartOptions } from "@scribelet/host";
import { tauriTransport, type TauriCommand } from "@scribelet/host/tauri";
import { LineSplitter } from "@scribelet/host/core";
declare const command: TauriCommand;
const options: StartOptions = { binary: "/opt/scribelet", apiUrl: "http://127.0.0.1:9", signal: new AbortController().signal };
export async function run(): Promise<string> {
  const s = await Scribelet.start(options);
  const request: DictateRequest = { wavPath: "a.wav" };
  try {
    return (await s.dictate(request)).cleanedText;
  } catch (e) {
    if (e instanceof DictationError) return \`\${e.kind} \${e.httpStatus ?? "none"}\`;
    throw e;
  } finally {
    await s.stop().catch((e: unknown) => (e instanceof StopError ? e.pids.join() : ""));
  }
}
export const transport = tauriTransport(() => command);
export const split = new LineSplitter(() => {});
`;

const webviewConsumer = `
import { Scribelet, tauriTransport, type TauriCommand } from "@scribelet/host/tauri";
import { LineSplitter, type Transport } from "@scribelet/host/core";
declare const command: TauriCommand;
export const start = () => Scribelet.start({ apiUrl: "https://x", transport: tauriTransport(() => command) });
export const split = new LineSplitter((line: string) => void line, { maxLineBytes: 10 });
export type T = Transport;
`;

function consumer(dir: string, source: string, withNodeTypes: boolean, type: "module" | "commonjs"): void {
  mkdirSync(join(dir, "node_modules", "@scribelet"), { recursive: true });
  symlinkSync(packageDir, join(dir, "node_modules", "@scribelet", "host"));
  if (withNodeTypes) {
    mkdirSync(join(dir, "node_modules", "@types"), { recursive: true });
    symlinkSync(resolve(packageDir, "node_modules", "@types", "node"), join(dir, "node_modules", "@types", "node"));
  }
  writeFileSync(join(dir, "main.ts"), source);
  const compilerOptions = {
    strict: true,
    noEmit: true,
    types: [],
    lib: ["ES2022"],
    target: "ES2022",
    module: "NodeNext",
    moduleResolution: "NodeNext",
    exactOptionalPropertyTypes: true,
    resolveJsonModule: true,
  };
  writeFileSync(join(dir, "package.json"), JSON.stringify({ type }));
  writeFileSync(join(dir, "tsconfig.json"), JSON.stringify({ compilerOptions, files: ["main.ts"] }));
}

test("the declarations compile for strict consumers with no ambient types", { timeout: 60_000 }, () => {
  const tsc = require.resolve("typescript/bin/tsc");
  const scratch = scratchDir();
  try {
    for (const [name, source, withNodeTypes, type] of [
      ["node", nodeConsumer, true, "module"],
      ["node, CommonJS", commonjsConsumer, true, "commonjs"],
      ["webview", webviewConsumer, false, "module"],
    ] as const) {
      const dir = join(scratch.dir, name.replace(/\W+/g, "-"));
      consumer(dir, source, withNodeTypes, type);
      const run = spawnSync(process.execPath, [tsc, "-p", dir], { encoding: "utf8" });
      assert.equal(run.status, 0, `${name}: ${run.stdout}${run.stderr}`);
    }
  } finally {
    scratch.remove();
  }
});
