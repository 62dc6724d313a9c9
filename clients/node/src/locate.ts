/// <reference types="node" preserve="true" />
// Which scribelet program to start when start() is given no `binary`: the
// platform package installed with the library (@scribelet/sidecar-linux-x64,
// chosen by npm through its os and cpu fields), then scribelet on PATH.
// `locateScribelet` is the rule, over a Lookup; `systemLookup` is the real
// file system, package resolution and PATH.

import { accessSync, constants, statSync } from "node:fs";
import { createRequire } from "node:module";
import { delimiter, dirname, join } from "node:path";

import { ownFile } from "./own-location.cjs";

/**
 * The platform package that carries scribelet for a platform and processor,
 * named as `process.platform` and `process.arch` name them (npm's `os` and
 * `cpu` use the same names): `@scribelet/sidecar-linux-x64`,
 * `@scribelet/sidecar-darwin-arm64`.
 */
export function sidecarPackageName(platform: string, arch: string): string {
  return `@scribelet/sidecar-${platform}-${arch}`;
}

/** Where the program sits inside a platform package (the sample is in share/scribelet/, as the self-test expects). */
export const packagedBinary = ["bin", "scribelet"] as const;

/** What the rule may ask of the system. */
export interface Lookup {
  platform: string;
  arch: string;
  /** The folder of the installed package `name`, resolved from the library's own location; undefined when it is not installed. */
  packageDir(name: string): string | undefined;
  /** The folder that packages are resolved from, for the message. */
  resolvedFrom: string;
  /** Whether `path` is a file that may be executed. */
  isExecutable(path: string): boolean;
  /** The folders of PATH, in order. */
  pathDirs: readonly string[];
}

export type Located =
  | { binary: string; from: "given" | "package" | "path" }
  | { binary: undefined; /** Every place looked, and what to do. */ missing: string };

/**
 * The program to start: `given` when there is one; else the platform
 * package's; else the first executable scribelet in a folder of PATH.
 */
export function locateScribelet(given: string | undefined, lookup: Lookup): Located {
  if (given !== undefined) return { binary: given, from: "given" };
  const name = sidecarPackageName(lookup.platform, lookup.arch);
  const looked = ["no binary was given"];

  const packaged = platformBinary(lookup);
  if (packaged.binary !== undefined) return packaged;
  looked.push(packaged.missing);

  const candidates = [...new Set(lookup.pathDirs.filter((d) => d !== "").map((d) => join(d, "scribelet")))];
  const onPath = candidates.find((c) => lookup.isExecutable(c));
  if (onPath !== undefined) return { binary: onPath, from: "path" };
  looked.push(candidates.length > 0 ? `no scribelet on PATH: ${candidates.join(", ")}` : "PATH is empty");

  return {
    binary: undefined,
    missing: `no scribelet program found: ${looked.join("; ")}. Pass binary, install ${name}, or put scribelet on PATH`,
  };
}

/**
 * The program of the platform package for this platform and processor,
 * outside the asar archive when the package is inside one (a program in an
 * archive cannot be executed); else why there is none.
 */
export function platformBinary(lookup: Lookup): Located {
  const name = sidecarPackageName(lookup.platform, lookup.arch);
  const dir = lookup.packageDir(name);
  if (dir === undefined) {
    return {
      binary: undefined,
      missing: `the platform package ${name} is not installed (looked from ${lookup.resolvedFrom})`,
    };
  }
  const inside = join(dir, ...packagedBinary);
  const runnable = outsideAsar(inside);
  if (lookup.isExecutable(runnable)) return { binary: runnable, from: "package" };
  return {
    binary: undefined,
    missing:
      runnable === inside
        ? `the platform package ${name} has no executable ${inside}`
        : `the platform package ${name} is inside an asar archive and ${runnable} is not there (unpack it: asarUnpack)`,
  };
}

/**
 * The same path with each `.asar` archive in it replaced by its
 * `.asar.unpacked` folder, where Electron's packagers put what must stay a
 * real file (`app.asar/node_modules/x` -> `app.asar.unpacked/node_modules/x`).
 */
export function outsideAsar(path: string): string {
  return path.replace(/\.asar(?=[\\/])/g, ".asar.unpacked");
}

function isExecutable(path: string): boolean {
  try {
    accessSync(path, constants.X_OK);
    return statSync(path).isFile();
  } catch {
    return false;
  }
}

/** The system's: this process's platform and PATH, packages resolved from where the library is installed. */
export function systemLookup(): Lookup {
  const require = createRequire(ownFile);
  return {
    platform: process.platform,
    arch: process.arch,
    packageDir(name) {
      try {
        return dirname(require.resolve(`${name}/package.json`));
      } catch {
        return undefined;
      }
    },
    resolvedFrom: dirname(ownFile),
    isExecutable,
    pathDirs: (process.env["PATH"] ?? "").split(delimiter),
  };
}
