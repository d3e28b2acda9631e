// The character window's hooks on the real stage: the settings record it
// re-reads before the first model, the scale each model is shown at (and the
// record corrected where it holds no usable scale), the scale requests of the
// settings window, model switches, and the default standing in for a chosen
// model that cannot be loaded while the record keeps the choice.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { appState } from "../../core/app-state";
import { registerImportedModels } from "../../core/catalog";
import { config } from "../../core/config";
import { createFakeModel } from "../../../tests/support/fake-model";
import { releaseStage, resetStage, stageRenderer } from "../../../tests/support/stage-fixture";
import { lastSavedRecord, stageShell } from "../../../tests/support/stage-shell";
import { setModelLoader } from "../../stage/live2d-runtime";
import { setStageHooks, startStage } from "../../stage/stage";
import { stageState } from "../../stage/stage-state";
import { switchModel } from "./model-switch";
import { handleScaleChangeRequested } from "./scale";
import { characterStageHooks } from "./stage-hooks";

vi.mock("../../core/shell-client", async (orig) => (await import("../../../tests/support/stage-shell")).withStageShell(orig));
vi.mock("./behaviour", () => ({
  live2dDebugState: {},
  playRandomMotion: async () => undefined,
  startIdleLoop: () => undefined,
  stopAnimations: () => undefined,
}));
vi.mock("./conversation", () => ({ listenForConversation: () => undefined }));

beforeEach(() => {
  resetStage();
  setStageHooks(characterStageHooks);
});
afterEach(releaseStage);

describe("scale requests from the settings window", () => {
  it.each([
    [5, 2, 960, 1440],
    [0.1, 0.3, 144, 216],
    [1.25, 1.25, 600, 900],
  ])("setScale(%s) gives %s and a %s by %s stage", async (requested, scale, width, height) => {
    setModelLoader(async (url) => createFakeModel(url));
    await startStage();
    await handleScaleChangeRequested({ scale: requested });
    expect(appState.currentScale).toBe(scale);
    expect(config.character_scales.mao_pro_zh).toBe(scale);
    expect(stageRenderer().width).toBe(width);
    expect(stageShell.sizes.at(-1)).toEqual([width, height]);
    expect(stageShell.emits.at(-1)).toEqual(["settings", "scale-updated", { scale }]);
    expect(document.getElementById("character-container")?.style.width).toBe(`${width}px`);
  });

  it("loads the model anew, with finer textures, only when it grows past what its textures were decoded for", async () => {
    const boxes: number[] = [];
    setModelLoader(async (url, options) => {
      boxes.push(Math.round(options?.largestDrawing?.width ?? 0));
      return Object.assign(createFakeModel(url), { textureBox: options?.largestDrawing ?? null });
    });
    await startStage();
    // The box at scale 1 is 90 % of the 480-pixel stage's width.
    expect(boxes).toEqual([432]);
    for (const scale of [0.8, 1, 1.5, 1.2, 2]) await handleScaleChangeRequested({ scale, persist: false });
    await vi.waitFor(() => expect(boxes).toEqual([432, 648, 864]));
    expect(appState.currentScale).toBe(2);
    expect(stageRenderer().width).toBe(960);
  });

  it.each([
    // A 1000-pixel-tall screen: 195 % would make a 936 x 1404 window.
    ["a small screen", { width: 1600, height: 1000 }, 1.95, 1.38, [662, 994]],
    ["a small screen with a panel", { width: 1366, height: 736 }, 2, 1.02, [490, 734]],
    ["a large screen", { width: 2560, height: 1600 }, 1.95, 1.95, [936, 1404]],
  ])("on %s the largest scale is what the work area holds", async (_name, area, requested, scale, size) => {
    stageShell.workArea = area;
    setModelLoader(async (url) => createFakeModel(url));
    await startStage();
    await handleScaleChangeRequested({ scale: requested });
    expect(appState.currentScale).toBe(scale);
    expect(config.character_scales.mao_pro_zh).toBe(scale);
    expect(stageShell.sizes.at(-1)).toEqual(size);
    expect(stageShell.emits.at(-1)).toEqual(["settings", "scale-updated", { scale }]);
  });

  it("shrinks a stored scale too large for the screen when the model is shown", async () => {
    stageShell.workArea = { width: 1600, height: 1000 };
    stageShell.configText = JSON.stringify({ character_scales: { mao_pro_zh: 1.95 } });
    setModelLoader(async (url) => createFakeModel(url));
    await startStage();
    expect(appState.currentScale).toBe(1.38);
    expect(stageShell.sizes.at(-1)).toEqual([662, 994]);
    expect(stageRenderer().height).toBe(994);
  });

  it("sends the character back to its first-start place only for a reset, after the new size", async () => {
    setModelLoader(async (url) => createFakeModel(url));
    await startStage();
    await handleScaleChangeRequested({ scale: 1.5 });
    expect(stageShell.commands).not.toContain("reset_character_place");
    const sizesBefore = stageShell.sizes.length;
    await handleScaleChangeRequested({ scale: 1, persist: true, place: "start" });
    expect(stageShell.sizes.length).toBe(sizesBefore + 1);
    expect(stageShell.commands.at(-1)).toBe("reset_character_place");
  });

  it("stores the scale only when persist is not exactly false", async () => {
    setModelLoader(async (url) => createFakeModel(url));
    await startStage();
    await handleScaleChangeRequested({ scale: 1.5, persist: false });
    expect(stageShell.saves).toEqual([]);
    await handleScaleChangeRequested({ scale: "big" });
    expect(stageShell.emits).toHaveLength(1);
  });
});

