// The host side of the scribelet line protocol, over any line transport.
// Runs anywhere (Node, Electron's main process, a Tauri webview): no Node
// module is used here; the transports live in their own modules.

import {
  DictationError,
  encodeDictate,
  healthLine,
  InvalidRequest,
  decodeMessage,
  kindOfStage,
  type DictateRequest,
  type DictationResult,
  type ErrorKind,
  type HealthResult,
  type LogMessage,
  type Message,
  type Ready,
  type StatusMessage,
} from "./protocol.js";

export * from "./protocol.js";
export { LineSplitter } from "./lines.js";

// ---- the transport ----

/** How a transport reports what the sidecar does. */
export interface TransportHandlers {
  /** One line of the sidecar's standard output, without its line feed. */
  line(text: string): void;
  /** One line of the sidecar's standard error. */
  stderr(text: string): void;
  /** Something went wrong in the transport itself (not the sidecar's output). */
  warning(text: string): void;
  /**
   * The process ended (or could not start: `error` says why). Called once,
   * after the last line of standard output.
   */
  exit(info: ExitInfo): void;
}

export interface ExitInfo {
  code: number | null;
  signal: string | number | null;
  error?: string;
}

/** One running sidecar process, as the core drives it. */
export interface Transport {
  /** Writes one line; the transport adds the line feed. */
  write(line: string): void;
  /**
   * Closes the sidecar's standard input, after which it answers the request
   * in hand and exits. Left out by transports that cannot (Tauri's `Child`).
   */
  closeInput?(): void;
  /** Ends the process: politely (SIGTERM) unless `force` (SIGKILL). */
  kill(force: boolean): void;
  /** The process id, where the transport knows it. */
  readonly pid?: number;
}

/**
 * Starts one sidecar process with `env` added to its environment and
 * reports to `handlers`. Called again for every restart.
 */
export type Launcher = (env: Record<string, string>, handlers: TransportHandlers) => Transport;

// ---- options and events ----

export type State = "starting" | "ready" | "restarting" | "stopped" | "failed";

export interface StateEvent {
  state: State;
  /** Why: the exit that caused a restart, or the reason for giving up. */
  detail?: string;
}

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

export interface CommonOptions {
  /** The service's base URL, passed to the sidecar as DICTATION_API_URL. */
  apiUrl: string;
  /** More variables for the sidecar's environment. */
  env?: Record<string, string>;
  /** Each `log` message. */
  onLog?: (log: LogMessage) => void;
  /** Each line of the sidecar's standard error (which is always read). */
  onStderr?: (line: string) => void;
  /** Each `status` message. */
  onStatus?: (status: StatusMessage) => void;
  /** Each change of state, from the first `starting` on. */
  onState?: (event: StateEvent) => void;
  /** What to do when the sidecar exits on its own: false never restarts it. */
  restart?: RestartPolicy | false;
  /** How long to wait for the `ready` line, in milliseconds (default 20000). */
  readyTimeoutMs?: number;
}

export interface CoreStartOptions extends CommonOptions {
  /** Starts the sidecar process: a child_process or a Tauri Command adapter. */
  transport: Launcher;
}

export interface StopOptions {
  /**
   * How long the request in hand may take to be answered after input is
   * closed, before SIGTERM and then SIGKILL (default 5000 ms).
   */
  graceMs?: number;
}

interface EventMap {
  state: StateEvent;
  log: LogMessage;
  status: StatusMessage;
  stderr: string;
  warning: string;
}

// ---- requests ----

interface Pending {
  kind: "health" | "dictate";
  line: string;
  jobId: string;
  settle: (err: DictationError | undefined, msg: Message | undefined) => void;
  writtenAt?: number;
  statusSeen: boolean;
  done: boolean;
  cleanup: () => void;
}

interface Proc {
  transport: Transport;
  ready: boolean;
  exited: boolean;
  exitWaiters: Array<() => void>;
  killTimer?: ReturnType<typeof setTimeout>;
  readyTimer?: ReturnType<typeof setTimeout>;
  /** Why the library ended it, when it did. */
  endedBecause?: string;
}

const killGraceMs = 2000;
const stderrTailLines = 8;

function now(): number {
  return Date.now();
}

function describeExit(info: ExitInfo): string {
  if (info.error) return info.error;
  if (info.signal !== null && info.signal !== undefined) return `killed by signal ${info.signal}`;
  return `exit status ${info.code}`;
}

/** A running sidecar and the queue of requests to it. */
export class Scribelet {
  /** The `ready` line of the sidecar now running (updated on every restart). */
  ready: Ready = { apiUrl: "", healthy: false };

