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
  signal?: SignalLike;
  released: boolean;
}

export class RequestQueue {
  private readonly waiting: Held[] = [];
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
    if (timeoutMs !== undefined) h.timer = this.clock.after(timeoutMs, () => this.giveUp(h, "timeout"));
    if (signal) this.watch(h, signal);
  }

  /** Takes the next waiting call into hand; none while one is in hand. */
  takeNext(): Call | undefined {
    if (this.current) return undefined;
    // Released calls leave the queue lazily.
    let h: Held | undefined;
    while ((h = this.waiting.shift()) && h.released);
    if (!h) return undefined;
    --this.waitingCount;
    this.current = h;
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
    if (this.current === h) this.current = undefined;
    else --this.waitingCount;
    h.timer?.cancel();
    if (h.signal) this.unwatch(h, h.signal);
    // Keep the array from holding many released calls.
    if (this.waiting.length > 0 && this.waiting[0]!.released) this.compact();
    return true;
  }

  /** Every call waiting, in order (not the one in hand). */
  waitingCalls(): Call[] {
    return this.waiting.filter((h) => !h.released).map((h) => h.call);
  }

  private compact(): void {
    let i = 0;
    while (i < this.waiting.length && this.waiting[i]!.released) ++i;
    this.waiting.splice(0, i);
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
