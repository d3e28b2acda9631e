import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { appState } from "../core/app-state";
import { registerImportedModels } from "../core/catalog";
import { createFakeModel } from "../../tests/support/fake-model";
import { releaseStage, resetStage, stageRenderer } from "../../tests/support/stage-fixture";
import { stageShell } from "../../tests/support/stage-shell";
import { setModelLoader } from "./live2d-runtime";
import { stageState } from "./stage-state";
import { loadCurrentModel, startStage, fitCurrentModelForPreview, setStageHooks, type StageHooks } from "./stage";

vi.mock("../core/shell-client", async (orig) => (await import("../../tests/support/stage-shell")).withStageShell(orig));

beforeEach(resetStage);
afterEach(releaseStage);

/** Hooks that record each call; `scales` gives the scale of a key (1 when absent). */
function recordingHooks(calls: string[], scales: Record<string, number> = {}): StageHooks {
  return {
    starting: () => calls.push("starting"),
    rendererReady: async () => void calls.push("rendererReady"),
    beforeLoad: () => calls.push("beforeLoad"),
    scaleFor: (key) => scales[key] ?? 1,
    loaded: (key) => calls.push(`loaded ${key}`),
    firstFrame: () => calls.push("firstFrame"),
    fellBack: (key) => calls.push(`fellBack ${key}`),
  };
}

/** Makes a key current and loads it without waiting, as a model switch does. */
function showKey(key: string): void {
  appState.currentModelKey = key;
  void loadCurrentModel();
}

describe("startStage and layout", () => {
  it("lays the first model out at its fit factor on a 480 by 720 stage", async () => {
    setModelLoader(async (url) => createFakeModel(url, { width: 1000, height: 2000 }));
    await startStage();
    expect(stageState.stageStarted).toBe(true);
    const model = stageState.model!;
    // min(432 / 1000, 662.4 / 2000) = 0.3312
    expect(stageState.fitFactor).toBeCloseTo(0.3312, 6);
    expect(model.scale.x).toBeCloseTo(0.3312, 6);
    expect(model.x).toBeCloseTo((480 - 331.2) / 2, 6);
    expect(model.y).toBeCloseTo(720 - 662.4, 6);
    expect(stageRenderer().width).toBe(480);
    expect(document.querySelector("#character-canvas canvas")).not.toBeNull();
  });

  it("runs the character window's hooks around each load, with the key that was shown", async () => {
    const calls: string[] = [];
    setStageHooks(recordingHooks(calls));
    setModelLoader(async (url) => {
      if (url.includes("hiyori")) throw new Error("broken");
      return createFakeModel(url);
    });
    appState.currentModelKey = "hiyori_pro_zh";
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    await startStage();
    expect(calls).toEqual(["starting", "rendererReady", "beforeLoad", "beforeLoad", "loaded mao_pro_zh", "fellBack hiyori_pro_zh"]);
    expect(stageShell.saves).toEqual([]);
    expect(stageShell.emits).toEqual([]);
  });

  it("tells the hooks of the first frame drawn with a model, once for all later loads and frames", async () => {
    const calls: string[] = [];
    setStageHooks(recordingHooks(calls));
    setModelLoader(async (url) => createFakeModel(url));
    await startStage();
    const gate = stageRenderer().gate!;
    let now = 0;
    const frames = () => {
      for (let i = 0; i < 20; i++) gate((now += 100));
    };
    frames();
    // Told after the tick that draws the frame.
    expect(calls).not.toContain("firstFrame");
    await vi.waitFor(() => expect(calls.filter((c) => c === "firstFrame")).toEqual(["firstFrame"]));
    showKey("hiyori_pro_zh");
    await vi.waitFor(() => expect(calls).toContain("loaded hiyori_pro_zh"));
    frames();
    await new Promise((resolve) => setTimeout(resolve, 10));
    expect(calls.filter((c) => c === "firstFrame")).toEqual(["firstFrame"]);
  });

  it("starts once when asked twice at the same time", async () => {
    setModelLoader(async (url) => createFakeModel(url));
    await Promise.all([startStage(), startStage()]);
    expect(document.querySelectorAll("#character-canvas canvas")).toHaveLength(1);
  });

  it("fits a model independently of the previous model's scale", async () => {
    setStageHooks(recordingHooks([], { mao_pro_zh: 2, hiyori_pro_zh: 0.5 }));
    setModelLoader(async (url) => createFakeModel(url, url.includes("hiyori") ? { width: 800, height: 1000 } : { width: 1000, height: 2000 }));
    await startStage();
    appState.currentModelKey = "hiyori_pro_zh";
    await loadCurrentModel();
    expect(appState.currentScale).toBe(0.5);
    expect(stageState.fitFactor).toBeCloseTo(Math.min(432 / 800, 662.4 / 1000), 6);
    // A load sizes the stage and brings the window to the same size.
    expect(stageRenderer().width).toBe(240);
    expect(stageShell.sizes.at(-1)).toEqual([240, 360]);
  });

  it("fits the model for a preview picture", async () => {
    setModelLoader(async (url) => createFakeModel(url, { width: 1000, height: 2000 }));
    await startStage();
    expect(fitCurrentModelForPreview()).toBe(true);
    const b = stageState.model!.getBounds();
    expect(b.x + b.width / 2).toBeCloseTo(240, 6);
    expect(b.y + b.height / 2).toBeCloseTo(0.56 * 720, 6);
  });
});

