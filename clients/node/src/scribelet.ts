// The coordinator: one Scribelet ties the request queue, the supervisor of
// the sidecar process and the restart decision together. It alone holds the
// state; the queue and the supervisor report to it and never call each other.

import type { Clock, Timer } from "./clock.js";
import {
  dictationCall,
  healthCall,
  isForeign,
  unanswered,
  type Call,
  type DictationResult,
  type HealthResult,
  type Outcome,
} from "./correlation.js";
import { DictationError, StartError, StopError } from "./errors.js";
import { EventBus, type ScribeletEvents, type State } from "./events.js";
import { decodeMessage, type ReadyLine, type TerminalReply } from "./messages.js";
import { checkGraceMs, checkStartOptions, type CoreStartOptions, type StopOptions } from "./options.js";
import {
  checkDictation,
  checkHealth,
  type Checked,
  type CheckedRequest,
  type DictateRequest,
  type HealthOptions,
  type SignalLike,
} from "./requests.js";
import { RequestQueue, type GiveUpKind } from "./queue.js";
import { askDecider, type RestartDecider } from "./restart.js";
import { killGraceMs, Supervisor, type Proc } from "./supervisor.js";
import type { ExitInfo } from "./transport.js";

export interface Ready {
  apiUrl: string;
  healthy: boolean;
}

// The one private state. Public `state` is derived from it.
type Phase =
  | { name: "starting"; proc?: Proc } // the first start, until its ready line
  | { name: "ready"; proc: Proc }
  | { name: "restarting"; proc?: Proc; backoff?: Timer }
  | { name: "stopping"; shown: State; proc?: Proc }
  | { name: "stopped" }
  | { name: "failed"; reason: string; stillRunning?: Proc[] };

const stderrTailLines = 8;

/** The failure of a stop() that left processes running. */
function stuckError(procs: Proc[]): StopError {
  const each = procs.map((p) => {
    const name = p.transport.pid === undefined ? "scribelet" : `scribelet (pid ${p.transport.pid})`;
    return `${name} is still running: ${p.unended ?? "it did not exit after SIGKILL"}`;
  });
  const pids = procs.flatMap((p) => (p.transport.pid === undefined ? [] : [p.transport.pid]));
  return new StopError(each.join("; "), pids);
}

/** A running sidecar and the queue of requests to it. */
export class Scribelet {
  /** The `ready` line of the sidecar now running (updated on every restart). */
  ready: Ready = { apiUrl: "", healthy: false };

  private readonly env: Record<string, string>;
  private readonly startSignal: SignalLike | undefined;
  private readonly clock: Clock;
  private readonly decide: RestartDecider;
  private readonly keptExits: number;
  private readonly supervisor: Supervisor;
  private readonly queue: RequestQueue;
  private readonly events: EventBus;
  private phase: Phase = { name: "starting" };
  private exits: number[] = [];
  private stderrTail: string[] = [];
  private jobCounter = 0;
  private firstStart: { resolve: () => void; reject: (err: Error) => void } | undefined;
  private stopping: Promise<void> | undefined;
  private readonly settledWaiters = new Set<() => void>();

