// The companion speaks: the real shell under Xvfb (no sound device), the real backend with its
// built-in voice, and a fake OpenAI-compatible language model that answers with feeling tags. With
// "语音回复" on, the character window shows each feeling, speaks and moves its mouth; the chat
// never shows a tag; closing the chat stops the voice.
// Run: NUVOLET_BUILD_DIR=<build> node --test tests/app/voice.e2e.mjs
import assert from "node:assert/strict";
import { mkdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { startFakeOpenAi, taggedReply } from "../support/fake-openai.mjs";
import { Desktop, Shell, noonZone, artifactsDir, sleep, waitFor } from "./harness.mjs";
import { appSkipReason, readConfig, fakeLlmEnv } from "./flows.mjs";

const skip = appSkipReason();

const shots = process.env.NUVOLET_VOICE_SHOTS ?? path.join(artifactsDir, "voice");

const debugState = (shell) =>
  shell.execute("main", "const s = window.__live2dDebugState; return { speaking: s.speaking, mouthOpen: s.mouthOpen, lastEmotion: s.lastEmotion, latency: s.lastSpeechLatencyMs };");
const transcript = (shell) =>
  shell.execute("chat", "return [...document.querySelectorAll('#chat-messages .message')].map((m) => m.querySelector('.message-content').textContent)");

/** Samples the character window's debug state every 50 ms until `until` answers true. */
async function watch(shell, until, timeout = 60_000) {
  const seen = [];
  const end = Date.now() + timeout;
  for (;;) {
    const state = await debugState(shell);
    seen.push(state);
    if (await until(state, seen)) return seen;
    if (Date.now() > end) throw new Error(`timed out; last state ${JSON.stringify(state)}`);
    await sleep(50);
  }
}

async function send(shell, message) {
  await shell.execute(
    "chat",
    "const el = document.getElementById('chat-input'); el.value = arguments[0]; document.getElementById('send-btn').click();",
    [message],
  );
}

describe("the companion speaks and shows what it feels", { skip, timeout: 600_000 }, () => {
  const desktop = new Desktop();
  // Noon where the shell runs: sleep time (23 to 6 h) keeps the voice silent.
  const shell = new Shell(desktop, { env: { TZ: noonZone() } });
  let llm;
  before(async () => {
    mkdirSync(shots, { recursive: true });
    llm = await startFakeOpenAi({ reply: "好的。" });
    await desktop.start({
      backendEnv: fakeLlmEnv(llm),
    });
    await shell.start();
    await waitFor("the first-run panel", () =>
      shell.execute("main", "return document.getElementById('first-run-panel').classList.contains('visible')"),
    );
    await shell.execute("main", "const el = document.getElementById('creator-name-input'); el.value = '小声'; el.dispatchEvent(new Event('input', { bubbles: true }));");
    await shell.execute("main", "document.getElementById('creator-submit-btn').click()");
    await waitFor("the character", () => shell.execute("main", "return window.__live2dDebugState?.idleActive === true"), { timeout: 90_000 });
  }, { timeout: 240_000 });
  after(async () => {
    await shell.stop();
    await desktop.stop();
    await llm?.close();
  });

  test("语音回复 is off by default and stored in the record when turned on", async () => {
    await shell.invoke("main", "show_settings_window");
    await waitFor("the voice list", () => shell.execute("settings", "return document.getElementById('voice-select').options.length > 1"));
    assert.equal(await shell.execute("settings", "return document.getElementById('voice-enabled-toggle').checked"), false);
    await shell.execute("settings", "const el = document.getElementById('voice-enabled-toggle'); el.checked = true; el.dispatchEvent(new Event('change', { bubbles: true }));");
    await waitFor("voice_enabled on file", () => readConfig(desktop).voice_enabled === true);
    await shell.invoke("main", "hide_settings_window");
    await sleep(1000); // the character window re-reads the record
  });

  test("a tagged reply is spoken: feelings shown, the mouth moves with the voice, no tag in the chat", async () => {
    llm.set({ reply: taggedReply([["joy", "你好呀！今天天气真好，我们出去走走吧。"], ["sad", "不过我有点累了。"]]) });
    await shell.invoke("main", "show_chat_window");
    await send(shell, "今天怎么样？");
    let shot = false;
    const seen = await watch(shell, async (state, all) => {
      if (!shot && state.speaking && state.mouthOpen > 0.2) {
        shot = true;
        await shell.screenshot("main", path.join(shots, "speaking.png"));
      }
      return all.some((s) => s.speaking) && !state.speaking && state.lastEmotion === "sad";
    });
    const emotions = [...new Set(seen.map((s) => s.lastEmotion).filter((e) => e !== ""))];
    assert.deepEqual(emotions, ["joy", "sad"]);
    assert.ok(seen.some((s) => s.speaking), "speaking");
    assert.ok(Math.max(...seen.map((s) => s.mouthOpen)) > 0.3, "the mouth opened");
    const last = seen.at(-1);
    assert.equal(last.mouthOpen, 0);
    assert.equal(typeof last.latency, "number", "the built-in voice played");
    console.log(`FIGURE voice: first sentence complete -> its audio starting ${last.latency} ms`);
    const shown = await transcript(shell);
    assert.equal(shown.at(-1), "你好呀！今天天气真好，我们出去走走吧。不过我有点累了。");
    assert.ok(!shown.some((t) => /\[(joy|sad)\]/.test(t)), "no tag shown");
    const history = readFileSync(path.join(desktop.env.XDG_DATA_HOME, "com.nuvolet.desktop", "frontend-history.json"), "utf8");
    assert.ok(!history.includes("[joy]") && !history.includes("[sad]"), "no tag stored");
  });

  test("closing the chat stops the voice at once", async () => {
    llm.set({ reply: taggedReply([["thinking", "让我想想。这个问题有点复杂，我们一步一步来看，先从第一点开始说起吧。"]]) });
    await send(shell, "解释一下");
    await watch(shell, (state) => state.speaking && state.mouthOpen > 0);
    await shell.execute("chat", "document.querySelector('#chat-window .close-btn').click()");
    const seen = await watch(shell, (state) => !state.speaking, 5_000);
    assert.equal(seen.at(-1).mouthOpen, 0);
    await sleep(1500);
    assert.equal((await debugState(shell)).speaking, false, "the rest of the reply is not spoken");
  });
});
