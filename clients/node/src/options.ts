// The options of start() and stop(), checked when they are given: an
// invalid one is a TypeError at the call, before anything is started or
// stopped. Runs anywhere.

import { systemClock, type Clock } from "./clock.js";
import type { Callbacks, LogMessage, StateEvent, StatusMessage } from "./events.js";
import { describe, isSignalLike, type SignalLike } from "./requests.js";
import { keptExits, restartDecider, type RestartDecider, type RestartPolicy } from "./restart.js";
import type { SpawnSidecar } from "./transport.js";

export interface CommonOptions {
  /** The service's base URL, passed to the sidecar as DICTATION_API_URL. */
  apiUrl: string;
  /** More variables for the sidecar's environment. */
  env?: Record<string, string> | null;
  /** Each `log` message. */
  onLog?: ((log: LogMessage) => void) | null;
  /** Each line of the sidecar's standard error (which is always read). */
  onStderr?: ((line: string) => void) | null;
  /** Each `status` message. */
  onStatus?: ((status: StatusMessage) => void) | null;
  /** Each change of state, from the first `starting` on. */
  onState?: ((event: StateEvent) => void) | null;
  /**
   * What to do when the sidecar exits on its own: a back-off policy, your
   * own decision (see backoffRestart), or false to never restart it.
   */
  restart?: RestartPolicy | RestartDecider | false | null;
  /** How long to wait for the `ready` line, in milliseconds (default 20000). */
  readyTimeoutMs?: number | null;
  /** The clock for time-outs and back-off (for tests; default the system's). */
  clock?: Clock | null;
  /**
   * Aborting it cancels the start: start() rejects with a StartError of
   * reason `stopped` once the sidecar has been ended. Once started, it has
   * no more effect.
   */
  signal?: SignalLike | null;
}

export interface CoreStartOptions extends CommonOptions {
  /** Starts the sidecar process: a child_process or a Tauri Command adapter. */
  transport: SpawnSidecar;
}

export interface StopOptions {
  /**
   * How long the request in hand may take to be answered after input is
   * closed, before SIGTERM and then SIGKILL (default 5000 ms).
   */
  graceMs?: number | null;
}

/** The start options, checked, with their defaults filled in. */
export interface Settings {
  transport: SpawnSidecar;
  env: Record<string, string>;
  clock: Clock;
  decide: RestartDecider;
  /** How many of the last exits the decision is shown. */
  keptExits: number;
  readyTimeoutMs: number;
  callbacks: Callbacks;
  signal: SignalLike | undefined;
}

function milliseconds(name: string, value: unknown, fallback: number, zeroAllowed: boolean): number {
  if (value === undefined || value === null) return fallback;
  if (typeof value !== "number" || !Number.isFinite(value) || value < 0 || (!zeroAllowed && value === 0)) {
    const shown =
      typeof value === "string" ? JSON.stringify(value) : typeof value === "number" ? String(value) : describe(value);
    throw new TypeError(
      `${name} must be a ${zeroAllowed ? "non-negative" : "positive"} finite number of milliseconds, not ${shown}`,
    );
  }
  return value;
}

/** Checks the start options; throws a TypeError naming the first invalid one. */
export function checkStartOptions(options: CoreStartOptions): Settings {
  if (!options || typeof options.apiUrl !== "string" || options.apiUrl.trim() === "") {
    throw new TypeError("apiUrl is required: the base URL of the dictation service");
  }
  if (typeof options.transport !== "function") throw new TypeError("transport is required");
  if (options.env !== undefined && options.env !== null && typeof options.env !== "object") {
    throw new TypeError("env must be an object of texts");
  }
  if (options.signal !== undefined && options.signal !== null && !isSignalLike(options.signal)) {
    throw new TypeError("signal must be an AbortSignal");
  }
  return {
    transport: options.transport,
    env: { ...(options.env ?? {}), DICTATION_API_URL: options.apiUrl },
    clock: options.clock ?? systemClock,
    decide: restartDecider(options.restart),
    keptExits: keptExits(options.restart),
    readyTimeoutMs: milliseconds("readyTimeoutMs", options.readyTimeoutMs, 20_000, false),
    callbacks: {
      state: options.onState,
      log: options.onLog,
      status: options.onStatus,
      stderr: options.onStderr,
    },
    signal: options.signal ?? undefined,
  };
}

/** The grace period of stop(); throws a TypeError when it is invalid. */
export function checkGraceMs(opts: StopOptions | null | undefined): number {
  return milliseconds("graceMs", opts?.graceMs, 5000, true);
}