  protected constructor(options: CoreStartOptions) {
    const settings = checkStartOptions(options);
    this.clock = settings.clock;
    this.decide = settings.decide;
    this.keptExits = settings.keptExits;
    this.events = new EventBus(settings.callbacks);
    this.queue = new RequestQueue(this.clock, (call, kind) => this.onGiveUp(call, kind));
    this.supervisor = new Supervisor(
      settings.transport,
      this.clock,
      {
        line: (proc, text) => this.onLine(proc, text),
        stderr: (text) => this.onStderr(text),
        warning: (text) => this.events.emit("warning", text),
        exit: (proc, info, how) => this.onExit(proc, info, how),
      },
      settings.readyTimeoutMs,
    );
    this.env = settings.env;
    this.startSignal = settings.signal;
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

  /** Starts the first process; for subclasses' start(). Its signal, aborted, stops it until it is ready. */
  protected begin(): Promise<void> {
    const signal = this.startSignal;
    if (signal?.aborted) {
      this.phase = { name: "stopped" };
      return Promise.reject(new StartError({ reason: "stopped", message: "the start was cancelled before it began" }));
    }
    return new Promise<void>((resolve, reject) => {
      const onAbort = () => void this.stop().catch(() => {}); // the start's rejection tells what happened
      const settled = () => signal?.removeEventListener("abort", onAbort);
      this.firstStart = {
        resolve: () => (settled(), resolve()),
        reject: (err) => (settled(), reject(err)),
      };
      signal?.addEventListener("abort", onAbort);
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
    if (proc && !proc.gone) return proc.transport.pid;
    if (this.phase.name !== "failed") return undefined;
    return this.phase.stillRunning?.find((p) => this.supervisor.isRunning(p))?.transport.pid;
  }

  /** Requests waiting to be written, not counting the one in hand. */
  get queued(): number {
    return this.queue.length;
  }

  /** Subscribes to an event; returns the function that unsubscribes. */
  on<K extends keyof ScribeletEvents>(event: K, listener: (value: ScribeletEvents[K]) => void): () => void {
    return this.events.on(event, listener);
  }

  /** Asks the sidecar to probe the service. */
  health(opts?: HealthOptions | null): Promise<HealthResult> {
    return this.submit(() => checkHealth(opts), healthCall);
  }

  /** Dictates one recording. */
  dictate(request: DictateRequest): Promise<DictationResult> {
    return this.submit(() => checkDictation(request, () => `job-${++this.jobCounter}`), dictationCall);
  }

  /**
   * Stops the sidecar: requests not yet written are dropped (`cancelled`),
   * its input is closed so that it answers the request in hand and exits;
   * after graceMs it gets SIGTERM, and SIGKILL two seconds later. Once it
   * resolves, no sidecar process of this Scribelet runs; when one cannot be
   * ended, it rejects with a StopError naming it, and the state is `failed`.
   */
  stop(opts?: StopOptions | null): Promise<void> {
    let graceMs: number;
    try {
      graceMs = checkGraceMs(opts);
    } catch (err) {
      return Promise.reject(err);
    }
    this.stopping ??= this.shutDown(graceMs);
    return this.stopping;
  }

  // ---- requests ----

  /**
   * Checks a request and queues it as a call; the promise settles with the
   * call's outcome. Whatever the check throws rejects it.
   */
  private submit<T>(
    check: () => Checked,
    newCall: (request: CheckedRequest, settle: (outcome: Outcome<T>) => void) => Call,
  ): Promise<T> {
    return new Promise<T>((resolve, reject) => {
      const checked = check();
      if (!checked.ok) {
        const message = `invalid request: ${checked.problem}`;
        reject(new DictationError({ kind: "protocol", message, jobId: checked.jobId }));
        return;
      }
      const { request } = checked;
      if (this.stopping || this.phase.name === "stopped" || this.phase.name === "failed") {
        reject(this.closedError(request.jobId));
        return;
      }
      if (request.signal?.aborted) {
        reject(
          new DictationError({ kind: "cancelled", message: "cancelled before it was sent", jobId: request.jobId }),
        );
        return;
      }
      this.queue.add(newCall(request, (o) => (o.ok ? resolve(o.value) : reject(o.error))));
      this.pump();
    });
  }

  /** Writes the next request when the sidecar is ready and has none in hand. */
  private pump(): void {
    if (this.phase.name !== "ready" || this.queue.inHand) return;
    const proc = this.phase.proc;
    const next = this.queue.takeNext();
    if (!next) return;
    next.writtenAt = this.clock.now();
    // A reply given inside write() is taken after it returns. A write that
    // fails ends the process, whose exit answers the request.
    this.supervisor.write(proc, next.request.line);
  }

  /** Settles a call with a failure, unless it was settled already. */
  private fail(call: Call, error: DictationError): void {
    if (!this.queue.release(call)) return;
    call.fail(error);
    this.wakeSettledWaiters();
  }

  /** Settles the call in hand with the outcome of its reply. */
  private answer(call: Call, reply: TerminalReply): void {
    if (!this.queue.release(call)) return;
    call.answer(reply);
    this.wakeSettledWaiters();
  }

  private wakeSettledWaiters(): void {
    for (const w of [...this.settledWaiters]) w();
  }

  /** A caller gave up: a waiting call is dropped; the one in hand costs the sidecar. */
  private onGiveUp(call: Call, kind: GiveUpKind): void {
    const why = kind === "timeout" ? "no answer within the time-out" : "cancelled";
    const { jobId } = call.request;
    if (this.queue.isWaiting(call)) {
      this.fail(call, new DictationError({ kind, message: `${why} (not sent)`, jobId }));
      return;
    }
    // The protocol has no cancel: only ending the sidecar frees it.
    const restarting = this.phase.name === "ready";
    const message = restarting ? `${why}; the sidecar was restarted to drop it` : why;
    this.fail(call, unanswered(call, kind, message, this.clock.now()));
    if (restarting) this.replace(`${kind === "timeout" ? "time-out" : "cancel"} of ${jobId || "a health request"}`);
  }

  /** Fails a call that got no reply: written, it may have been delivered. */
  private failUnanswered(call: Call, kind: "cancelled" | "exited", message: string): void {
    this.fail(call, unanswered(call, kind, message, this.clock.now()));
  }

  private closedError(jobId: string): DictationError {
    const message = this.phase.name === "failed" ? this.phase.reason : "scribelet has been stopped";
    return new DictationError({ kind: "exited", message, jobId });
  }

  private failWaiting(): void {
    for (const call of this.queue.waitingCalls()) this.fail(call, this.closedError(call.request.jobId));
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
    this.events.emit("stderr", text);
  }

  private onLine(proc: Proc, text: string): void {
    if (proc !== this.currentProc()) return; // late lines of a process being ended
    const msg = decodeMessage(text);
    if (!msg) {
      if (text.trim() !== "") this.events.emit("warning", `unreadable line from scribelet: ${text.slice(0, 200)}`);
      return;
    }
    switch (msg.type) {
      case "ready":
        return this.onReady(proc, msg);
      case "log":
        return this.events.emit("log", { level: msg.level, msg: msg.msg });
      case "status":
        return this.events.emit("status", { jobId: msg.job_id, state: msg.state, source: msg.source });
      case "health_result":
      case "result":
      case "error":
        return this.onReply(msg);
      case "unknown":
        return this.events.emit("warning", `unknown message type from scribelet: ${msg.name}`);
    }
  }

  private onReady(proc: Proc, msg: ReadyLine): void {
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

  private onReply(reply: TerminalReply): void {
    const call = this.queue.inHand;
    if (!call) {
      this.events.emit("warning", `a ${reply.type} message with no request in hand`);
      return;
    }
    if (isForeign(reply, call.request)) {
      const jobId = reply.type === "health_result" ? "" : reply.job_id;
      const whose = jobId === "" ? "a health request" : `job "${jobId}"`;
      const inHand = call.request.jobId ? `job "${call.request.jobId}"` : "a health request";
      this.events.emit(
        "warning",
        `reply for another job: a ${reply.type} for ${whose} while ${inHand} was in hand; restarting scribelet`,
      );
      this.fail(call, unanswered(call, "protocol", "reply for another job", this.clock.now()));
      if (this.phase.name === "ready") this.replace("a reply for another job");
      return;
    }
    this.answer(call, reply);
    this.pump();
  }

  private onExit(proc: Proc, info: ExitInfo, how: string): void {
    if (proc !== this.currentProc()) return; // a process that was being ended
    const inHand = this.queue.inHand;
    const phase = this.phase;
    if (phase.name === "stopping") {
      phase.proc = undefined;
      if (inHand) this.failUnanswered(inHand, "cancelled", `scribelet was stopped before it answered (${how})`);
      return; // shutDown() finishes
    }
    if (phase.name === "starting") {
      const reason = info.startFailure ?? (proc.readyTimedOut ? "no-ready-line" : "exited");
      this.giveUp(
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
    if (inHand) this.failUnanswered(inHand, "exited", `scribelet exited with the request in hand (${how})`);
    const now = this.clock.now();
    this.exits.push(now);
    if (this.exits.length > this.keptExits) this.exits.shift();
    const decision = askDecider(this.decide, [...this.exits], now);
    if (decision.action !== "restart") {
      this.giveUp(`${decision.reason} (last: ${how})${this.stderrSummary()}`);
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
  private giveUp(reason: string, startError?: StartError): void {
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
    for (const call of this.queue.waitingCalls()) {
      const message = "scribelet was stopped before it was sent";
      this.fail(call, new DictationError({ kind: "cancelled", message, jobId: call.request.jobId }));
    }
    if (proc && !proc.gone) {
      if (!proc.ready) {
        this.supervisor.kill(proc);
      } else if (!this.supervisor.closeInput(proc)) {
        // No way to close its input: wait for the answer in hand, then end it.
        await this.answeredWithin(graceMs, proc);
        this.supervisor.kill(proc);
      }
      if (!(await proc.goneWithin(this.clock, graceMs))) this.supervisor.kill(proc);
    }
    // Every process still there (one being replaced, say) has had SIGTERM
    // and gets SIGKILL after killGraceMs; wait for them all.
    await Promise.all(
      this.supervisor.running.map((p) => (this.supervisor.kill(p), p.goneWithin(this.clock, killGraceMs + 3000))),
    );
    // What could not be ended, or did not exit after SIGKILL, still runs: say so.
    const stillRunning = this.supervisor.running;
    const stuck = stillRunning.length > 0 ? stuckError(stillRunning) : undefined;
    if (this.firstStart) {
      const message = `scribelet was stopped before it was ready${stuck ? `; ${stuck.message}` : ""}`;
      this.firstStart.reject(new StartError({ reason: "stopped", message }));
      this.firstStart = undefined;
    }
    const inHand = this.queue.inHand;
    // Only when the process would not go away.
    if (inHand) this.failUnanswered(inHand, "cancelled", "scribelet was stopped before it answered");
    if (stuck) {
      this.phase = { name: "failed", reason: stuck.message, stillRunning };
      this.announce(stuck.message);
      throw stuck;
    }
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
    await Promise.race([answered, proc.goneWithin(this.clock, ms)]);
    this.settledWaiters.delete(check);
  }

  // ---- events ----

  /** Tells listeners the state now; a listener may call stop(). */
  private announce(detail?: string): void {
    const state = this.state;
    this.events.emit("state", detail === undefined ? { state } : { state, detail });
  }
}
