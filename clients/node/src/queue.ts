// The requests waiting for the sidecar and the one in hand: their order,
// their time-outs and the signals that cancel them. The queue writes
// nothing and knows no process; it tells its owner when a caller gives up.

import type { Clock, Timer } from "./clock.js";
import type { Limits, SignalLike } from "./protocol.js";

export type GiveUpKind = "cancelled" | "timeout";

/** One request from a call until it is settled. */
export interface Entry {
  readonly kind: "health" | "dictate";
  readonly line: string;
  readonly jobId: string;
  /** When the line was handed to the sidecar (the clock's ms), once it was. */
  writtenAt?: number;
  /** Whether the sidecar reported the upload as started. */
  statusSeen: boolean;
  /** Called once, when the entry is settled. */
  readonly finish: (outcome: unknown, failed: boolean) => void;
}

interface Held {
  entry: Entry;
  timer?: Timer;
  signal?: SignalLike;
  settled: boolean;
}

export class RequestQueue {
  private readonly waiting: Held[] = [];
  private current: Held | undefined;
  private readonly held = new Map<Entry, Held>();
  private waitingCount = 0;
  // One listener per signal, however many requests share it.
  private readonly bySignal = new Map<SignalLike, { entries: Set<Held>; listener: () => void }>();

  constructor(
    private readonly clock: Clock,
    /** A caller gave up on an entry (queued or in hand); it is still held. */
    private readonly onGiveUp: (entry: Entry, kind: GiveUpKind) => void,
  ) {}

  /** Requests waiting behind the one in hand. */
  get length(): number {
    return this.waitingCount;
  }

  get inHand(): Entry | undefined {
    return this.current?.entry;
  }

  isWaiting(entry: Entry): boolean {
    const h = this.held.get(entry);
    return h !== undefined && h !== this.current;
  }

  add(entry: Entry, limits: Limits): void {
    const h: Held = { entry, settled: false };
    this.held.set(entry, h);
    this.waiting.push(h);
    ++this.waitingCount;
    if (limits.timeoutMs !== undefined) {
      h.timer = this.clock.after(limits.timeoutMs, () => this.giveUp(h, "timeout"));
    }
    if (limits.signal) this.watch(h, limits.signal);
  }

  /** Takes the next waiting entry into hand; none while one is in hand. */
  takeNext(): Entry | undefined {
    if (this.current) return undefined;
    // Settled entries leave the queue lazily.
    let h: Held | undefined;
    while ((h = this.waiting.shift()) && h.settled);
    if (!h) return undefined;
    --this.waitingCount;
    this.current = h;
    return h.entry;
  }

  /** Settles an entry (waiting or in hand) with a value or, when `failed`, an error. */
  settle(entry: Entry, outcome: unknown, failed: boolean): void {
    const h = this.held.get(entry);
    if (!h || h.settled) return;
    h.settled = true;
    this.held.delete(entry);
    if (this.current === h) this.current = undefined;
    else --this.waitingCount;
    h.timer?.cancel();
    if (h.signal) this.unwatch(h, h.signal);
    entry.finish(outcome, failed);
    // Keep the array from holding many settled entries.
    if (this.waiting.length > 0 && this.waiting[0]!.settled) this.compact();
  }

  /** Every entry waiting, in order (not the one in hand). */
  waitingEntries(): Entry[] {
    return this.waiting.filter((h) => !h.settled).map((h) => h.entry);
  }

  private compact(): void {
    let i = 0;
    while (i < this.waiting.length && this.waiting[i]!.settled) ++i;
    this.waiting.splice(0, i);
  }

  private giveUp(h: Held, kind: GiveUpKind): void {
    if (!h.settled) this.onGiveUp(h.entry, kind);
  }

  private watch(h: Held, signal: SignalLike): void {
    h.signal = signal;
    let w = this.bySignal.get(signal);
    if (!w) {
      const entries = new Set<Held>();
      const listener = () => {
        for (const each of [...entries]) this.giveUp(each, "cancelled");
      };
      w = { entries, listener };
      this.bySignal.set(signal, w);
      signal.addEventListener("abort", listener);
    }
    w.entries.add(h);
  }

  private unwatch(h: Held, signal: SignalLike): void {
    const w = this.bySignal.get(signal);
    if (!w) return;
    w.entries.delete(h);
    if (w.entries.size === 0) {
      this.bySignal.delete(signal);
      signal.removeEventListener("abort", w.listener);
    }
  }
}
