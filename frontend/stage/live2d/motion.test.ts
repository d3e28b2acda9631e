import { describe, expect, it } from "vitest";
import { parseMotion } from "./curves";
import { DEFAULT_FADE, DEFAULT_IDLE_FADE, MotionQueue, PlayingMotion, Priority, easeSine } from "./motion";
import { testStore } from "./test-store";

const targets = { eyeBlinkIds: [], lipSyncIds: [] };

function constantMotion(value: number, meta: Record<string, unknown> = {}, curve: Record<string, unknown> = {}) {
  return parseMotion({
    Meta: { Duration: 2, ...meta },
    Curves: [{ Target: "Parameter", Id: "A", Segments: [0, value, 0, 2, value], ...curve }],
  });
}

/** Runs the queue at 60 steps per second, saving and restoring as the model does; returns A after each step. */
function run(queue: MotionQueue, store: ReturnType<typeof testStore>, steps: number, start = 0): number[] {
  const out: number[] = [];
  for (let k = 0; k < steps; k++) {
    store.load();
    queue.update(store, start + k / 60, targets, { opacity: 1 });
    store.save();
    out.push(store.get(0));
  }
  return out;
}

describe("motion playback", () => {
  it("fades in over its fade time, sine eased, from the value before it", () => {
    const store = testStore([{ id: "A" }]);
    const queue = new MotionQueue();
    queue.start(new PlayingMotion(constantMotion(10), "m", { fadeIn: 0.5, fadeOut: 0.5 }), Priority.Normal, 0);
    const values = run(queue, store, 40);
    expect(values[0]).toBe(0);
    // Each step moves the value by the fade weight toward the target.
    let expected = 0;
    for (let k = 0; k < 40; k++) {
      expected += (10 - expected) * easeSine(k / 60 / 0.5);
      expect(values[k]).toBeCloseTo(expected, 4);
    }
    expect(values[39]).toBeCloseTo(10, 4);
  });

  // Several sample models give no fades at all; the previous display layer then faded their
  // idle motions over 2 s and the others over 0.5 s, and their physics swing with that.
  it.each([
    { name: "neither settings nor file: the default", options: {}, meta: {}, fades: [DEFAULT_FADE, DEFAULT_FADE] },
    { name: "the idle group's default", options: { defaultFade: DEFAULT_IDLE_FADE }, meta: {}, fades: [2, 2] },
    { name: "the file's over the default", options: { defaultFade: 2 }, meta: { FadeInTime: 0.25, FadeOutTime: 0 }, fades: [0.25, 0] },
    { name: "the settings' over the file's", options: { fadeIn: 1, fadeOut: 0.75 }, meta: { FadeInTime: 0.25, FadeOutTime: 0.25 }, fades: [1, 0.75] },
  ])("fades from $name", ({ options, meta, fades }) => {
    const m = new PlayingMotion(constantMotion(10, meta), "m", options);
    expect([m.fadeIn, m.fadeOut]).toEqual(fades);
  });

  it("a curve's own fade overrides the motion's", () => {
    const store = testStore([{ id: "A" }]);
    const queue = new MotionQueue();
    const data = constantMotion(10, {}, { FadeInTime: 0 });
    queue.start(new PlayingMotion(data, "m", { fadeIn: 1, fadeOut: 1 }), Priority.Normal, 0);
    expect(run(queue, store, 1)[0]).toBe(10);
  });

  it("fades out at its end and then leaves the queue", () => {
    const store = testStore([{ id: "A" }]);
    const queue = new MotionQueue();
    queue.start(new PlayingMotion(constantMotion(10), "m", { fadeIn: 0, fadeOut: 0.5 }), Priority.Normal, 0);
    run(queue, store, 60);
    expect(queue.isPlaying()).toBe(true);
    run(queue, store, 70, 1);
    expect(queue.isPlaying()).toBe(false);
    expect(queue.currentPriority).toBe(Priority.None);
  });

  it("a looping motion wraps its time and never ends", () => {
    const data = parseMotion({
      Meta: { Duration: 1, Loop: true },
      Curves: [{ Target: "Parameter", Id: "A", Segments: [0, 0, 0, 1, 10] }],
    });
    const store = testStore([{ id: "A" }]);
    const queue = new MotionQueue();
    queue.start(new PlayingMotion(data, "m", { fadeIn: 0, fadeOut: 0, loop: true }), Priority.Normal, 0);
    const values = run(queue, store, 150);
    expect(values[30]).toBeCloseTo(5, 4);
    expect(values[90]).toBeCloseTo(5, 4);
    expect(queue.isPlaying()).toBe(true);
  });

  it("a motion from a group plays once even when its file says it loops", () => {
    const data = parseMotion({ Meta: { Duration: 1, Loop: true }, Curves: [] });
    const queue = new MotionQueue();
    queue.start(new PlayingMotion(data, "m", { fadeIn: 0, fadeOut: 0.5 }), Priority.Normal, 0);
    run(queue, testStore([{ id: "A" }]), 70);
    expect(queue.isPlaying()).toBe(false);
  });

  it("passes each event once per loop", () => {
    const data = parseMotion({ Meta: { Duration: 1, Loop: true }, Curves: [], UserData: [{ Time: 0.5, Value: "half" }] });
    const store = testStore([{ id: "A" }]);
    const queue = new MotionQueue();
    const seen: string[] = [];
    queue.onEvent = (v) => seen.push(v);
    queue.start(new PlayingMotion(data, "m", { loop: true }), Priority.Normal, 0);
    run(queue, store, 160);
    expect(seen).toEqual(["half", "half", "half"]);
  });

  it("model curves: opacity sets the model's, part switches go to the pose's switches", () => {
    const data = parseMotion({
      Meta: { Duration: 1 },
      Curves: [
        { Target: "Model", Id: "Opacity", Segments: [0, 0.25] },
        { Target: "PartOpacity", Id: "PartArm", Segments: [0, 1] },
      ],
    });
    const store = testStore([{ id: "A" }], ["PartArm"]);
    const model = { opacity: 1 };
    new PlayingMotion(data, "m").apply(store, 0, targets, model);
    expect(model.opacity).toBe(0.25);
    expect(store.switchValue("PartArm")).toBe(1);
  });
});

