// Time and randomness in one seam, so tests can state a scenario with a fixed
// clock and fixed random numbers.

export interface Clock {
  now(): number;
  random(): number;
}

const systemClock: Clock = { now: () => Date.now(), random: () => Math.random() };
let active: Clock = systemClock;

export const now = (): number => active.now();
export const random = (): number => active.random();
/** ISO 8601 UTC text with milliseconds, e.g. 2026-01-02T03:04:05.678Z. */
export const nowIso = (): string => new Date(active.now()).toISOString();

export function setClock(clock: Partial<Clock> | null): void {
  active = clock ? { now: clock.now ?? systemClock.now, random: clock.random ?? systemClock.random } : systemClock;
}
