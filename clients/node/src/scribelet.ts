// The coordinator: one Scribelet ties the request queue, the supervisor of
// the sidecar process and the restart decision together. It alone holds the
// state; the queue and the supervisor report to it and never call each other.

import { systemClock, type Clock, type Timer } from "./clock.js";
import { classifyReply, DictationError, StartError, type ErrorKind } from "./errors.js";
import {
  checkLimits,
  decodeMessage,
  encodeDictate,
  healthLine,
  InvalidRequest,
  type DictateRequest,
  type DictationResult,
  type HealthOptions,
  type HealthResult,
  type Limits,
  type LogMessage,
  type Message,
  type Ready,
  type StatusMessage,
} from "./protocol.js";
import { RequestQueue, type Entry, type GiveUpKind } from "./queue.js";
import { restartDecider, type RestartDecider, type RestartPolicy } from "./restart.js";
import { killGraceMs, Supervisor, type Proc } from "./supervisor.js";
import type { ExitInfo, SpawnSidecar } from "./transport.js";

/** The state of a Scribelet as its users see it. */
export type State = "starting" | "ready" | "restarting" | "stopped" | "failed";

export interface StateEvent {
  state: State;
  /** Why: the exit that caused a restart, or the reason for giving up. */
  detail?: string;
}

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

/** The events of `on()`, with what each listener receives. */
export interface ScribeletEvents {
  state: StateEvent;
  log: LogMessage;
  status: StatusMessage;
  stderr: string;
  /** What the library itself noticed: an unreadable line, a reply with no request in hand, a failed write. */
  warning: string;
}

// The one private state. Public `state` is derived from it.
type Phase =
  | { name: "starting"; proc?: Proc } // the first start, until its ready line
  | { name: "ready"; proc: Proc }
  | { name: "restarting"; proc?: Proc; backoff?: Timer }
  | { name: "stopping"; shown: State; proc?: Proc }
  | { name: "stopped" }
  | { name: "failed"; reason: string };

const stderrTailLines = 8;
const keptExits = 100;

function positive(name: string, value: unknown, fallback: number, zeroAllowed: boolean): number {
  if (value === undefined || value === null) return fallback;
  if (typeof value !== "number" || !Number.isFinite(value) || value < 0 || (!zeroAllowed && value === 0)) {
    throw new TypeError(
      `${name} must be a ${zeroAllowed ? "non-negative" : "positive"} finite number of milliseconds, not ${typeof value === "string" ? JSON.stringify(value) : String(value)}`,
    );
  }
  return value;
}

/** A running sidecar and the queue of requests to it. */
export class Scribelet {
  /** The `ready` line of the sidecar now running (updated on every restart). */
  ready: Ready = { apiUrl: "", healthy: false };

  private readonly options: CommonOptions;
  private readonly env: Record<string, string>;
  private readonly clock: Clock;
  private readonly decide: RestartDecider;
  private readonly supervisor: Supervisor;
  private readonly queue: RequestQueue;
  private readonly listeners = new Map<keyof ScribeletEvents, Set<(value: never) => void>>();
  private phase: Phase = { name: "starting" };
  private exits: number[] = [];
  private stderrTail: string[] = [];
  private jobCounter = 0;
  private firstStart: { resolve: () => void; reject: (err: Error) => void } | undefined;
  private stopping: Promise<void> | undefined;
  private readonly settledWaiters = new Set<() => void>();

  protected constructor(options: CoreStartOptions) {
    if (!options || typeof options.apiUrl !== "string" || options.apiUrl.trim() === "") {
      throw new TypeError("apiUrl is required: the base URL of the dictation service");
    }
    if (typeof options.transport !== "function") throw new TypeError("transport is required");
    if (options.env !== undefined && options.env !== null && typeof options.env !== "object") {
      throw new TypeError("env must be an object of texts");
    }
    this.options = options;
    this.env = { ...(options.env ?? {}), DICTATION_API_URL: options.apiUrl };
    this.clock = options.clock ?? systemClock;
    this.decide = restartDecider(options.restart);
    const readyTimeoutMs = positive("readyTimeoutMs", options.readyTimeoutMs, 20_000, false);
    this.queue = new RequestQueue(this.clock, (entry, kind) => this.onGiveUp(entry, kind));
    this.supervisor = new Supervisor(
      options.transport,
      this.clock,
      {
        line: (proc, text) => this.onLine(proc, text),
        stderr: (text) => this.onStderr(text),
        warning: (text) => this.emit("warning", text),
        exit: (proc, info, how) => this.onExit(proc, info, how),
      },
      readyTimeoutMs,
    );
  }

