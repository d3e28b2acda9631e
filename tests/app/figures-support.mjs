// What the figure scripts share: reading a process's memory and name from /proc, the median of
// runs, and a backend with a companion on a model, made by a first start of the program alone so
// that later starts draw the character at once.
import { readFileSync } from "node:fs";

import { Shell, backendFetch, waitFor } from "./harness.mjs";

export const MODEL_LOADED = "✅ Live2D 模型加载成功";

export const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

/** Proportional set size of a process in KiB; 0 once it has gone. */
export function pssKib(pid) {
  try {
    return Number(readFileSync(`/proc/${pid}/smaps_rollup`, "utf8").match(/^Pss:\s+(\d+) kB/m)[1]);
  } catch {
    return 0;
  }
}

/** A process's command name (at most 15 characters, as the kernel keeps it). */
export function commandName(pid) {
  try {
    return readFileSync(`/proc/${pid}/comm`, "utf8").trim();
  } catch {
    return "?";
  }
}

/** Makes a companion on `model` and makes it the active one. */
export async function createCompanion(base, model = "mao_pro_zh") {
  const response = await backendFetch(`${base}/companions`, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify({ name: "小云", character_type: model, interaction_mode: "daily" }),
  });
  const { id } = await response.json();
  await backendFetch(`${base}/companions/${encodeURIComponent(String(id))}/activate`, { method: "POST" });
}

/**
 * A first start of the program alone (it starts its backend at desktop.env.NUVOLET_BACKEND_URL)
 * that makes the backend's data and a companion on `model`, then quits.
 */
export async function prepareCompanion(desktop, { model = "mao_pro_zh", env = {} } = {}) {
  const first = await new Shell(desktop, { automation: false, env }).start();
  await waitFor("the backend", async () => (await fetch(`${desktop.env.NUVOLET_BACKEND_URL}/health`)).ok, { timeout: 60_000 });
  await createCompanion(desktop.env.NUVOLET_BACKEND_URL, model);
  await first.stop();
}
