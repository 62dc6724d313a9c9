// scribelet-tauri-sidecar: the target triple, and the platform package's
// program copied where Tauri's externalBin looks, by the command as an app
// runs it from its node_modules.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { chmodSync, mkdirSync, readFileSync, realpathSync, rmSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";

import { targetTriple } from "./tauri-externalbin.js";
import { installLibraryCopy, installPlatformPackage, scratchDir } from "./test-support.js";

test("the target triple: rustc's host, else the one of the platform and processor", () => {
  const rustc = [
    "rustc 1.95.0 (59807616e 2026-04-14)",
    "binary: rustc",
    "host: aarch64-unknown-linux-gnu",
    "release: 1.95.0",
  ].join("\n");
  const cases: Array<[string, string | undefined, string, string, string | undefined]> = [
    ["rustc's host wins", rustc, "linux", "x64", "aarch64-unknown-linux-gnu"],
    ["no rustc: linux x64", undefined, "linux", "x64", "x86_64-unknown-linux-gnu"],
    ["no rustc: linux arm64", undefined, "linux", "arm64", "aarch64-unknown-linux-gnu"],
    ["no rustc: darwin arm64", undefined, "darwin", "arm64", "aarch64-apple-darwin"],
    ["no rustc: darwin x64", undefined, "darwin", "x64", "x86_64-apple-darwin"],
    ["rustc without a host line", "rustc 1.95.0\n", "darwin", "arm64", "aarch64-apple-darwin"],
    ["a host that is no file name", "host: ../../etc\n", "linux", "x64", "x86_64-unknown-linux-gnu"],
    ["unknown, and no rustc", undefined, "freebsd", "x64", undefined],
  ];
  for (const [name, output, platform, arch, want] of cases) {
    assert.equal(targetTriple(output, platform, arch), want, name);
  }
});

test(
  "scribelet-tauri-sidecar copies the platform package's program into src-tauri/binaries",
  { timeout: 30_000 },
  () => {
    const scratch = scratchDir();
    try {
      const app = realpathSync(scratch.dir);
      const host = installLibraryCopy(app);
      const command = join(host, "dist", "tauri-sidecar-command.js");
      const pathDir = join(app, "path");
      mkdirSync(pathDir);
      const run = (args: string[], cwd = app) =>
        spawnSync(process.execPath, [command, ...args], {
          cwd,
          encoding: "utf8",
          timeout: 20_000,
          env: { PATH: pathDir },
        });

      // Not installed: nothing is copied, and the message says what was looked for.
      mkdirSync(join(app, "src-tauri"));
      let r = run([]);
      assert.equal(r.status, 1, r.stdout);
      assert.match(r.stderr, /scribelet-tauri-sidecar: the platform package @scribelet\/sidecar-\S+ is not installed/);

      const standIn = join(app, "stand-in");
      writeFileSync(standIn, "#!/bin/sh\necho the packaged scribelet\n");
      const program = installPlatformPackage(app, standIn);

      // No rustc on PATH: the triple of this platform and processor.
      r = run([]);
      assert.equal(r.status, 0, r.stderr);
      const derived = targetTriple(undefined, process.platform, process.arch);
      if (derived !== undefined) {
        const copied = join(app, "src-tauri", "binaries", `scribelet-${derived}`);
        assert.equal(
          r.stdout,
          `scribelet-tauri-sidecar: copied ${program} to src-tauri/binaries/scribelet-${derived}\n`,
        );
        assert.equal(readFileSync(copied, "utf8"), readFileSync(program, "utf8"));
        assert.equal(statSync(copied).mode & 0o777, 0o755);
      }

      // rustc's host, into a folder named on the command line, from elsewhere.
      writeFileSync(
        join(pathDir, "rustc"),
        "#!/bin/sh\nprintf 'rustc 1.95.0\\nhost: riscv64gc-unknown-linux-gnu\\n'\n",
      );
      chmodSync(join(pathDir, "rustc"), 0o755);
      mkdirSync(join(app, "desktop", "src-tauri"), { recursive: true });
      r = run([join(app, "desktop", "src-tauri")], pathDir);
      assert.equal(r.status, 0, r.stderr);
      const copied = join(app, "desktop", "src-tauri", "binaries", "scribelet-riscv64gc-unknown-linux-gnu");
      assert.equal(readFileSync(copied, "utf8"), "#!/bin/sh\necho the packaged scribelet\n");

      // No src-tauri folder: refused, nothing made.
      rmSync(join(app, "src-tauri"), { recursive: true });
      r = run([]);
      assert.equal(r.status, 1);
      assert.equal(
        r.stderr,
        "scribelet-tauri-sidecar: there is no folder src-tauri: run this at the top of the Tauri app, or name its src-tauri folder\n",
      );
      assert.throws(() => statSync(join(app, "src-tauri")), { code: "ENOENT" });

      r = run(["a", "b"]);
      assert.equal(r.status, 2);
      assert.match(r.stderr, /^usage: scribelet-tauri-sidecar/);
    } finally {
      scratch.remove();
    }
  },
);
