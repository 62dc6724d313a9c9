// Time, passed in: the library reads the clock and sets timers only through
// a Clock, so that tests can step time instead of sleeping.

/** A timer that can be cancelled. */
export interface Timer {
  cancel(): void;
}

/** The time and the timers the library uses. */
export interface Clock {
  /** Milliseconds on a clock that does not go backwards. */
  now(): number;
  /** Calls `fn` once after `ms` milliseconds (any non-negative finite number). */
  after(ms: number, fn: () => void): Timer;
}

// setTimeout takes at most 2^31 - 1 ms; a longer delay would fire at once.
const longestTimeout = 2 ** 31 - 1;

/** The real clock: performance.now() and setTimeout, for delays of any length. */
export const systemClock: Clock = {
  now: () => performance.now(),
  after(ms, fn) {
    let handle: ReturnType<typeof setTimeout> | undefined;
    const deadline = performance.now() + ms;
    const arm = (left: number) => {
      handle = setTimeout(
        () => {
          const rest = deadline - performance.now();
          if (rest > 0 && left > longestTimeout) arm(rest);
          else fn();
        },
        Math.min(Math.max(left, 0), longestTimeout),
      );
    };
    arm(ms);
    return {
      cancel: () => {
        if (handle !== undefined) clearTimeout(handle);
        handle = undefined;
      },
    };
  },
};

/** Resolves after `ms` on the given clock. */
export function delay(clock: Clock, ms: number): { promise: Promise<void>; cancel(): void } {
  let timer: Timer | undefined;
  const promise = new Promise<void>((resolve) => {
    timer = clock.after(ms, resolve);
  });
  return { promise, cancel: () => timer?.cancel() };
}
