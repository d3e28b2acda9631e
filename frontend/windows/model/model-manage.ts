// Renaming and deleting an imported model from its card in the model window.
import type { ImportedModel } from "../../core/api-client";
import { ApiRequestError } from "../../core/api-client";
import { apiClient } from "../../core/backend";
import { displayName } from "../../core/catalog";
import { DEFAULT_MODEL_KEY } from "../../core/defaults";

export const RENAME_TEXT = "重命名";
export const DELETE_TEXT = "删除";
export const CONFIRM_DELETE_TEXT = "确认删除";
/** How long the delete button waits for its confirming second click. */
export const CONFIRM_DELETE_MS = 4000;

export interface ManageHooks {
  /** The model table changed: tell the other windows and rebuild the list. */
  changed: () => Promise<void>;
  /** A line for the user under the import button. */
  report: (text: string, kind: "info" | "error") => void;
}

function failureText(action: string, error: unknown): string {
  if (error instanceof ApiRequestError && error.detail) return `${action}失败：${error.detail}`;
  return `${action}失败，请检查后端服务后重试。`;
}

/** The words after a delete: which model went, and who now shows the default model instead. */
export function deletedText(name: string, companionsReset: number): string {
  const base = `已删除“${name}”及其文件。`;
  if (companionsReset === 0) return base;
  return `${base}使用它的伙伴已改用默认模型 ${displayName(DEFAULT_MODEL_KEY)}。`;
}

function smallButton(text: string, className: string): HTMLButtonElement {
  const button = document.createElement("button");
  button.type = "button";
  button.className = className;
  button.textContent = text;
  return button;
}

/** What the user has typed into a card's rename field so far. */
export interface RenameDraft {
  value: string;
  selectionStart: number | null;
  selectionEnd: number | null;
}

/** The open rename field of a list, if any: its card's model key and the draft. */
export function openRename(list: HTMLElement): { key: string; draft: RenameDraft } | null {
  const input = list.querySelector<HTMLInputElement>(".model-rename-input");
  const key = input?.closest<HTMLElement>(".model-card")?.dataset.modelKey;
  if (!input || !key) return null;
  return { key, draft: { value: input.value, selectionStart: input.selectionStart, selectionEnd: input.selectionEnd } };
}

/**
 * Swaps the card's name for a text field; Enter or leaving it saves, Escape keeps the old name.
 * With a draft (the list was rebuilt while the field was open), the field comes back as it was.
 */
export function startRename(card: HTMLElement, model: ImportedModel, hooks: ManageHooks, draft?: RenameDraft): void {
  const nameEl = card.querySelector<HTMLElement>(".model-name");
  if (!nameEl || card.querySelector(".model-rename-input")) return;
  const input = document.createElement("input");
  input.type = "text";
  input.className = "model-rename-input";
  input.maxLength = 64;
  input.value = draft?.value ?? model.name;
  input.setAttribute("aria-label", "新的模型名称");
  nameEl.replaceWith(input);
  input.focus();
  if (draft) input.setSelectionRange(draft.selectionStart ?? input.value.length, draft.selectionEnd ?? input.value.length);
  else input.select();
  let done = false;
  const finish = async (save: boolean) => {
    if (done) return;
    done = true;
    const name = input.value.trim();
    input.replaceWith(nameEl);
    if (!save || name === "" || name === model.name) return;
    try {
      await apiClient.renameImportedModel(model.id, name);
      nameEl.textContent = name;
      hooks.report(`已重命名为“${name}”。`, "info");
      await hooks.changed();
    } catch (error) {
      hooks.report(failureText("重命名", error), "error");
    }
  };
  input.addEventListener("keydown", (event) => {
    if (event.key === "Enter") void finish(true);
    if (event.key === "Escape") void finish(false);
  });
  input.addEventListener("blur", () => void finish(true));
}

async function deleteModel(model: ImportedModel, hooks: ManageHooks): Promise<void> {
  try {
    const result = await apiClient.deleteImportedModel(model.id);
    hooks.report(deletedText(model.name, result.companions_reset.length), "info");
    await hooks.changed();
  } catch (error) {
    hooks.report(failureText("删除", error), "error");
  }
}

/** The rename and delete buttons of an imported model's card. */
export function createManageRow(card: HTMLElement, model: ImportedModel, hooks: ManageHooks): HTMLElement {
  const row = document.createElement("div");
  row.className = "model-manage";
  const rename = smallButton(RENAME_TEXT, "model-rename-btn");
  const remove = smallButton(DELETE_TEXT, "model-delete-btn");
  let confirmTimer: ReturnType<typeof setTimeout> | null = null;
  rename.addEventListener("click", (event) => {
    event.stopPropagation();
    startRename(card, model, hooks);
  });
  remove.addEventListener("click", (event) => {
    event.stopPropagation();
    if (confirmTimer === null) {
      remove.textContent = CONFIRM_DELETE_TEXT;
      remove.classList.add("confirming");
      confirmTimer = setTimeout(() => {
        confirmTimer = null;
        remove.textContent = DELETE_TEXT;
        remove.classList.remove("confirming");
      }, CONFIRM_DELETE_MS);
      return;
    }
    clearTimeout(confirmTimer);
    confirmTimer = null;
    remove.disabled = true;
    void deleteModel(model, hooks);
  });
  row.append(rename, remove);
  return row;
}
