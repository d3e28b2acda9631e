// Figures of the spoken reply in the real shell (Xvfb, no sound device) with the built-in voice:
// for each reply, the time from its first sentence being complete in the chat window to that
// sentence's audio starting in the character window (fetch, synthesis, decoding, handing the
// samples to the audio output). Every reply's first sentence is new, so the backend's audio cache
// never answers. Prints JSON; asserts nothing.
// Run: NUVOLET_BUILD_DIR=<build> node tests/app/voice-figures.mjs [replies]
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";

import { startFakeOpenAi, taggedReply } from "../support/fake-openai.mjs";
import { Desktop, Shell, noonZone, backendBinary, shellBinary, sleep, waitFor } from "./harness.mjs";

const replies = Number(process.argv[2] ?? 8);
if (!existsSync(shellBinary) || !existsSync(backendBinary)) {
  console.error(`build the shell and the backend first (${shellBinary})`);
  process.exit(1);
}

const FIRST = ["你好呀！", "今天真不错。", "我在这里呢！", "好久不见啊。", "让我想想。", "真的吗？", "太好了！", "慢慢来吧。", "没关系的。", "我也这么想。"];

const llm = await startFakeOpenAi({ reply: "好的。" });
const desktop = new Desktop();
await desktop.start({ backendEnv: { NUVOLET_LLM_BASE_URL: llm.url, NUVOLET_LLM_MODEL: "fake", NUVOLET_LLM_API_KEY: "k" } });
const dataDir = path.join(desktop.env.XDG_DATA_HOME, "com.nuvolet.desktop");
// Noon where the shell runs: sleep time (23 to 6 h) keeps the voice silent.
const shell = new Shell(desktop, { env: { TZ: noonZone() } });
const figures = [];
try {
  await shell.start();
  await waitFor("the first-run panel", () => shell.execute("main", "return document.getElementById('first-run-panel').classList.contains('visible')"));
  await shell.execute("main", "const el = document.getElementById('creator-name-input'); el.value = '小声'; el.dispatchEvent(new Event('input', { bubbles: true })); document.getElementById('creator-submit-btn').click();");
  await waitFor("the character", () => shell.execute("main", "return window.__live2dDebugState?.idleActive === true"), { timeout: 90_000 });
  await shell.execute("settings", "const el = document.getElementById('voice-enabled-toggle'); el.checked = true; el.dispatchEvent(new Event('change', { bubbles: true }));");
  await waitFor("voice_enabled on file", () => JSON.parse(readFileSync(path.join(dataDir, "frontend-config.json"), "utf8")).voice_enabled === true);
  await sleep(1500);
  await shell.invoke("main", "show_chat_window");
  for (let i = 0; i < replies; i++) {
    const first = `${FIRST[i % FIRST.length]}${"第".repeat(1 + Math.floor(i / FIRST.length))}`;
    llm.set({ reply: taggedReply([["joy", first], ["neutral", "后面还有一句话。"]]) });
    await shell.execute("main", "window.__live2dDebugState.lastSpeechLatencyMs = null");
    await shell.execute("chat", "const el = document.getElementById('chat-input'); el.value = arguments[0]; document.getElementById('send-btn').click();", [`第${i}次`]);
    const ms = await waitFor("the voice", () => shell.execute("main", "return window.__live2dDebugState.lastSpeechLatencyMs"), { timeout: 30_000 });
    figures.push(ms);
    await waitFor("the end of the reply", async () => !(await shell.execute("main", "return window.__live2dDebugState.speaking")), { timeout: 30_000 });
  }
} finally {
  await shell.stop();
  await desktop.stop();
  await llm.close();
}
const sorted = [...figures].sort((a, b) => a - b);
const result = {
  what: "first sentence complete -> its audio starting (ms), built-in voice, real shell",
  replies: figures,
  median: sorted[Math.floor(sorted.length / 2)],
  max: sorted.at(-1),
};
console.log(JSON.stringify(result));
if (process.env.NUVOLET_FIGURES_OUT) writeFileSync(process.env.NUVOLET_FIGURES_OUT, JSON.stringify(result));
