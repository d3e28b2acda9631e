// What the shell does for the application on the desktop: the autostart entry, the character
// window's click-through shape, and what became of the backend at start-up.
import { invoke } from "./shell-client";

export interface ShapeRect {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface BackendStatus {
  state: string;
  message: string;
  url: string;
}

/** Whether a session would start the application at login (the entry's truth). */
export const autostartEnabled = () => invoke<boolean>("get_autostart_enabled");

/** Writes or removes the autostart entry; answers the new truth. */
export const setAutostartEnabled = (enabled: boolean) => invoke<boolean>("set_autostart_enabled", { enabled });

/** The character window takes clicks only inside `rects` (window CSS pixels); [] = everywhere. */
export const setCharacterInputShape = (rects: ShapeRect[]) =>
  invoke<null>("set_character_input_shape", { rects: rects.map((r) => ({ ...r })) });

/**
 * The character window has drawn its character (or shows what stands in for it): the shell
 * holds the other windows' documents back until then, so that they do not slow the first drawing.
 */
export function announceCharacterReady(): void {
  // Without an answer the shell loads them after its own pause: nothing to do here.
  invoke<null>("character_ready").catch(() => undefined);
}

/** What became of the backend at start-up; null when the shell cannot say. */
export async function backendStatus(): Promise<BackendStatus | null> {
  try {
    const status = await invoke<BackendStatus>("get_backend_status");
    return status && typeof status === "object" ? status : null;
  } catch {
    return null;
  }
}