describe("overlapping loads", () => {
  function deferredLoader() {
    const pending = new Map<string, { resolve(): void; reject(e: Error): void }>();
    const loader = (url: string) =>
      new Promise<ReturnType<typeof createFakeModel>>((resolve, reject) => {
        const key = url.includes("hiyori") ? "hiyori" : "mao";
        pending.set(key, { resolve: () => resolve(createFakeModel(url)), reject });
      });
    return { pending, loader };
  }

  it.each([
    ["the earlier load finishes last", ["hiyori", "mao"]],
    ["the later load finishes last", ["mao", "hiyori"]],
  ])("the model chosen last is shown when %s", async (_name, order) => {
    setModelLoader(async (url) => createFakeModel(url));
    await startStage();
    const { pending, loader } = deferredLoader();
    setModelLoader(loader);
    showKey("hiyori_pro_zh");
    await vi.waitFor(() => expect(pending.has("hiyori")).toBe(true));
    showKey("mao_pro_zh");
    await vi.waitFor(() => expect(pending.has("mao")).toBe(true));
    for (const key of order) {
      pending.get(key)!.resolve();
      await new Promise((r) => setTimeout(r, 0));
    }
    await vi.waitFor(() => expect((stageState.model as { url?: string }).url).toContain("mao"));
    await new Promise((r) => setTimeout(r, 0));
    expect((stageState.model as { url?: string }).url).toContain("mao");
    expect(stageRenderer().children).toEqual([stageState.model]);
    expect(stageRenderer().discarded.map((m) => (m as { url: string }).url)).toEqual([expect.stringContaining("hiyori")]);
    expect(appState.currentModelKey).toBe("mao_pro_zh");
  });

  it("a failed load that is no longer the latest neither falls back nor shows the placeholder", async () => {
    registerImportedModels([{ id: 7, name: "Broken", model_path: "/live2d/imported/broken/broken.model3.json" }]);
    setModelLoader(async (url) => createFakeModel(url));
    await startStage();
    const { pending, loader } = deferredLoader();
    const urls: string[] = [];
    setModelLoader((url) => {
      urls.push(url);
      return url.includes("broken") ? new Promise((_, reject) => pending.set("broken", { resolve: () => undefined, reject })) : loader(url);
    });
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    const calls: string[] = [];
    setStageHooks(recordingHooks(calls));
    showKey("imported:7");
    await vi.waitFor(() => expect(pending.has("broken")).toBe(true));
    showKey("hiyori_pro_zh");
    await vi.waitFor(() => expect(pending.has("hiyori")).toBe(true));
    pending.get("broken")!.reject(new Error("404"));
    pending.get("hiyori")!.resolve();
    await vi.waitFor(() => expect((stageState.model as { url?: string }).url).toContain("hiyori"));
    expect(urls).toHaveLength(2);
    expect(appState.currentModelKey).toBe("hiyori_pro_zh");
    expect(calls.filter((c) => c.startsWith("fellBack"))).toEqual([]);
    expect(stageRenderer().circles).toEqual([]);
  });
});

