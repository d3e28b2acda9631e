#!/usr/bin/env node
// Figures of the character at rest (a benchmark, not a test): the program started alone (it starts
// its backend) with a companion on Mao, at local midday, in Xvfb. Prints a table and one JSON object:
//   start_ms       program started -> the model's load line (read every 5 ms), median of runs
//   shown_ms       program started -> the whole character drawn (the shell's own clock), median: where
//                  the shell draws it, the character as last drawn (kept by the run before), else the
//                  page's model
//   ready_ms       program started -> the character window ready: the page's model drawn (median)
//   cpu            CPU-seconds per wall second of all the application's processes at rest, and per process
//   pss_mib        proportional set size of each process after the rest window, and their sum
//                  (both measured on a start without WebDriver, as a user starts it)
//   frames         drawn frames per second at rest, CPU ms of all processes per drawn frame, and the
//                  blinks (a second start, whose page WebDriver only probes)
//   load           the machine's load average while measuring (the machine may be shared)
// Run: NUVOLET_BUILD_DIR=<build> node tests/app/rest-figures.mjs [--runs N] [--seconds S] [--drawing webgl|software|native]
import { readFileSync } from "node:fs";
import os from "node:os";
import { Desktop, Shell, cpuMs, descendants, freePort, noonZone, requiredToolsMissing, shellBinary, sleep, waitFor } from "./harness.mjs";
import { MODEL_LOADED as LOADED, commandName, median, prepareCompanion, pssKib } from "./figures-support.mjs";
import { FRAME_PROBE, READ_FRAMES, summarize } from "../browser/stage/frame-probe.mjs";

const option = (name, fallback) => {
  const at = process.argv.indexOf(name);
  return at >= 0 && process.argv[at + 1] !== undefined ? process.argv[at + 1] : fallback;
};
const runs = Number(option("--runs", 3));
const seconds = Number(option("--seconds", 30));
const drawing = option("--drawing", "");
const MODEL = "mao_pro_zh";

const missing = requiredToolsMissing();
try {
  readFileSync(shellBinary, { flag: "r" });
} catch {
  missing.push(shellBinary);
}
if (missing.length > 0) {
  console.log(JSON.stringify({ skipped: `missing: ${missing.join(", ")}` }));
  process.exit(0);
}

const round = (x, digits = 2) => Math.round(x * 10 ** digits) / 10 ** digits;

/** CPU of each of the shell's processes over `seconds` at rest, and their memory at its end. */
async function measureRest(running) {
  const processes = descendants(running.process.pid).map((pid) => ({ pid, name: commandName(pid) }));
  const before = new Map(processes.map((p) => [p.pid, cpuMs(p.pid)]));
  const t0 = Date.now();
  await sleep(seconds * 1000);
  const elapsed = (Date.now() - t0) / 1000;
  const perProcess = processes.map((p) => ({
    pid: p.pid,
    name: p.name,
    cpu: round((cpuMs(p.pid) - before.get(p.pid)) / 1000 / elapsed, 3),
    pssMiB: round(pssKib(p.pid) / 1024, 1),
  }));
  return { perProcess, elapsed };
}

