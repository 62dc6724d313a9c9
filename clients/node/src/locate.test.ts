// Which scribelet start() runs when it is given no binary: the rule over a
// made-up file system, then both builds of the library, installed as an app
// installs them, finding a platform package beside them.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, realpathSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { test } from "node:test";

import { locateScribelet, outsideAsar, sidecarPackageName, type Located, type Lookup } from "./locate.js";
import { closedPort, installLibraryCopy, installPlatformPackage, scratchDir, scribeletBinary } from "./test-support.js";

test("the program is the one given, else the platform package's (outside app.asar), else the first on PATH", () => {
  const pkg = "/app/node_modules/@scribelet/sidecar-linux-x64";
  const asarPkg = "/opt/Notes/resources/app.asar/node_modules/@scribelet/sidecar-linux-x64";
  const unpacked = "/opt/Notes/resources/app.asar.unpacked/node_modules/@scribelet/sidecar-linux-x64/bin/scribelet";
  const from = "/app/node_modules/@scribelet/host/dist";
  const cases: Array<{
    name: string;
    given?: string;
    platform?: [string, string];
    packages?: Record<string, string>;
    executables?: string[];
    path?: string[];
    want: Located;
  }> = [
    {
      name: "given: used as it is, even where another is found",
      given: "/opt/scribelet",
      packages: { "@scribelet/sidecar-linux-x64": pkg },
      executables: [`${pkg}/bin/scribelet`, "/usr/bin/scribelet"],
      path: ["/usr/bin"],
      want: { binary: "/opt/scribelet", from: "given" },
    },
    {
      name: "the platform package before PATH",
      packages: { "@scribelet/sidecar-linux-x64": pkg },
      executables: [`${pkg}/bin/scribelet`, "/usr/bin/scribelet"],
      path: ["/usr/bin"],
      want: { binary: `${pkg}/bin/scribelet`, from: "package" },
    },
    {
      name: "the package named for this platform and processor",
      platform: ["darwin", "arm64"],
      packages: {
        "@scribelet/sidecar-linux-x64": pkg,
        "@scribelet/sidecar-darwin-arm64": "/Users/ada/app/node_modules/@scribelet/sidecar-darwin-arm64",
      },
      executables: [
        `${pkg}/bin/scribelet`,
        "/Users/ada/app/node_modules/@scribelet/sidecar-darwin-arm64/bin/scribelet",
      ],
      want: { binary: "/Users/ada/app/node_modules/@scribelet/sidecar-darwin-arm64/bin/scribelet", from: "package" },
    },
    {
      name: "in an Electron app: app.asar.unpacked, never the archive",
      packages: { "@scribelet/sidecar-linux-x64": asarPkg },
      executables: [`${asarPkg}/bin/scribelet`, unpacked],
      want: { binary: unpacked, from: "package" },
    },
    {
      name: "in an Electron app, not unpacked: PATH",
      packages: { "@scribelet/sidecar-linux-x64": asarPkg },
      executables: [`${asarPkg}/bin/scribelet`, "/usr/bin/scribelet"],
      path: ["/usr/bin"],
      want: { binary: "/usr/bin/scribelet", from: "path" },
    },
    {
      name: "PATH: the first folder with an executable scribelet; empty entries skipped",
      executables: ["/home/ada/bin/scribelet", "/usr/bin/scribelet"],
      path: ["", "/usr/local/bin", "/home/ada/bin", "/usr/bin"],
      want: { binary: "/home/ada/bin/scribelet", from: "path" },
    },
    {
      name: "none: every place looked",
      path: ["/usr/local/bin", "/usr/bin", "/usr/bin"],
      want: {
        binary: undefined,
        missing:
          "no scribelet program found: no binary was given; the platform package @scribelet/sidecar-linux-x64 is " +
          `not installed (looked from ${from}); no scribelet on PATH: /usr/local/bin/scribelet, /usr/bin/scribelet. ` +
          "Pass binary, install @scribelet/sidecar-linux-x64, or put scribelet on PATH",
      },
    },
    {
      name: "none: a package without its program, an empty PATH",
      packages: { "@scribelet/sidecar-linux-x64": pkg },
      want: {
        binary: undefined,
        missing:
          "no scribelet program found: no binary was given; the platform package @scribelet/sidecar-linux-x64 has " +
          `no executable ${pkg}/bin/scribelet; PATH is empty. ` +
          "Pass binary, install @scribelet/sidecar-linux-x64, or put scribelet on PATH",
      },
    },
    {
      name: "none: in an Electron app, not unpacked",
      packages: { "@scribelet/sidecar-linux-x64": asarPkg },
      executables: [`${asarPkg}/bin/scribelet`],
      path: ["/usr/bin"],
      want: {
        binary: undefined,
        missing:
          "no scribelet program found: no binary was given; the platform package @scribelet/sidecar-linux-x64 is " +
          `inside an asar archive and ${unpacked} is not there (unpack it: asarUnpack); ` +
          "no scribelet on PATH: /usr/bin/scribelet. Pass binary, install @scribelet/sidecar-linux-x64, or put scribelet on PATH",
      },
    },
  ];
  for (const c of cases) {
    const [platform, arch] = c.platform ?? ["linux", "x64"];
    const lookup: Lookup = {
      platform,
      arch,
      packageDir: (name) => c.packages?.[name],
      resolvedFrom: from,
      isExecutable: (path) => (c.executables ?? []).includes(path),
      pathDirs: c.path ?? [],
    };
    assert.deepEqual(locateScribelet(c.given, lookup), c.want, c.name);
  }
  assert.equal(
    outsideAsar("C:\\Notes\\resources\\app.asar\\node_modules\\x"),
    "C:\\Notes\\resources\\app.asar.unpacked\\node_modules\\x",
  );
  assert.equal(outsideAsar("/srv/app.asarx/bin/scribelet"), "/srv/app.asarx/bin/scribelet");
});

