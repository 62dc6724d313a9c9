// @scribelet/host for Node and Electron's main process: the sidecar started
// with child_process.

import { childProcessTransport, unstartable } from "./child-process.js";
import { Scribelet as CoreScribelet, type CommonOptions, type SpawnSidecar } from "./core.js";
import { locateScribelet, systemLookup } from "./locate.js";

export * from "./core.js";
export { childProcessTransport, type ChildProcessOptions } from "./child-process.js";

export interface StartOptions extends CommonOptions {
  /**
   * Path of the scribelet binary (unless a transport is given). Left out:
   * the platform package installed with the library
   * (`@scribelet/sidecar-<platform>-<arch>`), then `scribelet` on PATH.
   */
  binary?: string | null;
  /** The sidecar's working directory; relative WAV paths are resolved against it. */
  cwd?: string | null;
  /** Another way to start the process (a Tauri Command adapter, a test fake). */
  transport?: SpawnSidecar | null;
}

/** The child_process transport for the binary given, or else found; one that fails to start when none is found. */
function sidecarProcess(options: StartOptions | undefined): SpawnSidecar {
  const given = options?.binary ?? undefined;
  if (given !== undefined && (typeof given !== "string" || given === "")) {
    throw new TypeError("binary must be the path of the scribelet program, or left out");
  }
  const located = locateScribelet(given, systemLookup());
  if (located.binary === undefined) return unstartable("binary-missing", located.missing);
  return childProcessTransport({ binary: located.binary, cwd: options?.cwd ?? undefined });
}

/** A running sidecar and the queue of requests to it. */
export class Scribelet extends CoreScribelet {
  /**
   * Starts scribelet (`binary`, or the one found, or through `transport`)
   * and resolves once it has sent its `ready` line; rejects with a
   * StartError when it cannot.
   */
  static override async start(options: StartOptions): Promise<Scribelet> {
    const transport = options?.transport ?? sidecarProcess(options);
    const s = new Scribelet({ ...options, transport });
    await s.begin();
    return s;
  }
}
