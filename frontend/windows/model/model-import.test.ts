import { beforeEach, describe, expect, it, vi } from "vitest";
import { ApiRequestError } from "../../core/api-client";
import { appState } from "../../core/app-state";
import { FILES_DROPPED, MODELS_CHANGED } from "../../core/events";
import { setupModelImport } from "./model-import";
import { CONFIRM_DELETE_TEXT } from "./model-manage";
import { modelTableChanged } from "./model-picker";

type Model = { id: number; name: string; model_path: string };
const backend = vi.hoisted(() => ({
  imported: [] as Model[],
  calls: [] as string[],
  refusal: null as string | null,
  chooser: null as string | null,
  companionsReset: [] as number[],
}));
const shell = vi.hoisted(() => ({
  emits: [] as Array<[string, string]>,
  listeners: new Map<string, (payload: unknown) => void>(),
  dialogs: [] as unknown[],
}));

vi.mock("../../core/backend", () => ({
  apiClient: {
    loadImportedModels: async () => backend.imported,
    loadCatalogModels: async () => [],
    importModel: async ({ model_path }: { model_path: string }) => {
      backend.calls.push(`import ${model_path}`);
      if (backend.refusal) throw new ApiRequestError("Import model failed: 422", 422, backend.refusal);
      const name = model_path.split("/").filter(Boolean).pop()!.replace(/\.zip$/, "");
      const model = { id: backend.imported.length + 1, name, model_path: `/live2d/imported/user-1/${name}.model3.json` };
      backend.imported = [...backend.imported, model];
      return { ...model, warnings: ["缺少可选文件“a.motion3.json”，已跳过。"] };
    },
    renameImportedModel: async (id: number, name: string) => {
      backend.calls.push(`rename ${id} ${name}`);
      backend.imported = backend.imported.map((m) => (m.id === id ? { ...m, name } : m));
      return backend.imported.find((m) => m.id === id);
    },
    deleteImportedModel: async (id: number) => {
      backend.calls.push(`delete ${id}`);
      backend.imported = backend.imported.filter((m) => m.id !== id);
      return { id, companions_reset: backend.companionsReset, fallback_model: "mao_pro_zh" };
    },
  },
}));
vi.mock("../../core/shell-client", async (orig) => ({
  ...(await orig<typeof import("../../core/shell-client")>()),
  invoke: async () => null,
  openDialog: async (options: unknown) => {
    shell.dialogs.push(options);
    return backend.chooser;
  },
  emitTo: async (target: string, event: string) => {
    shell.emits.push([target, event]);
  },
  listen: (event: string, handler: (payload: unknown) => void) => {
    shell.listeners.set(event, handler);
    return () => shell.listeners.delete(event);
  },
}));

const status = () => document.getElementById("model-import-status") as HTMLElement;
const cardNames = () => [...document.querySelectorAll(".model-card .model-name")].map((e) => e.textContent);
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
async function until(check: () => boolean): Promise<void> {
  for (let i = 0; i < 50 && !check(); i += 1) await settle();
  expect(check()).toBe(true);
}

beforeEach(() => {
  document.body.innerHTML = `<div id="model-panel"><div id="active-model-summary"></div>
    <button id="import-model-btn">导入模型…</button><div id="model-import-status" hidden></div>
    <div id="builtin-model-list"></div></div>`;
  Object.assign(backend, { imported: [], calls: [], refusal: null, chooser: null, companionsReset: [] });
  shell.emits.length = 0;
  shell.listeners.clear();
  shell.dialogs.length = 0;
  appState.currentModelKey = "mao_pro_zh";
  setupModelImport({ changed: modelTableChanged });
});

