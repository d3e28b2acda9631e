// The chat window's start-up and the events it takes from the other windows.
import { appState, markUserActivity } from "../../core/app-state";
import { applyCompanionToConfig, loadConfig, onConfigReloaded } from "../../core/config";
import { CHAT_OPEN_REQUESTED, COMPANION_SWITCHED, chatSeedOf, profileOf } from "../../core/events";
import { makeWindowDraggable } from "../../core/input-rules";
import { onClick, setBodyLabel } from "../../core/roles";
import { listen, setFocus, showWindow } from "../../core/shell-client";
import { appendChatMessage, closeChat, refreshChatTitle, restoreChatHistory, sendChatMessage } from "./chat";
import { greetOnce } from "./greeting";
import { showStatesInStatusLine } from "./status-line";

export async function startChatWindow(): Promise<void> {
  showStatesInStatusLine();
  const chatWindow = document.getElementById("chat-window");
  onClick(".close-btn", closeChat, chatWindow ?? document);
  onClick("#send-btn", sendChatMessage);
  const input = document.getElementById("chat-input");
  input?.addEventListener("focus", () => markUserActivity());
  input?.addEventListener("input", () => markUserActivity());

  await loadConfig();
  refreshChatTitle();

  setBodyLabel("chat");
  chatWindow?.classList.add("visible");

  try {
    await restoreChatHistory();
  } catch (error) {
    console.warn("Failed to load chat history for standalone chat window.", error);
  }

  listen(CHAT_OPEN_REQUESTED, (payload) => {
    void handleChatOpenRequested(payload);
  });
  listenForCompanionSwitch();
  // A name saved in another window retitles this one.
  onConfigReloaded(() => refreshChatTitle());
  makeWindowDraggable(".chat-header", "#chat-window");
}

export async function handleChatOpenRequested(payload: unknown): Promise<void> {
  greetOnce((text) => appendChatMessage("assistant", text));
  const seed = chatSeedOf(payload);
  if (seed !== "") appendChatMessage("assistant", seed);
  document.getElementById("chat-window")?.classList.add("visible");
  try {
    await showWindow();
    await setFocus();
  } catch {
    // a failed window operation ends the handler quietly
  }
}

/** A companion switched or created elsewhere becomes this window's companion; the title follows. */
export function listenForCompanionSwitch(): () => void {
  return listen(COMPANION_SWITCHED, (payload) => {
    const profile = profileOf(payload);
    if (!profile) return;
    appState.bootstrapCompanion = profile; // its id goes with the next chat request
    applyCompanionToConfig(profile);
    refreshChatTitle();
  });
}
