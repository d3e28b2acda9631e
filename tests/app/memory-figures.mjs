#!/usr/bin/env node
// Figures of memory, start-up and saves in the real shell (a benchmark, not a test): prints one
// JSON object.
//   start_ms        the program started alone (it starts its backend) -> the model's load line, and
//                   -> the whole character visible (the window's drawn pixels reach 95 % of what
//                   they are at rest), median of runs
//   pss_mib         proportional set size per process (shell, web process, network process,
//                   backend) after the character has rested a few seconds
//   switches        the web process's and the shell's PSS 1.5 s after the first model switch and after
//                   20, and the web process's after 20 s at rest after the first and after the last
//   save_ms         a settings save as the document sees it, and how long a call sent right behind
//                   it waits for its answer (the shell's event loop held by the save)
// Run: NUVOLET_BUILD_DIR=<build> node tests/app/memory-figures.mjs [--runs N] [--switches N]
import { Desktop, Shell, descendants, freePort, sleep, waitFor } from "./harness.mjs";
import { MODEL_LOADED, commandName, median, prepareCompanion, pssKib } from "./figures-support.mjs";
import { drawnPixels as countDrawn } from "./flows.mjs";

const arg = (name, fallback) => Number(process.argv[process.argv.indexOf(name) + 1]) || fallback;
const runs = arg("--runs", 3);
const switches = arg("--switches", 20);
const KEYS = ["hiyori_pro_zh", "mao_pro_zh"];
const REST_MS = 20_000;

const mib = (kib) => Math.round(kib / 102.4) / 10;

function processes(shell) {
  const names = { WebKitWebProces: "web", WebKitNetworkPr: "network", "nuvolet-backend": "backend", nuvolet: "shell" };
  const out = {};
  for (const pid of descendants(shell.process.pid)) {
    const name = names[commandName(pid)] ?? commandName(pid);
    out[name] = (out[name] ?? 0) + pssKib(pid);
  }
  return out;
}

const loads = (shell) => shell.stderr.split(MODEL_LOADED).length - 1;

// Drawn pixels of the character window as the X server shows it (0 before it is shown).
async function drawnPixels(desktop) {
  const window = (await desktop.windows()).find((w) => w.title === "Nuvolet");
  if (!window || !(await desktop.windowInfo(window.id)).mapped) return 0;
  const seen = await desktop.capture(window.id).catch(() => null);
  return seen ? countDrawn(seen) : 0;
}

async function startOnce(desktop) {
  const started = Date.now();
  const shell = await new Shell(desktop, { automation: false }).start();
  const frames = [];
  let loadedAt = null;
  while (Date.now() - started < 60_000) {
    const at = Date.now() - started;
    const drawn = await drawnPixels(desktop);
    if (loadedAt === null && shell.stderr.includes(MODEL_LOADED)) loadedAt = at;
    frames.push({ at, drawn });
    if (loadedAt !== null && at > loadedAt + 3000) break;
    await sleep(20);
  }
  await shell.stop();
  const rest = frames.at(-1).drawn;
  const visible = frames.find((f) => rest > 0 && f.drawn >= 0.95 * rest);
  return { loaded: loadedAt, visible: visible ? visible.at : null };
}

const desktop = await new Desktop().start({ backend: false });
try {
  const port = await freePort();
  desktop.env.NUVOLET_BACKEND_URL = `http://127.0.0.1:${port}`;
  await prepareCompanion(desktop);

  const starts = [];
  for (let i = 0; i < runs; ++i) starts.push(await startOnce(desktop));

  // Memory at rest, without WebDriver in the way.
  const resting = await new Shell(desktop, { automation: false }).start();
  await waitFor("the character", () => resting.stderr.includes(MODEL_LOADED), { timeout: 120_000 });
  await sleep(8000);
  const pss = processes(resting);
  await resting.stop();

  const shell = await new Shell(desktop).start();
  await waitFor("the character", () => shell.stderr.includes(MODEL_LOADED), { timeout: 120_000 });
  const webAfter = [];
  const shellAfter = [];
  const webAtRest = [];
  for (let i = 1; i <= switches; ++i) {
    const before = loads(shell);
    await shell.post("model", { type: "emit", event: "model-switch-requested", payload: { modelKey: KEYS[(i - 1) % 2] }, target: "main" });
    await waitFor(`switch ${i}`, async () => loads(shell) > before, { timeout: 60_000, interval: 50 });
    await sleep(1500);
    const after = processes(shell);
    webAfter.push(after.web);
    shellAfter.push(after.shell);
    // At rest for a while after the first and the last switch: what the web process keeps once its
    // garbage collector has run (it runs on its own when the page is quiet), beside 1.5 s after.
    if (i === 1 || i === switches) {
      await sleep(REST_MS);
      webAtRest.push(processes(shell).web);
    }
  }

  const saves = JSON.parse(await shell.execute("main", `
    const post = (m) => window.webkit.messageHandlers.nuvolet.postMessage(m);
    const done = arguments[arguments.length - 1];
    return (async () => {
      const text = await post({ type: "invoke", cmd: "load_frontend_config_file", args: {} });
      const record = JSON.parse(JSON.parse(text).value);
      const save = [], behind = [];
      for (let i = 0; i < 30; ++i) {
        record.figure_round = i;
        const t0 = performance.now();
        const saving = post({ type: "invoke", cmd: "save_frontend_config_file", args: { payload: JSON.stringify(record) } })
          .then(() => save.push(performance.now() - t0));
        const t1 = performance.now();
        await post({ type: "invoke", cmd: "get_backend_base_url", args: {} });
        behind.push(performance.now() - t1);
        await saving;
      }
      return JSON.stringify({ save, behind });
    })();`));
  await shell.stop();

  const round = (v) => (v === null ? null : Math.round(v));
  console.log(JSON.stringify({
    start_ms: {
      model_load_line: round(median(starts.map((s) => s.loaded))),
      whole_character_visible: round(median(starts.map((s) => s.visible ?? Infinity))),
      runs: starts,
    },
    pss_mib: Object.fromEntries(Object.entries(pss).map(([k, v]) => [k, mib(v)]).concat([["total", mib(Object.values(pss).reduce((a, b) => a + b, 0))]])),
    switches: {
      web_process_pss_mib_after_1: mib(webAfter[0]),
      [`web_process_pss_mib_after_${switches}`]: mib(webAfter.at(-1)),
      all: webAfter.map(mib),
      web_process_pss_mib_at_rest_after_1: mib(webAtRest[0]),
      [`web_process_pss_mib_at_rest_after_${switches}`]: mib(webAtRest.at(-1)),
      // The shell holds a replica of each model it draws (the default without a GPU).
      shell_pss_mib_after_1: mib(shellAfter[0]),
      [`shell_pss_mib_after_${switches}`]: mib(shellAfter.at(-1)),
      shell_all: shellAfter.map(mib),
    },
    save_ms: {
      median: Number(median(saves.save).toFixed(2)),
      call_behind_a_save_median: Number(median(saves.behind).toFixed(2)),
    },
  }, null, 2));
} finally {
  await desktop.stop();
}
