/// <reference types="node" preserve="true" />
// The transport over Node's child_process: for Node and Electron's main
// process.

import { spawn } from "node:child_process";
import { statSync } from "node:fs";

import { LineSplitter } from "./lines.js";
import {
  maxOutputLineBytes,
  type ExitInfo,
  type SpawnSidecar,
  type StartFailureReason,
  type Transport,
} from "./transport.js";

export interface ChildProcessOptions {
  /** Path of the scribelet binary. */
  binary: string;
  /** Arguments (none for sidecar mode). */
  args?: string[] | null;
  /** Working directory; relative WAV paths are resolved against it. */
  cwd?: string | null;
  /** The whole environment to start from (default: this process's). */
  baseEnv?: NodeJS.ProcessEnv | null;
}

function isDirectory(path: string): boolean {
  try {
    return statSync(path).isDirectory();
  } catch {
    return false;
  }
}

/** What kept the process from starting, said plainly. */
function startFailure(
  options: ChildProcessOptions,
  e: NodeJS.ErrnoException,
): { reason: StartFailureReason; text: string } {
  const cause = `(${e.message})`;
  // spawn reports a missing working directory as ENOENT too, naming the binary.
  if (options.cwd && !isDirectory(options.cwd)) {
    return {
      reason: "cwd-missing",
      text: `cannot start ${options.binary}: the working directory ${options.cwd} does not exist ${cause}`,
    };
  }
  if (e.code === "ENOENT")
    return { reason: "binary-missing", text: `cannot start ${options.binary}: no such program ${cause}` };
  if (e.code === "EACCES")
    return { reason: "not-executable", text: `cannot start ${options.binary}: it is not executable ${cause}` };
  return { reason: "spawn-failed", text: `cannot start ${options.binary}: ${e.message}` };
}

/**
 * A sidecar that cannot be started: each start ends at once with `reason`
 * and `text`, as a failed spawn does.
 */
export function unstartable(reason: StartFailureReason, text: string): SpawnSidecar {
  return (_env, handlers) => {
    handlers.exit({ code: null, signal: null, error: text, startFailure: reason });
    return { write() {}, kill() {} };
  };
}

/**
 * Starts scribelet with child_process.spawn, pipes on all three standard
 * streams. Standard error is always read, so the sidecar never blocks on it.
 */
export function childProcessTransport(options: ChildProcessOptions): SpawnSidecar {
  if (typeof options?.binary !== "string" || options.binary === "") {
    throw new TypeError("binary is required: the path of the scribelet program");
  }
  return (env, handlers) => {
    const child = spawn(options.binary, options.args ?? [], {
      cwd: options.cwd ?? undefined,
      env: { ...(options.baseEnv ?? process.env), ...env },
      stdio: ["pipe", "pipe", "pipe"],
      windowsHide: true,
    });
    let failure: Pick<ExitInfo, "error" | "startFailure"> | undefined;
    const out = new LineSplitter(handlers.line, {
      maxLineBytes: maxOutputLineBytes,
      onOverlong: (bytes) => {
        failure = {
          error: `a line of standard output longer than ${maxOutputLineBytes} bytes (${bytes} so far); ended it`,
        };
        child.kill("SIGKILL");
      },
    });
    // Standard error is only relayed: an overlong line there is cut, not fatal.
    const err = new LineSplitter(handlers.stderr, {
      maxLineBytes: maxOutputLineBytes,
      onOverlong: () =>
        handlers.warning(
          `a line of standard error longer than ${maxOutputLineBytes} bytes; the rest of standard error is dropped`,
        ),
    });
    child.stdout.on("data", (chunk: Buffer) => out.push(chunk));
    child.stdout.on("end", () => handlers.outputEnded());
    child.stderr.on("data", (chunk: Buffer) => err.push(chunk));
    // A write to a sidecar that has gone away fails with EPIPE; its exit
    // tells the rest.
    child.stdin.on("error", () => {});
    let ended = false;
    const finish = (code: number | null, signal: NodeJS.Signals | null) => {
      if (ended) return;
      ended = true;
      out.end();
      err.end();
      handlers.exit({ code, signal, ...failure });
    };
    child.on("error", (e: NodeJS.ErrnoException) => {
      if (child.pid === undefined) {
        // Never started: there will be no output, and maybe no close event.
        const f = startFailure(options, e);
        failure = { error: f.text, startFailure: f.reason };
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
