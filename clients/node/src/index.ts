// @scribelet/host for Node and Electron's main process: the sidecar started
// with child_process.

import { childProcessTransport } from "./child-process.js";
import { Scribelet as CoreScribelet, type CommonOptions, type SpawnSidecar } from "./core.js";

export * from "./core.js";
export { childProcessTransport, type ChildProcessOptions } from "./child-process.js";

export interface StartOptions extends CommonOptions {
  /** Path of the scribelet binary (unless a transport is given). */
  binary?: string | null;
  /** The sidecar's working directory; relative WAV paths are resolved against it. */
  cwd?: string | null;
  /** Another way to start the process (a Tauri Command adapter, a test fake). */
  transport?: SpawnSidecar | null;
}

/** A running sidecar and the queue of requests to it. */
export class Scribelet extends CoreScribelet {
  /**
   * Starts scribelet (`binary`, or through `transport`) and resolves once it
   * has sent its `ready` line; rejects with a StartError when it cannot.
   */
  static override async start(options: StartOptions): Promise<Scribelet> {
    const transport =
      options?.transport ??
      childProcessTransport({ binary: options?.binary as string, cwd: options?.cwd ?? undefined });
    const s = new Scribelet({ ...options, transport });
    await s.begin();
    return s;
  }
}
