/// <reference types="node" preserve="true" />
// The folders that scripts/pack-node.sh hands to `npm pack`; not part of the
// package.
//
//   node dist/pack.js host FOLDER PLATFORM...
//     FOLDER is the library's packed package, unpacked: names the platform
//     packages of each PLATFORM (linux-x64, darwin-arm64) in its
//     optionalDependencies. They are added only here, at pack time: a
//     package-lock.json cannot hold a package that no registry has, and
//     `npm ci` (npm 11) refuses a package.json or a dependency that names one
//     its lock file lacks, optional or not. That holds for an app's lock file
//     too, so a library packed for tarballs names only the platform packages
//     packed beside it.
//   node dist/pack.js sidecar FOLDER BINARY SAMPLE LICENSE
//     lays out the platform package of this machine in FOLDER (empty):
//     @scribelet/sidecar-<process.platform>-<process.arch>, with BINARY as
//     bin/scribelet and SAMPLE as share/scribelet/sample.wav, where
//     `scribelet --selftest` finds it.

import { chmodSync, copyFileSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

import { packagedBinary, sidecarPackageName } from "./locate.js";

type PackageJson = Record<string, unknown> & { name: string; version: string };

const readJson = (path: string) => JSON.parse(readFileSync(path, "utf8")) as PackageJson;
const writeJson = (path: string, value: object) => writeFileSync(path, JSON.stringify(value, null, 2) + "\n");

/** The library's version, which each platform package shares. */
const libraryVersion = () => readJson(fileURLToPath(new URL("../package.json", import.meta.url))).version;

function stageHost(folder: string, platforms: string[]): void {
  const path = join(folder, "package.json");
  const pkg = readJson(path);
  const optional: Record<string, string> = {};
  for (const platform of platforms) {
    const [os, cpu, ...rest] = platform.split("-");
    if (!os || !cpu || rest.length > 0) throw new Error(`${platform} is not PLATFORM-ARCH (linux-x64, darwin-arm64)`);
    optional[sidecarPackageName(os, cpu)] = pkg.version;
  }
  writeJson(path, { ...pkg, optionalDependencies: optional });
}

/** The platform package's package.json for a platform and processor. */
function sidecarManifest(platform: string, arch: string, version: string): PackageJson {
  return {
    name: sidecarPackageName(platform, arch),
    version,
    description: `The scribelet dictation sidecar for ${platform}-${arch}, installed with @scribelet/host`,
    license: "MIT",
    os: [platform],
    cpu: [arch],
    // The program needs the GNU C library: package managers that read `libc` skip it on musl.
    ...(platform === "linux" ? { libc: ["glibc"] } : {}),
    // Yarn's Plug'n'Play keeps it on disk, where it can be executed.
    preferUnplugged: true,
    files: [packagedBinary.join("/"), "share/scribelet/sample.wav"],
  };
}

function sidecarReadme(name: string): string {
  return `# ${name}

The \`scribelet\` dictation sidecar for this platform and processor, as
\`@scribelet/host\` starts it: npm installs this package with the library
(one of its \`optionalDependencies\`, chosen by \`os\` and \`cpu\`), and the
library finds \`bin/scribelet\` here without being told where it is.

- \`bin/scribelet\`: the program. \`DICTATION_API_URL=https://... bin/scribelet
  --selftest\` checks a service from a terminal, uploading
  \`share/scribelet/sample.wav\`.
- What it needs on the machine it runs on is in the README of
  \`@scribelet/host\`.
`;
}

function stageSidecar(folder: string, binary: string, sample: string, license: string): void {
  const manifest = sidecarManifest(process.platform, process.arch, libraryVersion());
  const program = join(folder, ...packagedBinary);
  const samplePath = join(folder, "share", "scribelet", "sample.wav");
  mkdirSync(dirname(program), { recursive: true });
  mkdirSync(dirname(samplePath), { recursive: true });
  copyFileSync(binary, program);
  chmodSync(program, 0o755);
  copyFileSync(sample, samplePath);
  copyFileSync(license, join(folder, "LICENSE"));
  writeJson(join(folder, "package.json"), manifest);
  writeFileSync(join(folder, "README.md"), sidecarReadme(manifest.name));
}

function main(args: string[]): number {
  if (args[0] === "host" && args.length >= 3) {
    stageHost(args[1]!, args.slice(2));
  } else if (args[0] === "sidecar" && args.length === 5) {
    stageSidecar(args[1]!, args[2]!, args[3]!, args[4]!);
  } else {
    console.error("usage: node dist/pack.js host FOLDER PLATFORM... | sidecar FOLDER BINARY SAMPLE LICENSE");
    return 2;
  }
  return 0;
}

process.exitCode = main(process.argv.slice(2));
