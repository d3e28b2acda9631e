#!/usr/bin/env node
// Figures of the desktop application (a benchmark, not a test): prints one JSON object.
//   startup_ms         the program started alone (it starts its backend) -> the character model on
//                      stage, median of runs
//   click_through_cpu  CPU use of the shell with all its processes while the character rests, in
//                      percent of one core over a window of seconds: with the whole window taking
//                      clicks, with a silhouette of 40 rectangles set once, and with that
//                      silhouette sent again 4 times a second (the rate a moving character needs)
// Run: NUVOLET_BUILD_DIR=<build> node tests/app/desktop-figures.mjs [--runs N] [--seconds S]
import { Desktop, Shell, cpuMs, descendants, freePort, sleep, waitFor } from "./harness.mjs";
import { MODEL_LOADED, median, prepareCompanion } from "./figures-support.mjs";

const arg = (name, fallback) => Number(process.argv[process.argv.indexOf(name) + 1]) || fallback;
const runs = arg("--runs", 3);
const seconds = arg("--seconds", 10);
const treeCpuMs = (pid) => descendants(pid).reduce((sum, p) => sum + cpuMs(p), 0);

// A coarse silhouette: 40 horizontal bands narrowing towards the head and the feet.
const silhouette = Array.from({ length: 40 }, (_, i) => {
  const half = 60 + Math.round(50 * Math.sin((Math.PI * (i + 0.5)) / 40));
  return { x: 200 - half, y: 60 + i * 12, width: 2 * half, height: 12 };
});

async function restingCpu(shell, setup) {
  await setup();
  await sleep(2000);
  const before = treeCpuMs(shell.process.pid);
  await sleep(seconds * 1000);
  return Number(((100 * (treeCpuMs(shell.process.pid) - before)) / (seconds * 1000)).toFixed(2));
}

const desktop = await new Desktop().start({ backend: false });
try {
  const port = await freePort();
  desktop.env.NUVOLET_BACKEND_URL = `http://127.0.0.1:${port}`;
  await prepareCompanion(desktop);

  const startup = [];
  for (let run = 0; run < runs; ++run) {
    const started = Date.now();
    const shell = await new Shell(desktop, { automation: false }).start();
    await waitFor("the character", () => shell.stderr.includes(MODEL_LOADED), { timeout: 120_000 });
    startup.push(Date.now() - started);
    await shell.stop();
  }

  // WebDriver only sets the shape up; nothing drives the windows while the CPU time is measured.
  const shell = await new Shell(desktop).start();
  await waitFor("the character", () => shell.stderr.includes(MODEL_LOADED), { timeout: 120_000 });
  const send = (rects) => shell.invoke("main", "set_character_input_shape", { rects });
  const cpu = {
    whole_window: await restingCpu(shell, () => send([])),
    silhouette_once: await restingCpu(shell, () => send(silhouette)),
    silhouette_4_per_s: await restingCpu(shell, () => shell.execute("main",
      "const rects = arguments[0]; window.__shapeTimer = setInterval(() => window.webkit.messageHandlers.nuvolet" +
      ".postMessage({ type: 'invoke', cmd: 'set_character_input_shape', args: { rects } }), 250);", [silhouette])),
  };
  await shell.stop();
  console.log(JSON.stringify({ startup_ms: median(startup), startup_runs_ms: startup, click_through_cpu: cpu }, null, 2));
} finally {
  await desktop.stop();
}
