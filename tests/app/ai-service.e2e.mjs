// Whole-application flow of connecting a language model as a new user does: the first run offers
// the local service it found, the settings window's AI page is filled, tested and saved, and the
// next message is answered by that model without a restart; then the key is made wrong and the
// chat says why, with 重试. The real shell under Xvfb, the real backend, and a stand-in
// OpenAI-compatible service on loopback that plays the local one.
// Run: NUVOLET_BUILD_DIR=<build> node --test tests/app/ai-service.e2e.mjs
// Screenshots go to NUVOLET_SHOTS_DIR (default: the build's e2e-artifacts folder).
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { startFakeOpenAi } from "../support/fake-openai.mjs";
import { Desktop, Shell, artifactsDir, sleep, waitFor } from "./harness.mjs";
import { appSkipReason, backendJson, edit, transcript } from "./flows.mjs";

const skip = appSkipReason();
const shotsDir = process.env.NUVOLET_SHOTS_DIR || artifactsDir;
const KEY = "sk-local-right-5678";
const WRONG = "sk-local-wrong-0000";

const SHOW = { main: "show_main_window", chat: "show_chat_window", settings: "show_settings_window" };
async function shot(shell, label, name) {
  await shell.invoke("main", SHOW[label]);
  await sleep(800);
  await shell.screenshot(label, path.join(shotsDir, name));
}

const click = (shell, label, selector) =>
  shell.execute(label, "const el = document.querySelector(arguments[0]); if (!el) return false; el.click(); return true;", [selector]);
const textOf = (shell, label, selector) =>
  shell.execute(label, "const el = document.querySelector(arguments[0]); return el ? el.textContent : null;", [selector]);

async function send(shell, message) {
  await edit(shell, "chat", "chat-input", message);
  await shell.execute("chat", "document.getElementById('send-btn').click()");
}

