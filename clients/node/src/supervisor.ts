// One sidecar process at a time: starting it, its ready time-out, ending it
// (SIGTERM, then SIGKILL) and its exit. The supervisor reads no message and
// knows no request; it reports to its owner.

import { delay, type Clock, type Timer } from "./clock.js";
import { describeThrown } from "./errors.js";
import {
  maxOutputLineBytes,
  type ExitInfo,
  type SpawnSidecar,
  type Transport,
  type TransportHandlers,
} from "./transport.js";

/** How long a process has after SIGTERM before SIGKILL. */
export const killGraceMs = 2000;
/** How long a process whose standard output ended has to exit before it is ended. */
export const outputEndedGraceMs = 100;

/** One process, from its start until the library is done with it. */
export class Proc {
  transport: Transport = { write() {}, kill() {} };
  ready = false;
  /** The library is done with it: it exited, or it could not be ended (see `unended`). */
  gone = false;
  /** Why it could not be ended, when it could not: it may still be running. */
  unended: string | undefined;
  readyTimedOut = false;
  /** Why the library ended it, when it did. */
  endedBecause: string | undefined;
  readyTimer: Timer | undefined;
  killTimer: Timer | undefined;
  outputEndedTimer: Timer | undefined;
  private readonly goneWaiters: Array<() => void> = [];

  /** Resolves true once the process is gone (exited, or could not be ended), false after `ms`. */
  async goneWithin(clock: Clock, ms: number): Promise<boolean> {
    if (this.gone) return true;
    const timer = delay(clock, ms);
    let onGone!: () => void;
    const gone = new Promise<boolean>((ok) => (onGone = () => ok(true)));
    this.goneWaiters.push(onGone);
    const done = await Promise.race([gone, timer.promise.then(() => false)]);
    timer.cancel();
    const at = this.goneWaiters.indexOf(onGone);
    if (at >= 0) this.goneWaiters.splice(at, 1);
    return done;
  }

  markGone(): void {
    this.gone = true;
    this.readyTimer?.cancel();
    this.killTimer?.cancel();
    this.outputEndedTimer?.cancel();
    for (const w of this.goneWaiters.splice(0)) w();
  }
}

/** What the supervisor reports. */
export interface SupervisorEvents {
  line(proc: Proc, text: string): void;
  stderr(text: string): void;
  warning(text: string): void;
  /** `how` describes the exit, with the library's reason when it ended the process. */
  exit(proc: Proc, info: ExitInfo, how: string): void;
}

export function describeExit(info: ExitInfo): string {
  if (info.error) return info.error;
  if (info.signal !== null && info.signal !== undefined) return `killed by signal ${info.signal}`;
  return `exit status ${info.code}`;
}

export class Supervisor {
  // Processes whose exit has not been seen, also those that could not be ended.
  private readonly live = new Set<Proc>();
  // Calls from a transport are taken one after another, never inside a call
  // into it: a transport may report from inside spawn or write().
  private readonly inbox: Array<() => void> = [];
  private depth = 0;
  private draining = false;

  constructor(
    private readonly spawn: SpawnSidecar,
    private readonly clock: Clock,
    private readonly events: SupervisorEvents,
    private readonly readyTimeoutMs: number,
  ) {}

  /** Processes whose exit has not been seen: the current one, any being ended, any that could not be. */
  get running(): Proc[] {
    return [...this.live];
  }

  isRunning(proc: Proc): boolean {
    return this.live.has(proc);
  }

  /**
   * Starts a process; its ready time-out runs from now. `register` gets it
   * before anything of it is reported.
   */
  launch(env: Record<string, string>, register: (proc: Proc) => void): Proc {
    const proc = new Proc();
    this.live.add(proc);
    register(proc);
    const handlers: TransportHandlers = {
      line: (text) => this.deliver(() => this.onLine(proc, text)),
      outputEnded: () => this.deliver(() => this.onOutputEnded(proc)),
      stderr: (text) => this.deliver(() => this.events.stderr(text)),
      warning: (text) => this.deliver(() => this.events.warning(text)),
      exit: (info) => this.deliver(() => this.onExit(proc, info)),
    };
    proc.readyTimer = this.clock.after(this.readyTimeoutMs, () => {
      if (proc.ready || proc.gone) return;
      proc.readyTimedOut = true;
      proc.endedBecause = `no ready line within ${this.readyTimeoutMs} ms`;
      this.kill(proc);
    });
    let failure: unknown;
    const started = this.call(() => {
      try {
        proc.transport = this.spawn(env, handlers);
        return true;
      } catch (err) {
        failure = err;
        return false;
      }
    });
    if (!started) {
      handlers.exit({
        code: null,
        signal: null,
        error: `cannot start scribelet: ${describeThrown(failure)}`,
        startFailure: "spawn-failed",
      });
    }
    return proc;
  }