describe("motion priorities", () => {
  it.each([
    // [playing, starting, starts]
    [Priority.None, Priority.Idle, true],
    [Priority.Idle, Priority.Idle, false],
    [Priority.Idle, Priority.Normal, true],
    [Priority.Normal, Priority.Normal, false],
    [Priority.Normal, Priority.Idle, false],
    [Priority.Normal, Priority.Force, true],
    [Priority.Force, Priority.Force, true],
  ])("with %i playing, %i starts: %s", (playing, starting, starts) => {
    const queue = new MotionQueue();
    if (playing !== Priority.None) queue.start(new PlayingMotion(constantMotion(1), "a"), playing, 0);
    expect(queue.start(new PlayingMotion(constantMotion(2), "b"), starting, 0)).toBe(starts);
  });

  it("a reservation while a motion loads keeps lower and equal priorities out", () => {
    const queue = new MotionQueue();
    expect(queue.reserve(Priority.Normal)).toBe(true);
    expect(queue.reserve(Priority.Idle)).toBe(false);
    expect(queue.canStart(Priority.Force)).toBe(true);
    queue.release(Priority.Normal);
    expect(queue.reserve(Priority.Idle)).toBe(true);
  });

  it("a new motion fades the playing one out over the playing one's fade-out time", () => {
    const store = testStore([{ id: "A" }]);
    const queue = new MotionQueue();
    const first = new PlayingMotion(constantMotion(10, { Duration: 10 }), "a", { fadeIn: 0, fadeOut: 0.5 });
    queue.start(first, Priority.Normal, 0);
    run(queue, store, 10);
    queue.start(new PlayingMotion(constantMotion(-10, { Duration: 10 }), "b", { fadeIn: 0.5, fadeOut: 0.5 }), Priority.Force, 10 / 60);
    expect(first.endTime).toBeCloseTo(10 / 60 + 0.5, 9);
    const values = run(queue, store, 60, 10 / 60);
    expect(values[59]).toBeCloseTo(-10, 3);
    expect(queue.isPlaying("a")).toBe(false);
  });
});
