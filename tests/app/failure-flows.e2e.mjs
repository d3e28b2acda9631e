// Whole-application flows of things going wrong: the backend going away in the middle of a reply
// and between messages, messages sent in a hurry, a model whose files cannot be fetched, the
// active companion changed by another client, and a backend that comes up after the application.
// What the user is told must be true, and every window must tell the same. The real shell under
// Xvfb, the real backend, and a fake OpenAI-compatible language model on loopback.
// Run: NUVOLET_BUILD_DIR=<build> node --test tests/app/failure-flows.e2e.mjs
// Screenshots go to NUVOLET_SHOTS_DIR (default: the build's e2e-artifacts folder).
import assert from "node:assert/strict";
import { mkdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { startFakeOpenAi } from "../support/fake-openai.mjs";
import { Desktop, Shell, artifactsDir, backendFetch, sleep, waitFor } from "./harness.mjs";
import { appSkipReason, dataFile, readConfig, backendJson, edit, text, finishFirstRun, transcript, fakeLlmEnv } from "./flows.mjs";

const skip = appSkipReason();

const shotsDir = process.env.NUVOLET_SHOTS_DIR || artifactsDir;
const CANNED = ["嗯嗯，我明白了！", "这个话题很有趣呢～", "让我想想... 🤔", "你说得对！", "好哒，交给我吧！"];
const UNREACHABLE = "我暂时连不上伙伴服务…";

const readHistory = (desktop) =>
  JSON.parse(readFileSync(dataFile(desktop, "frontend-history.json"), "utf8")).map((e) => [e.role, e.content]);

// Ends the backend at once, as a crash or a stopped service would.
async function killBackend(desktop) {
  const child = desktop.backend;
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  await new Promise((resolve) => {
    child.once("exit", resolve);
    child.kill("SIGKILL");
  });
}

async function send(shell, message) {
  await edit(shell, "chat", "chat-input", message);
  await shell.execute("chat", "document.getElementById('send-btn').click()");
}

// Waits until the transcript has stopped changing and nothing is loading; answers it.
async function settledTranscript(shell, what, timeout = 60_000) {
  let seen = null;
  return waitFor(what, async () => {
    const list = await transcript(shell);
    const key = JSON.stringify(list);
    const still = key === seen && !list.some(([c]) => c.includes("loading"));
    seen = key;
    if (!still) await sleep(500);
    return still ? list : null;
  }, { timeout });
}

// A screenshot of a window, shown first (a hidden window has nothing to take).
const SHOW = { main: "show_main_window", chat: "show_chat_window", settings: "show_settings_window" };
async function shot(shell, label, name) {
  await shell.invoke("main", SHOW[label]);
  await sleep(800);
  await shell.screenshot(label, path.join(shotsDir, name));
}

const characterSize = async (shell) => (await shell.post("main", { type: "window", op: "innerSize" })).value;

describe("failures look like failures, and every window agrees", { skip, timeout: 1_200_000 }, () => {
  const desktop = new Desktop();
  let llm;
  before(async () => {
    mkdirSync(shotsDir, { recursive: true });
    llm = await startFakeOpenAi({ reply: "你好呀。" });
    await desktop.start({
      backendEnv: fakeLlmEnv(llm),
    });
  });
  after(async () => {
    await desktop.stop();
    await llm?.close();
  });

  describe("a first day with a backend that goes away", () => {
    const shell = new Shell(desktop, { args: ["--no-backend"] });
    before(async () => {
      await shell.start();
      await finishFirstRun(shell, "Nova");
      await waitFor("the character", async () => shell.stderr.includes("Live2D 模型加载成功"), { timeout: 60_000 });
    }, { timeout: 240_000 });
    after(() => shell.stop());

    test("a message sent while a reply streams waits for it: each reply right after its message, everywhere", async () => {
      const first = "第一段回答会慢慢地一点一点地说出来，请耐心等一下哦。";
      llm.set({ reply: first, pieceDelayMs: 250 });
      await send(shell, "第一句");
      await waitFor("the first reply to begin", async () => {
        const list = await transcript(shell);
        return list.length === 2 && list[1][1] !== "" && !list[1][0].includes("loading");
      });
      llm.set({ reply: "第二个回答。" });
      await send(shell, "第二句");
      const list = await settledTranscript(shell, "both replies");
      assert.deepEqual(list.map(([, t]) => t), ["第一句", first, "第二句", "第二个回答。"]);
      await waitFor("the history on file", () => readHistory(desktop).length === 4);
      assert.deepEqual(readHistory(desktop), [["user", "第一句"], ["assistant", first], ["user", "第二句"], ["assistant", "第二个回答。"]]);
      const stored = (await backendJson(desktop, "/history?limit=10")).map((m) => [m.role, m.content]);
      assert.deepEqual(stored.slice(-4), [["user", "第一句"], ["assistant", first], ["user", "第二句"], ["assistant", "第二个回答。"]]);
    });

    test("a reply whose stream breaks keeps what arrived, marked cut off, with nothing made up or posted again", async () => {
      const long = "从前有一座山，山里有一座庙，庙里有个老和尚在给小和尚讲故事，讲的是什么呢？";
      llm.set({ reply: long, pieceDelayMs: 300 });
      const before = (await transcript(shell)).length;
      await send(shell, "讲个长故事");
      await waitFor("some of the reply", async () => {
        const reply = (await transcript(shell))[before + 1];
        return reply && !reply[0].includes("loading") && reply[1].length >= 3;
      });
      await killBackend(desktop);
      const list = await settledTranscript(shell, "the broken reply to settle");
      const [classes, shown] = list[before + 1];
      assert.match(classes, /cut-off/, `${JSON.stringify(list.slice(before))}\n${shell.stderr.split("\n").filter((l) => /stream|Stream|发送|broke/.test(l)).join("\n")}`);
      assert.ok(long.startsWith(shown) && shown.length < long.length, `a part of the reply: ${shown}`);
      assert.equal(list.length, before + 2, "no second reply after the first half");
      assert.ok(!CANNED.some((c) => list.some(([, t]) => t.includes(c))), "no canned line");
      const note = await text(shell, "chat", "#chat-messages .message.cut-off .message-note");
      assert.equal(note, "（回复中断了）");
      await shot(shell, "chat", "chat-reply-cut-off.png");
    });

    test("with the backend gone a message gets a status with 重试, not a reply; the retry answers once it is back", async () => {
      await killBackend(desktop);
      const before = (await transcript(shell)).length;
      await send(shell, "还在吗");
      const list = await settledTranscript(shell, "the failure");
      assert.deepEqual(list.slice(before), [["message user", "还在吗"], ["message status reply-failed", UNREACHABLE]]);
      await waitFor("the message on file", () => JSON.stringify(readHistory(desktop).at(-1)) === JSON.stringify(["user", "还在吗"]));
      await sleep(500);
      assert.deepEqual(readHistory(desktop).at(-1), ["user", "还在吗"], "no made-up reply stored");
      assert.equal(
        await shell.execute("chat", "return document.querySelector('#chat-messages .reply-failed .retry-btn')?.textContent ?? null"),
        "重试",
      );
      await shot(shell, "chat", "chat-backend-gone.png");

      llm.set({ reply: "我在呢。" });
      await desktop.startBackend();
      await shell.execute("chat", "document.querySelector('#chat-messages .reply-failed .retry-btn').click()");
      const after = await settledTranscript(shell, "the retried reply");
      assert.deepEqual(after.slice(before).map(([, t]) => t), ["还在吗", "我在呢。"]);
      assert.deepEqual(readHistory(desktop).slice(-2), [["user", "还在吗"], ["assistant", "我在呢。"]]);
      llm.set({ reply: "好的。" });
      await send(shell, "那就好");
      const next = await settledTranscript(shell, "the next reply");
      assert.deepEqual(next.slice(-2).map(([, t]) => t), ["那就好", "好的。"]);
      await shot(shell, "chat", "chat-backend-back.png");
    });

    test("a model whose files cannot be fetched shows the default meanwhile; the choice is kept and shown once they can", async () => {
      // A step up from the start, so the next start has a stored scale for this model.
      await shell.execute("settings", "document.getElementById('scale-increase-btn').click()");
      await waitFor("the stored scale", () => readConfig(desktop).character_scales?.mao_pro_zh === 1.05);

      const [entry] = await backendJson(desktop, "/models/catalog");
      const installed = await backendFetch(`${desktop.env.NUVOLET_BACKEND_URL}/models/catalog/install`, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ model_key: entry.key }),
      });
      assert.ok(installed.ok, `install: ${installed.status}`);
      const imported = await backendJson(desktop, "/models/imported");
      const key = `imported:${imported.at(-1).id}`;
      await shell.post("model", { type: "emit", event: "models-changed", payload: null, target: "main" });
      await sleep(1_000);
      await killBackend(desktop);
      await shell.post("model", { type: "emit", event: "model-switch-requested", payload: { modelKey: key }, target: "main" });
      await waitFor("the fallback notice", async () =>
        String(await text(shell, "main", "#bootstrap-error-banner")).includes("先用默认形象"));
      assert.equal(await shell.execute("main", "return window.__live2dDebugState.currentCharacter"), "mao_pro_zh");
      // A save meanwhile (a scale step) keeps the user's choice on file.
      await shell.execute("settings", "document.getElementById('scale-increase-btn').click()");
      await sleep(1_500);
      assert.equal(readConfig(desktop).character_type, key);
      await shot(shell, "main", "character-model-fallback.png");

      await desktop.startBackend();
      await waitFor("the chosen model", async () =>
        (await shell.execute("main", "return window.__live2dDebugState.currentCharacter")) === key, { timeout: 60_000 });
      await waitFor("the notice gone", async () =>
        !(await shell.execute("main", "return document.getElementById('bootstrap-error-banner').classList.contains('visible')")));
      assert.equal(readConfig(desktop).character_type, key);
      // Back to the packaged model for what follows.
      await shell.post("model", { type: "emit", event: "model-switch-requested", payload: { modelKey: "mao_pro_zh" }, target: "main" });
      await waitFor("mao again", () => readConfig(desktop).character_type === "mao_pro_zh");
    });
  });

  describe("the next start: companion changed by another client, backend up only after the application", () => {
    const shell = new Shell(desktop, { args: ["--no-backend"] });
    before(async () => {
      const { id } = await backendJson(desktop, "/companions", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ name: "小林", character_type: "mao_pro_zh", personality_tags: ["元气"], interaction_mode: "daily" }),
      });
      await backendFetch(`${desktop.env.NUVOLET_BACKEND_URL}/companions/${id}/activate`, { method: "POST" });
      await killBackend(desktop);
      await shell.start();
      await sleep(4_000);
      await desktop.startBackend();
      await waitFor("the character", async () => shell.stderr.includes("Live2D 模型加载成功"), { timeout: 90_000 });
    }, { timeout: 240_000 });
    after(() => shell.stop());

    test("every window shows the active companion, whichever read the record first", async () => {
      await waitFor("the chat title", async () => (await text(shell, "chat", "#chat-title")) === "小林", { timeout: 30_000 });
      await waitFor("the settings form", async () => (await text(shell, "settings", "#character-name-input")) === "小林", { timeout: 10_000 })
        .catch(() => {});
      assert.equal(await text(shell, "settings", "#character-name-input"), "小林");
      assert.match(String(await text(shell, "settings", "#active-companion-summary")), /小林/);
    });

    test("the settings window recovers completely: its companions, and scale steps that resize the character", async () => {
      await waitFor("the companion list", async () =>
        (await shell.execute("settings", "return document.querySelectorAll('#companion-list .companion-list-item').length")) === 2,
      { timeout: 30_000 });
      const before = await characterSize(shell);
      assert.deepEqual([before.width, before.height], [504, 756], "the stored scale of the model");
      assert.equal(await text(shell, "settings", "#scale-value"), "105%");
      await shell.execute("settings", "document.getElementById('scale-increase-btn').click()");
      await waitFor("the character window to grow", async () => (await characterSize(shell)).height > before.height, { timeout: 15_000 });
      const grown = await characterSize(shell);
      assert.deepEqual([grown.width, grown.height], [528, 792]);
      await shot(shell, "settings", "settings-late-backend.png");
    });
  });
});
