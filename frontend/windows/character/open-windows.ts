// How the character window opens the other windows: the chat (on a double
// click or a click on the bubble), the settings and the model window (from
// its context menu).
import { appState, markUserActivity } from "../../core/app-state";
import { CHAT_OPEN_REQUESTED, MODEL_OPEN_REQUESTED } from "../../core/events";
import { logProductEvent } from "../../core/log";
import { openSettingsWindow } from "../../core/open-settings";
import { emitTo, invoke } from "../../core/shell-client";
import { hideReactionBubble, pendingChatSeed, setPendingChatSeed } from "./bubble";

/** Hands the pending proactive line to the chat window and shows it. */
export async function openChat(): Promise<void> {
  const seed = pendingChatSeed;
  hideReactionBubble();
  markUserActivity();
  try {
    await emitTo("chat", CHAT_OPEN_REQUESTED, seed ? { seed } : null);
    setPendingChatSeed(null);
    await invoke("show_chat_window");
  } catch (error) {
    console.warn("Failed to open the chat window.", error);
    return;
  }
  logProductEvent("chat_opened", { character: appState.currentModelKey, mode: "standalone" });
}

/** Shows the settings window and asks it to refresh. */
export function openSettings(): void {
  openSettingsWindow();
  logProductEvent("settings_opened", { character: appState.currentModelKey, mode: "standalone" });
}

/** Shows the model window and asks it to reload. */
export function openModelPicker(): void {
  invoke("show_model_window").catch((error: unknown) => console.warn("Failed to show the model window.", error));
  emitTo("model", MODEL_OPEN_REQUESTED, null).catch((error: unknown) =>
    console.warn("Failed to open the model picker.", error),
  );
}
