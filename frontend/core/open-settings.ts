// Opening the settings window from any window, at one of its sections.
import { SETTINGS_OPEN_REQUESTED } from "./events";
import { emitTo, invoke } from "./shell-client";

/** The settings window's section of the AI services. */
export const AI_SECTION = "ai";

/** Shows the settings window and asks it to refresh, showing `section` when one is given. */
export function openSettingsWindow(section: string | null = null): void {
  invoke("show_settings_window").catch((error: unknown) => console.warn("Showing the settings window failed.", error));
  emitTo("settings", SETTINGS_OPEN_REQUESTED, section ? { section } : null).catch((error: unknown) =>
    console.warn("Asking the settings window to refresh failed.", error),
  );
}