  private readonly launcher: Launcher;
  private readonly options: CommonOptions;
  private readonly restartPolicy: Required<RestartPolicy> | false;
  private readonly listeners = new Map<keyof EventMap, Set<(value: never) => void>>();
  private stateNow: State | undefined;
  private proc: Proc | undefined;
  private queue: Pending[] = [];
  private inHand: Pending | undefined;
  private crashes: number[] = [];
  private backoffTimer: ReturnType<typeof setTimeout> | undefined;
  private failure: string | undefined;
  private stopping: Promise<void> | undefined;
  private firstStart: { resolve: () => void; reject: (err: Error) => void } | undefined;
  private stderrTail: string[] = [];
  private jobCounter = 0;

  protected constructor(options: CoreStartOptions) {
    if (!options || typeof options.apiUrl !== "string" || options.apiUrl.trim() === "") {
      throw new TypeError("apiUrl is required: the base URL of the dictation service");
    }
    if (typeof options.transport !== "function") throw new TypeError("transport is required");
    this.launcher = options.transport;
    this.options = options;
    this.restartPolicy =
      options.restart === false
        ? false
        : {
            maxRestarts: options.restart?.maxRestarts ?? 5,
            windowMs: options.restart?.windowMs ?? 60_000,
            initialDelayMs: options.restart?.initialDelayMs ?? 250,
            maxDelayMs: options.restart?.maxDelayMs ?? 5000,
          };
  }

  /**
   * Starts the sidecar and resolves once it has sent its `ready` line; rejects
   * when it exits or fails to start before that.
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
      this.launch("starting");
    });
  }

  /** The current state. */
  get state(): State {
    return this.stateNow ?? "starting";
  }

  /** The process id of the sidecar now running, where the transport knows it. */
  get pid(): number | undefined {
    return this.proc && !this.proc.exited ? this.proc.transport.pid : undefined;
  }

  /** Requests waiting to be written, not counting the one in hand. */
  get queued(): number {
    return this.queue.length;
  }

  /** Subscribes to an event; returns the function that unsubscribes. */
  on<K extends keyof EventMap>(event: K, listener: (value: EventMap[K]) => void): () => void {
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    set.add(listener as (value: never) => void);
    return () => set!.delete(listener as (value: never) => void);
  }

  /** Asks the sidecar to probe the service. */
  health(opts: { signal?: AbortSignal; timeoutMs?: number } = {}): Promise<HealthResult> {
    return new Promise((resolve, reject) => {
      this.enqueue("health", healthLine, "", opts, reject, (msg) => {
        if (msg.type === "health_result") {
          resolve({ ok: msg.ok, detail: msg.detail });
        } else {
          reject(this.errorFromMessage(msg, ""));
        }
      });
    });
  }

  /** Dictates one recording. */
  dictate(request: DictateRequest): Promise<DictationResult> {
    return new Promise((resolve, reject) => {
      const jobId = request && request.jobId !== undefined ? request.jobId : `job-${++this.jobCounter}`;
      let line: string;
      try {
        line = encodeDictate(request, jobId);
      } catch (err) {
        if (!(err instanceof InvalidRequest)) throw err;
        reject(new DictationError({ kind: "protocol", message: `invalid request: ${err.message}`, jobId: String(jobId) }));
        return;
      }
      this.enqueue("dictate", line, jobId, request, reject, (msg, uploadStarted) => {
        if (msg.type === "result") {
          resolve({
            jobId,
            source: msg.source,
            rawText: msg.raw_text,
            cleanedText: msg.cleaned_text,
            outputType: msg.output_type,
            applied: msg.applied,
            ms: msg.ms,
          });
        } else {
          reject(this.errorFromMessage(msg, jobId, uploadStarted));
        }
      });
    });
  }

  /**
   * Stops the sidecar: requests not yet written are dropped (`cancelled`),
   * its input is closed so that it answers the request in hand and exits;
   * after graceMs it gets SIGTERM, and SIGKILL two seconds later.
   */
  stop(opts: StopOptions = {}): Promise<void> {
    if (!this.stopping) this.stopping = this.shutDown(opts.graceMs ?? 5000);
    return this.stopping;
  }

  // ---- the queue ----

