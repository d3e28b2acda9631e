import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { appState } from "../core/app-state";
import { config, defaultConfig } from "../core/config";
import { registerImportedModels } from "../core/catalog";
import { createFakeModel, createFakeRenderer, type FakeRenderer } from "../../tests/support/fake-model";
import { setModelLoader } from "./live2d-runtime";
import { setStageRendererFactory } from "./renderer";
import { stageState } from "./stage-state";
import { loadCurrentModel, startStage, switchModel, fitCurrentModelForPreview, handleScaleChangeRequested, setStageHooks } from "./stage";

const shell = vi.hoisted(() => ({
  sizes: [] as Array<[number, number]>,
  emits: [] as Array<[string, string, unknown]>,
  saves: [] as string[],
  configText: "",
}));

vi.mock("../core/shell-client", async (orig) => ({
  ...(await orig<typeof import("../core/shell-client")>()),
  invoke: async (cmd: string, args: { payload?: string } = {}) => {
    if (cmd === "load_frontend_config_file") return shell.configText;
    if (cmd === "save_frontend_config_file") shell.saves.push(args.payload ?? "");
    return null;
  },
  setWindowSize: async (w: number, h: number) => {
    shell.sizes.push([w, h]);
    return null;
  },
  emitTo: async (target: string, event: string, payload: unknown) => {
    shell.emits.push([target, event, payload]);
  },
  emitAll: async () => undefined,
  listen: () => () => undefined,
}));

let renderer: FakeRenderer;

function installCore() {
  (window as unknown as { Live2DCubismCore?: unknown }).Live2DCubismCore = {};
}

beforeEach(() => {
  document.body.innerHTML = `<div id="character-container"><div id="character-stage"><div id="character-canvas"></div></div></div>`;
  installCore();
  Object.assign(config, defaultConfig());
  appState.currentModelKey = "mao_pro_zh";
  appState.currentScale = 1;
  Object.assign(stageState, { renderer: null, model: null, fitFactor: 1, modelBaseX: 0, modelBaseY: 0, stageStarted: false });
  setStageRendererFactory(async (options) => (renderer = createFakeRenderer(options)));
  shell.sizes.length = 0;
  shell.emits.length = 0;
  shell.saves.length = 0;
  shell.configText = "";
});