  /**
   * Starts the sidecar and resolves once it has sent its `ready` line; rejects
   * with a StartError when it cannot start, exits or sends no `ready` line in time.
   */
  static async start(options: CoreStartOptions): Promise<Scribelet> {
    const s = new Scribelet(options);
    await s.begin();
    return s;
  }

  /** Starts the first process; for subclasses' start(). */
  protected begin(): Promise<void> {
    return new Promise<void>((resolve, reject) => {
      this.firstStart = { resolve, reject };
      this.announce();
      this.launchFor("starting");
    });
  }

  /** The current state. */
  get state(): State {
    switch (this.phase.name) {
      case "stopping":
        return this.phase.shown;
      default:
        return this.phase.name;
    }
  }

  /** The process id of the sidecar now running, where the transport knows it. */
  get pid(): number | undefined {
    const proc = this.currentProc();
    return proc && !proc.exited ? proc.transport.pid : undefined;
  }

  /** Requests waiting to be written, not counting the one in hand. */
  get queued(): number {
    return this.queue.length;
  }

  /** Subscribes to an event; returns the function that unsubscribes. */
  on<K extends keyof ScribeletEvents>(event: K, listener: (value: ScribeletEvents[K]) => void): () => void {
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    set.add(listener as (value: never) => void);
    return () => set!.delete(listener as (value: never) => void);
  }

  /** Asks the sidecar to probe the service. */
  health(opts?: HealthOptions | null): Promise<HealthResult> {
    return new Promise((resolve, reject) => {
      const finish = (outcome: unknown, failed: boolean) => {
        if (failed) return reject(outcome);
        const msg = outcome as Message;
        if (msg.type === "health_result") resolve({ ok: msg.ok, detail: msg.detail });
        else reject(this.replyError(msg, entry));
      };
      const entry: Entry = { kind: "health", line: healthLine, jobId: "", statusSeen: false, finish };
      this.enqueue(entry, opts ?? {});
    });
  }

  /** Dictates one recording. */
  dictate(request: DictateRequest): Promise<DictationResult> {
    return new Promise((resolve, reject) => {
      const given = request !== null && typeof request === "object" ? request.jobId : undefined;
      const jobId = given ?? `job-${++this.jobCounter}`;
      let line: string;
      try {
        line = encodeDictate(request, jobId);
      } catch (err) {
        if (!(err instanceof InvalidRequest)) throw err;
        reject(
          new DictationError({ kind: "protocol", message: `invalid request: ${err.message}`, jobId: String(jobId) }),
        );
        return;
      }
      const finish = (outcome: unknown, failed: boolean) => {
        if (failed) return reject(outcome);
        const msg = outcome as Message;
        if (msg.type !== "result") return reject(this.replyError(msg, entry));
        resolve({
          jobId,
          source: msg.source,
          rawText: msg.raw_text,
          cleanedText: msg.cleaned_text,
          outputType: msg.output_type,
          applied: msg.applied,
          ms: msg.ms,
        });
      };
      const entry: Entry = { kind: "dictate", line, jobId, statusSeen: false, finish };
      this.enqueue(entry, request);
    });
  }

  /**
   * Stops the sidecar: requests not yet written are dropped (`cancelled`),
   * its input is closed so that it answers the request in hand and exits;
   * after graceMs it gets SIGTERM, and SIGKILL two seconds later. Once it
   * resolves, no sidecar process of this Scribelet runs.
   */
  stop(opts?: StopOptions | null): Promise<void> {
    let graceMs: number;
    try {
      graceMs = positive("graceMs", opts?.graceMs, 5000, true);
    } catch (err) {
      return Promise.reject(err);
    }
    this.stopping ??= this.shutDown(graceMs);
    return this.stopping;
  }

  // ---- requests ----