  private enqueue(
    kind: Pending["kind"],
    line: string,
    jobId: string,
    opts: { signal?: AbortSignal; timeoutMs?: number },
    reject: (err: DictationError) => void,
    answer: (msg: Message, uploadStarted: boolean) => void,
  ): void {
    try {
      checkTiming(opts);
    } catch (err) {
      reject(new DictationError({ kind: "protocol", message: `invalid request: ${(err as Error).message}`, jobId }));
      return;
    }
    if (this.stopping || this.stateNow === "stopped" || this.stateNow === "failed") {
      reject(this.closedError(jobId));
      return;
    }
    if (opts.signal?.aborted) {
      reject(new DictationError({ kind: "cancelled", message: "cancelled before it was sent", jobId }));
      return;
    }
    let timer: ReturnType<typeof setTimeout> | undefined;
    const onAbort = () => this.abandon(pending, "cancelled", "cancelled");
    const pending: Pending = {
      kind,
      line,
      jobId,
      statusSeen: false,
      done: false,
      settle: (err, msg) => {
        if (pending.done) return;
        pending.done = true;
        pending.cleanup();
        if (err) reject(err);
        else answer(msg!, pending.statusSeen);
      },
      cleanup: () => {
        if (timer !== undefined) clearTimeout(timer);
        opts.signal?.removeEventListener("abort", onAbort);
      },
    };
    if (opts.timeoutMs !== undefined) {
      timer = setTimeout(() => this.abandon(pending, "timeout", `no answer within ${opts.timeoutMs} ms`), opts.timeoutMs);
    }
    opts.signal?.addEventListener("abort", onAbort, { once: true });
    this.queue.push(pending);
    this.pump();
  }

  /** Writes the next request when the sidecar is ready and has none in hand. */
  private pump(): void {
    if (this.inHand || this.stopping || !this.proc?.ready || this.proc.exited) return;
    const next = this.queue.shift();
    if (!next) return;
    this.inHand = next;
    next.writtenAt = now();
    next.statusSeen = false;
    try {
      this.proc.transport.write(next.line);
    } catch (err) {
      // The process is going away; its exit decides what happens next.
      this.emit("warning", `write failed: ${(err as Error).message}`);
    }
  }

  /** A request given up by its caller: dropped if queued, else the sidecar is replaced. */
  private abandon(p: Pending, kind: "cancelled" | "timeout", why: string): void {
    if (p.done) return;
    const queuedAt = this.queue.indexOf(p);
    if (queuedAt >= 0) {
      this.queue.splice(queuedAt, 1);
      p.settle(new DictationError({ kind, message: `${why} (not sent)`, jobId: p.jobId }), undefined);
      return;
    }
    if (this.inHand !== p) return;
    // The protocol has no cancel: only ending the sidecar frees it.
    this.inHand = undefined;
    p.settle(this.givenUp(p, kind, `${why}; the sidecar was restarted to drop it`), undefined);
    if (!this.stopping) this.replace("restarting", `${kind === "timeout" ? "time-out" : "cancel"} of ${p.jobId || "a health request"}`);
  }

  private givenUp(p: Pending, kind: ErrorKind, message: string): DictationError {
    return new DictationError({
      kind,
      message,
      jobId: p.jobId,
      ms: p.writtenAt !== undefined ? now() - p.writtenAt : 0,
      maybeDelivered: p.kind === "dictate" && p.statusSeen,
    });
  }

  /**
   * The error for an `error` message. A network failure after the upload
   * started may have reached the service (a reply that never came, say), so
   * it counts as maybe delivered.
   */
  private errorFromMessage(msg: Message, jobId: string, uploadStarted = false): DictationError {
    const stage = msg.stage || "protocol";
    const kind = kindOfStage(stage);
    return new DictationError({ kind, stage, message: msg.error, jobId, ms: msg.ms, maybeDelivered: kind === "network" && uploadStarted });
  }

  private closedError(jobId: string): DictationError {
    const message = this.failure ?? "scribelet has been stopped";
    return new DictationError({ kind: "exited", message, jobId });
  }

  // ---- processes ----

