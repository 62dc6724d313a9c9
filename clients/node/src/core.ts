// The host side of the scribelet line protocol, over any transport. Runs
// anywhere (Node, Electron's main process, a Tauri webview): no Node module
// is used here; the transports live in their own modules.

export { Scribelet, type Ready } from "./scribelet.js";
export type { CommonOptions, CoreStartOptions, StopOptions } from "./options.js";
export type { LogMessage, ScribeletEvents, State, StateEvent, StatusMessage } from "./events.js";
export type { DictationResult, HealthResult } from "./correlation.js";
export { DictationError, StartError, StopError, classifyReply } from "./errors.js";
export type { ErrorKind, ReplyClass, ReplyFacts, StartFailure } from "./errors.js";
export { checkDictation, checkHealth, healthLine, maxLineBytes } from "./requests.js";
export type { Checked, CheckedRequest, DictateRequest, HealthOptions, SignalLike } from "./requests.js";
export { decodeMessage } from "./messages.js";
export type {
  ErrorLine,
  HealthResultLine,
  Inbound,
  LogLine,
  ReadyLine,
  ResultLine,
  StatusLine,
  TerminalReply,
  UnknownLine,
} from "./messages.js";
export { backoffRestart, neverRestart } from "./restart.js";
export type { RestartDecider, RestartDecision, RestartPolicy } from "./restart.js";
export { maxOutputLineBytes } from "./transport.js";
export type { ExitInfo, SpawnSidecar, StartFailureReason, Transport, TransportHandlers } from "./transport.js";
export { LineSplitter, type LineSplitterOptions } from "./lines.js";
export { systemClock, type Clock, type Timer } from "./clock.js";
