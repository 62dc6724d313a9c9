// The failures the library reports: DictationError for a request, StartError
// for a sidecar that did not start; and the rules that classify the
// sidecar's `error` replies. Runs anywhere.

/** Where a dictation failed. */
export type ErrorKind =
  | "read" // the sidecar could not read the WAV file
  | "upload" // the sidecar could not build the upload (an unusable URL)
  | "network" // the sidecar got no reply from the service
  | "api" // the service answered other than 200 without naming a stage
  | "service" // the service answered other than 200 and named the stage (see `stage`)
  | "protocol" // refused: by this library before sending, or by the sidecar; or a reply out of step
  | "cancelled" // the caller's signal aborted it, or stop() ended it
  | "timeout" // timeoutMs passed before the answer came
  | "exited"; // the sidecar ended with the request in hand, or is stopped or has failed

/** The rejection of dictate() and health(). */
export class DictationError extends Error {
  /** What kind of failure this is. */
  readonly kind: ErrorKind;
  /**
   * The stage that the sidecar reported (for `service`, the stage that the
   * service named); for failures that the library itself reports, the kind.
   */
  readonly stage: string;
  /** The job's id ("" for a health request). */
  readonly jobId: string;
  /** Milliseconds: as the sidecar reported them, or since the request was written. */
  readonly ms: number;
  /**
   * True whenever the recording may have reached the service: sending it
   * again may dictate it twice. False only when it certainly did not: the
   * request was never written, or the sidecar's reply says that no byte of
   * it reached any server (`sent` false). Always false for health requests.
   */
  readonly maybeDelivered: boolean;
  /** The status of the service's final reply, when the sidecar says there was one; null otherwise. */
  readonly httpStatus: number | null;

  constructor(fields: {
    kind: ErrorKind;
    stage?: string;
    message: string;
    jobId?: string;
    ms?: number;
    maybeDelivered?: boolean;
    httpStatus?: number | null;
  }) {
    super(fields.message);
    this.name = "DictationError";
    this.kind = fields.kind;
    this.stage = fields.stage ?? fields.kind;
    this.jobId = fields.jobId ?? "";
    this.ms = fields.ms ?? 0;
    this.maybeDelivered = fields.maybeDelivered ?? false;
    this.httpStatus = fields.httpStatus ?? null;
  }
}

/** What kept the sidecar from starting. */
export type StartFailure =
  | "binary-missing" // no program at `binary`, or without it none in the platform package nor on PATH
  | "not-executable" // the program may not be executed
  | "cwd-missing" // the working directory does not exist
  | "spawn-failed" // the process could not be started for another reason
  | "exited" // it exited before its `ready` line (see `code`, `signal`, `stderr`)
  | "no-ready-line" // no `ready` line within readyTimeoutMs
  | "stopped"; // stop() was called before it was ready

/** The rejection of Scribelet.start(). */
export class StartError extends Error {
  readonly reason: StartFailure;
  /** The exit status, when it exited. */
  readonly code: number | null;
  /** The signal that ended it, when one did. */
  readonly signal: string | number | null;
  /** The last lines of its standard error. */
  readonly stderr: readonly string[];

  constructor(fields: {
    reason: StartFailure;
    message: string;
    code?: number | null;
    signal?: string | number | null;
    stderr?: readonly string[];
  }) {
    super(fields.message);
    this.name = "StartError";
    this.reason = fields.reason;
    this.code = fields.code ?? null;
    this.signal = fields.signal ?? null;
    this.stderr = fields.stderr ?? [];
  }
}

/** The rejection of stop() when a sidecar process could not be ended: it is still running. */
export class StopError extends Error {
  /** The ids of the processes still running, where the transport knows them. */
  readonly pids: readonly number[];

  constructor(message: string, pids: readonly number[]) {
    super(message);
    this.name = "StopError";
    this.pids = pids;
  }
}

// The stages the sidecar names itself; any other stage was named by the service.
const ownStages: ReadonlySet<string> = new Set(["read", "upload", "network", "api", "protocol"]);

/** What an `error` reply says about a failure, as the sidecar states it. */
export interface ReplyFacts {
  stage: string;
  /** "service" when the service's reply named the stage, "sidecar" otherwise; absent from older sidecars. */
  origin?: string | undefined;
  /** Whether any byte of the request may have reached a server; absent from older sidecars. */
  sent?: boolean | undefined;
}

/** How an `error` reply to a request is reported. */
export interface ReplyClass {
  kind: ErrorKind;
  /** False only when the reply proves the recording never reached the service. */
  maybeDelivered: boolean;
}

/**
 * Classifies an `error` reply from the facts the sidecar states with it:
 * kind `service` when the service named the stage, else the stage; the
 * recording may have been delivered unless the reply says nothing was sent.
 * A reply without facts (an older sidecar) is classified by the stage's
 * name, and may always have been delivered: nothing proves otherwise.
 */
export function classifyReply(facts: ReplyFacts): ReplyClass {
  const kind = facts.origin === "service" || !ownStages.has(facts.stage) ? "service" : (facts.stage as ErrorKind);
  return { kind, maybeDelivered: facts.sent !== false };
}

/**
 * The text of a thrown value, for a message: an error's message, or the
 * value as a string. Never throws, whatever was thrown (an object without a
 * prototype, a symbol, a proxy that throws on every use).
 */
export function describeThrown(value: unknown): string {
  try {
    if (typeof value === "object" && value !== null) {
      const message = (value as { message?: unknown }).message;
      if (typeof message === "string") return message;
    }
    return String(value);
  } catch {
    return `a thrown ${typeof value} that cannot be shown as text`;
  }
}
