#!/usr/bin/env node
// The character on a desktop: the real shell under Xvfb with the real backend.
// Creates a companion, starts the shell, waits for the model, takes pictures of
// the desktop with the character and with the model window, and prints the
// shell's CPU time and the web process memory with the character at rest.
// Usage: NUVOLET_BUILD_DIR=<build> node e2e-stage/shell-shots.mjs [rest seconds=60]
import { readFileSync, readdirSync } from "node:fs";
import path from "node:path";
import { Desktop, Shell, artifactsDir, backendBinary, requiredToolsMissing, shellBinary, sleep, waitFor } from "../e2e/harness.mjs";

const restSeconds = Number(process.argv[2] ?? 60);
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

function tree(root) {
  const parents = new Map();
  const names = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      names.set(Number(entry), stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")")));
      parents.set(Number(entry), Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]));
    } catch {}
  }
  const pids = [root];
  for (let i = 0; i < pids.length; i++) for (const [pid, ppid] of parents) if (ppid === pids[i]) pids.push(pid);
  return pids.map((pid) => ({ pid, name: names.get(pid) ?? "" }));
}

function cpuTicks(pid) {
  try {
    const fields = readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
    return Number(fields[11]) + Number(fields[12]);
  } catch {
    return 0;
  }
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
  const created = await fetch(`${base}/companions`, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify({ name: "Mao", character_type: "mao_pro_zh", personality_tags: ["温柔"], interaction_mode: "work" }),
  }).then((r) => r.json());
  await fetch(`${base}/companions/${encodeURIComponent(String(created.id))}/activate`, { method: "POST" });

  shell = await new Shell(desktop).start();
  const started = Date.now();
  await waitFor("the character", async () => shell.stderr.includes("Live2D 模型加载"), { timeout: 90_000 });
  const loadMs = Date.now() - started;
  await sleep(4000);
  const desktopShot = path.join(artifactsDir, "stage-desktop.png");
  await desktop.x("import", ["-window", "root", desktopShot]);

  // At rest: no pointer, no talking; the web processes and the shell itself.
  const processes = tree(shell.process.pid);
  const before = new Map(processes.map((p) => [p.pid, cpuTicks(p.pid)]));
  await sleep(restSeconds * 1000);
  const rest = processes.map((p) => ({
    ...p,
    cpuSeconds: (cpuTicks(p.pid) - (before.get(p.pid) ?? 0)) / 100,
    rssMiB: rssMiB(p.pid),
  }));

  await shell.post("main", { type: "invoke", cmd: "show_model_window", args: {} });
  await shell.post("main", { type: "emit", event: "model-open-requested", payload: null, target: "model" });
  await sleep(3000);
  const modelShot = path.join(artifactsDir, "stage-model-window.png");
  await desktop.x("import", ["-window", "root", modelShot]);

  const loaded = shell.stderr.split("\n").filter((l) => /Live2D|ACTION|COMPANION_STATE/.test(l)).slice(0, 12);
  console.log(
    JSON.stringify(
      {
        stageLoadedAfterMs: loadMs,
        restSeconds,
        rest,
        restCpuSecondsTotal: Math.round(rest.reduce((s, p) => s + p.cpuSeconds, 0) * 100) / 100,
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
