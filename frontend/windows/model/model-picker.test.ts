import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { appState } from "../../core/app-state";
import { registerImportedModels } from "../../core/catalog";
import { buildModelList, previewUrlFor, refreshModelList, createModelCard } from "./model-picker";
import { ApiRequestError } from "../../core/api-client";

const backend = vi.hoisted(() => ({
  imported: [] as Array<{ id: number | string; name: string; model_path: string; source?: string }>,
  catalog: [] as Array<{ key: string; name: string; preview_path: string }>,
  catalogFails: false,
  installs: [] as string[],
  /** Holds an install until resolved; null lets it run at once. */
  installGate: null as Promise<void> | null,
  installError: null as Error | null,
}));
const emits = vi.hoisted(() => [] as Array<[string, string, unknown]>);

vi.mock("../../core/backend", () => ({
  apiClient: {
    loadImportedModels: async () => backend.imported,
    loadCatalogModels: async () => {
      if (backend.catalogFails) throw new Error("Catalog models request failed: 500");
      return backend.catalog;
    },
    installCatalogModel: async (key: string) => {
      backend.installs.push(key);
      if (backend.installGate) await backend.installGate;
      if (backend.installError) throw backend.installError;
      backend.imported = [...backend.imported, { id: 90, name: key, model_path: `/live2d/imported/${key}/${key}.model3.json` }];
    },
  },
}));
vi.mock("../../core/shell-client", async (orig) => ({
  ...(await orig<typeof import("../../core/shell-client")>()),
  invoke: async () => null,
  emitTo: async (target: string, event: string, payload: unknown) => {
    emits.push([target, event, payload]);
  },
}));

function cards() {
  return [...document.querySelectorAll<HTMLElement>(".model-card")].map((card) => ({
    key: card.dataset.modelKey,
    name: card.querySelector(".model-name")?.textContent,
    detail: card.querySelector(".model-detail")?.textContent,
    button: card.querySelector("button")?.textContent,
    disabled: card.querySelector("button")?.disabled,
  }));
}

beforeEach(() => {
  document.body.innerHTML = `<div id="model-panel"><div id="active-model-summary"></div><div id="builtin-model-list"></div></div>`;
  backend.imported = [];
  backend.catalog = [];
  backend.catalogFails = false;
  backend.installs = [];
  backend.installGate = null;
  backend.installError = null;
  emits.length = 0;
  appState.currentModelKey = "mao_pro_zh";
});

afterEach(() => registerImportedModels([]));

