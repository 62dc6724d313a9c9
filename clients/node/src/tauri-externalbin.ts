/// <reference types="node" preserve="true" />
// The platform package's scribelet as a Tauri app bundles it: Tauri's
// `bundle.externalBin` entry "binaries/scribelet" means the file
// src-tauri/binaries/scribelet-<target triple>, for the triple being built.

import { chmodSync, copyFileSync, mkdirSync, statSync } from "node:fs";
import { dirname, join } from "node:path";

import { platformBinary, type Lookup } from "./locate.js";

// The triples of the platforms a platform package can be built for, by
// process.platform-process.arch, for a machine without rustc.
const triples: Readonly<Record<string, string>> = {
  "linux-x64": "x86_64-unknown-linux-gnu",
  "linux-arm64": "aarch64-unknown-linux-gnu",
  "darwin-x64": "x86_64-apple-darwin",
  "darwin-arm64": "aarch64-apple-darwin",
};

/**
 * The target triple: the `host:` line of `rustc -vV` (its output, when
 * rustc ran), else the one of this platform and processor; undefined when
 * neither says.
 */
export function targetTriple(rustcVersion: string | undefined, platform: string, arch: string): string | undefined {
  const host = /^host: ([A-Za-z0-9_.-]+)$/m.exec(rustcVersion ?? "")?.[1];
  return host ?? triples[`${platform}-${arch}`];
}

function isDirectory(path: string): boolean {
  try {
    return statSync(path).isDirectory();
  } catch {
    return false;
  }
}

/**
 * Copies the platform package's scribelet to
 * `<srcTauri>/binaries/scribelet-<triple>`, executable; returns both paths.
 * Throws an Error saying what is missing.
 */
export function copyForTauri(srcTauri: string, triple: string, lookup: Lookup): { from: string; to: string } {
  if (!isDirectory(srcTauri)) {
    throw new Error(
      `there is no folder ${srcTauri}: run this at the top of the Tauri app, or name its src-tauri folder`,
    );
  }
  const found = platformBinary(lookup);
  if (found.binary === undefined) throw new Error(found.missing);
  const to = join(srcTauri, "binaries", `scribelet-${triple}`);
  mkdirSync(dirname(to), { recursive: true });
  copyFileSync(found.binary, to);
  chmodSync(to, 0o755);
  return { from: found.binary, to };
}
