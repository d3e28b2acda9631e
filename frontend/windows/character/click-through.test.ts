import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ShapeRect } from "../../core/desktop";
import { SHAPE_INTERVAL_MS, SHAPE_RETRY_MS, shapeRects, startClickThrough, stopClickThrough, type ShapeInput } from "./click-through";

const base: ShapeInput = {
  model: [],
  canvas: { x: -40, y: -120, width: 480, height: 720 },
  stage: { width: 480, height: 720 },
  elements: [],
  window: { width: 400, height: 600 },
};

describe("click-through shape", () => {
  it.each<[string, Partial<ShapeInput>, ShapeRect[]]>([
    ["nothing drawn, nothing shown: no rectangle", {}, []],
    // The 480 x 720 stage hangs 40 px left of and 120 px above the 400 x 600 window.
    ["the model's bounds move into window pixels, grown to the grid",
      { model: [{ x: 100, y: 200, width: 250, height: 500 }] },
      [{ x: 56, y: 80, width: 256, height: 504 }]],
    ["a stage drawn at half size scales the bounds",
      { model: [{ x: 100, y: 200, width: 200, height: 400 }], canvas: { x: 0, y: 0, width: 240, height: 360 } },
      [{ x: 48, y: 96, width: 104, height: 208 }]],
    ["clipped to the window",
      { model: [{ x: 0, y: 0, width: 480, height: 720 }] },
      [{ x: 0, y: 0, width: 400, height: 600 }]],
    ["shown elements take clicks too",
      { elements: [{ x: 10.5, y: 20, width: 100, height: 30 }] },
      [{ x: 8, y: 16, width: 104, height: 40 }]],
    ["a model wholly outside the window adds nothing",
      { model: [{ x: 0, y: 0, width: 30, height: 100 }] },
      []],
    ["non-finite bounds are dropped",
      { model: [{ x: Number.NaN, y: 0, width: 10, height: 10 }] },
      []],
  ])("%s", (_name, input, expected) => {
    expect(shapeRects({ ...base, ...input })).toEqual(expected);
  });
});

describe("click-through setting", () => {
  let enabled = false;
  let settingChanged: () => void = () => undefined;
  let input: ShapeInput;
  let sent: ShapeRect[][];
  let refuse = false;
  let onSettingChanged: Array<() => void>;
  const start = () =>
    startClickThrough({
      enabled: () => enabled,
      onSettingChanged: (fn) => {
        settingChanged = fn;
        onSettingChanged.push(fn);
      },
      input: () => input,
      send: (rects) => {
        sent.push(rects);
        return refuse ? Promise.reject(new Error("refused")) : Promise.resolve(null);
      },
    });

  beforeEach(() => {
    vi.useFakeTimers();
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    refuse = false;
    onSettingChanged = [];
    enabled = false;
    input = { ...base, model: [{ x: 100, y: 200, width: 250, height: 500 }] };
    sent = [];
  });
  afterEach(() => {
    stopClickThrough();
    vi.restoreAllMocks();
    vi.useRealTimers();
  });

  it("off: the shell's whole-window default is left alone", () => {
    start();
    vi.advanceTimersByTime(10 * SHAPE_INTERVAL_MS);
    expect(sent).toEqual([]);
  });

  it("on: sends the silhouette, again only when it changes; off again gives the window back", () => {
    enabled = true;
    start();
    expect(sent).toEqual([[{ x: 56, y: 80, width: 256, height: 504 }]]);

    vi.advanceTimersByTime(10 * SHAPE_INTERVAL_MS);
    expect(sent).toHaveLength(1); // at rest nothing is sent

    input = { ...input, model: [{ x: 101, y: 201, width: 250, height: 500 }] };
    vi.advanceTimersByTime(SHAPE_INTERVAL_MS);
    expect(sent).toHaveLength(1); // a breath stays inside the grid

    input = { ...input, model: [{ x: 160, y: 200, width: 250, height: 500 }] };
    vi.advanceTimersByTime(SHAPE_INTERVAL_MS);
    expect(sent.at(-1)).toEqual([{ x: 120, y: 80, width: 256, height: 504 }]);

    enabled = false;
    settingChanged();
    expect(sent.at(-1)).toEqual([]);
    const count = sent.length;
    vi.advanceTimersByTime(10 * SHAPE_INTERVAL_MS);
    expect(sent).toHaveLength(count);
  });

  it("turned on by another window's save", () => {
    start();
    enabled = true;
    settingChanged();
    expect(sent).toEqual([[{ x: 56, y: 80, width: 256, height: 504 }]]);
  });

  it("started twice (at the window's start and after the companion settles) it runs one timer", () => {
    enabled = true;
    start();
    start();
    expect(vi.getTimerCount()).toBe(1);
    expect(onSettingChanged).toHaveLength(1);
    input = { ...input, model: [{ x: 160, y: 200, width: 250, height: 500 }] };
    vi.advanceTimersByTime(SHAPE_INTERVAL_MS);
    expect(sent).toHaveLength(2); // one per change, not one per timer
  });

  it("a shape the shell refused is sent again a little later, not taken as sent", async () => {
    enabled = true;
    refuse = true;
    start();
    await vi.advanceTimersByTimeAsync(SHAPE_INTERVAL_MS);
    expect(sent).toHaveLength(1); // no retry storm at the tick rate
    refuse = false;
    await vi.advanceTimersByTimeAsync(SHAPE_RETRY_MS + SHAPE_INTERVAL_MS);
    expect(sent).toHaveLength(2);
    expect(sent[1]).toEqual(sent[0]);
    await vi.advanceTimersByTimeAsync(10 * SHAPE_INTERVAL_MS);
    expect(sent).toHaveLength(2); // accepted now: nothing more at rest
  });
});