  /** Starts a process; state, when given, is announced first. */
  private launch(state?: "starting" | "restarting", detail?: string): void {
    if (state) this.setState(state, detail);
    const proc: Proc = { transport: { write() {}, kill() {} }, ready: false, exited: false, exitWaiters: [] };
    this.proc = proc;
    const env: Record<string, string> = { ...(this.options.env ?? {}), DICTATION_API_URL: this.options.apiUrl };
    const handlers: TransportHandlers = {
      line: (text) => {
        if (this.proc === proc && !proc.exited) this.onLine(proc, text);
      },
      stderr: (text) => {
        this.stderrTail.push(text.length > 500 ? `${text.slice(0, 500)}…` : text);
        if (this.stderrTail.length > stderrTailLines) this.stderrTail.shift();
        this.emit("stderr", text);
      },
      warning: (text) => this.emit("warning", text),
      exit: (info) => {
        if (proc.exited) return;
        proc.exited = true;
        if (proc.killTimer !== undefined) clearTimeout(proc.killTimer);
        if (proc.readyTimer !== undefined) clearTimeout(proc.readyTimer);
        for (const w of proc.exitWaiters.splice(0)) w();
        if (this.proc === proc) this.onExit(proc, info);
      },
    };
    try {
      proc.transport = this.launcher(env, handlers);
    } catch (err) {
      handlers.exit({ code: null, signal: null, error: `cannot start scribelet: ${(err as Error).message}` });
      return;
    }
    const readyTimeout = this.options.readyTimeoutMs ?? 20_000;
    if (!proc.exited) {
      proc.readyTimer = setTimeout(() => {
        if (proc.ready || proc.exited) return;
        proc.endedBecause = `no ready line within ${readyTimeout} ms`;
        this.kill(proc);
      }, readyTimeout);
    }
  }

  /** Ends the current process (its exit is then ignored) and starts another. */
  private replace(state: "restarting", detail: string): void {
    const old = this.proc;
    this.proc = undefined;
    if (old) this.kill(old);
    this.launch(state, detail);
  }

  /** SIGTERM now, SIGKILL if it is still there after a grace period. */
  private kill(proc: Proc): void {
    if (proc.exited) return;
    try {
      proc.transport.kill(false);
    } catch {
      // already gone
    }
    if (proc.killTimer === undefined) {
      proc.killTimer = setTimeout(() => {
        if (!proc.exited) {
          try {
            proc.transport.kill(true);
          } catch {
            // already gone
          }
        }
      }, killGraceMs);
    }
  }

  private onLine(proc: Proc, text: string): void {
    const msg = decodeMessage(text);
    if (!msg) {
      if (text.trim() !== "") this.emit("warning", `unreadable line from scribelet: ${text.slice(0, 200)}`);
      return;
    }
    switch (msg.type) {
      case "ready":
        if (proc.ready) break;
        proc.ready = true;
        if (proc.readyTimer !== undefined) clearTimeout(proc.readyTimer);
        this.ready = { apiUrl: msg.api_url, healthy: msg.healthy };
        if (!this.stopping) this.setState("ready");
        if (this.firstStart) {
          this.firstStart.resolve();
          this.firstStart = undefined;
        }
        this.pump();
        break;
      case "log":
        this.emit("log", { level: msg.level, msg: msg.msg });
        break;
      case "status":
        if (this.inHand) this.inHand.statusSeen = true;
        this.emit("status", { jobId: msg.job_id, state: msg.state, source: msg.source });
        break;
      case "health_result":
      case "result":
      case "error": {
        const p = this.inHand;
        if (!p) {
          this.emit("warning", `a ${msg.type} message with no request in hand`);
          break;
        }
        this.inHand = undefined;
        p.settle(undefined, msg);
        this.pump();
        break;
      }
      default:
        this.emit("warning", `unknown message type from scribelet: ${msg.type}`);
    }
  }

  private onExit(proc: Proc, info: ExitInfo): void {
    this.proc = undefined;
    const how = proc.endedBecause ? `${proc.endedBecause}, then ${describeExit(info)}` : describeExit(info);
    const p = this.inHand;
    this.inHand = undefined;

    if (this.stopping) {
      if (p) p.settle(this.givenUp(p, "cancelled", `scribelet was stopped before it answered (${how})`), undefined);
      return; // shutDown() finishes
    }

    if (this.firstStart && !proc.ready) {
      // The first start failed: tell the caller of start() at once.
      const start = this.firstStart;
      this.firstStart = undefined;
      this.failure = `scribelet did not start: ${how}${this.stderrSummary()}`;
      this.setState("failed", this.failure);
      start.reject(new Error(this.failure));
      this.failQueued();
      return;
    }

    if (p) p.settle(this.givenUp(p, "exited", `scribelet exited with the request in hand (${how})`), undefined);

    const policy = this.restartPolicy;
    const t = now();
    if (policy) {
      this.crashes = this.crashes.filter((at) => t - at < policy.windowMs);
      this.crashes.push(t);
    }
    if (!policy || this.crashes.length > policy.maxRestarts) {
      this.failure = policy
        ? `scribelet exited ${this.crashes.length} times within ${policy.windowMs} ms; gave up restarting it (last: ${how})${this.stderrSummary()}`
        : `scribelet exited (${how}) and restarting is off${this.stderrSummary()}`;
      this.setState("failed", this.failure);
      this.failQueued();
      return;
    }
    const delay = Math.min(policy.initialDelayMs * 2 ** (this.crashes.length - 1), policy.maxDelayMs);
    this.setState("restarting", `${how}; restarting in ${delay} ms`);
    this.backoffTimer = setTimeout(() => {
      this.backoffTimer = undefined;
      if (!this.stopping) this.launch();
    }, delay);
  }

