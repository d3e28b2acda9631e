// Which companion is active when the character window starts, and the
// first-run creator of the character window.
import { copyProfile, type CompanionProfile, type NewCompanion } from "../../core/api-client";
import { appState } from "../../core/app-state";
import { apiClient } from "../../core/backend";
import { clearBootstrapError, showBootstrapError } from "../../core/banner";
import { COMPANION_CREATED, COMPANION_SWITCHED } from "../../core/events";
import { applyCompanionToConfig, config, DEFAULT_PERSONALITY, EMPTY_EDIT_VALUES, saveConfig } from "../../core/config";
import { DEFAULT_MODEL_KEY, PACKAGED_MODELS } from "../../core/defaults";
import { emitTo } from "../../core/shell-client";
import { chosenTags, mountTagChips, showTags } from "../../core/tag-chips";
import { aiStepWanted, resetFirstRunCard, setupAiStep, showAiStep } from "./first-run-ai";
import { loadCurrentModel, startStage } from "../../stage/stage";
import { stageState } from "../../stage/stage-state";

export const CREATE_FAILED_TEXT = "创建伙伴失败，请稍后重试。";
export const SHOW_FAILED_TEXT = "伙伴已经创建好了，但形象没能显示出来。再点一次“完成创建”重试（不会重复创建）。";

/** The card's title and line: the first companion, or another one asked for in the settings window. */
export const CREATOR_TEXTS = {
  first: { title: "创建你的伙伴", intro: "先创建一个默认伙伴，桌面陪伴体验就会开始。" },
  another: { title: "再创建一个伙伴", intro: "新伙伴会出现在桌面上，现在的伙伴仍然留在设置的伙伴列表里。" },
} as const;

/** The first-run panel must be shown (character window). */
export let firstRunNeeded = false;
/** A companion the creator made whose activation has not succeeded yet. */
export let pendingCompanionId: number | string | null = null;
let creationRunning = false;

export function setFirstRunNeeded(needed: boolean): void {
  firstRunNeeded = needed;
}

export function setPendingCompanionId(id: number | string | null): void {
  pendingCompanionId = id;
}

/**
 * Settles the active companion: the active one, else the only one (activated),
 * else none. The record is saved with it, so every window (and the next start)
 * shows what this window shows.
 */
export async function bootstrapActiveCompanion(): Promise<void> {
  const active = await apiClient.loadActiveCompanion();
  if (active) {
    firstRunNeeded = false;
    appState.bootstrapCompanion = active;
    if (applyCompanionToConfig(active)) void saveConfig();
    return;
  }
  const list = await apiClient.loadCompanions();
  if (list.length === 1) {
    const only = list[0]!;
    await apiClient.activateCompanion(only.id);
    firstRunNeeded = false;
    const activated = { ...copyProfile(only), is_active: true };
    appState.bootstrapCompanion = activated;
    if (applyCompanionToConfig(activated)) void saveConfig();
    return;
  }
  firstRunNeeded = list.length === 0;
  appState.bootstrapCompanion = null;
  pendingCompanionId = null;
}

/**
 * Shows the creator. The card says whether it makes the first companion or another one; only
 * another one can be cancelled, since nothing is shown without a companion. The address field
 * shows the address the record holds.
 */
export function showFirstRunPanel(): void {
  const another = stageState.stageStarted;
  const texts = another ? CREATOR_TEXTS.another : CREATOR_TEXTS.first;
  const title = document.getElementById("creator-title");
  if (title) title.textContent = texts.title;
  const intro = document.getElementById("creator-intro");
  if (intro) intro.textContent = texts.intro;
  const cancel = document.getElementById("creator-cancel-btn");
  if (cancel) cancel.hidden = !another;
  const address = document.getElementById("creator-address-input") as HTMLInputElement | null;
  if (address && document.activeElement !== address) address.value = String(config.user_display_name || EMPTY_EDIT_VALUES.user_display_name);
  document.getElementById("first-run-panel")?.classList.add("visible");
}

export function hideFirstRunPanel(): void {
  document.getElementById("first-run-panel")?.classList.remove("visible");
  resetFirstRunCard();
}

/** The creator's personality tags: the pressed chips, in their order (the default when none). */
export function creatorPersonality(): string[] {
  const chips = document.getElementById("creator-personality-chips");
  return chips ? chosenTags(chips) : [...DEFAULT_PERSONALITY];
}

/** The address the creator's field holds; an empty field gives the neutral "你". */
export function creatorAddress(): string {
  return fieldValue("creator-address-input").trim() || EMPTY_EDIT_VALUES.user_display_name;
}

function fieldValue(id: string): string {
  const el = document.getElementById(id) as HTMLInputElement | HTMLSelectElement | null;
  return el ? el.value : "";
}

/** Reads the creator's form with its defaults. */
export function readCreatorForm(): Omit<CompanionProfile, "id" | "is_active"> {
  return {
    name: fieldValue("creator-name-input").trim() || "Mao",
    character_type: fieldValue("creator-character-select") || DEFAULT_MODEL_KEY,
    personality_tags: creatorPersonality(),
    interaction_mode: fieldValue("creator-mode-select") || "work",
  };
}

/**
 * A companion created and activated whose character could not be shown yet;
 * the next submit shows it instead of creating another.
 */