afterEach(() => {
  setStageHooks(null);
  setModelLoader(null);
  setStageRendererFactory(null);
  registerImportedModels([]);
});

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
    expect(renderer.width).toBe(480);
    expect(document.querySelector("#character-canvas canvas")).not.toBeNull();
  });

  it("runs the character window's hooks around each load, with the key that was shown", async () => {
    const calls: string[] = [];
    setStageHooks({
      starting: () => calls.push("starting"),
      beforeLoad: () => calls.push("beforeLoad"),
      loaded: (key) => calls.push(`loaded ${key}`),
    });
    setModelLoader(async (url) => {
      if (url.includes("hiyori")) throw new Error("broken");
      return createFakeModel(url);
    });
    shell.configText = JSON.stringify({ character_type: "hiyori_pro_zh" });
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    await startStage();
    expect(calls).toEqual(["starting", "beforeLoad", "beforeLoad", "loaded mao_pro_zh"]);
  });

  it("starts once when asked twice at the same time", async () => {
    setModelLoader(async (url) => createFakeModel(url));
    await Promise.all([startStage(), startStage()]);
    expect(document.querySelectorAll("#character-canvas canvas")).toHaveLength(1);
  });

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
    expect(renderer.width).toBe(width);
    expect(shell.sizes.at(-1)).toEqual([width, height]);
    expect(shell.emits.at(-1)).toEqual(["settings", "scale-updated", { scale }]);
    expect(document.getElementById("character-container")?.style.width).toBe(`${width}px`);
  });

  it("stores the scale only when persist is not exactly false", async () => {
    setModelLoader(async (url) => createFakeModel(url));
    await startStage();
    await handleScaleChangeRequested({ scale: 1.5, persist: false });
    expect(shell.saves).toEqual([]);
    await handleScaleChangeRequested({ scale: "big" });
    expect(shell.emits).toHaveLength(1);
  });

  it("fits a model independently of the previous model's scale", async () => {
    shell.configText = JSON.stringify({ character_scales: { mao_pro_zh: 2, hiyori_pro_zh: 0.5 } });
    setModelLoader(async (url) => createFakeModel(url, url.includes("hiyori") ? { width: 800, height: 1000 } : { width: 1000, height: 2000 }));
    await startStage();
    appState.currentModelKey = "hiyori_pro_zh";
    await loadCurrentModel();
    expect(appState.currentScale).toBe(0.5);
    expect(stageState.fitFactor).toBeCloseTo(Math.min(432 / 800, 662.4 / 1000), 6);
    // A load sizes the stage and brings the window to the same size.
    expect(renderer.width).toBe(240);
    expect(shell.sizes.at(-1)).toEqual([240, 360]);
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

describe("the window takes the stage's size", () => {
  it.each([
    ["no stored scale", {}, [480, 720]],
    ["a stored 0.5", { mao_pro_zh: 0.5 }, [240, 360]],
    ["a stored 2", { mao_pro_zh: 2 }, [960, 1440]],
    ["another model's scale only", { hiyori_pro_zh: 0.3 }, [480, 720]],
  ])("at start with %s", async (_name, scales, size) => {
    shell.configText = JSON.stringify({ character_scales: scales });
    setModelLoader(async (url) => createFakeModel(url));
    await startStage();
    expect(shell.sizes).toEqual([size]);
    expect([renderer.width, renderer.height]).toEqual(size);
  });

  it("at start with the placeholder, and after each model switch", async () => {
    shell.configText = JSON.stringify({ character_scales: { hiyori_pro_zh: 0.5 } });
    let fail = true;
    setModelLoader(async (url) => {
      if (fail) throw new Error("no model");
      return createFakeModel(url);
    });
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    await startStage();
    expect(renderer.circles).toHaveLength(1);
    expect(shell.sizes).toEqual([[480, 720]]);
    fail = false;
    switchModel("hiyori_pro_zh");
    await vi.waitFor(() => expect(shell.sizes.at(-1)).toEqual([240, 360]));
    switchModel("mao_pro_zh");
    await vi.waitFor(() => expect(shell.sizes.at(-1)).toEqual([480, 720]));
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
    shell.configText = JSON.stringify({ character_scales: { mao_pro_zh: stored } });
    setModelLoader(async (url) => createFakeModel(url));
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    await startStage();
    expect(appState.currentScale).toBe(1);
    expect(renderer.width).toBe(480);
    expect(shell.sizes).toEqual([[480, 720]]);
    expect(config.character_scales.mao_pro_zh).toBe(1);
    await vi.waitFor(() => expect(JSON.parse(shell.saves.at(-1) ?? "{}").character_scales).toEqual({ mao_pro_zh: 1 }));
  });

  it.each([0.3, 1, 1.37, 2])("a stored %s is used as it is and nothing is saved", async (stored) => {
    shell.configText = JSON.stringify({ character_scales: { mao_pro_zh: stored } });
    setModelLoader(async (url) => createFakeModel(url));
    await startStage();
    expect(appState.currentScale).toBe(stored);
    expect(shell.saves).toEqual([]);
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
    switchModel("hiyori_pro_zh");
    await vi.waitFor(() => expect(pending.has("hiyori")).toBe(true));
    switchModel("mao_pro_zh");
    await vi.waitFor(() => expect(pending.has("mao")).toBe(true));
    for (const key of order) {
      pending.get(key)!.resolve();
      await new Promise((r) => setTimeout(r, 0));
    }
    await vi.waitFor(() => expect((stageState.model as { url?: string }).url).toContain("mao"));
    await new Promise((r) => setTimeout(r, 0));
    expect((stageState.model as { url?: string }).url).toContain("mao");
    expect(renderer.children).toEqual([stageState.model]);
    expect(renderer.discarded.map((m) => (m as { url: string }).url)).toEqual([expect.stringContaining("hiyori")]);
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
    switchModel("imported:7");
    await vi.waitFor(() => expect(pending.has("broken")).toBe(true));
    switchModel("hiyori_pro_zh");
    await vi.waitFor(() => expect(pending.has("hiyori")).toBe(true));
    pending.get("broken")!.reject(new Error("404"));
    pending.get("hiyori")!.resolve();
    await vi.waitFor(() => expect((stageState.model as { url?: string }).url).toContain("hiyori"));
    expect(urls).toHaveLength(2);
    expect(appState.currentModelKey).toBe("hiyori_pro_zh");
    expect(config.character_type).toBe("hiyori_pro_zh");
    expect(renderer.circles).toEqual([]);
  });
});

describe("loadCurrentModel fallbacks", () => {
  it("shows mao_pro_zh for a failing imported model, keeps the choice on file, and shows the choice once it loads", async () => {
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
    const fallbacks: Array<string | null> = [];
    const loaded: string[] = [];
    setStageHooks({ starting() {}, beforeLoad() {}, loaded: (key) => loaded.push(key), fallback: (key) => fallbacks.push(key) });
    shell.configText = JSON.stringify({ character_type: "imported:7", character_scales: { "imported:7": 1.2 } });
    await startStage();
    const importedUrl = `${appState.backendBaseUrl}/live2d/imported/rice/rice.model3.json`;
    expect(urls).toEqual([importedUrl, "/live2d/mao_pro_zh/runtime/mao_pro.model3.json"]);
    expect([loaded, fallbacks]).toEqual([["mao_pro_zh"], ["imported:7"]]);
    expect(renderer.circles).toEqual([]);
    // The choice stays: a save meanwhile writes it, with its scale.
    expect(appState.currentModelKey).toBe("imported:7");
    expect(appState.currentScale).toBe(1.2);
    await handleScaleChangeRequested({ scale: 1.25, persist: true });
    await vi.waitFor(() => expect(shell.saves.length).toBeGreaterThan(0));
    expect(JSON.parse(shell.saves.at(-1)!)).toMatchObject({ character_type: "imported:7", character_scales: { "imported:7": 1.25 } });
    // Still down at the first retry; up at the second.
    await vi.advanceTimersByTimeAsync(2_000);
    expect(urls.filter((u) => u === importedUrl)).toHaveLength(2);
    backendUp = true;
    await vi.advanceTimersByTimeAsync(3_000);
    expect(loaded.at(-1)).toBe("imported:7");
    expect(fallbacks.at(-1)).toBeNull();
    expect(stageState.model && (stageState.model as unknown as { url: string }).url).toBe(importedUrl);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(urls.filter((u) => u === importedUrl)).toHaveLength(3); // no more tries once shown
    vi.useRealTimers();
  });

  it("a packaged model that fails is not tried again: its files do not wait for anything", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const urls: string[] = [];
    setModelLoader(async (url) => {
      urls.push(url);
      if (url.includes("hiyori")) throw new Error("broken");
      return createFakeModel(url);
    });
    shell.configText = JSON.stringify({ character_type: "hiyori_pro_zh" });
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
    expect(renderer.circles).toEqual([{ color: 0xffb6c1, x: 200, y: 400, radius: 100 }]);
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
    expect(renderer.children).toContain(first);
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
    expect(renderer.circles).toHaveLength(1);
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
    await vi.waitFor(() => expect(shell.saves.some((s) => s.includes('"character_type":"hiyori_pro_zh"'))).toBe(true));
  });
});
