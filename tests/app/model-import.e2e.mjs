// Models of the user's own in the real shell: "导入模型…" in the model window with the file chooser
// answered by the test, a refusal shown in the window, every sample model imported, shown with
// its preview, loaded on the stage, idling and answering a tap; then a rename and a delete.
// Run: NUVOLET_BUILD_DIR=<build> NUVOLET_LIVE2D_SAMPLES=<samples> node --test tests/app/model-import.e2e.mjs
import assert from "node:assert/strict";
import { cpSync, existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";

import { Desktop, Shell, artifactsDir, backendFetch, waitFor } from "./harness.mjs";
import { appSkipReason, drawnPixels, readConfig, tapCharacter } from "./flows.mjs";

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "..");
const samples = process.env.NUVOLET_LIVE2D_SAMPLES || path.join(repo, "..", "shared", "live2d", "samples");
const skip = appSkipReason({ paths: [[path.join(samples, "Ren"), `no Live2D samples at ${samples}`]] });

const REN_REFUSAL = "导入失败：此模型使用较新的格式（moc3 版本 6），暂不支持";
const shots = process.env.NUVOLET_SHOTS_DIR || path.join(artifactsDir, "model-import");


async function backend(desktop, method, route, body) {
  const response = await backendFetch(`${desktop.env.NUVOLET_BACKEND_URL}${route}`, {
    method,
    headers: body ? { "Content-Type": "application/json" } : {},
    body: body ? JSON.stringify(body) : undefined,
  });
  return { status: response.status, body: await response.json() };
}

// Copies of the samples under names of their own, so the picker shows them as the user's models
// (a model named like a catalog entry is shown only through that entry, and any name holding
// "mao" only as the packaged Mao).
const workDir = mkdtempSync(path.join(os.tmpdir(), "nuvolet-import-"));
const mine = (name) => {
  const folder = path.join(workDir, `${name === "Mao" ? "Cat" : name}-mine`);
  if (!existsSync(folder)) cpSync(path.join(samples, name), folder, { recursive: true });
  return folder;
};

const cardOf = (key) => `[data-model-key="${key}"]`;