  private enqueue(entry: Entry, opts: unknown): void {
    let limits: Limits;
    try {
      limits = checkLimits((opts ?? {}) as Record<string, unknown>);
    } catch (err) {
      if (!(err instanceof InvalidRequest)) throw err;
      entry.finish(
        new DictationError({ kind: "protocol", message: `invalid request: ${err.message}`, jobId: entry.jobId }),
        true,
      );
      return;
    }
    if (this.stopping || this.phase.name === "stopped" || this.phase.name === "failed") {
      entry.finish(this.closedError(entry.jobId), true);
      return;
    }
    if (limits.signal?.aborted) {
      entry.finish(
        new DictationError({ kind: "cancelled", message: "cancelled before it was sent", jobId: entry.jobId }),
        true,
      );
      return;
    }
    this.queue.add(entry, limits);
    this.pump();
  }

  /** Writes the next request when the sidecar is ready and has none in hand. */
  private pump(): void {
    if (this.phase.name !== "ready" || this.queue.inHand) return;
    const proc = this.phase.proc;
    const next = this.queue.takeNext();
    if (!next) return;
    next.writtenAt = this.clock.now();
    next.statusSeen = false;
    // A reply given inside write() is taken after it returns. A write that
    // failed leaves the request unanswered: end the process, whose exit answers it.
    if (!this.supervisor.write(proc, next.line)) this.supervisor.kill(proc, "a write to it failed");
  }

  /** Settles an entry; wakes what waits for the request in hand to be answered. */
  private settle(entry: Entry, outcome: unknown, failed: boolean): void {
    this.queue.settle(entry, outcome, failed);
    for (const w of [...this.settledWaiters]) w();
  }

  /** A caller gave up: a waiting entry is dropped; the one in hand costs the sidecar. */
  private onGiveUp(entry: Entry, kind: GiveUpKind): void {
    const why = kind === "timeout" ? "no answer within the time-out" : "cancelled";
    if (this.queue.isWaiting(entry)) {
      this.settle(entry, new DictationError({ kind, message: `${why} (not sent)`, jobId: entry.jobId }), true);
      return;
    }
    // The protocol has no cancel: only ending the sidecar frees it.
    const restarting = this.phase.name === "ready";
    this.settle(
      entry,
      this.givenUp(entry, kind, restarting ? `${why}; the sidecar was restarted to drop it` : why),
      true,
    );
    if (restarting)
      this.replace(`${kind === "timeout" ? "time-out" : "cancel"} of ${entry.jobId || "a health request"}`);
  }

  /** The error for a request written and then given up; a written dictation may have been delivered. */
  private givenUp(entry: Entry, kind: ErrorKind, message: string): DictationError {
    return new DictationError({
      kind,
      message,
      jobId: entry.jobId,
      ms: entry.writtenAt !== undefined ? Math.round(this.clock.now() - entry.writtenAt) : 0,
      maybeDelivered: entry.kind === "dictate" && entry.writtenAt !== undefined,
    });
  }

  /** The error for a terminal reply other than the one asked for. */
  private replyError(msg: Message, entry: Entry): DictationError {
    if (msg.type !== "error") {
      return new DictationError({
        kind: "protocol",
        message: `unexpected ${msg.type} reply`,
        jobId: entry.jobId,
        maybeDelivered: entry.kind === "dictate",
      });
    }
    const stage = msg.stage || "protocol";
    const { kind, maybeDelivered } = classifyReply({ stage, origin: msg.origin, sent: msg.sent });
    return new DictationError({
      kind,
      stage,
      message: msg.error,
      jobId: entry.jobId,
      ms: msg.ms,
      maybeDelivered: entry.kind === "dictate" && maybeDelivered,
      httpStatus: msg.http_status,
    });
  }

  private closedError(jobId: string): DictationError {
    const message = this.phase.name === "failed" ? this.phase.reason : "scribelet has been stopped";
    return new DictationError({ kind: "exited", message, jobId });
  }

  private failWaiting(): void {
    for (const entry of this.queue.waitingEntries()) this.settle(entry, this.closedError(entry.jobId), true);
  }

  // ---- the process ----

  private currentProc(): Proc | undefined {
    return "proc" in this.phase ? this.phase.proc : undefined;
  }

  /** Starts a process for the phase given, unless stop() came first (a state listener may call it). */
  private launchFor(name: "starting" | "restarting"): void {
    const phase = this.phase;
    if (phase.name !== name || phase.proc) return;
    this.supervisor.launch(this.env, (proc) => (phase.proc = proc));
  }

