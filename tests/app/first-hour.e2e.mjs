// Whole-application flows of a new user's first hour on a small screen (1600 x 1000, a laptop's):
// the first-run card and the settings window agree on the address and the personality tags, the
// character stays inside the work area at its largest scale, keeps its feet where they stood
// when its scale or model changes, goes back to its first place on "重置", and a second
// companion's card can be cancelled. The real shell under Xvfb and the real backend.
// Run: NUVOLET_BUILD_DIR=<build> node --test tests/app/first-hour.e2e.mjs
// Screenshots go to NUVOLET_SHOTS_DIR (default: the build's e2e-artifacts folder, first-hour/).
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { Desktop, Shell, artifactsDir, sleep, waitFor } from "./harness.mjs";
import { appSkipReason, backendJson, edit, readConfig, text } from "./flows.mjs";

const skip = appSkipReason();
const SCREEN = { width: 1600, height: 1000 };
const MARGIN = 16; // the first place's distance from the work area's edges
const shotsDir = process.env.NUVOLET_SHOTS_DIR || path.join(artifactsDir, "first-hour");

describe("a new user's first hour on a small screen", { skip, timeout: 600_000 }, () => {
  const desktop = new Desktop();
  const shell = new Shell(desktop);
  before(async () => {
    mkdirSync(shotsDir, { recursive: true });
    await desktop.start({ screen: `${SCREEN.width}x${SCREEN.height}` });
    await shell.start();
  }, { timeout: 240_000 });
  after(async () => {
    await shell.stop();
    await desktop.stop();
  });

  const screenShot = async (name) => {
    await sleep(1200);
    await desktop.x("import", ["-silent", "-window", "root", path.join(shotsDir, name)]);
  };
  const windowShot = async (label, name) => {
    await sleep(600);
    await shell.screenshot(label, path.join(shotsDir, name));
  };
  // The character window's place and size on screen, and where the character's feet stand.
  const character = async () => {
    const found = (await desktop.windows()).find((w) => w.title === "Nuvolet");
    const info = await desktop.windowInfo(found.id);
    return { ...info, feet: { x: info.x + info.width / 2, y: info.y + info.height } };
  };
  // Waits for the window to take the stage's size of a scale and to settle there.
  const settledAt = async (what, size) => {
    let last = null;
    return waitFor(what, async () => {
      const now = await character();
      const same = last && JSON.stringify(now) === JSON.stringify(last);
      last = now;
      if (!same || (size && (now.width !== size.width || now.height !== size.height))) {
        await sleep(300);
        return null;
      }
      return now;
    }, { timeout: 30_000 });
  };
  const stageSize = (scale) => ({ width: Math.floor(480 * scale + 0.5), height: Math.floor(720 * scale + 0.5) });
  const requestScale = (scale, extra = {}) =>
    shell.post("settings", { type: "emit", event: "scale-change-requested", payload: { scale, persist: true, ...extra }, target: "main" });
  const pressedChips = (label, id) =>
    shell.execute(label, `return [...document.querySelectorAll('#${id} [aria-pressed="true"]')].map((b) => b.dataset.tag)`);
  const panelShown = () => shell.execute("main", "return document.getElementById('first-run-panel').classList.contains('visible')");

  test("the first-run card asks how to address the user, and the settings window shows the same address and tags", async () => {
    await waitFor("the first-run panel", panelShown);
    assert.equal(await text(shell, "main", "#creator-address-input"), "你");
    await windowShot("main", "1-first-run-card.png");
    await edit(shell, "main", "creator-name-input", "小艾");
    await edit(shell, "main", "creator-address-input", "阿明");
    await shell.execute("main", "document.querySelector('#creator-personality-chips [data-tag=\"元气\"]').click()");
    assert.deepEqual(await pressedChips("main", "creator-personality-chips"), ["温柔", "元气"]);
    await windowShot("main", "1-first-run-card-filled.png");
    await shell.execute("main", "document.getElementById('creator-submit-btn').click()");
    // The step for connecting an AI service that follows while none is connected is skipped.
    await waitFor("the creator to close", () =>
      shell.execute("main", `
        const panel = document.getElementById('first-run-panel');
        if (!panel.classList.contains('visible')) return true;
        const step = document.getElementById('first-run-ai-step');
        if (step && !step.hidden) document.getElementById('first-run-ai-skip-btn').click();
        return false;`));

    const [companion] = await backendJson(desktop, "/companions");
    assert.deepEqual(companion.personality_tags, ["温柔", "元气"]);
    await waitFor("the address on file", () => readConfig(desktop).user_display_name === "阿明");

    await shell.invoke("main", "show_settings_window");
    await waitFor("the settings form", async () => (await text(shell, "settings", "#user-display-name-input")) === "阿明");
    assert.deepEqual(await pressedChips("settings", "personality-chips"), ["温柔", "元气"]);
    const memories = await text(shell, "settings", "#memory-list");
    assert.doesNotMatch(memories, /称呼/, "the address is a setting, not a memory");
    const summary = await shell.execute("settings", "return document.querySelector('#settings-panel').textContent");
    assert.doesNotMatch(summary, /当前模型：/, "one picture of the active companion");
    await windowShot("settings", "4-settings-companion.png");

    // An edit in the settings window is what the first-run card shows for the next companion.
    await shell.execute("settings", "document.querySelector('#personality-chips [data-tag=\"治愈\"]').click()");
    await waitFor("the tags on file", () => JSON.stringify(readConfig(desktop).personality) === JSON.stringify(["温柔", "元气", "治愈"]));
  });

  test("at the largest scale the window stays inside the work area of a 1000-pixel-tall screen", async () => {
    await waitFor("the character idling", async () => (await shell.execute("main", "return window.__live2dDebugState"))?.idleActive, { timeout: 90_000 });
    const start = await settledAt("the character at 100 %", stageSize(1));
    // The first place: the bottom right corner of the work area.
    assert.deepEqual([start.x, start.y], [SCREEN.width - 480 - MARGIN, SCREEN.height - 720 - MARGIN]);
    await screenShot("2-first-place.png");

    await requestScale(1.95);
    const largest = await settledAt("the character at its largest", stageSize(1.38));
    assert.ok(largest.y >= 0 && largest.y + largest.height <= SCREEN.height, `rows ${largest.y}..${largest.y + largest.height}`);
    assert.ok(largest.x >= 0 && largest.x + largest.width <= SCREEN.width, `columns ${largest.x}..${largest.x + largest.width}`);
    await waitFor("the settings window told", async () => (await text(shell, "settings", "#scale-value")) === "138%");
    await screenShot("2-largest-scale.png");
  });

  test("a change of scale or model keeps the feet where they stood, and 重置 puts the character back at its first place", async () => {
    await requestScale(1);
    await settledAt("the character at 100 %", stageSize(1));
    // Somewhere in the middle, as a user drags it.
    await shell.post("main", { type: "window", op: "setPosition", args: { x: 400, y: 150 } });
    const placed = await settledAt("the character moved");
    assert.deepEqual([placed.x, placed.y], [400, 150]);
    const feet = placed.feet;
    for (const scale of [0.6, 1.2, 1]) {
      await requestScale(scale);
      const now = await settledAt(`the character at ${scale}`, stageSize(scale));
      assert.ok(Math.abs(now.feet.x - feet.x) <= 1 && now.feet.y === feet.y, `at ${scale} the feet stand at ${JSON.stringify(now.feet)}, not ${JSON.stringify(feet)}`);
    }
    await requestScale(0.8);
    await settledAt("Mao at 0.8", stageSize(0.8));
    // Hiyori has no scale of her own: she is shown at 100 %, on Mao's feet.
    await shell.post("model", { type: "emit", event: "model-switch-requested", payload: { modelKey: "hiyori_pro_zh" }, target: "main" });
    const hiyori = await settledAt("Hiyori shown", stageSize(1));
    assert.ok(Math.abs(hiyori.feet.x - feet.x) <= 1 && hiyori.feet.y === feet.y, `Hiyori's feet stand at ${JSON.stringify(hiyori.feet)}`);
    // The settings window shows one picture of the companion: the summary and its row name the model shown.
    await waitFor("the settings window to follow the switch", async () =>
      (await text(shell, "settings", "#active-companion-summary")).includes(" · Hiyori · ") &&
      (await text(shell, "settings", "#companion-list .companion-list-detail")).startsWith("Hiyori · "));
    await screenShot("2-hiyori-on-the-same-feet.png");

    await shell.invoke("main", "show_settings_window");
    await shell.execute("settings", "document.getElementById('scale-reset-btn').click()");
    const reset = await settledAt("the character back at its first place", stageSize(1));
    assert.deepEqual([reset.x, reset.y], [SCREEN.width - 480 - MARGIN, SCREEN.height - 720 - MARGIN]);
    await waitFor("the place kept", () => readConfig(desktop).window_x === reset.x && readConfig(desktop).window_y === reset.y);
    await screenShot("2-after-reset.png");
  });

  test("a second companion gets its own card, and 取消 puts it away", async () => {
    await shell.invoke("main", "show_settings_window");
    await shell.execute("settings", "document.getElementById('create-companion-btn').click()");
    await waitFor("the creator", panelShown);
    assert.equal(await text(shell, "main", "#creator-title"), "再创建一个伙伴");
    assert.doesNotMatch(await text(shell, "main", "#creator-intro"), /默认伙伴/);
    assert.equal(await shell.execute("main", "return document.getElementById('creator-cancel-btn').hidden"), false);
    // The card shows the address and the tags the settings hold now.
    assert.equal(await text(shell, "main", "#creator-address-input"), "阿明");
    await windowShot("main", "3-second-companion-card.png");
    await shell.execute("main", "document.getElementById('creator-cancel-btn').click()");
    await waitFor("the creator put away", async () => !(await panelShown()));
    assert.equal((await backendJson(desktop, "/companions")).length, 1);
  });
});