describe("models of the user's own", { skip, timeout: 1_500_000 }, () => {
  const desktop = new Desktop();
  let shell;
  const imported = new Map(); // sample name -> model key
  before(async () => {
    mkdirSync(shots, { recursive: true });
    await desktop.start();
    // A companion before the first start, so the character window starts its stage at once.
    const created = await backend(desktop, "POST", "/companions", {
      name: "小云", character_type: "mao_pro_zh", personality_tags: [], interaction_mode: "daily",
    });
    await backend(desktop, "POST", `/companions/${created.body.id}/activate`);
    const answers = [mine("Wanko"), path.join(samples, "Ren", "Ren.model3.json")].join("\n");
    shell = new Shell(desktop, { env: { NUVOLET_AUTOMATION_DIALOG_ANSWER: answers } });
    await shell.start();
  }, { timeout: 240_000 });
  after(async () => {
    await shell?.stop();
    await desktop.stop();
    rmSync(workDir, { recursive: true, force: true });
  });

  const status = () => shell.execute("model", "const s = document.getElementById('model-import-status'); return [s.className, s.textContent];");
  const openPicker = async () => {
    await shell.invoke("main", "show_model_window");
    await shell.post("main", { type: "emit", event: "model-open-requested", payload: null, target: "model" });
  };
  const previewShown = (key) =>
    shell.execute("model", "const img = document.querySelector(arguments[0] + ' .model-thumb img'); return !!img && img.complete && img.naturalWidth > 0;", [cardOf(key)]);

  test("the button imports what the chooser answers, and shows the new card with its preview", async () => {
    await openPicker();
    await shell.execute("model", "document.getElementById('import-model-btn').click()");
    const [kind, text] = await waitFor("the import to finish", async () => {
      const s = await status();
      return s[0].includes("info") || s[0].includes("error") ? s : null;
    }, { timeout: 120_000 });
    assert.match(kind, /info/, text);
    assert.match(text, /已导入“Wanko-mine”/);
    const list = (await backend(desktop, "GET", "/models/imported")).body;
    const model = list.find((m) => m.name === "Wanko-mine");
    assert.ok(model, JSON.stringify(list));
    imported.set("Wanko", `imported:${model.id}`);
    await waitFor("the new card's preview", () => previewShown(`imported:${model.id}`), { timeout: 60_000 });
    await shell.screenshot("model", path.join(shots, "imported-card.png"));
  });

  test("a model our runtime cannot show is refused at the door, with the reason in the window", async () => {
    await shell.execute("model", "document.getElementById('import-model-btn').click()");
    const [kind, text] = await waitFor("the refusal", async () => {
      const s = await status();
      return s[0].includes("error") ? s : null;
    }, { timeout: 60_000 });
    assert.match(kind, /error/);
    assert.equal(text, REN_REFUSAL);
    assert.equal((await backend(desktop, "GET", "/models/imported")).body.length, 1);
    await shell.screenshot("model", path.join(shots, "refusal.png"));
  });

  test("every other sample imports, shows in the picker with a preview, loads, idles and answers a tap", async () => {
    for (const name of readdirSync(samples).sort()) {
      if (name === "Ren" || imported.has(name)) continue;
      const r = await backend(desktop, "POST", "/models/imported", { model_path: mine(name) });
      assert.equal(r.status, 201, `${name}: ${JSON.stringify(r.body)}`);
      imported.set(name, `imported:${r.body.id}`);
    }
    await openPicker();
    for (const [name, key] of imported) {
      await waitFor(`the preview of ${name}`, () => previewShown(key), { timeout: 60_000 });
    }
    await shell.execute("model", "document.querySelector(arguments[0]).scrollIntoView()", [cardOf(imported.get("Haru"))]);
    await shell.screenshot("model", path.join(shots, "picker-with-imports.png"));

    for (const [name, key] of imported) {
      await openPicker();
      await waitFor(`the card of ${name}`, () => shell.execute("model", "return !!document.querySelector(arguments[0] + ' button')", [cardOf(key)]));
      await shell.execute("model", "document.querySelector(arguments[0] + ' button').click()", [cardOf(key)]);
      await waitFor(`${name} idling on the stage`, async () => {
        const state = await shell.execute("main", "return window.__live2dDebugState");
        return state.currentCharacter === key && state.idleActive && readConfig(desktop).character_type === key;
      }, { timeout: 120_000 });
      assert.doesNotMatch(shell.stderr, new RegExp(`Falling back.*${key}`), `${name} fell back to the default model`);
      const before = shell.stderr.length;
      await tapCharacter(shell);
      // Mark has no tap group: it nods; the others play their tap group.
      const answer = name === "Mark" ? "ACTION: nod" : "ACTION: tap-motion";
      await waitFor(`${name} answering the tap`, () => shell.stderr.slice(before).includes(answer), { timeout: 30_000 });
      await waitFor(`${name}'s bubble`, () =>
        shell.execute("main", "return document.getElementById('reaction-bubble').classList.contains('visible')"));
      // What a person sees (the page and the character the shell draws under it): the model's
      // files came from the backend, so the shell was handed them as bytes.
      const window = (await desktop.windows()).find((w) => w.title === "Nuvolet");
      const seen = await desktop.capture(window.id);
      const drawn = drawnPixels(seen);
      assert.ok(drawn > seen.width * seen.height * 0.03, `${name} covers ${drawn} pixels`);
      if (name === "Haru") await desktop.x("import", ["-window", window.id, path.join(shots, "haru-on-stage.png")]);
    }
  });

  test("a rename and a delete from the card; the character falls back to the default model", async () => {
    await openPicker();
    const key = imported.get("Haru");
    await waitFor("Haru's card", () => shell.execute("model", "return !!document.querySelector(arguments[0])", [cardOf(key)]));
    // The list may be rebuilt while the picker settles: the field is opened and filled in one step.
    await waitFor("the rename field", () => shell.execute("model", `
      const card = document.querySelector(arguments[0]);
      if (!card) return false;
      card.querySelector('.model-rename-btn').click();
      const input = card.querySelector('.model-rename-input');
      if (!input) return false;
      input.value = '小春';
      input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter' }));
      return true;`, [cardOf(key)]));
    await waitFor("the new name on the card", async () =>
      (await shell.execute("model", "return document.querySelector(arguments[0] + ' .model-name')?.textContent", [cardOf(key)])) === "小春");
    const shown = readConfig(desktop).character_type;
    const shownCard = cardOf(shown);
    await shell.execute("model", "const b = document.querySelector(arguments[0] + ' .model-delete-btn'); b.click(); b.click();", [shownCard]);
    await waitFor("the card to go", async () => !(await shell.execute("model", "return !!document.querySelector(arguments[0])", [shownCard])));
    await waitFor("the default model on the stage", async () => {
      const state = await shell.execute("main", "return window.__live2dDebugState");
      return state.currentCharacter === "mao_pro_zh" && readConfig(desktop).character_type === "mao_pro_zh";
    }, { timeout: 120_000 });
    const [, text] = await status();
    assert.match(text, /^已删除“.*”及其文件。/);
    await shell.screenshot("model", path.join(shots, "after-delete.png"));
  });
});
