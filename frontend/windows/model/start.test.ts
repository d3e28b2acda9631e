import { describe, expect, it } from "vitest";
import { appState } from "../../core/app-state";
import { config } from "../../core/config";
import { listenForCompanionSwitch } from "./start";
import { SWITCHED_HINA as hina } from "../../../tests/support/profiles";
import { listeningWindow, settle } from "../../../tests/support/window-fixture";

const shell = listeningWindow("model", listenForCompanionSwitch);

describe("model window", () => {
  it("keeps the switched companion, so the picker's next record names it", async () => {
    shell().deliver("companion-switched", { profile: hina }, "settings");
    await settle();
    expect(appState.bootstrapCompanion).toMatchObject({ id: hina.id, name: "Hina" });
    expect(config.character_name).toBe("Hina");
    expect(appState.currentModelKey).toBe("hiyori_pro_zh");
  });
});
