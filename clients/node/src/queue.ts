// The calls waiting for the sidecar and the one in hand: their order, their
// time-outs and the signals that cancel them. The queue writes nothing,
// settles nothing and knows no process; it tells its owner when a caller
// gives up, and lets go of a call when its owner settles it.

import type { Clock, Timer } from "./clock.js";
import type { Call } from "./correlation.js";
import type { SignalLike } from "./requests.js";

export type GiveUpKind = "cancelled" | "timeout";

interface Held {
  call: Call;
  timer?: Timer;
  /** When its time-out ends, on the clock. */
  deadline?: number;
  signal?: SignalLike;
  released: boolean;
}

export class RequestQueue {
  // The waiting calls in order from `head` on (the slots before it are
  // spent). Released calls leave lazily: the head moves past them, and the
  // array is rebuilt once they or the spent slots are many, so that
  // dropping any number of calls costs time in proportion to their number.
  private waiting: Held[] = [];
  private head = 0;
  private releasedWaiting = 0;
  private current: Held | undefined;
  private readonly held = new Map<Call, Held>();
  private waitingCount = 0;
  // One listener per signal, however many calls share it.
  private readonly bySignal = new Map<SignalLike, { calls: Set<Held>; listener: () => void }>();

  constructor(
    private readonly clock: Clock,
    /** A caller gave up on a call (queued or in hand); it is still held. */
    private readonly onGiveUp: (call: Call, kind: GiveUpKind) => void,
  ) {}

  /** Calls waiting behind the one in hand. */
  get length(): number {
    return this.waitingCount;
  }

  get inHand(): Call | undefined {
    return this.current?.call;
  }

  isWaiting(call: Call): boolean {
    const h = this.held.get(call);
    return h !== undefined && h !== this.current;
  }

  /** Queues a call; its time-out runs from now, and its signal is watched. */
  add(call: Call): void {
    const h: Held = { call, released: false };
    this.held.set(call, h);
    this.waiting.push(h);
    ++this.waitingCount;
    const { timeoutMs, signal } = call.request;
    if (timeoutMs !== undefined) {
      h.deadline = this.clock.now() + timeoutMs;
      h.timer = this.clock.after(timeoutMs, () => this.giveUp(h, "timeout"));
    }
    if (signal) this.watch(h, signal);
  }

  /**
   * Takes the next waiting call into hand; none while one is in hand. A call
   * whose time-out has passed (its timer not yet run) is given up while still
   * waiting, so that it is never written.
   */
  takeNext(): Call | undefined {
    if (this.current) return undefined;
    let h: Held | undefined;
    for (;;) {
      this.skipReleased();
      h = this.waiting[this.head];
      if (!h) return undefined;
      if (h.deadline === undefined || this.clock.now() < h.deadline) break;
      this.giveUp(h, "timeout");
      if (!h.released) break; // its owner kept it: it is written after all
    }
    ++this.head;
    --this.waitingCount;
    this.current = h;
    this.tidy();
    return h.call;
  }

  /**
   * Lets go of a call (waiting or in hand) that is being settled: its timer
   * and signal no longer count. False when it had been let go already.
   */
  release(call: Call): boolean {
    const h = this.held.get(call);
    if (!h || h.released) return false;
    h.released = true;
    this.held.delete(call);
    if (this.current === h) {
      this.current = undefined;
    } else {
      --this.waitingCount;
      ++this.releasedWaiting;
      this.tidy();
    }
    h.timer?.cancel();
    if (h.signal) this.unwatch(h, h.signal);
    return true;
  }

  /** Every call waiting, in order (not the one in hand). */
  waitingCalls(): Call[] {
    const calls: Call[] = [];
    for (let i = this.head; i < this.waiting.length; ++i) {
      const h = this.waiting[i]!;
      if (!h.released) calls.push(h.call);
    }
    return calls;
  }

  private skipReleased(): void {
    while (this.head < this.waiting.length && this.waiting[this.head]!.released) {
      ++this.head;
      --this.releasedWaiting;
    }
  }

  /** Keeps the array from holding many released calls, or a long stretch of emptied slots. */
  private tidy(): void {
    this.skipReleased();
    const left = this.waiting.length - this.head;
    if (this.releasedWaiting > 64 && this.releasedWaiting * 2 > left) {
      const kept: Held[] = [];
      for (let i = this.head; i < this.waiting.length; ++i) {
        const h = this.waiting[i]!;
        if (!h.released) kept.push(h);
      }
      this.waiting = kept;
      this.head = 0;
      this.releasedWaiting = 0;
    } else if (this.head > 1024 && this.head * 2 > this.waiting.length) {
      this.waiting = this.waiting.slice(this.head);
      this.head = 0;
    }
  }

  private giveUp(h: Held, kind: GiveUpKind): void {
    if (!h.released) this.onGiveUp(h.call, kind);
  }

  private watch(h: Held, signal: SignalLike): void {
    h.signal = signal;
    let w = this.bySignal.get(signal);
    if (!w) {
      const calls = new Set<Held>();
      const listener = () => {
        for (const each of [...calls]) this.giveUp(each, "cancelled");
      };
      w = { calls, listener };
      this.bySignal.set(signal, w);
      signal.addEventListener("abort", listener);
    }
    w.calls.add(h);
  }

  private unwatch(h: Held, signal: SignalLike): void {
    const w = this.bySignal.get(signal);
    if (!w) return;
    w.calls.delete(h);
    if (w.calls.size === 0) {
      this.bySignal.delete(signal);
      signal.removeEventListener("abort", w.listener);
    }
  }
}
