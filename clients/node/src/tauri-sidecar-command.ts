#!/usr/bin/env node
// scribelet-tauri-sidecar [SRC_TAURI]: copies the platform package's
// scribelet to SRC_TAURI/binaries/scribelet-<target triple> (SRC_TAURI
// defaults to src-tauri), for `"externalBin": ["binaries/scribelet"]` in
// tauri.conf.json. The triple is rustc's host (`rustc -vV`), or else that of
// this platform and processor.

import { spawnSync } from "node:child_process";

import { systemLookup } from "./locate.js";
import { copyForTauri, targetTriple } from "./tauri-externalbin.js";

const usage = "usage: scribelet-tauri-sidecar [SRC_TAURI]  (default: src-tauri)";

function main(args: string[]): number {
  if (args.length > 1 || args[0]?.startsWith("-")) {
    console.error(usage);
    return args[0] === "--help" || args[0] === "-h" ? 0 : 2;
  }
  const rustc = spawnSync("rustc", ["-vV"], { encoding: "utf8", timeout: 30_000 });
  const triple = targetTriple(rustc.status === 0 ? rustc.stdout : undefined, process.platform, process.arch);
  if (triple === undefined) {
    console.error(
      `scribelet-tauri-sidecar: no target triple for ${process.platform}-${process.arch}, and no rustc to ask`,
    );
    return 1;
  }
  try {
    const { from, to } = copyForTauri(args[0] ?? "src-tauri", triple, systemLookup());
    console.log(`scribelet-tauri-sidecar: copied ${from} to ${to}`);
    return 0;
  } catch (e) {
    console.error(`scribelet-tauri-sidecar: ${(e as Error).message}`);
    return 1;
  }
}

process.exitCode = main(process.argv.slice(2));