let createdNotShown: CompanionProfile | null = null;

/** Creation from the first-run panel (click on "完成创建"). */
export async function createFirstCompanion(): Promise<void> {
  if (creationRunning) return;
  creationRunning = true;
  const submit = document.getElementById("creator-submit-btn") as HTMLButtonElement | null;
  if (submit) submit.disabled = true;
  try {
    clearBootstrapError();
    // How the companion addresses the user is a setting of the record, not of the companion.
    config.user_display_name = creatorAddress();
    // The first run goes on to connecting an AI service, while none is connected.
    const askForAi = stageState.stageStarted ? Promise.resolve(false) : aiStepWanted();
    const profile = createdNotShown ?? (await createAndActivate(readCreatorForm()));
    await showCreatedCompanion(profile, profile !== null && (await askForAi));
  } finally {
    if (submit) submit.disabled = false;
    creationRunning = false;
  }
}

/** Creates (unless an earlier submit did) and activates the companion of the form; null on failure, reported. */
async function createAndActivate(form: NewCompanion): Promise<CompanionProfile | null> {
  try {
    let id = pendingCompanionId;
    if (id === null) {
      id = await apiClient.createCompanion(form);
      pendingCompanionId = id;
    }
    await apiClient.activateCompanion(id);
    pendingCompanionId = null;
    const profile: CompanionProfile = { id, ...form, is_active: true };
    appState.bootstrapCompanion = profile;
    applyCompanionToConfig(profile);
    void saveConfig();
    firstRunNeeded = false;
    tellOtherWindows(profile);
    return profile;
  } catch (error) {
    console.error("Failed to create first companion.", error);
    firstRunNeeded = true;
    showFirstRunPanel();
    showBootstrapError(CREATE_FAILED_TEXT);
    return null;
  }
}

/**
 * Shows the character of a companion that exists now; with `aiStep` the card
 * stays, at its step for connecting an AI service, while the character comes
 * up behind it. When that fails the creator stays with a line saying so; its
 * next submit tries the showing again and creates nothing.
 */
async function showCreatedCompanion(profile: CompanionProfile | null, aiStep: boolean): Promise<void> {
  if (!profile) return;
  try {
    if (aiStep) showAiStep();
    else hideFirstRunPanel();
    // A creator opened from the settings window finds the stage running: the
    // new companion's model replaces the current one.
    if (stageState.stageStarted) await loadCurrentModel();
    else await startStage();
    createdNotShown = null;
  } catch (error) {
    console.error("Failed to show the new companion.", error);
    createdNotShown = profile;
    resetFirstRunCard();
    showFirstRunPanel();
    showBootstrapError(SHOW_FAILED_TEXT);
  }
}

function tellOtherWindows(profile: CompanionProfile): void {
  emitTo("settings", COMPANION_CREATED, { profile }).catch((error: unknown) =>
    console.debug("Could not tell the settings window of the new companion.", error),
  );
  for (const target of ["chat", "model"] as const) {
    emitTo(target, COMPANION_SWITCHED, { profile }).catch((error: unknown) =>
      console.debug(`Could not tell the ${target} window of the new companion.`, error),
    );
  }
}

/**
 * A creator opened for another companion while the character is on the
 * desktop can be put away ("取消", Escape, or a click beside the card); a
 * first run cannot, since nothing is shown without a companion.
 */
function dismissCreator(): void {
  if (!stageState.stageStarted || creationRunning) return;
  hideFirstRunPanel();
  clearBootstrapError();
}

/** The creator's model choices: the packaged models, in their order. */
function fillModelChoices(): void {
  const select = document.getElementById("creator-character-select") as HTMLSelectElement | null;
  if (!select) return;
  select.replaceChildren(
    ...PACKAGED_MODELS.map((model) => {
      const option = document.createElement("option");
      option.value = model.key;
      option.textContent = model.name;
      return option;
    }),
  );
}

/** Wires the first-run panel once at the character window's start. */
export function setupFirstRunPanel(): void {
  fillModelChoices();
  const chips = document.getElementById("creator-personality-chips");
  if (chips) mountTagChips(chips, DEFAULT_PERSONALITY);
  document.getElementById("creator-cancel-btn")?.addEventListener("click", dismissCreator);
  document.getElementById("creator-submit-btn")?.addEventListener("click", () => {
    void createFirstCompanion();
  });
  setupAiStep(() => {
    hideFirstRunPanel();
    clearBootstrapError();
  });
  const panel = document.getElementById("first-run-panel");
  panel?.addEventListener("click", (event) => {
    if (event.target === panel) dismissCreator();
  });
  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape" && panel?.classList.contains("visible")) dismissCreator();
  });
}

/** Character window: opens the creator for another companion (asked by the settings window). */
export function openCompanionCreator(): void {
  pendingCompanionId = null;
  createdNotShown = null;
  clearBootstrapError();
  const chips = document.getElementById("creator-personality-chips");
  if (chips) showTags(chips, DEFAULT_PERSONALITY);
  showFirstRunPanel();
}

/** Test seam: back to the start values. */
export function resetCompanionsForTests(): void {
  createdNotShown = null;
  firstRunNeeded = false;
  pendingCompanionId = null;
  creationRunning = false;
}
