import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { config, defaultConfig } from "../../core/config";
import type { SpokenSentence } from "../../core/events";
import { stageState } from "../../stage/stage-state";
import { createFakeModel, type FakeModel } from "../../../tests/support/fake-model";
import { toneWav } from "../../../tests/support/wav";
import { live2dDebugState } from "./behaviour";
import { FEELING_HOLD_MS, replyComplete, resetSpeechForTests, showRequestedFeeling, speakSentence, stopSpeaking } from "./speech-player";

const world = vi.hoisted(() => ({
  states: [] as string[],
  sleeping: false,
  speech: [] as string[],
  speechReply: null as null | (() => Promise<{ type: string; bytes: ArrayBuffer }>),
  played: [] as Array<{ seconds: number; volume: number }>,
  stopped: 0,
}));

vi.mock("../../core/companion-state", async (orig) => ({
  ...(await orig<typeof import("../../core/companion-state")>()),
  setCompanionState: (state: string) => world.states.push(state),
  isSleepTime: () => world.sleeping,
}));
vi.mock("../../core/backend", () => ({
  apiClient: {
    speech: (text: string) => {
      world.speech.push(text);
      return world.speechReply ? world.speechReply() : Promise.reject(new Error("no voice"));
    },
  },
}));
vi.mock("./audio-out", () => ({
  decodeAudio: async () => null,
  prepareAudioOutput: () => undefined,
  playPcm: (audio: { samples: Float32Array; sampleRate: number }, volume: number) => {
    world.played.push({ seconds: audio.samples.length / audio.sampleRate, volume });
    return { stop: () => world.stopped++ };
  },
}));

let reply = 100;
function sentence(text: string, index: number, feeling: SpokenSentence["feeling"] = null, r = reply): SpokenSentence {
  return { reply: r, index, text, feeling, at: Date.now() };
}

interface FeelingModel extends FakeModel {
  shown: string[];
  fades: number;
}
function modelWithExpressions(): FeelingModel {
  const model = createFakeModel("m") as FeelingModel;
  model.shown = [];
  model.fades = 0;
  model.expressionNames = () => [];
  model.motionGroupNames = () => [];
  model.expressionData = async () => ({ fadeIn: 1, fadeOut: 1, parameters: [{ id: "ParamCheek", value: 1, blend: "Add" }] });
  model.showExpression = (key) => void model.shown.push(key);
  model.fadeOutExpressions = () => void model.fades++;
  return model;
}

beforeEach(() => {
  vi.useFakeTimers();
  Object.assign(config, defaultConfig());
  Object.assign(world, { states: [], sleeping: false, speech: [], speechReply: null, played: [], stopped: 0 });
  stageState.model = null;
  live2dDebugState.currentCharacter = "mao_pro_zh";
  reply++;
  vi.spyOn(console, "log").mockImplementation(() => undefined);
});

