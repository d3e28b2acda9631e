import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { config, defaultConfig, loadConfig } from "../../core/config";
import type { FakeShellState } from "../../../tests/support/fake-shell-bridge";
import { fakeBackend, loadWindow, settle } from "../../../tests/support/window-fixture";
import { loadVoiceList, PREVIEW_FAILED_TEXT, previewVoice, refreshVoiceOptions, setupVoiceOptions } from "./voice-options";

let shell: FakeShellState;
const el = <T extends HTMLElement>(id: string) => document.getElementById(id) as T;
const stored = () => JSON.parse(shell.files.config) as Record<string, unknown>;

async function change(id: string, value?: string): Promise<void> {
  const input = el<HTMLInputElement | HTMLSelectElement>(id);
  if (value === undefined) (input as HTMLInputElement).checked = !(input as HTMLInputElement).checked;
  else input.value = value;
  input.dispatchEvent(new Event("change"));
  await settle();
}

beforeEach(() => {
  shell = loadWindow({ label: "settings" });
  Object.assign(config, defaultConfig());
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
  setupVoiceOptions();
});

afterEach(() => {
  vi.restoreAllMocks();
});

describe("settings window voice options", () => {
  it("are off by default, list the backend's voices, and store each change in the record", async () => {
    fakeBackend({ "GET /voices": { json: [{ id: "cmn", name: "普通话", engine: "espeak-ng" }, { id: "nova", name: "Nova", engine: "remote" }] } });
    await loadVoiceList();
    expect(el<HTMLInputElement>("voice-enabled-toggle").checked).toBe(false);
    expect([...el<HTMLSelectElement>("voice-select").options].map((o) => [o.value, o.textContent])).toEqual([
      ["", "默认"],
      ["cmn", "普通话"],
      ["nova", "Nova"],
    ]);
    expect(el("voice-volume-value").textContent).toBe("80%");

    await change("voice-enabled-toggle");
    await change("voice-select", "nova");
    await change("voice-volume-slider", "0.35");
    expect(stored()).toMatchObject({ voice_enabled: true, voice_id: "nova", voice_volume: 0.35 });
    expect(el("voice-volume-value").textContent).toBe("35%");

    // Another window (or the next start) reads the same members back.
    Object.assign(config, defaultConfig());
    await loadConfig();
    expect([config.voice_enabled, config.voice_id, config.voice_volume]).toEqual([true, "nova", 0.35]);
  });

  it("keeps a stored voice the backend does not list, and shows an unusable volume as the default", async () => {
    fakeBackend({});
    Object.assign(config, { voice_id: "gone", voice_volume: "loud" as unknown as number });
    await loadVoiceList();
    expect(el<HTMLSelectElement>("voice-select").value).toBe("gone");
    expect(el("voice-volume-value").textContent).toBe("80%");
    config.voice_volume = 7;
    refreshVoiceOptions();
    expect(el("voice-volume-value").textContent).toBe("100%");
  });
});

describe("试听", () => {
  it("says the companion's line in the voice chosen in the list, before it is saved, at the chosen volume", async () => {
    const backend = fakeBackend({
      "GET /voices": { json: [{ id: "cmn", name: "普通话", engine: "espeak-ng" }] },
      "POST /speech": { body: "RIFF" },
    });
    await loadVoiceList();
    config.character_name = "小艾";
    config.voice_volume = 0.5;
    el<HTMLSelectElement>("voice-select").value = "cmn";
    const played: Array<[number, number]> = [];
    await previewVoice(async (audio, volume) => void played.push([audio.bytes.byteLength, volume]));
    expect(backend.requests.find((r) => r.path === "/speech")?.body).toEqual({ text: "你好，我是小艾。这是我的声音。", voice: "cmn" });
    expect(played).toEqual([[4, 0.5]]);
    expect(config.voice_id).toBe("");
    expect(shell.calls.some((c) => c.cmd === "save_frontend_config_file")).toBe(false);
    expect(el("voice-preview-btn").textContent).toBe("试听");
    expect(el<HTMLButtonElement>("voice-preview-btn").disabled).toBe(false);
  });

  it("says so beside the button when the voice cannot be had", async () => {
    fakeBackend({ "POST /speech": { status: 502, json: { detail: "speech engine failed" } } });
    const played: unknown[] = [];
    await previewVoice(async (audio) => void played.push(audio));
    expect(played).toEqual([]);
    expect(el("voice-preview-status").hidden).toBe(false);
    expect(el("voice-preview-status").textContent).toBe(PREVIEW_FAILED_TEXT);
  });
});