describe("the window takes the stage's size", () => {
  it.each([
    ["no stored scale", {}, [480, 720]],
    ["a stored 0.5", { mao_pro_zh: 0.5 }, [240, 360]],
    ["a stored 2", { mao_pro_zh: 2 }, [960, 1440]],
    ["another model's scale only", { hiyori_pro_zh: 0.3 }, [480, 720]],
  ])("at start with %s", async (_name, scales, size) => {
    stageShell.configText = JSON.stringify({ character_scales: scales });
    setModelLoader(async (url) => createFakeModel(url));
    await startStage();
    expect(stageShell.sizes).toEqual([size]);
    expect([stageRenderer().width, stageRenderer().height]).toEqual(size);
  });

  it("at start with the placeholder, and after each model switch", async () => {
    stageShell.configText = JSON.stringify({ character_scales: { hiyori_pro_zh: 0.5 } });
    let fail = true;
    setModelLoader(async (url) => {
      if (fail) throw new Error("no model");
      return createFakeModel(url);
    });
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    await startStage();
    expect(stageRenderer().circles).toHaveLength(1);
    expect(stageShell.sizes).toEqual([[480, 720]]);
    fail = false;
    switchModel("hiyori_pro_zh");
    await vi.waitFor(() => expect(stageShell.sizes.at(-1)).toEqual([240, 360]));
    switchModel("mao_pro_zh");
    await vi.waitFor(() => expect(stageShell.sizes.at(-1)).toEqual([480, 720]));
  });
});

describe("stored scales", () => {
  it.each([
    ["zero", 0],
    ["negative", -1],
    ["fifty", 50],
    ["just below the range", 0.29],
    ["text", "1.5"],
    ["an object", { value: 1 }],
  ])("a stored %s is replaced by 1 and the record corrected", async (_name, stored) => {
    stageShell.configText = JSON.stringify({ character_scales: { mao_pro_zh: stored } });
    setModelLoader(async (url) => createFakeModel(url));
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    await startStage();
    expect(appState.currentScale).toBe(1);
    expect(stageRenderer().width).toBe(480);
    expect(stageShell.sizes).toEqual([[480, 720]]);
    expect(config.character_scales.mao_pro_zh).toBe(1);
    await vi.waitFor(() => expect(lastSavedRecord().character_scales).toEqual({ mao_pro_zh: 1 }));
  });

  it.each([0.3, 1, 1.37, 2])("a stored %s is used as it is and nothing is saved", async (stored) => {
    stageShell.configText = JSON.stringify({ character_scales: { mao_pro_zh: stored } });
    setModelLoader(async (url) => createFakeModel(url));
    await startStage();
    expect(appState.currentScale).toBe(stored);
    expect(stageShell.saves).toEqual([]);
  });
});


describe("switchModel", () => {
  it("ignores a key that is not registered", async () => {
    setModelLoader(async (url) => createFakeModel(url));
    await startStage();
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    switchModel("imported:99");
    expect(warn).toHaveBeenCalledWith("Unknown Live2D character:", "imported:99");
    expect(appState.currentModelKey).toBe("mao_pro_zh");
    warn.mockRestore();
  });

  it("makes a registered key current, loads it and saves the record", async () => {
    setModelLoader(async (url) => createFakeModel(url));
    await startStage();
    switchModel("hiyori_pro_zh");
    expect(appState.currentModelKey).toBe("hiyori_pro_zh");
    await vi.waitFor(() => expect((stageState.model as { url?: string }).url).toContain("hiyori"));
    await vi.waitFor(() => expect(stageShell.saves.some((s) => s.includes('"character_type":"hiyori_pro_zh"'))).toBe(true));
  });
});


describe("a chosen model that fails to load", () => {
  it("keeps the choice in the record, says the default stands in, and takes the notice back once it loads", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    document.body.insertAdjacentHTML("beforeend", '<div id="bootstrap-error-banner"></div>');
    registerImportedModels([{ id: 7, name: "Rice", model_path: "/live2d/imported/rice/rice.model3.json" }]);
    let backendUp = false;
    setModelLoader(async (url) => {
      if (url.includes("imported") && !backendUp) throw new Error("connection refused");
      return createFakeModel(url);
    });
    stageShell.configText = JSON.stringify({ character_type: "imported:7" });
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    await startStage();
    const banner = document.getElementById("bootstrap-error-banner")!;
    expect(banner.textContent).toBe("暂时加载不了「Rice」，先用默认形象陪你，连上后会自动换回来。");
    expect(banner.classList.contains("calm")).toBe(true);
    expect(appState.currentModelKey).toBe("imported:7");
    expect(stageRenderer().circles).toEqual([]);
    // A save meanwhile (a scale step) writes the choice, not the default standing in.
    await handleScaleChangeRequested({ scale: 1.1 });
    await vi.waitFor(() => expect(lastSavedRecord().character_type).toBe("imported:7"));
    expect(config.character_type).toBe("imported:7");
    backendUp = true;
    await vi.advanceTimersByTimeAsync(2_000);
    expect((stageState.model as unknown as { url: string }).url).toContain("imported/rice");
    expect(banner.classList.contains("visible")).toBe(false);
    vi.useRealTimers();
  });
});