describe("importing from the model window", () => {
  it("imports what the chooser answers, shows the new card and tells the other windows", async () => {
    backend.chooser = "/home/me/models/Kiki";
    document.getElementById("import-model-btn")!.click();
    await until(() => status().classList.contains("info"));
    expect(shell.dialogs[0]).toMatchObject({ folderButton: "导入此文件夹" });
    expect(backend.calls).toEqual(["import /home/me/models/Kiki"]);
    expect(cardNames()).toContain("Kiki");
    expect(document.querySelector(".model-card.just-imported .model-name")?.textContent).toBe("Kiki");
    expect(status().textContent).toContain("已导入“Kiki”");
    expect(status().textContent).toContain("a.motion3.json");
    expect(shell.emits).toEqual(expect.arrayContaining([["main", MODELS_CHANGED], ["settings", MODELS_CHANGED]]));
  });

  it("shows the backend's reason for a refusal and adds nothing", async () => {
    backend.chooser = "/samples/Ren/Ren.model3.json";
    backend.refusal = "此模型使用较新的格式（moc3 版本 6），暂不支持";
    document.getElementById("import-model-btn")!.click();
    await until(() => status().classList.contains("error"));
    expect(status().textContent).toBe("导入失败：此模型使用较新的格式（moc3 版本 6），暂不支持");
    expect(status().getAttribute("role")).toBe("alert");
    expect(shell.emits).toEqual([]);
    expect((document.getElementById("import-model-btn") as HTMLButtonElement).disabled).toBe(false);
  });

  it("does nothing when the chooser is cancelled", async () => {
    document.getElementById("import-model-btn")!.click();
    await settle();
    await settle();
    expect(shell.dialogs).toHaveLength(1);
    expect(backend.calls).toEqual([]);
    expect(status().hidden).toBe(true);
  });

  it("imports every file the shell reports as dropped on the window", async () => {
    shell.listeners.get(FILES_DROPPED)?.({ paths: ["/a/Haru.zip", "/b/Natori", 3] });
    await until(() => status().classList.contains("info"));
    expect(backend.calls).toEqual(["import /a/Haru.zip", "import /b/Natori"]);
    expect(cardNames()).toEqual(expect.arrayContaining(["Haru", "Natori"]));
  });
});

describe("managing an imported model on its card", () => {
  beforeEach(async () => {
    backend.imported = [{ id: 7, name: "Kiki", model_path: "/live2d/imported/user-7/Kiki.model3.json" }];
    await modelTableChanged();
    shell.emits.length = 0;
  });

  it("renames in place with Enter", async () => {
    document.querySelector<HTMLButtonElement>(".model-rename-btn")!.click();
    const input = document.querySelector<HTMLInputElement>(".model-rename-input")!;
    input.value = "  琪琪 ";
    input.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter" }));
    await until(() => cardNames().includes("琪琪"));
    expect(backend.calls).toEqual(["rename 7 琪琪"]);
    expect(shell.emits.map(([, e]) => e)).toContain(MODELS_CHANGED);
  });

  it("keeps a rename under way when the list is rebuilt meanwhile", async () => {
    document.querySelector<HTMLButtonElement>(".model-rename-btn")!.click();
    document.querySelector<HTMLInputElement>(".model-rename-input")!.value = "琪";
    backend.imported = [...backend.imported, { id: 8, name: "Momo", model_path: "/live2d/imported/user-8/Momo.model3.json" }];
    await modelTableChanged(); // another window imported a model
    const input = document.querySelector<HTMLInputElement>(".model-rename-input");
    expect(input?.value).toBe("琪");
    expect(input?.closest<HTMLElement>(".model-card")?.dataset.modelKey).toBe("imported:7");
    expect(document.activeElement).toBe(input);
    input!.value = "琪琪";
    input!.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter" }));
    await until(() => cardNames().includes("琪琪"));
    expect(backend.calls).toEqual(["rename 7 琪琪"]);
  });

  it("deletes only on the confirming second click and says who fell back to the default model", async () => {
    backend.companionsReset = [2];
    const remove = () => document.querySelector<HTMLButtonElement>(".model-delete-btn")!;
    remove().click();
    expect(remove().textContent).toBe(CONFIRM_DELETE_TEXT);
    expect(backend.calls).toEqual([]);
    remove().click();
    await until(() => !cardNames().includes("Kiki"));
    expect(backend.calls).toEqual(["delete 7"]);
    expect(status().textContent).toBe("已删除“Kiki”及其文件。使用它的伙伴已改用默认模型 Mao。");
  });
});