  markReady(proc: Proc): void {
    proc.ready = true;
    proc.readyTimer?.cancel();
  }

  /**
   * Writes one line. A write the transport refuses, at once or later (a
   * promise that rejects), ends the process: its exit answers the request.
   */
  write(proc: Proc, line: string): void {
    this.call(() => {
      let pending: unknown;
      try {
        pending = proc.transport.write(line);
      } catch (err) {
        this.writeFailed(proc, err);
        return;
      }
      this.whenRefused(pending, (err) => this.writeFailed(proc, err));
    });
  }

  /** Closes the process's input; false when the transport cannot. */
  closeInput(proc: Proc): boolean {
    const close = proc.transport.closeInput;
    if (!close) return false;
    return this.call(() => {
      try {
        close.call(proc.transport);
        return true;
      } catch {
        return false;
      }
    });
  }

  /** SIGTERM now, SIGKILL if it is still there after killGraceMs. */
  kill(proc: Proc, why?: string): void {
    if (proc.gone) return;
    if (why !== undefined && proc.endedBecause === undefined) proc.endedBecause = why;
    this.signal(proc, false);
    proc.killTimer ??= this.clock.after(killGraceMs, () => this.signal(proc, true));
  }

  private signal(proc: Proc, force: boolean): void {
    if (proc.gone) return;
    this.call(() => {
      let pending: unknown;
      try {
        pending = proc.transport.kill(force);
      } catch (err) {
        this.killFailed(proc, force, err);
        return;
      }
      this.whenRefused(pending, (err) => this.killFailed(proc, force, err));
    });
  }

  /** Calls `refused`, in turn with the transport's other reports, when `pending` is a promise that rejects. */
  private whenRefused(pending: unknown, refused: (err: unknown) => void): void {
    if (pending === undefined || pending === null) return;
    Promise.resolve(pending).then(undefined, (err: unknown) => this.deliver(() => refused(err)));
  }

  private writeFailed(proc: Proc, err: unknown): void {
    if (proc.gone) return; // its exit has told the rest
    this.events.warning(`write failed: ${describeThrown(err)}`);
    this.kill(proc, "a write to it failed");
  }

  /**
   * A kill refused: SIGKILL at once after a refused SIGTERM; a refused
   * SIGKILL leaves a process the library cannot end. It is reported as gone
   * (its request is answered, a restart may follow) but stays running.
   */
  private killFailed(proc: Proc, force: boolean, err: unknown): void {
    if (proc.gone) return;
    if (!force) return this.signal(proc, true);
    proc.unended = `it could not be ended (${describeThrown(err)})`;
    const pid = proc.transport.pid === undefined ? "" : ` (pid ${proc.transport.pid})`;
    this.events.warning(`scribelet${pid} could not be ended and may still be running: ${describeThrown(err)}`);
    this.report(proc, { code: null, signal: null, error: proc.unended });
  }

  private onLine(proc: Proc, text: string): void {
    if (proc.gone || proc.endedBecause !== undefined) return;
    // A transport that hands over whole lines may not cap them itself.
    if (text.length > maxOutputLineBytes) {
      proc.endedBecause = `a line of standard output longer than ${maxOutputLineBytes} bytes`;
      this.kill(proc);
      return;
    }
    this.events.line(proc, text);
  }

  /** A process that closed its output but goes on running can no longer answer: it is ended. */
  private onOutputEnded(proc: Proc): void {
    if (proc.gone || proc.outputEndedTimer) return;
    proc.outputEndedTimer = this.clock.after(outputEndedGraceMs, () =>
      this.kill(proc, "it closed its standard output"),
    );
  }

  private onExit(proc: Proc, info: ExitInfo): void {
    this.live.delete(proc);
    this.report(proc, info);
  }

  /** Reports the end of a process once: its exit, or that it could not be ended. */
  private report(proc: Proc, info: ExitInfo): void {
    if (proc.gone) return;
    proc.markGone();
    const how = proc.endedBecause ? `${proc.endedBecause}, then ${describeExit(info)}` : describeExit(info);
    this.events.exit(proc, info, how);
  }

  private call<T>(fn: () => T): T {
    ++this.depth;
    try {
      return fn();
    } finally {
      --this.depth;
      this.drain();
    }
  }

  private deliver(fn: () => void): void {
    this.inbox.push(fn);
    this.drain();
  }

  private drain(): void {
    if (this.depth > 0 || this.draining) return;
    this.draining = true;
    try {
      for (let fn; (fn = this.inbox.shift());) fn();
    } finally {
      this.draining = false;
    }
  }
}
