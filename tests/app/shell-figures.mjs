#!/usr/bin/env node
// Figures of the desktop shell (a benchmark, not a test): prints one JSON object.
//   startup_ms            process start -> the character window's document loaded (median of runs),
//                         with the CPU time the shell and its helpers used until then
//   pss_kib               proportional set size of the shell and all its web processes with the
//                         four windows loaded, for one shared web process and for one per window
//   roundtrip_us          document -> shell -> document for load_frontend_config_file
// Run: NUVOLET_BUILD_DIR=<build> node tests/app/shell-figures.mjs [--runs N]
import os from "node:os";

import { Desktop, Shell, cpuMs, descendants, sleep, waitFor } from "./harness.mjs";
import { commandName, median, pssKib } from "./figures-support.mjs";

const runs = Number(process.argv[process.argv.indexOf("--runs") + 1]) || 5;

const loadedLine = (label) => new RegExp(`document loaded in ${label} after ([\\d.]+) ms`);

async function startAndWait(desktop, args) {
  const shell = new Shell(desktop, { automation: false, args, env: { NUVOLET_TRACE_STARTUP: "1" } });
  await shell.start();
  try {
    await waitFor("four documents", async () =>
      ["main", "chat", "settings", "model"].every((l) => loadedLine(l).test(shell.stderr)), { timeout: 120_000 });
  } catch (error) {
    console.error(shell.stderr);
    throw error;
  }
  return shell;
}

async function memory(desktop, args) {
  const shell = await startAndWait(desktop, args);
  await sleep(5000);  // let the documents finish their start-up
  const processes = descendants(shell.process.pid).map((pid) => ({ pid, name: commandName(pid), pss_kib: pssKib(pid) }));
  await shell.stop();
  return {
    total_pss_kib: processes.reduce((sum, p) => sum + p.pss_kib, 0),
    web_processes: processes.filter((p) => p.name.startsWith("WebKitWebProces")).length,
    processes,
  };
}


const desktop = await new Desktop().start();
try {
  const startups = [];
  const startupCpu = [];
  for (let i = 0; i < runs; ++i) {
    const shell = new Shell(desktop, { automation: false, env: { NUVOLET_TRACE_STARTUP: "1" } });
    await shell.start();
    await waitFor("the character window's document", async () => loadedLine("main").test(shell.stderr),
      { timeout: 120_000, interval: 20 });
    startupCpu.push(descendants(shell.process.pid).reduce((sum, pid) => sum + cpuMs(pid), 0));
    startups.push(Number(shell.stderr.match(loadedLine("main"))[1]));
    await shell.stop();
  }

  const shared = await memory(desktop, []);
  const separate = await memory(desktop, ["--web-process-per-window"]);

  const driven = await new Shell(desktop).start();
  const times = await driven.execute("main", `
    const post = (m) => window.webkit.messageHandlers.nuvolet.postMessage(m);
    const done = arguments[arguments.length - 1];
    return (async () => {
      const out = [];
      const start = performance.now();
      for (let i = 0; i < 200; ++i) {
        const t0 = performance.now();
        await post({ type: "invoke", cmd: "load_frontend_config_file", args: {} });
        out.push((performance.now() - t0) * 1000);
      }
      out.push((performance.now() - start) * 1000);
      return out;
    })();`);
  const batch = times.pop();
  await driven.stop();
  const sorted = [...times].sort((a, b) => a - b);

  console.log(JSON.stringify({
    startup_ms: { median: median(startups), runs: startups, cpu_ms_median: median(startupCpu), load_average: os.loadavg()[0] },
    pss_kib: { one_web_process: shared, web_process_per_window: separate },
    roundtrip_us: {
      calls: times.length,
      // The page clock is coarse (about 1 ms): the mean comes from the whole batch.
      mean: Math.round(batch / times.length),
      median: Math.round(median(times)),
      p95: Math.round(sorted[Math.floor(sorted.length * 0.95)]),
    },
  }, null, 2));
} finally {
  await desktop.stop();
}