afterEach(() => {
  resetSpeechForTests();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("speaking a reply without voice", () => {
  it("without a model only moves the state to talking and back", async () => {
    replyComplete("hello"); // 5 letters of 80 ms
    expect(world.states).toEqual(["talking"]);
    await vi.advanceTimersByTimeAsync(380);
    expect(world.states).toEqual(["talking"]);
    await vi.advanceTimersByTimeAsync(60);
    expect(world.states).toEqual(["talking", "idle"]);
  });

  it("speaks its sentences in order, one after the other, moving the mouth, and closes it with a nod", async () => {
    const model = createFakeModel("m");
    stageState.model = model;
    const log = vi.mocked(console.log);
    speakSentence(sentence("你好。", 0)); // 660 ms
    speakSentence(sentence("再见！", 1)); // 660 ms
    replyComplete("你好。再见！");
    expect(live2dDebugState.speaking).toBe(true);
    await vi.advanceTimersByTimeAsync(100);
    expect(model.parameters.get("ParamA")).toBeGreaterThan(0.3);
    expect(live2dDebugState.mouthOpen).toBe(model.parameters.get("ParamA"));
    await vi.advanceTimersByTimeAsync(900); // into the second sentence, not past both
    expect(live2dDebugState.speaking).toBe(true);
    expect(log).not.toHaveBeenCalledWith("ACTION: nod");
    await vi.advanceTimersByTimeAsync(400);
    expect(live2dDebugState.speaking).toBe(false);
    expect(model.parameters.get("ParamA")).toBe(0);
    expect(live2dDebugState.mouthOpen).toBe(0);
    expect(log).toHaveBeenCalledWith("ACTION: nod");
    expect(world.states).toEqual(["talking", "idle"]);
    expect(model.motions).toHaveLength(1); // one talking motion for the reply
  });

  it("ends only the latest of two replies, once: a new reply stops the one being spoken", async () => {
    stageState.model = createFakeModel("m");
    speakSentence(sentence("一二三四五六七八九十。", 0));
    await vi.advanceTimersByTimeAsync(300);
    speakSentence(sentence("好。", 0, null, reply + 1));
    replyComplete("好。");
    await vi.advanceTimersByTimeAsync(3000);
    expect(world.states).toEqual(["talking", "talking", "idle"]);
    expect(live2dDebugState.talkingActive).toBe(false);
  });
});

describe("speaking with the voice", () => {
  const tone = () => toneWav([{ ms: 100, amplitude: 0 }, { ms: 300, amplitude: 0.5 }, { ms: 100, amplitude: 0 }]);

  beforeEach(() => {
    Object.assign(config, { voice_enabled: true, voice_volume: 0.5 });
    world.speechReply = async () => ({ type: "audio/wav", bytes: tone() });
  });

  it("plays each sentence's audio at the record's volume and moves the mouth with its loudness", async () => {
    stageState.model = createFakeModel("m");
    speakSentence(sentence("你好。", 0));
    await vi.advanceTimersByTimeAsync(0);
    expect(world.speech).toEqual(["你好。"]);
    expect(world.played).toEqual([{ seconds: 0.5, volume: 0.5 }]);
    expect(live2dDebugState.lastSpeechLatencyMs).not.toBeNull();
    await vi.advanceTimersByTimeAsync(60);
    expect(live2dDebugState.mouthOpen).toBe(0); // silence at the start of the audio
    await vi.advanceTimersByTimeAsync(140);
    expect(live2dDebugState.mouthOpen).toBeGreaterThan(0.8);
    await vi.advanceTimersByTimeAsync(300); // the audio has ended; the reply is not complete yet
    expect(live2dDebugState.mouthOpen).toBe(0);
    expect(live2dDebugState.speaking).toBe(true);
  });

  it("fetches every voice as its sentence arrives but never plays two at once", async () => {
    speakSentence(sentence("一。", 0));
    speakSentence(sentence("二。", 1));
    await vi.advanceTimersByTimeAsync(0);
    expect(world.speech).toEqual(["一。", "二。"]);
    expect(world.played).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(520);
    expect(world.played).toHaveLength(2);
  });

  it.each([
    ["the voice is off", () => Object.assign(config, { voice_enabled: false })],
    ["it is sleep time", () => (world.sleeping = true)],
    ["the mode is quiet", () => Object.assign(config, { interaction_mode: "quiet" })],
  ])("is not used when %s: the mouth is paced by the text", async (_name, arrange) => {
    arrange();
    speakSentence(sentence("你好。", 0));
    await vi.advanceTimersByTimeAsync(100);
    expect(world.speech).toEqual([]);
    expect(world.played).toEqual([]);
    expect(live2dDebugState.mouthOpen).toBeGreaterThan(0);
  });

  it("falls back to the paced mouth when the voice fails", async () => {
    world.speechReply = () => Promise.reject(new Error("Speech request failed: 502"));
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    speakSentence(sentence("你好。", 0));
    await vi.advanceTimersByTimeAsync(100);
    expect(world.played).toEqual([]);
    expect(live2dDebugState.mouthOpen).toBeGreaterThan(0);
    expect(warn).toHaveBeenCalled();
  });

  it.each([
    ["the chat asks it to stop", () => stopSpeaking("chat-closed")],
    ["the voice is turned off", () => Object.assign(config, { voice_enabled: false })],
    ["sleep time begins", () => (world.sleeping = true)],
  ])("stops at once when %s, and the rest of that reply is not spoken", async (_name, act) => {
    stageState.model = createFakeModel("m");
    speakSentence(sentence("一。", 0));
    await vi.advanceTimersByTimeAsync(200);
    act();
    await vi.advanceTimersByTimeAsync(40);
    expect(world.stopped).toBe(1);
    expect(live2dDebugState.speaking).toBe(false);
    expect(live2dDebugState.mouthOpen).toBe(0);
    expect(world.states.at(-1)).toBe(world.sleeping ? "sleeping" : "idle");
    speakSentence(sentence("二。", 1));
    replyComplete("一。二。");
    await vi.advanceTimersByTimeAsync(1000);
    expect(live2dDebugState.speaking).toBe(false);
    expect(world.played).toHaveLength(1);
  });
});

describe("feelings while speaking", () => {
  it("shows each sentence's feeling, keeps one feeling across sentences, and fades the last out 2 s after the reply", async () => {
    const model = modelWithExpressions();
    stageState.model = model;
    speakSentence(sentence("太好了！", 0, "joy"));
    speakSentence(sentence("真的。", 1, "joy"));
    speakSentence(sentence("可是……", 2, "sad"));
    replyComplete("太好了！真的。可是……");
    await vi.advanceTimersByTimeAsync(10);
    expect(model.shown).toEqual(["feeling:joy"]);
    expect(live2dDebugState.lastEmotion).toBe("joy");
    await vi.advanceTimersByTimeAsync(1800);
    expect(model.shown).toEqual(["feeling:joy", "feeling:sad"]);
    expect(live2dDebugState.lastEmotion).toBe("sad");
    await vi.advanceTimersByTimeAsync(1200); // the reply has been spoken
    expect(live2dDebugState.speaking).toBe(false);
    expect(model.fades).toBe(0);
    await vi.advanceTimersByTimeAsync(FEELING_HOLD_MS);
    expect(model.fades).toBe(1);
  });
});

describe("a feeling asked for while the model thinks", () => {
  it("shows the thinking look at once and lets it go when asked; a release during a spoken reply leaves the reply's feeling", async () => {
    const model = modelWithExpressions();
    stageState.model = model;
    showRequestedFeeling("thinking");
    showRequestedFeeling("thinking");
    await vi.advanceTimersByTimeAsync(10);
    expect(model.shown).toEqual(["feeling:thinking"]);
    showRequestedFeeling(null);
    expect(model.fades).toBe(1);
    showRequestedFeeling(null);
    expect(model.fades).toBe(1);

    speakSentence(sentence("好的！", 0, "joy"));
    await vi.advanceTimersByTimeAsync(10);
    showRequestedFeeling(null);
    expect(model.fades).toBe(1);
    expect(model.shown.at(-1)).toBe("feeling:joy");
  });
});
