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

/** One process, from its start to its exit. */
export class Proc {
  transport: Transport = { write() {}, kill() {} };
  ready = false;
  exited = false;
  readyTimedOut = false;
  /** Why the library ended it, when it did. */
  endedBecause: string | undefined;
  readyTimer: Timer | undefined;
  killTimer: Timer | undefined;
  private readonly exitWaiters: Array<() => void> = [];

  /** Resolves true once the process has exited, false after `ms`. */
  async exitWithin(clock: Clock, ms: number): Promise<boolean> {
    if (this.exited) return true;
    const timer = delay(clock, ms);
    let onExit!: () => void;
    const exited = new Promise<boolean>((ok) => (onExit = () => ok(true)));
    this.exitWaiters.push(onExit);
    const done = await Promise.race([exited, timer.promise.then(() => false)]);
    timer.cancel();
    const at = this.exitWaiters.indexOf(onExit);
    if (at >= 0) this.exitWaiters.splice(at, 1);
    return done;
  }

  markExited(): void {
    this.exited = true;
    this.readyTimer?.cancel();
    this.killTimer?.cancel();
    for (const w of this.exitWaiters.splice(0)) w();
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

  /** Processes not yet exited (the current one and any being ended). */
  get running(): Proc[] {
    return [...this.live];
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
      stderr: (text) => this.deliver(() => this.events.stderr(text)),
      warning: (text) => this.deliver(() => this.events.warning(text)),
      exit: (info) => this.deliver(() => this.onExit(proc, info)),
    };
    proc.readyTimer = this.clock.after(this.readyTimeoutMs, () => {
      if (proc.ready || proc.exited) return;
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

  /** Writes one line; false (with a warning) when the transport refused it. */
  write(proc: Proc, line: string): boolean {
    return this.call(() => {
      try {
        proc.transport.write(line);
        return true;
      } catch (err) {
        // The process is going away; its exit decides what happens next.
        this.events.warning(`write failed: ${describeThrown(err)}`);
        return false;
      }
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
    if (proc.exited) return;
    if (why !== undefined && proc.endedBecause === undefined) proc.endedBecause = why;
    this.signal(proc, false);
    proc.killTimer ??= this.clock.after(killGraceMs, () => this.signal(proc, true));
  }

  private signal(proc: Proc, force: boolean): void {
    if (proc.exited) return;
    this.call(() => {
      try {
        proc.transport.kill(force);
      } catch {
        // already gone
      }
    });
  }

  private onLine(proc: Proc, text: string): void {
    if (proc.exited || proc.endedBecause !== undefined) return;
    // A transport that hands over whole lines may not cap them itself.
    if (text.length > maxOutputLineBytes) {
      proc.endedBecause = `a line of standard output longer than ${maxOutputLineBytes} bytes`;
      this.kill(proc);
      return;
    }
    this.events.line(proc, text);
  }

  private onExit(proc: Proc, info: ExitInfo): void {
    if (proc.exited) return;
    proc.markExited();
    this.live.delete(proc);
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
