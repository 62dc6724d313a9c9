// The CommonJS entry points as an Electron main process written in
// CommonJS uses them: require() on a Node that cannot require an ES module.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdirSync, symlinkSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { after, test } from "node:test";
import { fileURLToPath } from "node:url";

import { sampleWav, scratchDir, scribeletBinary, startDevservice, type Devservice } from "./test-support.js";

const packageDir = resolve(dirname(fileURLToPath(import.meta.url)), "..");

// Dictates the sample through each entry point and prints what it saw.
const consumer = `
"use strict";
const { Scribelet, DictationError, childProcessTransport } = require("@scribelet/host");
const core = require("@scribelet/host/core");
const tauri = require("@scribelet/host/tauri");

async function main() {
  const [binary, apiUrl, wavPath] = process.argv.slice(2);
  const s = await Scribelet.start({ binary, apiUrl });
  const r = await s.dictate({ wavPath });
  const missing = await s.dictate({ wavPath: wavPath + ".missing" }).catch((e) => e);
  await s.stop();
  const viaCore = await core.Scribelet.start({ apiUrl, transport: childProcessTransport({ binary }) });
  const h = await viaCore.health();
  await viaCore.stop();
  console.log(JSON.stringify({
    cleanedText: r.cleanedText,
    missing: [missing instanceof DictationError, missing.kind],
    health: h.ok,
    shared: core.DictationError === DictationError && tauri.DictationError === DictationError,
    tauriTransport: typeof tauri.tauriTransport,
  }));
}
main().catch((e) => {
  console.error(e);
  process.exit(1);
});
`;

let devservice: Devservice | undefined;
after(() => devservice?.stop());

test(
  "a CommonJS consumer requires every entry point, without require() of ES modules",
  { timeout: 30_000 },
  async () => {
    devservice = await startDevservice();
    const scratch = scratchDir();
    try {
      mkdirSync(join(scratch.dir, "node_modules", "@scribelet"), { recursive: true });
      symlinkSync(packageDir, join(scratch.dir, "node_modules", "@scribelet", "host"));
      writeFileSync(join(scratch.dir, "package.json"), JSON.stringify({ type: "commonjs" }));
      writeFileSync(join(scratch.dir, "main.js"), consumer);
      // Node from 20.17 on can require() an ES module; this keeps it from it (Node 18 cannot anyway).
      const flags = process.allowedNodeEnvironmentFlags.has("--experimental-require-module")
        ? ["--no-experimental-require-module"]
        : [];
      const run = spawnSync(
        process.execPath,
        [...flags, join(scratch.dir, "main.js"), scribeletBinary(), devservice.url, sampleWav],
        { cwd: scratch.dir, encoding: "utf8", timeout: 20_000 },
      );
      assert.equal(run.status, 0, run.stderr);
      assert.deepEqual(JSON.parse(run.stdout), {
        cleanedText: "So this is a quick test of dictation, and it works.",
        missing: [true, "read"],
        health: true,
        shared: true,
        tauriTransport: "function",
      });
    } finally {
      scratch.remove();
    }
  },
);
