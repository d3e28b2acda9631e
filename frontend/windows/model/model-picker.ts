// The model picker: cards for the packaged models, the backend's catalog and
// the imported models, each listed once; installing catalog models and asking
// the character window to switch.
import { ApiRequestError, type CatalogModel, type ImportedModel } from "../../core/api-client";
import { appState } from "../../core/app-state";
import { apiClient } from "../../core/backend";
import { showPicture } from "../../core/backend-secret";
import { now } from "../../core/clock";
import { config, loadConfig } from "../../core/config";
import { MODEL_SWITCH_REQUESTED, MODELS_CHANGED } from "../../core/events";
import { refreshImportedModels } from "../../core/imported-models";
import { emitTo, invoke, setFocus, showWindow } from "../../core/shell-client";
import { displayName, importedModelKey, importedModelKeys, modelPaths, resolveAssetUrl } from "../../core/catalog";
import { catalogKeyOf, normalizeModelName, previewCandidatePaths } from "../../core/model-names";
import { reportImport } from "./model-import";
import { createManageRow, openRename, startRename } from "./model-manage";

export let previewCacheBuster = String(now());

const CURRENT_TEXT = "当前使用中";
const AVAILABLE_TEXT = "可用模型";
const SWITCH_TEXT = "切换";

/** The preview picture of a model key: the backend's for imported and catalog models, ours for packaged ones. */
export function previewUrlFor(key: string): string {
  let path = `/model-previews/builtin/${key}.png`;
  if (key.startsWith("imported:")) {
    const rest = key.slice("imported:".length);
    const colon = rest.indexOf(":");
    const id = (colon >= 0 ? rest.slice(0, colon) : rest) || "unknown";
    path = `/model-previews/imported/${id}.png`;
  }
  return `${resolveAssetUrl(path)}?v=${previewCacheBuster}`;
}

export function previewCandidates(modelPath: string): string[] {
  const seen = new Set<string>();
  const result: string[] = [];
  for (const path of previewCandidatePaths(modelPath)) {
    const url = resolveAssetUrl(path);
    if (!seen.has(url)) {
      seen.add(url);
      result.push(url);
    }
  }
  return result;
}

function placeholder(name: string): HTMLElement {
  const box = document.createElement("div");
  box.className = "model-thumb-placeholder";
  const title = document.createElement("strong");
  title.textContent = name;
  const note = document.createElement("span");
  note.textContent = "暂无预览图";
  box.append(title, note);
  return box;
}

function cardShell(name: string, detail: string, key: string): { card: HTMLElement; thumb: HTMLElement; meta: HTMLElement } {
  const card = document.createElement("div");
  card.className = "model-card";
  card.dataset.modelKey = key;
  const thumb = document.createElement("div");
  thumb.className = "model-thumb";
  const meta = document.createElement("div");
  meta.className = "model-meta";
  const nameEl = document.createElement("div");
  nameEl.className = "model-name";
  nameEl.textContent = name;
  const detailEl = document.createElement("div");
  detailEl.className = "model-detail";
  detailEl.textContent = detail;
  meta.append(nameEl, detailEl);
  card.append(thumb, meta);
  return { card, thumb, meta };
}

function cardButton(text: string, disabled: boolean, action: (() => Promise<void> | void) | null): HTMLButtonElement {
  const button = document.createElement("button");
  button.type = "button";
  button.textContent = text;
  button.disabled = disabled;
  button.addEventListener("click", (event) => {
    event.preventDefault();
    event.stopPropagation();
    if (!action) return;
    Promise.resolve()
      .then(action)
      .catch((error: unknown) => console.warn("Model card action failed.", error));
  });
  return button;
}

