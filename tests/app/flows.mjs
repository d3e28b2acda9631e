// What the whole-application tests share beyond the harness: why a suite cannot run here, the
// document's data files, and the steps a user takes in the windows (editing a field, the
// first-run creator, reading the chat).
import { existsSync, readFileSync } from "node:fs";
import path from "node:path";

import { backendBinary, backendFetch, requiredToolsMissing, shellBinary, waitFor } from "./harness.mjs";

/**
 * Why a whole-application suite cannot run here, or false: the shell (and the backend, unless
 * `backend` is false) must be built, the harness's tools and the `tools` named installed, and the
 * `paths` named (sample folders and the like, with a reason each) present.
 */
export function appSkipReason({ backend = true, tools = [], paths = [] } = {}) {
  if (!existsSync(shellBinary)) return `no shell binary at ${shellBinary}`;
  if (backend && !existsSync(backendBinary)) return `no backend binary at ${backendBinary}`;
  for (const [file, reason] of paths) if (!existsSync(file)) return reason;
  const missing = [...requiredToolsMissing(), ...tools.filter((tool) => !existsSync(`/usr/bin/${tool}`))];
  return missing.length ? `missing tools: ${missing.join(", ")}` : false;
}

/** A file of the document's data folder (the shell keeps it under XDG_DATA_HOME). */
export const dataFile = (desktop, name) => path.join(desktop.env.XDG_DATA_HOME, "com.nuvolet.desktop", name);
export const configFile = (desktop) => dataFile(desktop, "frontend-config.json");
export const readConfig = (desktop) => JSON.parse(readFileSync(configFile(desktop), "utf8"));

/** The backend's JSON answer to a request the test makes with the backend's secret. */
export async function backendJson(desktop, route, init) {
  const response = await backendFetch(`${desktop.env.NUVOLET_BACKEND_URL}${route}`, init);
  return response.json();
}

/** Sets a form field's value and fires its input and change events, as a user's edit does. */
export async function edit(shell, label, id, value) {
  await shell.execute(
    label,
    "const [id, value] = arguments; const el = document.getElementById(id); el.value = value;" +
      "el.dispatchEvent(new Event('input', { bubbles: true })); el.dispatchEvent(new Event('change', { bubbles: true }));",
    [id, value],
  );
}

/** A field's value or an element's text in a window; null when there is no such element. */
export const text = (shell, label, selector) =>
  shell.execute(label, "const el = document.querySelector(arguments[0]); return el ? (el.value ?? el.textContent) : null;", [selector]);

/**
 * The character window's first-run creator: a name, then "完成创建"; the step
 * for connecting an AI service that follows while none is connected is skipped.
 */
export async function finishFirstRun(shell, name) {
  const panelShown = () =>
    shell.execute("main", "return document.getElementById('first-run-panel').classList.contains('visible')");
  await waitFor("the first-run panel", panelShown);
  await edit(shell, "main", "creator-name-input", name);
  await shell.execute("main", "document.getElementById('creator-submit-btn').click()");
  await waitFor("the creator to close", () =>
    shell.execute("main", `
      const panel = document.getElementById('first-run-panel');
      if (!panel.classList.contains('visible')) return true;
      if (!document.getElementById('first-run-ai-step').hidden) document.getElementById('first-run-ai-skip-btn').click();
      return false;`));
}

/** The chat's transcript as [classes, text] of each message. */
export const transcript = (shell) =>
  shell.execute("chat", "return [...document.querySelectorAll('#chat-messages .message')].map((m) => [m.className, m.querySelector('.message-content').textContent])");

/** The backend's environment for a stand-in OpenAI-compatible language model (tests/support/fake-openai.mjs). */
export const fakeLlmEnv = (llm) => ({ NUVOLET_LLM_BASE_URL: llm.url, NUVOLET_LLM_MODEL: "fake", NUVOLET_LLM_API_KEY: "test-key" });

// A tap on the character where a person would touch it: the middle of its body.
export const tapCharacter = (shell) => shell.execute("main", `
  const el = document.getElementById('character-hit-area');
  const r = el.getBoundingClientRect();
  const b = window.__nuvoletDebug.getCurrentModelPreviewBounds();
  const x = r.left + b.x + b.width / 2, y = r.top + b.y + b.height * 0.6;
  el.dispatchEvent(new PointerEvent('pointerdown', { button: 0, clientX: x, clientY: y, bubbles: true }));
  window.dispatchEvent(new PointerEvent('pointerup', { bubbles: true }));
  el.dispatchEvent(new MouseEvent('click', { clientX: x, clientY: y, bubbles: true }));`);

// Light pixels (each channel over 180) of a window capture inside box {x, y, width, height}.
export function lightPixels(capture, box) {
  let light = 0;
  for (let y = box.y; y < box.y + box.height; ++y) {
    for (let x = box.x; x < box.x + box.width; ++x) {
      const i = (y * capture.width + x) * 3;
      if (capture.rgb[i] > 180 && capture.rgb[i + 1] > 180 && capture.rgb[i + 2] > 180) ++light;
    }
  }
  return light;
}

// Pixels of a window capture (Desktop.capture) that are not black: what is drawn on a transparent window.
export function drawnPixels(capture) {
  let drawn = 0;
  for (let i = 0; i + 2 < capture.rgb.length; i += 3) if (capture.rgb[i] | capture.rgb[i + 1] | capture.rgb[i + 2]) ++drawn;
  return drawn;
}
