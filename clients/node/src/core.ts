// The host side of the scribelet line protocol, over any transport. Runs
// anywhere (Node, Electron's main process, a Tauri webview): no Node module
// is used here; the transports live in their own modules.

export { Scribelet } from "./scribelet.js";
export type { CommonOptions, CoreStartOptions, ScribeletEvents, State, StateEvent, StopOptions } from "./scribelet.js";
export { DictationError, StartError, classifyReply, kindOfStage } from "./errors.js";
export type { ErrorKind, ReplyClass, StartFailure } from "./errors.js";
export { decodeMessage, encodeDictate, healthLine, InvalidRequest, maxLineBytes } from "./protocol.js";
export type {
  DictateRequest,
  DictationResult,
  HealthOptions,
  HealthResult,
  LogMessage,
  Message,
  Ready,
  SignalLike,
  StatusMessage,
} from "./protocol.js";
export { backoffRestart, neverRestart } from "./restart.js";
export type { RestartDecider, RestartDecision, RestartPolicy } from "./restart.js";
export { maxOutputLineBytes } from "./transport.js";
export type {
  ExitInfo,
  Launcher,
  SpawnSidecar,
  StartFailureReason,
  Transport,
  TransportHandlers,
} from "./transport.js";
export { LineSplitter, type LineSplitterOptions } from "./lines.js";
export { systemClock, type Clock, type Timer } from "./clock.js";