  private failQueued(): void {
    for (const p of this.queue.splice(0)) p.settle(this.closedError(p.jobId), undefined);
  }

  private stderrSummary(): string {
    return this.stderrTail.length > 0 ? `; standard error ended with: ${this.stderrTail.join(" | ")}` : "";
  }

  private async shutDown(graceMs: number): Promise<void> {
    if (this.backoffTimer !== undefined) {
      clearTimeout(this.backoffTimer);
      this.backoffTimer = undefined;
    }
    for (const p of this.queue.splice(0)) {
      p.settle(new DictationError({ kind: "cancelled", message: "scribelet was stopped before it was sent", jobId: p.jobId }), undefined);
    }
    const proc = this.proc;
    if (proc && !proc.exited) {
      if (!proc.ready) {
        this.kill(proc);
      } else if (proc.transport.closeInput) {
        try {
          proc.transport.closeInput();
        } catch {
          this.kill(proc);
        }
      } else {
        // No way to close its input: wait for the answer in hand, then end it.
        await this.waitFor(proc, graceMs, () => this.inHand === undefined);
        this.kill(proc);
      }
      if (!(await this.waitFor(proc, graceMs, () => proc.exited))) this.kill(proc);
      // SIGKILL follows SIGTERM after killGraceMs; wait a little past that.
      await this.waitFor(proc, killGraceMs + 3000, () => proc.exited);
    }
    if (this.firstStart) {
      this.firstStart.reject(new Error("scribelet was stopped before it was ready"));
      this.firstStart = undefined;
    }
    if (this.inHand) {
      // Only when the process would not go away.
      const p = this.inHand;
      this.inHand = undefined;
      p.settle(this.givenUp(p, "cancelled", "scribelet was stopped before it answered"), undefined);
    }
    this.proc = undefined;
    if (this.stateNow !== "failed") this.setState("stopped");
  }

  /** Resolves true once check() holds (checked on exit and every 20 ms), false after ms. */
  private waitFor(proc: Proc, ms: number, check: () => boolean): Promise<boolean> {
    return new Promise((resolve) => {
      if (check()) return resolve(true);
      const deadline = now() + ms;
      const tick = setInterval(() => {
        if (check()) finish(true);
        else if (now() >= deadline) finish(false);
      }, 20);
      const onExit = () => finish(check());
      const finish = (ok: boolean) => {
        clearInterval(tick);
        const at = proc.exitWaiters.indexOf(onExit);
        if (at >= 0) proc.exitWaiters.splice(at, 1);
        resolve(ok);
      };
      proc.exitWaiters.push(onExit);
    });
  }

  private setState(state: State, detail?: string): void {
    if (this.stateNow === state && state !== "restarting") return;
    this.stateNow = state;
    const event: StateEvent = detail === undefined ? { state } : { state, detail };
    this.emit("state", event);
  }

  private emit<K extends keyof EventMap>(event: K, value: EventMap[K]): void {
    const callback = {
      state: this.options.onState,
      log: this.options.onLog,
      status: this.options.onStatus,
      stderr: this.options.onStderr,
      warning: undefined,
    }[event] as ((v: EventMap[K]) => void) | undefined;
    const run = (fn: (v: EventMap[K]) => void) => {
      try {
        fn(value);
      } catch (err) {
        // A listener's failure must not break the protocol.
        if (event !== "warning") this.emit("warning", `a ${event} listener threw: ${(err as Error).message}`);
      }
    };
    if (callback) run(callback);
    for (const fn of this.listeners.get(event) ?? []) run(fn as (v: EventMap[K]) => void);
  }
}

function checkTiming(opts: { signal?: unknown; timeoutMs?: unknown }): void {
  if (opts.timeoutMs !== undefined && (typeof opts.timeoutMs !== "number" || !(opts.timeoutMs > 0) || !Number.isFinite(opts.timeoutMs))) {
    throw new InvalidRequest(`timeoutMs must be a positive number of milliseconds, not ${String(opts.timeoutMs)}`);
  }
  if (opts.signal !== undefined && (opts.signal === null || typeof (opts.signal as AbortSignal).addEventListener !== "function")) {
    throw new InvalidRequest("signal must be an AbortSignal");
  }
}
