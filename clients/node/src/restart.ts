// Whether to start the sidecar again after it exited on its own: a pure
// function of the exits so far and the time, which a host may replace.

import { describeThrown } from "./errors.js";

export interface RestartPolicy {
  /** Restarts allowed within `windowMs` before giving up (default 5). */
  maxRestarts?: number;
  /** The window for counting restarts, in milliseconds (default 60000). */
  windowMs?: number;
  /** The first back-off delay; each further restart in the window doubles it (default 250). */
  initialDelayMs?: number;
  /** The longest back-off delay (default 5000). */
  maxDelayMs?: number;
}

/** What to do after an exit: start again after a delay, or give up. */
export type RestartDecision = { action: "restart"; delayMs: number } | { action: "give-up"; reason: string };

/**
 * Decides after each exit that the library did not ask for. `exits` holds
 * the times (on the library's clock, in ms) of such exits so far, oldest
 * first, the one just seen last; at most the last 100 are kept (or
 * `maxRestarts` + 1 of the back-off decision, when more). Exits the
 * library caused itself (a cancel or time-out of the job in hand) are not
 * counted.
 */
export type RestartDecider = (exits: readonly number[], now: number) => RestartDecision;

function count(name: string, value: unknown, fallback: number, min: number): number {
  if (value === undefined || value === null) return fallback;
  if (typeof value !== "number" || Number.isNaN(value) || value < min) {
    throw new TypeError(`restart.${name} must be a number of at least ${min}, not ${String(value)}`);
  }
  return value;
}

/**
 * The default decision: restart after a back-off that starts at
 * `initialDelayMs` and doubles with each exit within `windowMs`, up to
 * `maxDelayMs`; give up after more than `maxRestarts` exits within
 * `windowMs`.
 */
export function backoffRestart(policy: RestartPolicy = {}): RestartDecider {
  const maxRestarts = count("maxRestarts", policy?.maxRestarts, 5, 0);
  const windowMs = count("windowMs", policy?.windowMs, 60_000, 0);
  const initialDelayMs = count("initialDelayMs", policy?.initialDelayMs, 250, 0);
  const maxDelayMs = count("maxDelayMs", policy?.maxDelayMs, 5000, 0);
  return (exits, now) => {
    const recent = exits.filter((at) => now - at < windowMs).length;
    if (recent > maxRestarts) {
      return {
        action: "give-up",
        reason: `scribelet exited ${recent} times within ${windowMs} ms; gave up restarting it`,
      };
    }
    const delayMs = Math.min(initialDelayMs * 2 ** Math.max(recent - 1, 0), maxDelayMs);
    return { action: "restart", delayMs };
  };
}

/** Never restarts. */
export const neverRestart: RestartDecider = () => ({
  action: "give-up",
  reason: "scribelet exited and restarting is off",
});

/**
 * How many exits the decision is shown: enough that the back-off decision
 * can count one more than its `maxRestarts`.
 */
export function keptExits(option: RestartPolicy | RestartDecider | false | undefined | null): number {
  const most = option && typeof option === "object" ? option.maxRestarts : undefined;
  return typeof most === "number" && Number.isFinite(most) ? Math.max(100, Math.floor(most) + 1) : 100;
}

/** The decider for the `restart` start option. */
export function restartDecider(option: RestartPolicy | RestartDecider | false | undefined | null): RestartDecider {
  if (option === false) return neverRestart;
  if (typeof option === "function") return option;
  if (option !== undefined && option !== null && typeof option !== "object") {
    throw new TypeError(`restart must be an object, a function or false, not ${String(option)}`);
  }
  return backoffRestart(option ?? {});
}

const unusable = "the restart decision gave no usable answer";

/**
 * Asks a decider what to do, reading its answer once. Any answer that is
 * not a usable decision, and a decider that throws, counts as giving up.
 */
export function askDecider(decide: RestartDecider, exits: readonly number[], now: number): RestartDecision {
  try {
    const decision: unknown = decide(exits, now);
    if (decision === null || typeof decision !== "object") return { action: "give-up", reason: unusable };
    const { action } = decision as { action?: unknown };
    if (action === "restart") {
      const { delayMs } = decision as { delayMs?: unknown };
      if (typeof delayMs === "number" && delayMs >= 0 && Number.isFinite(delayMs)) return { action, delayMs };
      return { action: "give-up", reason: unusable };
    }
    if (action === "give-up") {
      const { reason } = decision as { reason?: unknown };
      return { action, reason: typeof reason === "string" ? reason : "the restart decision gave up" };
    }
    return { action: "give-up", reason: unusable };
  } catch (err) {
    return { action: "give-up", reason: `the restart decision failed: ${describeThrown(err)}` };
  }
}
