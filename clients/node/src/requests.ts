// The requests a host makes, checked once, when they are made: every field,
// the length of the line, the signal and the time-out. Runs anywhere: no
// Node module is used.

// The sidecar counts a line in UTF-8 bytes.
const utf8 = new TextEncoder();

/**
 * What is used of an AbortSignal (a real one fits), so that the type
 * declarations need neither the DOM's types nor Node's.
 */
export interface SignalLike {
  readonly aborted: boolean;
  addEventListener(type: "abort", listener: () => void): void;
  removeEventListener(type: "abort", listener: () => void): void;
}

export interface DictateRequest {
  /** The WAV file, absolute or relative to the sidecar's working directory. */
  wavPath: string;
  /** The host's name for the job; one is made up when left out. */
  jobId?: string | null;
  /** Where the audio came from; the sidecar uses "mic" when left out. */
  source?: string | null;
  /** Handed to the service unchanged: a string, or an object (sent as JSON text). */
  options?: string | Record<string, unknown> | null;
  /** Whether the service cleans up the transcript (default true). */
  cleanup?: boolean | null;
  /** Aborting it cancels the job. */
  signal?: SignalLike | null;
  /** Milliseconds from the call until the job is given up with kind `timeout`; any positive number. */
  timeoutMs?: number | null;
}

/** The options of health(). */
export interface HealthOptions {
  /** Aborting it cancels the request. */
  signal?: SignalLike | null;
  /** Milliseconds from the call until the request is given up with kind `timeout`. */
  timeoutMs?: number | null;
}

/** The longest request line the sidecar takes, its line feed included. */
export const maxLineBytes = 1024 * 1024;

export const healthLine = JSON.stringify({ type: "health" });

/** A request that passed every check: its line and what may end it early. */
export interface CheckedRequest {
  readonly kind: "health" | "dictate";
  /** The line to write, without its line feed. */
  readonly line: string;
  /** The job's id ("" for a health request). */
  readonly jobId: string;
  readonly signal?: SignalLike;
  readonly timeoutMs?: number;
}

/** A request checked: ready to be sent, or why it must not be. */
export type Checked = { ok: true; request: CheckedRequest } | { ok: false; jobId: string; problem: string };

/** Why a value is refused; thrown inside this module only. */
class Refused extends Error {}

/** A value's type in words, for a message; safe for any value. */
export function describe(value: unknown): string {
  if (value === null) return "null";
  if (Array.isArray(value)) return "an array";
  const t = typeof value;
  return t === "object" ? "an object" : t === "undefined" ? "undefined" : `a ${t}`;
}

/** Whether a value offers what is used of an AbortSignal. */
export function isSignalLike(value: unknown): value is SignalLike {
  const s = value as Partial<SignalLike> | null;
  return (
    typeof s === "object" &&
    s !== null &&
    typeof s.addEventListener === "function" &&
    typeof s.removeEventListener === "function" &&
    typeof s.aborted === "boolean"
  );
}

// Lone surrogates would reach the sidecar as U+FFFD: the job id it echoes
// would differ from the one given, and a path would name another file.
const loneSurrogate = /\p{Cs}/u;

function text(name: string, value: unknown, required: boolean): string | undefined {
  if (value === undefined || value === null) {
    if (required) throw new Refused(`${name} is required`);
    return undefined;
  }
  if (typeof value !== "string") throw new Refused(`${name} must be a string, not ${describe(value)}`);
  if (required && value === "") throw new Refused(`${name} must not be empty`);
  if (loneSurrogate.test(value)) throw new Refused(`${name} holds an unpaired surrogate, which has no UTF-8 form`);
  return value;
}

function dictationOptions(options: unknown): string | undefined {
  if (options === undefined || options === null) return undefined;
  if (typeof options === "string") return text("options", options, false);
  if (typeof options !== "object" || Array.isArray(options)) {
    throw new Refused(`options must be a string or an object, not ${describe(options)}`);
  }
  let json: string;
  try {
    json = JSON.stringify(options);
  } catch (err) {
    throw new Refused(`options cannot be written as JSON: ${(err as Error).message}`);
  }
  return text("options", json, false);
}

/**
 * The `signal` and `timeoutMs` of a call; null counts as left out. A signal
 * must offer what is used of it: `aborted`, `addEventListener` and
 * `removeEventListener`.
 */
function limits(opts: { signal?: unknown; timeoutMs?: unknown }): { signal?: SignalLike; timeoutMs?: number } {
  const out: { signal?: SignalLike; timeoutMs?: number } = {};
  const { signal, timeoutMs } = opts;
  if (timeoutMs !== undefined && timeoutMs !== null) {
    if (typeof timeoutMs !== "number" || !(timeoutMs > 0) || !Number.isFinite(timeoutMs)) {
      const shown = typeof timeoutMs === "number" ? String(timeoutMs) : describe(timeoutMs);
      throw new Refused(`timeoutMs must be a positive number of milliseconds, not ${shown}`);
    }
    out.timeoutMs = timeoutMs;
  }
  if (signal !== undefined && signal !== null) {
    if (!isSignalLike(signal)) throw new Refused("signal must be an AbortSignal");
    out.signal = signal;
  }
  return out;
}

function dictationLine(request: DictateRequest, jobId: string): string {
  const line: Record<string, unknown> = { type: "dictate", job_id: text("jobId", jobId, false) };
  line.wav_path = text("wavPath", request.wavPath, true);
  const source = text("source", request.source, false);
  if (source !== undefined) line.source = source;
  const options = dictationOptions(request.options);
  if (options !== undefined && options !== "") line.dictation_options = options;
  if (request.cleanup !== undefined && request.cleanup !== null) {
    if (typeof request.cleanup !== "boolean") {
      throw new Refused(`cleanup must be true or false, not ${describe(request.cleanup)}`);
    }
    line.cleanup = request.cleanup;
  }
  // Error replies then state their facts: who named the stage, whether anything was sent.
  line.facts = true;
  const json = JSON.stringify(line);
  const bytes = utf8.encode(json).length + 1;
  if (bytes > maxLineBytes) {
    throw new Refused(`the request line would be ${bytes} bytes; the sidecar takes at most ${maxLineBytes}`);
  }
  return json;
}

/**
 * Checks a dictation request: its fields, its line's length, its signal and
 * time-out. `newJobId` names a job whose id was left out.
 */
export function checkDictation(request: DictateRequest, newJobId: () => string): Checked {
  if (request === null || typeof request !== "object") {
    return { ok: false, jobId: "", problem: `a dictation request must be an object, not ${describe(request)}` };
  }
  const given: unknown = request.jobId;
  const jobId = given === undefined || given === null ? newJobId() : given;
  try {
    const line = dictationLine(request, jobId as string);
    return { ok: true, request: { kind: "dictate", line, jobId: jobId as string, ...limits(request) } };
  } catch (err) {
    if (!(err instanceof Refused)) throw err;
    const shown = typeof jobId === "string" || typeof jobId === "number" ? String(jobId) : "";
    return { ok: false, jobId: shown, problem: err.message };
  }
}

/** Checks the options of a health request. */
export function checkHealth(opts: HealthOptions | null | undefined): Checked {
  try {
    return { ok: true, request: { kind: "health", line: healthLine, jobId: "", ...limits(opts ?? {}) } };
  } catch (err) {
    if (!(err instanceof Refused)) throw err;
    return { ok: false, jobId: "", problem: err.message };
  }
}
