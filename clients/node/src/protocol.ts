// The line protocol: request lines checked and written, reply lines read.
// Runs anywhere: no Node module is used.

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

/** A call's limits, checked. */
export interface Limits {
  signal?: SignalLike;
  timeoutMs?: number;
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

export interface DictationResult {
  jobId: string;
  source: string;
  rawText: string;
  cleanedText: string;
  outputType: string;
  applied: string[];
  ms: number;
}

/** The options of health(). */
export interface HealthOptions {
  /** Aborting it cancels the request. */
  signal?: SignalLike | null;
  /** Milliseconds from the call until the request is given up with kind `timeout`. */
  timeoutMs?: number | null;
}

export interface HealthResult {
  ok: boolean;
  detail: string;
}

export interface Ready {
  apiUrl: string;
  healthy: boolean;
}

export interface StatusMessage {
  jobId: string;
  state: string;
  source: string;
}

export interface LogMessage {
  level: string;
  msg: string;
}

/** The longest request line the sidecar takes, its line feed included. */
export const maxLineBytes = 1024 * 1024;

/** Thrown by encodeDictate for a call that must not be sent. */
export class InvalidRequest extends Error {}

// Lone surrogates would reach the sidecar as U+FFFD: the job id it echoes
// would differ from the one given, and a path would name another file.
const loneSurrogate = /\p{Cs}/u;

function checkText(name: string, value: unknown, required: boolean): string | undefined {
  if (value === undefined || value === null) {
    if (required) throw new InvalidRequest(`${name} is required`);
    return undefined;
  }
  if (typeof value !== "string") throw new InvalidRequest(`${name} must be a string, not ${describe(value)}`);
  if (required && value === "") throw new InvalidRequest(`${name} must not be empty`);
  if (loneSurrogate.test(value))
    throw new InvalidRequest(`${name} holds an unpaired surrogate, which has no UTF-8 form`);
  return value;
}

function describe(value: unknown): string {
  if (value === null) return "null";
  if (Array.isArray(value)) return "an array";
  const t = typeof value;
  return t === "object" ? "an object" : t === "undefined" ? "undefined" : `a ${t}`;
}

function encodeOptions(options: unknown): string | undefined {
  if (options === undefined || options === null) return undefined;
  if (typeof options === "string") return checkText("options", options, false);
  if (typeof options !== "object" || Array.isArray(options)) {
    throw new InvalidRequest(`options must be a string or an object, not ${describe(options)}`);
  }
  let text: string;
  try {
    text = JSON.stringify(options);
  } catch (err) {
    throw new InvalidRequest(`options cannot be written as JSON: ${(err as Error).message}`);
  }
  return checkText("options", text, false);
}

/** Checks a dictation request and returns its line (without the line feed). */
export function encodeDictate(request: DictateRequest, jobId: string): string {
  if (request === null || typeof request !== "object") {
    throw new InvalidRequest(`a dictation request must be an object, not ${describe(request)}`);
  }
  const line: Record<string, unknown> = { type: "dictate", job_id: checkText("jobId", jobId, false) };
  line.wav_path = checkText("wavPath", request.wavPath, true);
  const source = checkText("source", request.source, false);
  if (source !== undefined) line.source = source;
  const options = encodeOptions(request.options);
  if (options !== undefined && options !== "") line.dictation_options = options;
  if (request.cleanup !== undefined && request.cleanup !== null) {
    if (typeof request.cleanup !== "boolean") {
      throw new InvalidRequest(`cleanup must be true or false, not ${describe(request.cleanup)}`);
    }
    line.cleanup = request.cleanup;
  }
  // Error replies then state their facts: who named the stage, whether anything was sent.
  line.facts = true;
  const text = JSON.stringify(line);
  const bytes = utf8.encode(text).length + 1;
  if (bytes > maxLineBytes) {
    throw new InvalidRequest(`the request line would be ${bytes} bytes; the sidecar takes at most ${maxLineBytes}`);
  }
  return text;
}

export const healthLine = JSON.stringify({ type: "health" });

/** One message from the sidecar, with the keys that it left out filled in. */
export interface Message {
  type: string;
  job_id: string;
  source: string;
  raw_text: string;
  cleaned_text: string;
  output_type: string;
  applied: string[];
  ms: number;
  stage: string;
  error: string;
  state: string;
  level: string;
  msg: string;
  api_url: string;
  healthy: boolean;
  ok: boolean;
  detail: string;
  /** The facts of an error reply, when the sidecar states them. */
  origin: string | undefined;
  sent: boolean | undefined;
  http_status: number | null;
}

const textKeys = [
  "type",
  "job_id",
  "source",
  "raw_text",
  "cleaned_text",
  "output_type",
  "stage",
  "error",
  "state",
  "level",
  "msg",
  "api_url",
  "detail",
] as const;

/** The message on a line, or undefined when the line is not a JSON object with a type. */
export function decodeMessage(line: string): Message | undefined {
  let value: unknown;
  try {
    value = JSON.parse(line);
  } catch {
    return undefined;
  }
  if (value === null || typeof value !== "object" || Array.isArray(value)) return undefined;
  const raw = value as Record<string, unknown>;
  if (typeof raw.type !== "string") return undefined;
  const msg = {} as Message;
  for (const key of textKeys) msg[key] = typeof raw[key] === "string" ? (raw[key] as string) : "";
  msg.applied = Array.isArray(raw.applied) ? raw.applied.filter((x): x is string => typeof x === "string") : [];
  msg.ms = typeof raw.ms === "number" ? raw.ms : 0;
  msg.healthy = raw.healthy === true;
  msg.ok = raw.ok === true;
  msg.origin = typeof raw.origin === "string" ? raw.origin : undefined;
  msg.sent = typeof raw.sent === "boolean" ? raw.sent : undefined;
  msg.http_status = Number.isInteger(raw.http_status) ? (raw.http_status as number) : null;
  return msg;
}

/**
 * The `signal` and `timeoutMs` of a call, checked; null counts as left out.
 * A signal must offer what is used of it: `aborted`, `addEventListener`
 * and `removeEventListener`.
 */
export function checkLimits(opts: { signal?: unknown; timeoutMs?: unknown }): Limits {
  const limits: Limits = {};
  const { signal, timeoutMs } = opts;
  if (timeoutMs !== undefined && timeoutMs !== null) {
    if (typeof timeoutMs !== "number" || !(timeoutMs > 0) || !Number.isFinite(timeoutMs)) {
      throw new InvalidRequest(`timeoutMs must be a positive number of milliseconds, not ${String(timeoutMs)}`);
    }
    limits.timeoutMs = timeoutMs;
  }
  if (signal !== undefined && signal !== null) {
    const s = signal as Partial<SignalLike>;
    if (
      typeof s !== "object" ||
      typeof s.addEventListener !== "function" ||
      typeof s.removeEventListener !== "function" ||
      typeof s.aborted !== "boolean"
    ) {
      throw new InvalidRequest("signal must be an AbortSignal");
    }
    limits.signal = signal as SignalLike;
  }
  return limits;
}
