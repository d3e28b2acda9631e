#!/usr/bin/env node
// The character on a desktop: the real shell under Xvfb with the real backend.
// Creates a companion, starts the shell, waits for the model, takes pictures of
// the desktop with the character and with the model window, and prints the
// CPU time of all the application's processes and the web process memory with
// the character at rest, talking and drawn at the full rate, with the cost of
// a frame split into its parts and how every blink was drawn.
// Usage: NUVOLET_BUILD_DIR=<build> node tests/browser/stage/shell-shots.mjs [seconds=60] [model key=mao_pro_zh]
import { readFileSync, readdirSync } from "node:fs";
import path from "node:path";
import { Desktop, Shell, artifactsDir, backendBinary, backendFetch, cpuMs, descendants, requiredToolsMissing, shellBinary, sleep, waitFor } from "../../app/harness.mjs";
import { commandName } from "../../app/figures-support.mjs";
import { FRAME_PROBE, READ_FRAMES, summarize } from "./frame-probe.mjs";

const LOADED = "✅ Live2D 模型加载成功";

const restSeconds = Number(process.argv[2] ?? 60);
const modelKey = process.argv[3] ?? "mao_pro_zh";
const missing = requiredToolsMissing();
for (const file of [shellBinary, backendBinary]) {
  try {
    readFileSync(file, { flag: "r" }).length;
  } catch {
    missing.push(file);
  }
}
if (missing.length > 0) {
  console.log(JSON.stringify({ skipped: `missing: ${missing.join(", ")}` }));
  process.exit(0);
}

// CPU ticks of every thread of a process by "process/thread" name: where the time goes
// (the web process's main thread runs the page; compositing and GL rasterising run on others).
function threadTicks(pid, name) {
  const out = new Map();
  try {
    for (const tid of readdirSync(`/proc/${pid}/task`)) {
      try {
        const stat = readFileSync(`/proc/${pid}/task/${tid}/stat`, "utf8");
        const thread = stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")"));
        const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
        const key = `${name}/${Number(tid) === pid ? "main" : thread}`;
        out.set(key, (out.get(key) ?? 0) + Number(fields[11]) + Number(fields[12]));
      } catch {}
    }
  } catch {}
  return out;
}

function rssMiB(pid) {
  try {
    return Math.round(Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, "utf8"))[1]) / 1024);
  } catch {
    return 0;
  }
}