const env = { TZ: noonZone(), ...(drawing ? { NUVOLET_DRAWING: drawing } : {}) };
const desktop = await new Desktop().start({ backend: false });
let shell;
try {
  desktop.env.NUVOLET_BACKEND_URL = `http://127.0.0.1:${await freePort()}`;
  const base = desktop.env.NUVOLET_BACKEND_URL;
  // A first start makes the backend's data and the companion, so later starts draw the character.
  await prepareCompanion(desktop, { model: MODEL, env });

  const starts = [];
  const shownAt = [];
  const readyAt = [];
  const READY = /the character window is ready after ([\d.]+) ms/;
  const EARLY = /the character last drawn is drawn after ([\d.]+) ms/;
  // Each start keeps the character at rest for the next (once it has rested for 2 s): a start
  // before the measured ones keeps it for the first.
  for (let run = -1; run < runs; ++run) {
    const started = Date.now();
    const s = await new Shell(desktop, { automation: false, env: { ...env, NUVOLET_TRACE_STARTUP: "1" } }).start();
    await waitFor("the character", () => s.stderr.includes(LOADED), { timeout: 120_000, interval: 5 });
    const loaded = Date.now() - started;
    await waitFor("its first frame", () => READY.test(s.stderr), { timeout: 120_000 });
    await sleep(3000);
    await s.stop();
    if (run < 0) continue;
    starts.push(loaded);
    const ready = Math.round(Number(READY.exec(s.stderr)[1]));
    readyAt.push(ready);
    shownAt.push(EARLY.test(s.stderr) ? Math.round(Number(EARLY.exec(s.stderr)[1])) : ready);
  }

  // CPU and memory of the program as a user starts it: no WebDriver, nothing else in its processes.
  const plain = await new Shell(desktop, { automation: false, env }).start();
  let perProcess;
  let elapsed;
  try {
    await waitFor("the character", () => plain.stderr.includes(LOADED), { timeout: 120_000 });
    await sleep(6000);
    ({ perProcess, elapsed } = await measureRest(plain));
  } finally {
    await plain.stop();
  }

  // The frames: WebDriver only puts the frame probe in and reads it back; nothing drives the windows
  // meanwhile, and the hidden windows' documents load when first shown, as without automation.
  shell = await new Shell(desktop, { env: { ...env, NUVOLET_AUTOMATION_DOCUMENTS: "on-show" } }).start();
  await waitFor("the character", () => shell.stderr.includes(LOADED), { timeout: 120_000 });
  await shell.execute("main", FRAME_PROBE);
  // Loaded again so that the probe sees the runtime's model (it follows the eyes for blinks).
  const loads = shell.stderr.split(LOADED).length;
  await shell.post("main", { type: "emit", event: "model-switch-requested", payload: { modelKey: MODEL }, target: "main" });
  await waitFor("the model loaded again", () => shell.stderr.split(LOADED).length > loads, { timeout: 120_000 });
  await sleep(6000);
  const since = await shell.execute("main", "return performance.now()");
  const probed = await measureRest(shell);
  const frames = (await shell.execute("main", READ_FRAMES, [since])) ?? [];
  const loadAverage = os.loadavg()[0];
  const cpu = perProcess.reduce((s, p) => s + p.cpu, 0);
  const pss = perProcess.reduce((s, p) => s + p.pssMiB, 0);
  const summary = summarize(frames, probed.elapsed);
  const drawn = frames.filter((f) => f.drew).length;
  const probedCpu = probed.perProcess.reduce((sum, p) => sum + p.cpu, 0);
  const result = {
    drawing: drawing || "auto",
    machine: `${os.cpus().length} cores, ${os.cpus()[0]?.model ?? "?"}, ${Math.round(os.totalmem() / 2 ** 30)} GiB`,
    load: round(loadAverage),
    seconds: round(elapsed, 1),
    start_ms: median(starts),
    start_runs_ms: starts,
    shown_ms: median(shownAt),
    shown_runs_ms: shownAt,
    ready_ms: median(readyAt),
    ready_runs_ms: readyAt,
    cpu: round(cpu, 3),
    pss_mib: round(pss, 1),
    drawn_per_s: round(drawn / probed.elapsed, 1),
    cpu_ms_per_drawn_frame: drawn > 0 ? round((probedCpu * probed.elapsed * 1000) / drawn, 1) : null,
    frames: summary,
    processes: perProcess.filter((p) => p.cpu > 0 || p.pssMiB > 0),
  };
  const row = (what, value, goal) => `| ${what} | ${value} | ${goal} |`;
  const top = (key) => [...result.processes].sort((a, b) => b[key] - a[key]).slice(0, 3)
    .map((p) => `${p.name} ${p[key]}`).join(", ");
  console.log([
    `Rest figures (drawing: ${result.drawing}, ${result.seconds} s at rest; ${result.machine}; load average ${result.load})`,
    "",
    "| | now | goal |",
    "|---|---|---|",
    row("CPU of all processes at rest", `${result.cpu} of one core (${top("cpu")})`, "≤ 0.15 of one core"),
    row("memory, PSS of all processes", `${result.pss_mib} MiB (${top("pssMiB")})`, "≤ 250 MiB"),
    row("start to the model's load line", `${round(result.start_ms / 1000)} s (runs: ${starts.join(", ")} ms)`, "≤ 1.0 s"),
    row("start to the whole character drawn", `${round(result.shown_ms / 1000)} s (runs: ${shownAt.join(", ")} ms)`, "≤ 1.0 s"),
    row("start to the character window ready (the page's model drawn)", `${round(result.ready_ms / 1000)} s (runs: ${readyAt.join(", ")} ms)`, ""),
    row("drawn frames at rest", `${result.drawn_per_s}/s at ${result.cpu_ms_per_drawn_frame} ms CPU each`, "what the eye needs, each far cheaper"),
    "",
  ].join("\n"));
  console.log(JSON.stringify(result, null, 2));
} finally {
  await shell?.stop();
  await desktop.stop();
}