  /** Ends the current process (its exit is then ignored) and starts another. */
  private replace(detail: string): void {
    const old = this.currentProc();
    this.phase = { name: "restarting" };
    if (old) this.supervisor.kill(old);
    this.announce(detail);
    this.launchFor("restarting");
  }

  private onStderr(text: string): void {
    this.stderrTail.push(text.length > 500 ? `${text.slice(0, 500)}…` : text);
    if (this.stderrTail.length > stderrTailLines) this.stderrTail.shift();
    this.emit("stderr", text);
  }

  private onLine(proc: Proc, text: string): void {
    if (proc !== this.currentProc()) return; // late lines of a process being ended
    const msg = decodeMessage(text);
    if (!msg) {
      if (text.trim() !== "") this.emit("warning", `unreadable line from scribelet: ${text.slice(0, 200)}`);
      return;
    }
    switch (msg.type) {
      case "ready":
        return this.onReady(proc, msg);
      case "log":
        return this.emit("log", { level: msg.level, msg: msg.msg });
      case "status": {
        const entry = this.queue.inHand;
        if (entry) entry.statusSeen = true;
        return this.emit("status", { jobId: msg.job_id, state: msg.state, source: msg.source });
      }
      case "health_result":
      case "result":
      case "error":
        return this.onReply(msg);
      default:
        this.emit("warning", `unknown message type from scribelet: ${msg.type}`);
    }
  }

  private onReady(proc: Proc, msg: Message): void {
    if (proc.ready) return;
    this.supervisor.markReady(proc);
    this.ready = { apiUrl: msg.api_url, healthy: msg.healthy };
    if (this.phase.name !== "starting" && this.phase.name !== "restarting") return;
    this.phase = { name: "ready", proc };
    this.announce();
    if (this.firstStart) {
      this.firstStart.resolve();
      this.firstStart = undefined;
    }
    this.pump();
  }

  private onReply(msg: Message): void {
    const entry = this.queue.inHand;
    if (!entry) {
      this.emit("warning", `a ${msg.type} message with no request in hand`);
      return;
    }
    const outOfStep =
      entry.kind === "health"
        ? msg.type === "result" || msg.job_id !== ""
        : msg.type === "health_result" || (msg.job_id !== "" && msg.job_id !== entry.jobId);
    if (outOfStep) {
      const whose = msg.job_id === "" ? "a health request" : `job "${msg.job_id}"`;
      this.emit(
        "warning",
        `reply for another job: a ${msg.type} for ${whose} while ${entry.jobId ? `job "${entry.jobId}"` : "a health request"} was in hand; restarting scribelet`,
      );
      this.settle(entry, this.givenUp(entry, "protocol", "reply for another job"), true);
      if (this.phase.name === "ready") this.replace("a reply for another job");
      return;
    }
    this.settle(entry, msg, false);
    this.pump();
  }

  private onExit(proc: Proc, info: ExitInfo, how: string): void {
    if (proc !== this.currentProc()) return; // a process that was being ended
    const entry = this.queue.inHand;
    const phase = this.phase;
    if (phase.name === "stopping") {
      phase.proc = undefined;
      if (entry)
        this.settle(entry, this.givenUp(entry, "cancelled", `scribelet was stopped before it answered (${how})`), true);
      return; // shutDown() finishes
    }
    if (phase.name === "starting") {
      const reason = info.startFailure ?? (proc.readyTimedOut ? "no-ready-line" : "exited");
      this.fail(
        `scribelet did not start: ${how}${this.stderrSummary()}`,
        new StartError({
          reason,
          message: `scribelet did not start: ${how}${this.stderrSummary()}`,
          code: info.code,
          signal: info.signal,
          stderr: [...this.stderrTail],
        }),
      );
      return;
    }
    if (entry)
      this.settle(entry, this.givenUp(entry, "exited", `scribelet exited with the request in hand (${how})`), true);
    const now = this.clock.now();
    this.exits.push(now);
    if (this.exits.length > keptExits) this.exits.shift();
    let decision;
    try {
      decision = this.decide([...this.exits], now);
    } catch (err) {
      decision = {
        action: "give-up" as const,
        reason: `the restart decision failed: ${(err as Error)?.message ?? String(err)}`,
      };
    }
    if (decision?.action !== "restart" || !(decision.delayMs >= 0) || !Number.isFinite(decision.delayMs)) {
      const reason = decision?.action === "give-up" ? decision.reason : "the restart decision gave no usable answer";
      this.fail(`${reason} (last: ${how})${this.stderrSummary()}`);
      return;
    }
    const restarting: Phase = { name: "restarting" };
    this.phase = restarting;
    restarting.backoff = this.clock.after(decision.delayMs, () => {
      restarting.backoff = undefined;
      this.launchFor("restarting");
    });
    this.announce(`${how}; restarting in ${decision.delayMs} ms`);
  }