const desktop = await new Desktop().start();
let shell;
try {
  const base = desktop.env.NUVOLET_BACKEND_URL;
  const created = await backendFetch(`${base}/companions`, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify({ name: "Mao", character_type: "mao_pro_zh", personality_tags: ["温柔"], interaction_mode: "work" }),
  }).then((r) => r.json());
  await backendFetch(`${base}/companions/${encodeURIComponent(String(created.id))}/activate`, { method: "POST" });

  shell = await new Shell(desktop).start();
  const started = Date.now();
  await waitFor("the character", async () => shell.stderr.includes("Live2D 模型加载"), { timeout: 90_000 });
  const loadMs = Date.now() - started;
  if (modelKey !== "mao_pro_zh") {
    await shell.post("model", { type: "emit", event: "model-switch-requested", payload: { modelKey }, target: "main" });
    await waitFor("the second model", async () => shell.stderr.split("✅ Live2D 模型加载成功").length > 2, { timeout: 90_000 });
  }
  await sleep(4000);
  // The window as the X server shows it: the page and the character the shell may draw under it
  // (a transparent window without a compositor shows on black).
  const desktopShot = path.join(artifactsDir, "stage-character.png");
  const window = (await desktop.windows()).find((w) => w.title === "Nuvolet");
  await desktop.x("import", ["-window", window.id, desktopShot]);

  // Per-frame figures: the probe goes in, then Mao is loaded again so that the probe sees her runtime model.
  await shell.execute("main", FRAME_PROBE);
  const loadsBefore = shell.stderr.split(LOADED).length;
  await shell.post("model", { type: "emit", event: "model-switch-requested", payload: { modelKey }, target: "main" });
  await waitFor("the model loaded again", async () => shell.stderr.split(LOADED).length > loadsBefore, { timeout: 90_000 });
  await sleep(6000);

  async function measure(seconds) {
    const processes = descendants(shell.process.pid).map((pid) => ({ pid, name: commandName(pid) }));
    const since = await shell.execute("main", "return performance.now()");
    const before = new Map(processes.map((p) => [p.pid, cpuMs(p.pid)]));
    const threadsBefore = processes.map((p) => threadTicks(p.pid, p.name));
    const t0 = Date.now();
    await sleep(seconds * 1000);
    const elapsed = (Date.now() - t0) / 1000;
    const perProcess = processes.map((p) => ({
      ...p,
      cpuSeconds: (cpuMs(p.pid) - (before.get(p.pid) ?? 0)) / 1000,
      rssMiB: rssMiB(p.pid),
    }));
    const threads = new Map();
    processes.forEach((p, i) => {
      for (const [key, ticks] of threadTicks(p.pid, p.name)) {
        threads.set(key, (threads.get(key) ?? 0) + (ticks - (threadsBefore[i].get(key) ?? 0)) / 100);
      }
    });
    const frames = (await shell.execute("main", READ_FRAMES, [since])) ?? [];
    const cpu = perProcess.reduce((s, p) => s + p.cpuSeconds, 0);
    const drawn = frames.filter((f) => f.drew).length;
    return {
      seconds: Math.round(elapsed * 10) / 10,
      cpuSecondsTotal: Math.round(cpu * 100) / 100,
      // The page's part of a frame (runtime update, motions and physics, drawing) is wall time in its
      // animation frames; the threads' CPU shows the rest (compositing, rasterising, the shell).
      ...summarize(frames, elapsed),
      cpuMsPerDrawnFrame: drawn > 0 ? Math.round((cpu / drawn) * 10000) / 10 : null,
      cpuSecondsByThread: Object.fromEntries(
        [...threads].filter(([, v]) => v >= 0.05).sort((a, b) => b[1] - a[1]).slice(0, 10).map(([k, v]) => [k, Math.round(v * 100) / 100]),
      ),
      perProcess: perProcess.filter((p) => p.cpuSeconds > 0 || p.rssMiB > 0),
    };
  }

  // At rest: no pointer, no talking; the shell and its web processes.
  const rest = await measure(restSeconds);
  // Talking: a reply every 4.8 s, sent from the chat window as the conversation does.
  const text = "好的，我来帮你整理一下今天的安排，先把最重要的事情放在上午完成，下午再慢慢处理剩下的小事情吧。";
  const talk = () => shell.post("chat", { type: "emit", event: "companion-talk-requested", payload: { text }, target: "main" });
  await talk();
  const talker = setInterval(() => void talk().catch(() => undefined), 4800);
  const talking = await measure(restSeconds);
  clearInterval(talker);
  await sleep(6000);
  // A press held on the character keeps the stage at full rate: the uncapped 60 fps loop.
  await shell.execute("main", "document.getElementById('character-hit-area').dispatchEvent(new PointerEvent('pointerdown', {button: 0, bubbles: true, screenX: 10, screenY: 10}))");
  const full = await measure(restSeconds);
  await shell.execute("main", "window.dispatchEvent(new PointerEvent('pointerup', {button: 0, bubbles: true}))");

  await shell.post("main", { type: "invoke", cmd: "show_model_window", args: {} });
  await shell.post("main", { type: "emit", event: "model-open-requested", payload: null, target: "model" });
  await sleep(3000);
  const modelShot = path.join(artifactsDir, "stage-model-window.png");
  await shell.screenshot("model", modelShot);

  const loaded = shell.stderr.split("\n").filter((l) => /Live2D|ACTION|COMPANION_STATE/.test(l)).slice(0, 12);
  console.log(
    JSON.stringify(
      {
        model: modelKey,
        stageLoadedAfterMs: loadMs,
        rest,
        talking,
        uncapped60fps: full,
        restCpuShareOfUncapped: Math.round((rest.cpuSecondsTotal / full.cpuSecondsTotal) * 100) / 100,
        shots: [desktopShot, modelShot],
        lines: loaded,
      },
      null,
      2,
    ),
  );
} finally {
  await shell?.stop();
  await desktop.stop();
}
