// The messages the sidecar writes, one JSON object per line, decoded into
// one type per kind. Keys the sidecar leaves out are filled in ("", 0,
// false, []), as it leaves out empty values. Runs anywhere.

export interface ReadyLine {
  type: "ready";
  api_url: string;
  healthy: boolean;
}

export interface LogLine {
  type: "log";
  level: string;
  msg: string;
}

export interface StatusLine {
  type: "status";
  job_id: string;
  state: string;
  source: string;
}

export interface HealthResultLine {
  type: "health_result";
  ok: boolean;
  detail: string;
}

export interface ResultLine {
  type: "result";
  job_id: string;
  source: string;
  raw_text: string;
  cleaned_text: string;
  output_type: string;
  applied: string[];
  ms: number;
}

export interface ErrorLine {
  type: "error";
  job_id: string;
  source: string;
  stage: string;
  error: string;
  ms: number;
  /** The facts of the failure, when the request asked for them and the sidecar states them. */
  origin: string | undefined;
  sent: boolean | undefined;
  http_status: number | null;
}

/** A line whose type the library does not know. */
export interface UnknownLine {
  type: "unknown";
  /** The type the line named. */
  name: string;
}

/** One message of the sidecar. */
export type Inbound = ReadyLine | LogLine | StatusLine | HealthResultLine | ResultLine | ErrorLine | UnknownLine;

/** The replies that end a request. */
export type TerminalReply = HealthResultLine | ResultLine | ErrorLine;

type Raw = Record<string, unknown>;

const str = (raw: Raw, key: string): string => (typeof raw[key] === "string" ? (raw[key] as string) : "");
const num = (raw: Raw, key: string): number => (typeof raw[key] === "number" ? (raw[key] as number) : 0);

const decoders: { [T in Exclude<Inbound["type"], "unknown">]: (raw: Raw) => Extract<Inbound, { type: T }> } = {
  ready: (raw) => ({ type: "ready", api_url: str(raw, "api_url"), healthy: raw.healthy === true }),
  log: (raw) => ({ type: "log", level: str(raw, "level"), msg: str(raw, "msg") }),
  status: (raw) => ({
    type: "status",
    job_id: str(raw, "job_id"),
    state: str(raw, "state"),
    source: str(raw, "source"),
  }),
  health_result: (raw) => ({ type: "health_result", ok: raw.ok === true, detail: str(raw, "detail") }),
  result: (raw) => ({
    type: "result",
    job_id: str(raw, "job_id"),
    source: str(raw, "source"),
    raw_text: str(raw, "raw_text"),
    cleaned_text: str(raw, "cleaned_text"),
    output_type: str(raw, "output_type"),
    applied: Array.isArray(raw.applied) ? raw.applied.filter((x): x is string => typeof x === "string") : [],
    ms: num(raw, "ms"),
  }),
  error: (raw) => ({
    type: "error",
    job_id: str(raw, "job_id"),
    source: str(raw, "source"),
    stage: str(raw, "stage"),
    error: str(raw, "error"),
    ms: num(raw, "ms"),
    origin: typeof raw.origin === "string" ? raw.origin : undefined,
    sent: typeof raw.sent === "boolean" ? raw.sent : undefined,
    http_status: Number.isInteger(raw.http_status) ? (raw.http_status as number) : null,
  }),
};

const known = (type: string): type is keyof typeof decoders => Object.prototype.hasOwnProperty.call(decoders, type);

/** The message on a line, or undefined when the line is not a JSON object with a type. */
export function decodeMessage(line: string): Inbound | undefined {
  let value: unknown;
  try {
    value = JSON.parse(line);
  } catch {
    return undefined;
  }
  if (value === null || typeof value !== "object" || Array.isArray(value)) return undefined;
  const raw = value as Raw;
  if (typeof raw.type !== "string") return undefined;
  return known(raw.type) ? decoders[raw.type](raw) : { type: "unknown", name: raw.type };
}