  /** Gives up for good: state `failed`, waiting requests fail. */
  private fail(reason: string, startError?: StartError): void {
    this.phase = { name: "failed", reason };
    this.announce(reason);
    if (this.firstStart) {
      this.firstStart.reject(startError ?? new StartError({ reason: "exited", message: reason }));
      this.firstStart = undefined;
    }
    this.failWaiting();
  }

  private stderrSummary(): string {
    return this.stderrTail.length > 0 ? `; standard error ended with: ${this.stderrTail.join(" | ")}` : "";
  }

  // ---- stopping ----

  private async shutDown(graceMs: number): Promise<void> {
    const before = this.phase;
    if (before.name === "restarting") before.backoff?.cancel();
    const proc = this.currentProc();
    const stopping: Phase = { name: "stopping", shown: this.state };
    if (proc) stopping.proc = proc;
    this.phase = stopping;
    for (const entry of this.queue.waitingEntries()) {
      this.settle(
        entry,
        new DictationError({
          kind: "cancelled",
          message: "scribelet was stopped before it was sent",
          jobId: entry.jobId,
        }),
        true,
      );
    }
    if (proc && !proc.exited) {
      if (!proc.ready) {
        this.supervisor.kill(proc);
      } else if (!this.supervisor.closeInput(proc)) {
        // No way to close its input: wait for the answer in hand, then end it.
        await this.answeredWithin(graceMs, proc);
        this.supervisor.kill(proc);
      }
      if (!(await proc.exitWithin(this.clock, graceMs))) this.supervisor.kill(proc);
    }
    // Every process still there (one being replaced, say) has had SIGTERM
    // and gets SIGKILL after killGraceMs; wait for them all.
    await Promise.all(
      this.supervisor.running.map((p) => (this.supervisor.kill(p), p.exitWithin(this.clock, killGraceMs + 3000))),
    );
    if (this.firstStart) {
      this.firstStart.reject(
        new StartError({ reason: "stopped", message: "scribelet was stopped before it was ready" }),
      );
      this.firstStart = undefined;
    }
    const entry = this.queue.inHand;
    // Only when the process would not go away.
    if (entry) this.settle(entry, this.givenUp(entry, "cancelled", "scribelet was stopped before it answered"), true);
    if (before.name === "failed") {
      this.phase = before;
    } else {
      this.phase = { name: "stopped" };
      this.announce();
    }
  }

  /** Resolves once no request is in hand or the process exited, or after ms. */
  private async answeredWithin(ms: number, proc: Proc): Promise<void> {
    if (!this.queue.inHand) return;
    let wake!: () => void;
    const answered = new Promise<void>((ok) => (wake = ok));
    const check = () => {
      if (!this.queue.inHand) wake();
    };
    this.settledWaiters.add(check);
    await Promise.race([answered, proc.exitWithin(this.clock, ms)]);
    this.settledWaiters.delete(check);
  }

  // ---- events ----

  /** Tells listeners the state now; a listener may call stop(). */
  private announce(detail?: string): void {
    const state = this.state;
    this.emit("state", detail === undefined ? { state } : { state, detail });
  }

  private emit<K extends keyof ScribeletEvents>(event: K, value: ScribeletEvents[K]): void {
    const callback = {
      state: this.options.onState,
      log: this.options.onLog,
      status: this.options.onStatus,
      stderr: this.options.onStderr,
      warning: undefined,
    }[event] as ((v: ScribeletEvents[K]) => void) | null | undefined;
    const run = (fn: (v: ScribeletEvents[K]) => void) => {
      try {
        fn(value);
      } catch (err) {
        // A listener's failure must not break the protocol.
        if (event !== "warning")
          this.emit("warning", `a ${event} listener threw: ${(err as Error)?.message ?? String(err)}`);
      }
    };
    if (typeof callback === "function") run(callback);
    for (const fn of [...(this.listeners.get(event) ?? [])]) run(fn as (v: ScribeletEvents[K]) => void);
  }
}
