// What a Scribelet tells its host: the events, their listeners (the start
// options' callbacks and those added with on()), and the rule that a
// listener's failure never reaches the library. Runs anywhere.

import { describeThrown } from "./errors.js";

/** The state of a Scribelet as its users see it. */
export type State = "starting" | "ready" | "restarting" | "stopped" | "failed";

export interface StateEvent {
  state: State;
  /** Why: the exit that caused a restart, or the reason for giving up. */
  detail?: string;
}

export interface StatusMessage {
  jobId: string;
  state: string;
  source: string;
}

export interface LogMessage {
  level: string;
  msg: string;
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

type Listener<K extends keyof ScribeletEvents> = (value: ScribeletEvents[K]) => void;

/** The one listener of each event given with the start options. */
export type Callbacks = { [K in keyof ScribeletEvents]?: Listener<K> | null | undefined };

export class EventBus {
  private readonly listeners = new Map<keyof ScribeletEvents, Set<(value: never) => void>>();

  constructor(private readonly callbacks: Callbacks) {}

  /** Subscribes to an event; returns the function that unsubscribes. */
  on<K extends keyof ScribeletEvents>(event: K, listener: Listener<K>): () => void {
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    set.add(listener as (value: never) => void);
    return () => set!.delete(listener as (value: never) => void);
  }

  /** Calls every listener of the event; one that throws is reported as a warning. */
  emit<K extends keyof ScribeletEvents>(event: K, value: ScribeletEvents[K]): void {
    const run = (fn: Listener<K>) => {
      try {
        fn(value);
      } catch (err) {
        // A listener's failure must not break the protocol.
        if (event !== "warning") this.emit("warning", `a ${event} listener threw: ${describeThrown(err)}`);
      }
    };
    const callback = this.callbacks[event] as Listener<K> | null | undefined;
    if (typeof callback === "function") run(callback);
    for (const fn of [...(this.listeners.get(event) ?? [])]) run(fn as Listener<K>);
  }
}