// Starts without a binary and prints what happened: the program's path, or the StartError.
const consumer = (load: string) => `
${load}
const apiUrl = process.argv[2];
Scribelet.start({ apiUrl, readyTimeoutMs: 10000 }).then(
  async (s) => {
    const exe = require("node:fs").existsSync("/proc/self/exe") ? require("node:fs").readlinkSync("/proc/" + s.pid + "/exe") : null;
    await s.stop();
    console.log(JSON.stringify({ started: true, exe }));
  },
  (e) => console.log(JSON.stringify({ started: false, isStartError: e instanceof StartError, reason: e.reason, message: e.message })),
);
`;

test(
  "both builds find the platform package installed beside them, and say where they looked when it is not",
  {
    timeout: 30_000,
  },
  async () => {
    const scratch = scratchDir();
    try {
      // Its real path: the library reports where it was loaded from, links resolved.
      const dir = realpathSync(scratch.dir);
      const host = installLibraryCopy(dir);
      const binary = installPlatformPackage(dir, scribeletBinary());
      const platformPackage = dirname(dirname(binary));
      writeFileSync(
        join(dir, "esm.mjs"),
        consumer(`import { createRequire } from "node:module";
const require = createRequire(import.meta.url);
import { Scribelet, StartError } from "@scribelet/host";`),
      );
      writeFileSync(join(dir, "cjs.cjs"), consumer(`const { Scribelet, StartError } = require("@scribelet/host");`));
      const emptyPath = join(dir, "empty");
      mkdirSync(emptyPath);
      const apiUrl = `http://127.0.0.1:${await closedPort()}`;
      const run = (file: string) => {
        const r = spawnSync(process.execPath, [join(dir, file), apiUrl], {
          cwd: dir,
          encoding: "utf8",
          timeout: 20_000,
          env: { PATH: emptyPath },
        });
        assert.equal(r.status, 0, r.stderr);
        return JSON.parse(r.stdout) as Record<string, unknown>;
      };
      for (const file of ["esm.mjs", "cjs.cjs"]) {
        const got = run(file);
        assert.equal(got["started"], true, `${file}: ${JSON.stringify(got)}`);
        if (existsSync("/proc/self/exe")) assert.equal(got["exe"], binary, file);
      }

      rmSync(platformPackage, { recursive: true });
      for (const [file, build] of [
        ["esm.mjs", "dist"],
        ["cjs.cjs", "dist/cjs"],
      ] as const) {
        const got = run(file);
        assert.deepEqual(
          got,
          {
            started: false,
            isStartError: true,
            reason: "binary-missing",
            message:
              "scribelet did not start: no scribelet program found: no binary was given; the platform package " +
              `${sidecarPackageName(process.platform, process.arch)} is not installed (looked from ${join(host, build)}); ` +
              `no scribelet on PATH: ${join(emptyPath, "scribelet")}. Pass binary, install ` +
              `${sidecarPackageName(process.platform, process.arch)}, or put scribelet on PATH`,
          },
          file,
        );
      }
    } finally {
      scratch.remove();
    }
  },
);