/** A card of a packaged or imported model; its preview is tried at several places. */
export function createModelCard(name: string, detail: string, key: string, modelPath: string): HTMLElement {
  const { card, thumb } = cardShell(name, detail, key);
  const sources = [previewUrlFor(key), ...previewCandidates(modelPath)];
  const img = document.createElement("img");
  img.alt = name;
  let index = 0;
  img.addEventListener("error", () => {
    index += 1;
    if (index < sources.length) {
      showPicture(img, sources[index] as string);
    } else {
      img.remove();
      thumb.appendChild(placeholder(name));
    }
  });
  showPicture(img, sources[0] as string);
  thumb.appendChild(img);
  const current = key === appState.currentModelKey;
  card.appendChild(
    cardButton(current ? CURRENT_TEXT : SWITCH_TEXT, current, current ? null : async () => {
      closeModelPicker();
      await requestModelSwitch(key);
    }),
  );
  return card;
}

export function createCatalogCard(
  name: string,
  detail: string,
  key: string,
  previewPath: string,
  buttonText: string,
  disabled: boolean,
  action: (() => Promise<void>) | null,
): HTMLElement {
  const { card, thumb } = cardShell(name, detail, key);
  const img = document.createElement("img");
  img.alt = name;
  img.addEventListener(
    "error",
    () => {
      img.remove();
      thumb.appendChild(placeholder(name));
    },
    { once: true },
  );
  showPicture(img, resolveAssetUrl(previewPath));
  thumb.appendChild(img);
  card.appendChild(cardButton(buttonText, disabled, action));
  return card;
}

/** The imported model that is the catalog entry's install: by its source, or by its folder and name from a backend that sends none. */
function installedModelFor(entry: CatalogModel, imported: readonly ImportedModel[]): ImportedModel | undefined {
  return imported.find(
    (model) =>
      catalogKeyOf(model, [entry.key]) !== null ||
      (model.source === undefined && (model.name === entry.name || model.name === entry.key)),
  );
}

/**
 * Whether an imported model is listed through a catalog or packaged card instead of its own: an
 * installed catalog model is; a user's import (source "path") never is. From a backend that sends
 * no source, a model bearing a catalog or packaged name is taken for one.
 */
function listedElsewhere(model: ImportedModel, catalog: readonly CatalogModel[], packagedNames: ReadonlySet<string>): boolean {
  const catalogKeys = catalog.map((entry) => entry.key);
  if (catalogKeyOf(model, catalogKeys) !== null) return true;
  if (model.source !== undefined) return false;
  const normalized = normalizeModelName(model.name);
  return catalog.some((entry) => entry.name === model.name || normalizeModelName(entry.name) === normalized) || packagedNames.has(normalized);
}

export const INSTALLING_TEXT = "下载中…";
export const INSTALL_FAILED_TEXT = "下载失败";

/** Catalog keys whose install is running; their buttons stay disabled until it ends. */
const installsRunning = new Set<string>();

/** Words for a failed install: the backend's reason when it gave one. */
export function installFailureText(error: unknown): string {
  if (error instanceof ApiRequestError && error.detail) return `${INSTALL_FAILED_TEXT}：${error.detail}`;
  return `${INSTALL_FAILED_TEXT}，请检查后端服务和网络后重试。`;
}

/**
 * "下载使用": the button is disabled and says so while the install runs; a
 * failure is shown on the card in words and the button offers the download again.
 */
export async function installFromCard(catalogKey: string, card: HTMLElement): Promise<void> {
  if (installsRunning.has(catalogKey)) return;
  const button = card.querySelector<HTMLButtonElement>("button");
  const label = button?.textContent ?? "";
  card.querySelector(".model-install-error")?.remove();
  installsRunning.add(catalogKey);
  if (button) {
    button.disabled = true;
    button.textContent = INSTALLING_TEXT;
  }
  try {
    await apiClient.installCatalogModel(catalogKey);
  } catch (error) {
    console.warn("Failed to install the catalog model.", error);
    installsRunning.delete(catalogKey);
    // The list may have been rebuilt meanwhile: the card shown now gets the words.
    const shown =
      [...document.querySelectorAll<HTMLElement>(".model-card")].find((c) => c.dataset.modelKey === catalogKey) ?? card;
    const again = shown.querySelector<HTMLButtonElement>("button");
    if (again) {
      again.disabled = false;
      again.textContent = label;
    }
    const note = document.createElement("div");
    note.className = "model-install-error";
    note.setAttribute("role", "alert");
    note.textContent = installFailureText(error);
    shown.querySelector(".model-meta")?.appendChild(note);
    return;
  }
  installsRunning.delete(catalogKey);
  announceModelsChanged();
  await refreshModelList();
}