describe("a language model connected in the settings window", { skip, timeout: 900_000 }, () => {
  const desktop = new Desktop();
  let llm;
  let shell;
  before(async () => {
    mkdirSync(shotsDir, { recursive: true });
    llm = await startFakeOpenAi({ reply: "你好呀，我是本机的模型。" });
    // The stand-in plays the local Ollama the first run looks for.
    await desktop.start({ backendEnv: { NUVOLET_DETECT_HOSTS: `ollama=${llm.url.replace(/\/v1$/, "")}`, DBUS_SESSION_BUS_ADDRESS: "" } });
    shell = new Shell(desktop);
    await shell.start();
  }, { timeout: 240_000 });
  after(async () => {
    await shell?.stop();
    await desktop.stop();
    await llm?.close();
  });

  test("the first run offers the local service it found, and can be skipped", async () => {
    const panelShown = () => shell.execute("main", "return document.getElementById('first-run-panel').classList.contains('visible')");
    await waitFor("the first-run panel", panelShown);
    await edit(shell, "main", "creator-name-input", "小云");
    await shell.execute("main", "document.getElementById('creator-submit-btn').click()");
    await waitFor("the AI step", () => shell.execute("main", "return !document.getElementById('first-run-ai-step').hidden"));
    const offer = await waitFor("the detected service", async () => {
      const t = await textOf(shell, "main", "#first-run-ai-detected");
      return t && t.includes("Ollama") && t.includes("fake") ? t : null;
    });
    assert.match(offer, /检测到本机 Ollama/);
    await shot(shell, "main", "ai-first-run-offer.png");
    await click(shell, "main", "#first-run-ai-skip-btn");
    await waitFor("the creator to close", async () => !(await panelShown()));
    assert.equal((await backendJson(desktop, "/ai/config")).llm.provider, "", "skipping connects nothing");
  });

  test("before a service is connected the offline companion answers and the chat says so once", async () => {
    await shell.invoke("main", "show_chat_window");
    await send(shell, "你好");
    await waitFor("the offline note", async () => ((await textOf(shell, "chat", "#chat-messages")) ?? "").includes("离线"));
    assert.equal(llm.requests.filter((r) => r.path.endsWith("/chat/completions")).length, 0);
  });

  test("the AI page is filled from a preset, the models fetched, the connection tested and saved", async () => {
    await shell.invoke("main", "show_settings_window");
    await waitFor("the AI section", () => click(shell, "settings", '#settings-nav .settings-nav-btn[data-section="ai"]'));
    await edit(shell, "settings", "ai-provider", "custom");
    await edit(shell, "settings", "ai-base-url", llm.url);
    await edit(shell, "settings", "ai-api-key", KEY);
    llm.requireKey(KEY);
    await click(shell, "settings", "#ai-fetch-models-btn");
    await waitFor("the model list", () =>
      shell.execute("settings", "return [...document.querySelectorAll('#ai-model-list option')].map((o) => o.value).includes('fake')"));
    await edit(shell, "settings", "ai-model", "fake");
    await click(shell, "settings", "#ai-test-btn");
    const result = await waitFor("the test's result", async () => {
      const t = await textOf(shell, "settings", "#ai-test-result");
      return t && !t.includes("正在测试") && t.trim() ? t : null;
    });
    assert.match(result, /你好呀/, result);
    await shot(shell, "settings", "ai-page-tested.png");
    await click(shell, "settings", "#ai-save-btn");
    const saved = await waitFor("the saved configuration", async () => {
      const c = (await backendJson(desktop, "/ai/config")).llm;
      return c.model === "fake" && c.has_key ? c : null;
    });
    assert.equal(saved.base_url, llm.url);
    assert.equal(saved.key_hint, "••••5678");
    const page = await shell.execute("settings", "return document.body.innerHTML");
    assert.ok(!page.includes(KEY), "the key is not in the page after saving");
  });

  test("the next message is answered by the connected model, with the key, without a restart", async () => {
    await shell.invoke("main", "show_chat_window");
    const before = (await transcript(shell)).length;
    llm.set({ reply: "你好呀，我是本机的模型。" });
    await send(shell, "现在是谁在回答我？");
    await waitFor("the model's reply", async () => {
      const list = await transcript(shell);
      return list.length >= before + 2 && list[before + 1][1] === "你好呀，我是本机的模型。" && !list[before + 1][0].includes("loading");
    });
    const asked = llm.requests.filter((r) => r.path.endsWith("/chat/completions")).at(-1);
    assert.equal(asked.headers.authorization, `Bearer ${KEY}`);
    assert.match(asked.body.messages[0].content, /现在是\d{4}年\d{1,2}月\d{1,2}日 星期/);
  });

  test("a wrong key is a failure with its cause and 重试, never the companion's words", async () => {
    await shell.invoke("main", "show_settings_window");
    await edit(shell, "settings", "ai-api-key", WRONG);
    await click(shell, "settings", "#ai-save-btn");
    await waitFor("the wrong key saved", async () => (await backendJson(desktop, "/ai/config")).llm.key_hint === "••••0000");
    await shell.invoke("main", "show_chat_window");
    const before = (await transcript(shell)).length;
    await send(shell, "你还在吗？");
    const failed = await waitFor("the failure status", () =>
      shell.execute("chat", "const f = document.querySelector('#chat-messages .reply-failed'); return f ? f.textContent : null;"));
    assert.match(failed, /密钥/, failed);
    assert.match(failed, /重试/);
    assert.match(failed, /AI 服务设置/);
    // The transcript keeps the status's actions in view.
    await waitFor("重试 in view", () => shell.execute("chat", `
      const list = document.getElementById('chat-messages').getBoundingClientRect();
      const retry = document.querySelector('#chat-messages .reply-failed .retry-btn').getBoundingClientRect();
      return retry.top >= list.top && retry.bottom <= list.bottom + 1;`), { timeout: 5_000 });
    const list = await transcript(shell);
    assert.equal(list[before][1], "你还在吗？");
    const history = await backendJson(desktop, "/history?limit=5");
    const last = history.at(-1);
    assert.equal(last.role, "user", "nothing was stored as the companion's reply");
    assert.equal(last.error?.kind, "auth");
    assert.ok(!JSON.stringify(history).includes(WRONG), "the key is in no history entry");
    await shot(shell, "chat", "ai-chat-wrong-key.png");

    // Mended in the settings, 重试 answers in place of the status.
    await shell.invoke("main", "show_settings_window");
    await edit(shell, "settings", "ai-api-key", KEY);
    await click(shell, "settings", "#ai-save-btn");
    await waitFor("the right key saved", async () => (await backendJson(desktop, "/ai/config")).llm.key_hint === "••••5678");
    await shell.invoke("main", "show_chat_window");
    await click(shell, "chat", "#chat-messages .reply-failed .retry-btn");
    await waitFor("the reply after 重试", async () => {
      const now = await transcript(shell);
      return now.some(([c, t]) => t === "你好呀，我是本机的模型。" && !c.includes("loading")) &&
        !(await shell.execute("chat", "return !!document.querySelector('#chat-messages .reply-failed')"));
    });
  });
});
