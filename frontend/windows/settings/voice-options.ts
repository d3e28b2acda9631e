// The settings window's voice options: "语音回复" (off by default), the voice
// and its volume, all members of the settings record that the character
// window follows. The voices are the backend's list; a stored voice the list
// does not hold stays chosen.
import { apiClient } from "../../core/backend";
import { config, EMPTY_EDIT_VALUES, saveConfig, voiceVolume } from "../../core/config";

const byId = <T extends HTMLElement>(id: string) => document.getElementById(id) as T | null;
const enabledBox = () => byId<HTMLInputElement>("voice-enabled-toggle");
const voiceSelect = () => byId<HTMLSelectElement>("voice-select");
const volumeSlider = () => byId<HTMLInputElement>("voice-volume-slider");

const DEFAULT_VOICE_LABEL = "默认";

function option(value: string, label: string): HTMLOptionElement {
  const el = document.createElement("option");
  el.value = value;
  el.textContent = label;
  return el;
}

/** Shows the record's voice members. */
export function refreshVoiceOptions(): void {
  const box = enabledBox();
  if (box) box.checked = config.voice_enabled === true;
  const select = voiceSelect();
  if (select) {
    const id = typeof config.voice_id === "string" ? config.voice_id : "";
    if (![...select.options].some((o) => o.value === id)) select.appendChild(option(id, id));
    select.value = id;
  }
  const volume = voiceVolume(config);
  const slider = volumeSlider();
  if (slider) slider.value = String(volume);
  const label = byId("voice-volume-value");
  if (label) label.textContent = `${Math.round(volume * 100)}%`;
}

/** Fills the voice list from the backend; without it only the default and the stored voice are offered. */
export async function loadVoiceList(): Promise<void> {
  const select = voiceSelect();
  if (!select) return;
  try {
    const voices = await apiClient.loadVoices();
    select.replaceChildren(option("", DEFAULT_VOICE_LABEL), ...voices.map((v) => option(v.id, v.name)));
  } catch (error) {
    console.warn("Failed to load the voices.", error);
  }
  refreshVoiceOptions();
}

export const PREVIEW_FAILED_TEXT = "这个声音暂时试听不了，请稍后再试。";

/** The line a voice is tried with: the companion introduces itself. */
export function previewLine(): string {
  return `你好，我是${String(config.character_name || EMPTY_EDIT_VALUES.character_name)}。这是我的声音。`;
}

/** What plays a voice's audio; the web view's own audio element, or a test's stand-in. */
export type PreviewPlayer = (audio: { type: string; bytes: ArrayBuffer }, volume: number) => Promise<void>;

let playing: HTMLAudioElement | null = null;

const playInPage: PreviewPlayer = async (audio, volume) => {
  playing?.pause();
  const url = URL.createObjectURL(new Blob([audio.bytes], { type: audio.type || "audio/wav" }));
  const element = new Audio(url);
  element.volume = volume;
  element.addEventListener("ended", () => URL.revokeObjectURL(url), { once: true });
  playing = element;
  await element.play();
};

/**
 * "试听": the voice chosen in the list (saved or not) says a line at the chosen volume, so a
 * voice can be heard before it is chosen. A failure is said beside the button.
 */
export async function previewVoice(play: PreviewPlayer = playInPage): Promise<void> {
  const button = byId<HTMLButtonElement>("voice-preview-btn");
  const status = byId("voice-preview-status");
  if (button) button.disabled = true;
  if (status) status.hidden = true;
  try {
    const voice = voiceSelect()?.value ?? "";
    const audio = await apiClient.speech(previewLine(), voice || undefined);
    await play(audio, voiceVolume(config));
  } catch (error) {
    console.warn("Failed to preview the voice.", error);
    if (status) {
      status.textContent = PREVIEW_FAILED_TEXT;
      status.hidden = false;
    }
  } finally {
    if (button) button.disabled = false;
  }
}

export function setupVoiceOptions(): void {
  byId("voice-preview-btn")?.addEventListener("click", () => void previewVoice());
  enabledBox()?.addEventListener("change", () => {
    config.voice_enabled = enabledBox()?.checked === true;
    void saveConfig();
  });
  voiceSelect()?.addEventListener("change", () => {
    config.voice_id = voiceSelect()?.value ?? "";
    void saveConfig();
  });
  const slider = volumeSlider();
  slider?.addEventListener("input", () => {
    config.voice_volume = Math.min(1, Math.max(0, Number(slider.value)));
    refreshVoiceOptions();
  });
  slider?.addEventListener("change", () => {
    config.voice_volume = Math.min(1, Math.max(0, Number(slider.value)));
    refreshVoiceOptions();
    void saveConfig();
  });
}
