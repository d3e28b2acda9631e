import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { config, defaultConfig, loadConfig } from "../../core/config";
import type { FakeShellState } from "../../../tests/support/fake-shell-bridge";
import { fakeBackend, loadWindow, settle } from "../../../tests/support/window-fixture";
import { loadVoiceList, refreshVoiceOptions, setupVoiceOptions } from "./voice-options";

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
