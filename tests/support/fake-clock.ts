// A fixed, steppable clock and scripted random numbers through the
// document's clock seam.
import { setClock } from "../../frontend/core/clock";

export interface FakeClock {
  now(): number;
  set(time: number | string): void;
  advance(ms: number): void;
  /** Random numbers to hand out next, in order; then a fixed pseudo-random sequence. */
  queueRandom(...values: number[]): void;
  restore(): void;
}

export function useFakeClock(start: number | string = "2026-03-14T09:00:00.000Z"): FakeClock {
  let current = typeof start === "string" ? Date.parse(start) : start;
  const randoms: number[] = [];
  let seed = 0x2f6b1d;
  const sequence = () => {
    // xorshift32: repeatable across runs, different at every call
    seed ^= seed << 13;
    seed ^= seed >>> 17;
    seed ^= seed << 5;
    return (seed >>> 0) / 4294967296;
  };
  setClock({ now: () => current, random: () => (randoms.length > 0 ? randoms.shift()! : sequence()) });
  return {
    now: () => current,
    set(time) {
      current = typeof time === "string" ? Date.parse(time) : time;
    },
    advance(ms) {
      current += ms;
    },
    queueRandom(...values) {
      randoms.push(...values);
    },
    restore() {
      setClock(null);
    },
  };
}
