// How the character is drawn, as the shell chose it for this page.

/**
 * How the character is drawn: by WebGL, by the runtime's software painter into a 2D canvas, or
 * by the shell under the page (the page sends the model's state each frame).
 */
export type Drawing = "webgl" | "software" | "native";

/**
 * The drawing the page was given: the shell names it (`__NUVOLET_DRAWING__`) together with
 * the web view's compositing, a page address may ask with `?drawing=`; WebGL otherwise.
 */
export function chosenDrawing(): Drawing {
  const given = (globalThis as { __NUVOLET_DRAWING__?: unknown }).__NUVOLET_DRAWING__;
  let asked: string | null = null;
  try {
    asked = new URLSearchParams(globalThis.location?.search ?? "").get("drawing");
  } catch {
    asked = null;
  }
  const name = asked ?? given;
  if (name === "native" && nativeStageChannel()) return "native";
  return name === "software" ? "software" : "webgl";
}

/** The shell's channel for the stage's frames, where the shell draws the character. */
export function nativeStageChannel(): { postMessage(message: unknown): void } | null {
  const handlers = (globalThis as { webkit?: { messageHandlers?: Record<string, { postMessage(message: unknown): void }> } })
    .webkit?.messageHandlers;
  return handlers?.nuvoletStage ?? null;
}
