// The contract between the library and a way of running the sidecar
// (child_process, Tauri's shell plugin, a test fake). Runs anywhere.

/** How a transport reports what the sidecar does. */
export interface TransportHandlers {
  /** One line of the sidecar's standard output, without its line feed. */
  line(text: string): void;
  /** One line of the sidecar's standard error. */
  stderr(text: string): void;
  /**
   * The sidecar's standard output has ended. A transport that can tell calls
   * it; a process that does not exit soon after is ended, as it can no
   * longer answer.
   */
  outputEnded(): void;
  /** Something went wrong in the transport itself (not the sidecar's output). */
  warning(text: string): void;
  /**
   * The process ended (or could not start: `error` says why). Called once,
   * after the last line of standard output.
   */
  exit(info: ExitInfo): void;
}

/** Why a process could not be started at all. */
export type StartFailureReason = "binary-missing" | "not-executable" | "cwd-missing" | "spawn-failed";

export interface ExitInfo {
  code: number | null;
  signal: string | number | null;
  /** Why the process ended or never started, when the transport knows more than the status. */
  error?: string;
  /** Set when the process never started. */
  startFailure?: StartFailureReason;
}

/**
 * One running sidecar process, as the library drives it. `write` and `kill`
 * may work asynchronously and return a promise: one that rejects, like a
 * throw, says the call failed (a write fails the request in hand and ends
 * the process; a kill that fails leaves a process the library cannot end,
 * which stop() reports).
 */
export interface Transport {
  /** Writes one line; the transport adds the line feed. */
  write(line: string): void | PromiseLike<unknown>;
  /**
   * Closes the sidecar's standard input, after which it answers the request
   * in hand and exits. Left out by transports that cannot (Tauri's `Child`).
   */
  closeInput?(): void;
  /** Ends the process: politely (SIGTERM) unless `force` (SIGKILL). */
  kill(force: boolean): void | PromiseLike<unknown>;
  /** The process id, where the transport knows it. */
  readonly pid?: number;
}

/**
 * Starts one sidecar process with `env` added to its environment and
 * reports to `handlers`; called again for every restart. The handlers may be
 * called at any time, also from inside this call or inside `write()`: the
 * library takes such calls in order once the call into the transport returns.
 */
export type SpawnSidecar = (env: Record<string, string>, handlers: TransportHandlers) => Transport;

/**
 * The longest line of standard output the library accepts (64 MiB). The
 * sidecar's longest line is a reply of 1 MiB with every character escaped;
 * a longer line means the stream is broken, and the transport ends the
 * process instead of holding it all.
 */
export const maxOutputLineBytes = 64 * 1024 * 1024;