describe("buildModelList", () => {
  it("lists every model once", async () => {
    backend.catalog = [
      { key: "mao", name: "Mao", preview_path: "/model-previews/builtin/mao.png" },
      { key: "hiyori_cn", name: "hiyori CN", preview_path: "" },
      { key: "hiyori_jp", name: "Hiyori JP", preview_path: "/model-previews/builtin/hiyori_jp.png" },
      { key: "haru", name: "Haru", preview_path: "/model-previews/builtin/haru.png" },
      { key: "rice", name: "Rice", preview_path: "/model-previews/builtin/rice.png" },
    ];
    backend.imported = [
      { id: 1, name: "whatever", model_path: "/live2d/imported/haru/runtime/haru.model3.json" },
      { id: 2, name: "rice", model_path: "/somewhere/rice.model3.json" },
      { id: 7, name: "RICE!", model_path: "/elsewhere/r.model3.json" },
      { id: 3, name: "Mao copy", model_path: "/x/mao.model3.json" },
      { id: 4, name: "Natori", model_path: "/y/natori.model3.json" },
    ];
    appState.currentModelKey = "imported:1";
    await refreshModelList();
    expect(cards()).toEqual([
      { key: "mao_pro_zh", name: "Mao", detail: "可用模型", button: "切换", disabled: false },
      { key: "hiyori_pro_zh", name: "Hiyori", detail: "可用模型", button: "切换", disabled: false },
      { key: "hiyori_jp", name: "Hiyori JP", detail: "先下载，下载完成后即可切换", button: "下载使用", disabled: false },
      { key: "haru", name: "Haru", detail: "当前使用中", button: "当前使用中", disabled: true },
      { key: "rice", name: "Rice", detail: "已下载，可切换使用", button: "切换", disabled: false },
      { key: "imported:4", name: "Natori", detail: "可用模型", button: "切换", disabled: false },
    ]);
  });

  it("takes catalog installs from the models' sources, never from their names", async () => {
    backend.catalog = [
      { key: "haru", name: "Haru", preview_path: "/model-previews/builtin/haru.png" },
      { key: "rice", name: "Rice", preview_path: "/model-previews/builtin/rice.png" },
    ];
    backend.imported = [
      { id: 1, name: "My Haru", model_path: "/live2d/imported/haru-2/Haru.model3.json", source: "catalog:haru" },
      { id: 2, name: "Rice", model_path: "/live2d/imported/user-2/rice.model3.json", source: "path" },
      { id: 3, name: "Mao", model_path: "/live2d/imported/user-3/mao.model3.json", source: "path" },
      { id: 4, name: "Old", model_path: "/live2d/imported/gone/old.model3.json", source: "catalog:gone" },
    ];
    await refreshModelList();
    expect(cards().slice(2)).toEqual([
      { key: "haru", name: "Haru", detail: "已下载，可切换使用", button: "切换", disabled: false },
      { key: "rice", name: "Rice", detail: "先下载，下载完成后即可切换", button: "下载使用", disabled: false },
      { key: "imported:2", name: "Rice", detail: "可用模型", button: "切换", disabled: false },
      { key: "imported:3", name: "Mao", detail: "可用模型", button: "切换", disabled: false },
      { key: "imported:4", name: "Old", detail: "可用模型", button: "切换", disabled: false },
    ]);
    document.querySelector<HTMLButtonElement>('[data-model-key="haru"] button')!.click();
    await vi.waitFor(() => expect(emits).toEqual([["main", "model-switch-requested", { modelKey: "imported:1" }]]));
  });

  it("marks the current packaged model and shows the summary", async () => {
    await refreshModelList();
    expect(cards()[0]).toMatchObject({ detail: "当前使用中", button: "当前使用中", disabled: true });
    expect(document.getElementById("active-model-summary")?.textContent).toBe("Mao · Mao");
  });

  it("keeps the previous cards when the catalog request fails", async () => {
    await refreshModelList();
    backend.catalogFails = true;
    backend.imported = [{ id: 5, name: "New", model_path: "/n/new.model3.json" }];
    await expect(refreshModelList()).rejects.toThrow("Catalog models request failed: 500");
    expect(cards()).toHaveLength(2);
  });

  it("installs a catalog model and then offers to switch to it", async () => {
    backend.catalog = [{ key: "rice", name: "Rice", preview_path: "" }];
    await refreshModelList();
    const button = document.querySelector<HTMLButtonElement>('[data-model-key="rice"] button')!;
    button.click();
    await vi.waitFor(() => expect(cards()[2]?.detail).toBe("已下载，可切换使用"));
    expect(backend.installs).toEqual(["rice"]);
    // The windows that name and load models read their table again.
    expect(emits).toEqual([
      ["main", "models-changed", null],
      ["settings", "models-changed", null],
    ]);
    emits.length = 0;
    document.querySelector<HTMLButtonElement>('[data-model-key="rice"] button')!.click();
    await vi.waitFor(() => expect(emits).toEqual([["main", "model-switch-requested", { modelKey: "imported:90" }]]));
  });

  const failures: Array<[string, Error, string]> = [
    ["the backend's reason", new ApiRequestError("Install catalog model failed: 502", 502, "下载源不可用"), "下载失败：下载源不可用"],
    ["no reason (network failure)", new TypeError("Failed to fetch"), "下载失败，请检查后端服务和网络后重试。"],
  ];
  it.each(failures)(
    "the download button is disabled while the install runs; a failure with %s is shown in words and the button works again",
    async (_name, error, words) => {
      vi.spyOn(console, "warn").mockImplementation(() => undefined);
      backend.catalog = [{ key: "rice", name: "Rice", preview_path: "" }];
      await refreshModelList();
      let release!: () => void;
      backend.installGate = new Promise<void>((r) => (release = r));
      backend.installError = error;
      const button = () => document.querySelector<HTMLButtonElement>('[data-model-key="rice"] button')!;
      button().click();
      await vi.waitFor(() => expect(button().disabled).toBe(true));
      expect(button().textContent).toBe("下载中…");
      button().click();
      await refreshModelList(); // a list rebuilt meanwhile keeps the install's state
      expect(button().disabled).toBe(true);
      release();
      await vi.waitFor(() => expect(button().disabled).toBe(false));
      expect(button().textContent).toBe("下载使用");
      expect(document.querySelector('[data-model-key="rice"] .model-install-error')?.textContent).toBe(words);
      expect(backend.installs).toEqual(["rice"]);

      backend.installGate = null;
      backend.installError = null;
      button().click();
      await vi.waitFor(() => expect(cards()[2]?.detail).toBe("已下载，可切换使用"));
      expect(document.querySelector(".model-install-error")).toBeNull();
    },
  );

  it("sets names as plain text", async () => {
    backend.imported = [{ id: 6, name: "<img src=x onerror=alert(1)>", model_path: "/z/z.model3.json" }];
    await refreshModelList();
    expect(document.querySelectorAll("img[src='x']")).toHaveLength(0);
    expect(cards().at(-1)?.name).toBe("<img src=x onerror=alert(1)>");
  });

  it("does nothing without the list element", async () => {
    document.body.innerHTML = "";
    await expect(buildModelList([])).resolves.toBeUndefined();
  });
});

describe("previews", () => {
  it("tries the backend preview, then pictures next to the model, then the placeholder", () => {
    const base = appState.backendBaseUrl;
    const card = createModelCard("Natori", "可用模型", "imported:4", "/live2d/imported/natori/natori.model3.json");
    const img = card.querySelector("img")!;
    const seen = [img.getAttribute("src")];
    for (let i = 0; i < 6; i++) {
      img.dispatchEvent(new Event("error"));
      seen.push(img.getAttribute("src"));
    }
    expect(seen[0]).toMatch(new RegExp(`^${base}/model-previews/imported/4\\.png\\?v=\\d+$`));
    expect(seen.slice(1)).toEqual(
      ["icon.png", "icon.jpg", "preview.png", "preview.jpg", "natori.png", "natori.jpg"].map(
        (f) => `${base}/live2d/imported/natori/${f}`,
      ),
    );
    img.dispatchEvent(new Event("error"));
    expect(card.querySelector("img")).toBeNull();
    expect(card.querySelector(".model-thumb-placeholder")?.textContent).toBe("Natori暂无预览图");
  });

  it("builds preview URLs by kind of key", () => {
    expect(previewUrlFor("mao_pro_zh")).toMatch(/^\/model-previews\/builtin\/mao_pro_zh\.png\?v=/);
    expect(previewUrlFor("imported:")).toContain("/model-previews/imported/unknown.png?v=");
    expect(previewUrlFor("imported:7:extra")).toContain("/model-previews/imported/7.png?v=");
    expect(previewUrlFor("chitose")).toMatch(new RegExp(`^${appState.backendBaseUrl}/model-previews/builtin/chitose\\.png`));
  });
});
