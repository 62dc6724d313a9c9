// Requests and their replies: a call waits for the one terminal reply to
// its request, which this module turns into the call's typed outcome (a
// result, or a DictationError). The sidecar answers strictly in order, so
// the reply belongs to the request in hand; one that names another job
// means the stream is out of step. Knows no process and no queue.

import { classifyReply, DictationError, type ErrorKind } from "./errors.js";
import type { TerminalReply } from "./messages.js";
import type { CheckedRequest } from "./requests.js";

export interface DictationResult {
  jobId: string;
  source: string;
  rawText: string;
  cleanedText: string;
  outputType: string;
  applied: string[];
  ms: number;
}

export interface HealthResult {
  ok: boolean;
  detail: string;
}

/** How a call ended: its value, or the failure it is rejected with. */
export type Outcome<T> = { ok: true; value: T } | { ok: false; error: DictationError };

/** One request from the call until it is settled; the type of its value is its own. */
export interface Call {
  readonly request: CheckedRequest;
  /** When the line was handed to the sidecar (the clock's ms), once it was. */
  writtenAt: number | undefined;
  /** Settles the call with the outcome of a reply to its request. */
  answer(reply: TerminalReply): void;
  /** Settles the call with a failure. */
  fail(error: DictationError): void;
}

/** Turns a reply to a request into the outcome of its call. */
type ReplyReader<T> = (reply: TerminalReply, request: CheckedRequest) => Outcome<T>;

function newCall<T>(request: CheckedRequest, read: ReplyReader<T>, settle: (outcome: Outcome<T>) => void): Call {
  return {
    request,
    writtenAt: undefined,
    answer: (reply) => settle(read(reply, request)),
    fail: (error) => settle({ ok: false, error }),
  };
}

/** A call for a health request. */
export function healthCall(request: CheckedRequest, settle: (outcome: Outcome<HealthResult>) => void): Call {
  return newCall(request, healthOutcome, settle);
}

/** A call for a dictation. */
export function dictationCall(request: CheckedRequest, settle: (outcome: Outcome<DictationResult>) => void): Call {
  return newCall(request, dictationOutcome, settle);
}

export function healthOutcome(reply: TerminalReply, request: CheckedRequest): Outcome<HealthResult> {
  if (reply.type === "health_result") return { ok: true, value: { ok: reply.ok, detail: reply.detail } };
  return { ok: false, error: replyError(reply, request) };
}

export function dictationOutcome(reply: TerminalReply, request: CheckedRequest): Outcome<DictationResult> {
  if (reply.type !== "result") return { ok: false, error: replyError(reply, request) };
  return {
    ok: true,
    value: {
      jobId: request.jobId,
      source: reply.source,
      rawText: reply.raw_text,
      cleanedText: reply.cleaned_text,
      outputType: reply.output_type,
      applied: reply.applied,
      ms: reply.ms,
    },
  };
}

/**
 * Whether a terminal reply cannot be the answer to the request in hand:
 * the sidecar echoes every job id, so another non-empty id, a dictation's
 * reply to a health request or a health reply to a dictation means the
 * stream is out of step. An error without an id (a line that did not
 * decode) answers whatever is in hand.
 */
export function isForeign(reply: TerminalReply, request: CheckedRequest): boolean {
  const jobId = reply.type === "health_result" ? "" : reply.job_id;
  return request.kind === "health"
    ? reply.type === "result" || jobId !== ""
    : reply.type === "health_result" || (jobId !== "" && jobId !== request.jobId);
}

/** The failure of a call that was given up or lost its sidecar, written or not. */
export function unanswered(call: Call, kind: ErrorKind, message: string, now: number): DictationError {
  const written = call.writtenAt !== undefined;
  return new DictationError({
    kind,
    message,
    jobId: call.request.jobId,
    ms: written ? Math.round(now - call.writtenAt!) : 0,
    maybeDelivered: call.request.kind === "dictate" && written,
  });
}

/** The failure that a reply other than the one asked for stands for: an error, or one out of place. */
function replyError(reply: TerminalReply, request: CheckedRequest): DictationError {
  if (reply.type !== "error") {
    return new DictationError({
      kind: "protocol",
      message: `unexpected ${reply.type} reply`,
      jobId: request.jobId,
      maybeDelivered: request.kind === "dictate",
    });
  }
  const stage = reply.stage || "protocol";
  const { kind, maybeDelivered } = classifyReply({ stage, origin: reply.origin, sent: reply.sent });
  return new DictationError({
    kind,
    stage,
    message: reply.error,
    jobId: request.jobId,
    ms: reply.ms,
    maybeDelivered: request.kind === "dictate" && maybeDelivered,
    httpStatus: reply.http_status,
  });
}
