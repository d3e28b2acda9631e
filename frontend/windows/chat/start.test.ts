import { describe, expect, it } from "vitest";
import { appState } from "../../core/app-state";
import { config } from "../../core/config";
import { listenForCompanionSwitch } from "./start";
import { SWITCHED_HINA as hina } from "../../../tests/support/profiles";
import { listeningWindow, settle } from "../../../tests/support/window-fixture";

const shell = listeningWindow("chat", listenForCompanionSwitch);

describe("chat window", () => {
  it("retitles the chat with the switched companion's name and sends its id with the next request", async () => {
    shell().deliver("companion-switched", { profile: hina }, "settings");
    await settle();
    expect(document.getElementById("chat-title")!.textContent).toBe("Hina");
    expect(appState.bootstrapCompanion?.id).toBe(2);
  });

  it("ignores a payload without a profile", async () => {
    shell().deliver("companion-switched", { profile: { id: 2 } }, "settings");
    await settle();
    expect(config.character_name).toBe("Mao");
  });
});