/** Tells the windows that name and load models that the model table changed. */
export function announceModelsChanged(): void {
  for (const target of ["main", "settings"] as const) {
    emitTo(target, MODELS_CHANGED, null).catch((error: unknown) =>
      console.debug(`Could not tell the ${target} window of the new model.`, error),
    );
  }
}

export async function buildModelList(importedModels: readonly ImportedModel[]): Promise<void> {
  const list = document.getElementById("builtin-model-list");
  if (!list) return;
  const catalog = await apiClient.loadCatalogModels();
  // A rename under way survives the rebuild (another window's import, a model table change).
  const renaming = openRename(list);
  list.replaceChildren();

  const packagedKeys = [...modelPaths.keys()].filter((key) => !importedModelKeys.has(key));
  const normalizedPackagedNames = new Set(packagedKeys.map((key) => normalizeModelName(displayName(key))));

  for (const key of packagedKeys) {
    const current = key === appState.currentModelKey;
    list.appendChild(createModelCard(displayName(key), current ? CURRENT_TEXT : AVAILABLE_TEXT, key, modelPaths.get(key) as string));
  }

  for (const entry of catalog) {
    if (normalizedPackagedNames.has(normalizeModelName(entry.name))) continue;
    const installed = installedModelFor(entry, importedModels);
    let card: HTMLElement;
    if (!installed) {
      const running = installsRunning.has(entry.key);
      const download = createCatalogCard(
        entry.name,
        "先下载，下载完成后即可切换",
        entry.key,
        entry.preview_path,
        running ? INSTALLING_TEXT : "下载使用",
        running,
        () => installFromCard(entry.key, download),
      );
      card = download;
    } else {
      const installedKey = importedModelKey(installed);
      const current = installedKey === appState.currentModelKey;
      card = current
        ? createCatalogCard(entry.name, CURRENT_TEXT, entry.key, entry.preview_path, CURRENT_TEXT, true, null)
        : createCatalogCard(entry.name, "已下载，可切换使用", entry.key, entry.preview_path, SWITCH_TEXT, false, () =>
            requestModelSwitch(installedKey),
          );
    }
    list.appendChild(card);
  }

  for (const model of importedModels) {
    if (listedElsewhere(model, catalog, normalizedPackagedNames)) continue;
    const key = importedModelKey(model);
    const current = key === appState.currentModelKey;
    const card = createModelCard(model.name, current ? CURRENT_TEXT : AVAILABLE_TEXT, key, model.model_path);
    const hooks = { changed: modelTableChanged, report: reportImport };
    card.appendChild(createManageRow(card, model, hooks));
    list.appendChild(card);
    if (renaming?.key === key) startRename(card, model, hooks, renaming.draft);
  }
}

/** After an import, rename or delete: the other windows hear of it and this list is rebuilt. */
export async function modelTableChanged(): Promise<void> {
  announceModelsChanged();
  await refreshModelList();
}

export async function refreshModelList(): Promise<void> {
  previewCacheBuster = String(now());
  const imported = await refreshImportedModels();
  const summary = document.getElementById("active-model-summary");
  if (summary) summary.textContent = `${String(config.character_name ?? "")} · ${displayName(appState.currentModelKey)}`;
  await buildModelList(imported);
}

/** Model window: hides itself. */
export function closeModelPicker(): void {
  invoke("hide_model_window").catch((error: unknown) => console.warn("Failed to hide the model window.", error));
}

/** Model window: asks the character window to switch, then hides itself. */
export async function requestModelSwitch(key: string): Promise<void> {
  await emitTo("main", MODEL_SWITCH_REQUESTED, { modelKey: key });
  await invoke("hide_model_window");
}