describe("loadCurrentModel fallbacks", () => {
  it("shows mao_pro_zh for a failing imported model, keeps the choice, and shows the choice once it loads", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    registerImportedModels([{ id: 7, name: "Rice", model_path: "/live2d/imported/rice/rice.model3.json" }]);
    let backendUp = false;
    const urls: string[] = [];
    setModelLoader(async (url) => {
      urls.push(url);
      if (url.includes("imported") && !backendUp) throw new Error("connection refused");
      return createFakeModel(url);
    });
    const calls: string[] = [];
    setStageHooks(recordingHooks(calls, { "imported:7": 1.2 }));
    appState.currentModelKey = "imported:7";
    await startStage();
    const importedUrl = `${appState.backendBaseUrl}/live2d/imported/rice/rice.model3.json`;
    expect(urls).toEqual([importedUrl, "/live2d/mao_pro_zh/runtime/mao_pro.model3.json"]);
    expect(calls.filter((c) => !c.startsWith("beforeLoad"))).toEqual(["starting", "rendererReady", "loaded mao_pro_zh", "fellBack imported:7"]);
    expect(stageRenderer().circles).toEqual([]);
    // The choice stays, at its own scale: a save meanwhile writes it.
    expect(appState.currentModelKey).toBe("imported:7");
    expect(appState.currentScale).toBe(1.2);
    // Still down at the first retry; up at the second.
    await vi.advanceTimersByTimeAsync(2_000);
    expect(urls.filter((u) => u === importedUrl)).toHaveLength(2);
    backendUp = true;
    await vi.advanceTimersByTimeAsync(3_000);
    expect(calls.slice(-2)).toEqual(["loaded imported:7", "fellBack null"]);
    expect((stageState.model as unknown as { url: string }).url).toBe(importedUrl);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(urls.filter((u) => u === importedUrl)).toHaveLength(3); // no more tries once shown
    vi.useRealTimers();
  });

  it("a packaged model that fails is not tried again: its files wait for nothing", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const urls: string[] = [];
    setModelLoader(async (url) => {
      urls.push(url);
      if (url.includes("hiyori")) throw new Error("broken");
      return createFakeModel(url);
    });
    appState.currentModelKey = "hiyori_pro_zh";
    await startStage();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(urls.filter((u) => u.includes("hiyori"))).toHaveLength(1);
    expect(appState.currentModelKey).toBe("hiyori_pro_zh");
    vi.useRealTimers();
  });

  it("shows the pink circle when mao_pro_zh fails too", async () => {
    setModelLoader(async () => {
      throw new Error("no core");
    });
    await startStage();
    expect(stageRenderer().circles).toEqual([{ color: 0xffb6c1, x: 200, y: 400, radius: 100 }]);
    expect(stageState.model).toBeNull();
  });

  it("keeps the previous model when a later load fails", async () => {
    let fail = false;
    setModelLoader(async (url) => {
      if (fail) throw new Error("gone");
      return createFakeModel(url);
    });
    await startStage();
    const first = stageState.model;
    fail = true;
    await loadCurrentModel();
    expect(stageState.model).toBe(first);
    expect(stageRenderer().children).toContain(first);
  });

  it("fails every load without the Cubism Core and ends in the placeholder", async () => {
    delete (window as unknown as { Live2DCubismCore?: unknown }).Live2DCubismCore;
    const loader = vi.fn(async (url: string) => createFakeModel(url));
    setModelLoader(loader);
    const started = startStage();
    // The core script cannot load in this environment: fire its error event.
    await vi.waitFor(() => expect(document.querySelector("script[data-live2d-core]")).not.toBeNull());
    document.querySelector("script[data-live2d-core]")!.dispatchEvent(new Event("error"));
    await started;
    expect(loader).not.toHaveBeenCalled();
    expect(stageRenderer().circles).toHaveLength(1);
  });
});
