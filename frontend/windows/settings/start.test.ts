import { describe, expect, it } from "vitest";
import { config } from "../../core/config";
import { listenForCompanionEvents } from "./start";
import { SWITCHED_HINA as hina } from "../../../tests/support/profiles";
import { listeningWindow, settle } from "../../../tests/support/window-fixture";

const shell = listeningWindow("settings", listenForCompanionEvents, [hina]);

describe("settings window", () => {
  it("takes up a companion created in the character window", async () => {
    shell().deliver("companion-created", { profile: hina }, "main");
    await settle(10);
    expect((document.getElementById("character-name-input") as HTMLInputElement).value).toBe("Hina");
    expect(document.getElementById("current-character-label")!.textContent).toBe("Hiyori");
    expect(document.querySelectorAll("#companion-list .companion-list-item")).toHaveLength(1);
  });

  it("refreshes when the character window shows it", async () => {
    config.character_name = "改过的名字";
    shell().deliver("settings-open-requested", null, "main");
    await settle(10);
    expect((document.getElementById("character-name-input") as HTMLInputElement).value).toBe("改过的名字");
    expect(document.querySelectorAll("#memory-list .memory-row")).toHaveLength(3);
  });
});
