// The transport over Node's child_process: for Node and Electron's main
// process.

import { spawn } from "node:child_process";

import type { Launcher, Transport } from "./core.js";
import { LineSplitter } from "./lines.js";

export interface ChildProcessOptions {
  /** Path of the scribelet binary. */
  binary: string;
  /** Arguments (none for sidecar mode). */
  args?: string[];
  /** Working directory; relative WAV paths are resolved against it. */
  cwd?: string;
  /** The whole environment to start from (default: this process's). */
  baseEnv?: NodeJS.ProcessEnv;
}

/**
 * Starts scribelet with child_process.spawn, pipes on all three standard
 * streams. Standard error is always read, so the sidecar never blocks on it.
 */
export function childProcessTransport(options: ChildProcessOptions): Launcher {
  if (typeof options?.binary !== "string" || options.binary === "") {
    throw new TypeError("binary is required: the path of the scribelet program");
  }
  return (env, handlers) => {
    const child = spawn(options.binary, options.args ?? [], {
      cwd: options.cwd,
      env: { ...(options.baseEnv ?? process.env), ...env },
      stdio: ["pipe", "pipe", "pipe"],
      windowsHide: true,
    });
    const out = new LineSplitter(handlers.line);
    const err = new LineSplitter(handlers.stderr);
    child.stdout.on("data", (chunk: Buffer) => out.push(chunk));
    child.stderr.on("data", (chunk: Buffer) => err.push(chunk));
    // A write to a sidecar that has gone away fails with EPIPE; its exit
    // tells the rest.
    child.stdin.on("error", () => {});
    let spawnError: string | undefined;
    let ended = false;
    const finish = (code: number | null, signal: NodeJS.Signals | null) => {
      if (ended) return;
      ended = true;
      out.end();
      err.end();
      handlers.exit(spawnError ? { code, signal, error: spawnError } : { code, signal });
    };
    child.on("error", (e: Error) => {
      if (child.pid === undefined) {
        // Never started: there will be no output, and maybe no close event.
        spawnError = `cannot start ${options.binary}: ${e.message}`;
        queueMicrotask(() => finish(null, null));
      } else {
        handlers.warning(`child process: ${e.message}`);
      }
    });
    // "close" comes after the pipes have given their last bytes.
    child.on("close", finish);
    const transport: Transport = {
      pid: child.pid,
      write(line) {
        child.stdin.write(line + "\n");
      },
      closeInput() {
        child.stdin.end();
      },
      kill(force) {
        child.kill(force ? "SIGKILL" : "SIGTERM");
      },
    };
    return transport;
  };
}
