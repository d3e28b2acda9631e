// Importing a model of the user's own in the model window: the "导入模型…" button opens the
// system's file chooser (a model3.json, a model folder or a .zip archive), and files dropped on
// the window do the same. The backend checks the model and copies it; the window shows the
// progress, the refusal's reason or the new card.
import { ApiRequestError, type ImportedModelResult } from "../../core/api-client";
import { apiClient } from "../../core/backend";
import { importedModelKey } from "../../core/catalog";
import { FILES_DROPPED, pathsOf } from "../../core/events";
import { listen, openDialog } from "../../core/shell-client";

export const IMPORT_BUTTON_TEXT = "导入模型…";
export const CHOOSER_TITLE = "选择模型：model3.json、模型文件夹或 .zip 压缩包";
export const CHOOSE_FOLDER_TEXT = "导入此文件夹";

export interface ImportHooks {
  /** The model table changed: tell the other windows and rebuild the list. */
  changed: () => Promise<void>;
}

let running = false;

/** The line under the import button: progress, the result, or why the model was refused. */
export function reportImport(text: string, kind: "info" | "error" | "busy"): void {
  const status = document.getElementById("model-import-status");
  if (!status) return;
  status.textContent = text;
  status.className = `model-import-status ${kind}`;
  status.hidden = text === "";
  if (kind === "error") {
    status.setAttribute("role", "alert");
    status.scrollIntoView?.({ block: "nearest" });
  } else {
    status.setAttribute("role", "status");
  }
}

/** What a failed import tells the user: the backend's reason, or that the backend could not be reached. */
export function importFailureText(error: unknown): string {
  if (error instanceof ApiRequestError && error.detail) return `导入失败：${error.detail}`;
  return "导入失败：无法连接后端服务，请稍后重试。";
}

function lastSegment(path: string): string {
  const parts = path.split(/[\\/]/).filter((p) => p !== "");
  return parts[parts.length - 1] ?? path;
}

/** Imports the models at `paths` one after another; true when at least one arrived. */
export async function importPaths(paths: readonly string[], hooks: ImportHooks): Promise<boolean> {
  if (running || paths.length === 0) return false;
  running = true;
  const button = document.getElementById("import-model-btn") as HTMLButtonElement | null;
  if (button) button.disabled = true;
  const imported: ImportedModelResult[] = [];
  let failure: string | null = null;
  try {
    for (const path of paths) {
      reportImport(`正在导入“${lastSegment(path)}”：检查并复制模型文件…`, "busy");
      try {
        imported.push(await apiClient.importModel({ model_path: path }));
      } catch (error) {
        console.warn("Failed to import model.", error);
        failure = paths.length > 1 ? `“${lastSegment(path)}”${importFailureText(error)}` : importFailureText(error);
      }
    }
    if (imported.length > 0) await hooks.changed();
  } finally {
    running = false;
    if (button) button.disabled = false;
  }
  if (failure !== null) {
    reportImport(failure, "error");
  } else {
    const names = imported.map((m) => `“${m.name}”`).join("、");
    const warnings = imported.flatMap((m) => m.warnings ?? []);
    reportImport([`已导入${names}，可以切换使用。`, ...warnings].join(" "), "info");
  }
  const last = imported[imported.length - 1];
  if (last) highlightCard(importedModelKey(last));
  return imported.length > 0;
}

function highlightCard(key: string): void {
  const card = [...document.querySelectorAll<HTMLElement>(".model-card")].find((c) => c.dataset.modelKey === key);
  if (!card) return;
  card.classList.add("just-imported");
  card.scrollIntoView?.({ block: "nearest" });
}

/** The file chooser: a model3.json or .zip, or the folder it shows. Null when cancelled. */
export async function chooseModelSource(): Promise<string | null> {
  const picked = await openDialog({
    title: CHOOSER_TITLE,
    filters: [{ name: "Live2D 模型（model3.json、zip）", patterns: ["*.model3.json", "*.zip"] }],
    folderButton: CHOOSE_FOLDER_TEXT,
  });
  if (Array.isArray(picked)) return picked[0] ?? null;
  return typeof picked === "string" && picked !== "" ? picked : null;
}

export async function chooseAndImport(hooks: ImportHooks): Promise<void> {
  if (running) return;
  let path: string | null;
  try {
    path = await chooseModelSource();
  } catch (error) {
    console.warn("The file chooser failed.", error);
    reportImport("无法打开文件选择窗口。", "error");
    return;
  }
  if (path !== null) await importPaths([path], hooks);
}

/**
 * Wires the import button and dropping. The page itself learns no paths of
 * dropped files, so it only keeps the web view from opening them; the shell
 * sends their paths as an event.
 */
export function setupModelImport(hooks: ImportHooks): void {
  const button = document.getElementById("import-model-btn");
  button?.addEventListener("click", (event) => {
    event.preventDefault();
    void chooseAndImport(hooks);
  });
  const panel = document.getElementById("model-panel");
  const setDragging = (on: boolean) => panel?.classList.toggle("dropping", on);
  document.addEventListener("dragover", (event) => {
    event.preventDefault();
    setDragging(true);
  });
  document.addEventListener("dragleave", (event) => {
    if (event.relatedTarget === null) setDragging(false);
  });
  document.addEventListener("drop", (event) => {
    event.preventDefault();
    setDragging(false);
  });
  listen(FILES_DROPPED, (payload) => {
    setDragging(false);
    const paths = pathsOf(payload);
    if (paths.length > 0) void importPaths(paths, hooks);
  });
}
