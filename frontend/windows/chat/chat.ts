// The chat window: its transcript, the flow of one message with its streamed
// reply, and the one-time restore of the local history. Message texts are
// always set as plain text.
import { appState, markUserActivity } from "../../core/app-state";
import { apiClient } from "../../core/backend";
import { setCompanionState, talkDurationMs } from "../../core/companion-state";
import { config } from "../../core/config";
import { COMPANION_STATE_CHANGED, COMPANION_TALK_REQUESTED } from "../../core/events";
import { textElement } from "../../core/dom";
import { logProductEvent } from "../../core/log";
import {
  distinctById,
  getLocalHistory,
  memoryAcknowledgement,
  pruneHistory,
  recordHistory,
  rememberFromMessage,
} from "../../core/memory";
import { emitTo, invoke } from "../../core/shell-client";
import { speechRelay } from "./speech-relay";

export const APOLOGY_TEXT = "抱歉，我遇到了一些问题，请稍后再试。";
const CONVERSATION_PHASES = new Set(["thinking", "searching", "composing"]);

let historyRestored = false;
let restoreInFlight: Promise<void> | null = null;

function messagesElement(): HTMLElement | null {
  return document.getElementById("chat-messages");
}

export function scrollChatToBottom(): void {
  const el = messagesElement();
  if (el) el.scrollTop = el.scrollHeight;
}

/** Appends a message with plain-text content; returns its content element, or undefined without a transcript. */
export function appendChatMessage(role: string, text: string): HTMLElement | undefined {
  const list = messagesElement();
  if (!list) return undefined;
  const message = textElement("div", "message");
  message.classList.add(role);
  const content = textElement("div", "message-content", text);
  message.appendChild(content);
  list.appendChild(message);
  scrollChatToBottom();
  return content;
}

/** Appends the assistant bubble with typing dots; returns its content element. */
export function appendLoadingBubble(): HTMLElement {
  const message = textElement("div", "message assistant loading");
  const content = textElement("div", "message-content");
  const dots = textElement("div", "typing-dots");
  for (let i = 0; i < 3; i++) dots.appendChild(document.createElement("span"));
  content.appendChild(dots);
  message.appendChild(content);
  messagesElement()?.appendChild(message);
  scrollChatToBottom();
  return content;
}

function stopLoading(bubble: HTMLElement): void {
  bubble.parentElement?.classList.remove("loading");
}

let lastCarriedState = "";

/**
 * The conversation's state: shown in this window and carried to the character
 * window. A run of "talking" (one per streamed piece) is carried once.
 */
function conversationState(state: string): void {
  setCompanionState(state);
  if (state === "talking" && lastCarriedState === "talking") return;
  lastCarriedState = state;
  emitTo("main", COMPANION_STATE_CHANGED, { state }).catch((error: unknown) =>
    console.debug("Could not carry the conversation state to the character window.", error),
  );
}

export function refreshChatTitle(): void {
  const title = document.getElementById("chat-title");
  if (title) title.textContent = String(config.character_name ?? "");
}

let talkTimer: ReturnType<typeof setTimeout> | undefined;

/** The reply's talking time in this window: "talking", then "idle" unless a later reply talks. */
function talkHere(reply: string): void {
  if (talkTimer !== undefined) clearTimeout(talkTimer);
  setCompanionState("talking");
  talkTimer = setTimeout(() => {
    talkTimer = undefined;
    setCompanionState("idle");
  }, talkDurationMs(reply));
}

export function closeChat(): void {
  speechRelay.stop("chat-closed");
  invoke("hide_chat_window").catch((error: unknown) => console.warn("Failed to hide the chat window.", error));
}

/** Sends the input's text: records it, streams the reply into a bubble, then talks. */
export async function sendChatMessage(): Promise<void> {
  const input = document.getElementById("chat-input") as HTMLTextAreaElement | HTMLInputElement | null;
  if (!input) return;
  const text = input.value.trim();
  if (text === "") return;

  input.value = "";
  markUserActivity();
  const remembered = rememberFromMessage(text);
  recordHistory("user", text);
  conversationState("listening");
  appendChatMessage("user", text);
  logProductEvent("message_sent", { length: text.length, character: appState.currentModelKey });

  let bubble: HTMLElement | undefined;
  speechRelay.begin();
  try {
    conversationState("thinking");
    let shown = "";
    bubble = appendLoadingBubble();
    const replyBubble = bubble;
    const ack = memoryAcknowledgement(remembered);
    const reply = await apiClient.streamAndYield(
      text,
      (piece: string) => {
        stopLoading(replyBubble);
        conversationState("talking");
        shown += piece;
        speechRelay.piece(piece);
        replyBubble.textContent = shown;
        scrollChatToBottom();
      },
      (phase: string) => {
        if (CONVERSATION_PHASES.has(phase)) conversationState(phase);
      },
      distinctById(remembered),
      (feeling: string) => speechRelay.feeling(feeling),
    );
    if (shown.trim() === "") {
      stopLoading(replyBubble);
      replyBubble.textContent = reply;
      speechRelay.piece(reply);
    }
    speechRelay.end();
    recordHistory("assistant", reply);
    if (ack !== null) appendChatMessage("assistant", ack)?.parentElement?.classList.add("memory-ack");
    talkHere(reply);
    emitTo("main", COMPANION_TALK_REQUESTED, { text: reply }).catch((error: unknown) =>
      console.debug("Could not hand the reply to the character window.", error),
    );
  } catch (error) {
    console.error("❌ 发送消息失败:", error);
    speechRelay.end();
    conversationState("idle");
    // The reply's own bubble (typing dots or a part of a reply) says the apology.
    if (bubble) {
      stopLoading(bubble);
      bubble.textContent = APOLOGY_TEXT;
    } else {
      appendChatMessage("assistant", APOLOGY_TEXT);
    }
    recordHistory("assistant", APOLOGY_TEXT);
  }
}

/** Shows the local history once per window; overlapping calls share one restore. */
export function restoreChatHistory(): Promise<void> {
  if (historyRestored) return Promise.resolve();
  if (restoreInFlight) return restoreInFlight;
  restoreInFlight = (async () => {
    await Promise.resolve(); // the in-flight record is set before the restore ends
    try {
      pruneHistory(false);
      const list = messagesElement();
      const entries = getLocalHistory();
      if (list) {
        list.replaceChildren();
        for (const entry of entries) appendChatMessage(entry.role, entry.content);
      }
      historyRestored = true;
      logProductEvent("history_restored", { count: entries.length });
    } catch (error) {
      historyRestored = false;
      throw error;
    } finally {
      restoreInFlight = null;
    }
  })();
  return restoreInFlight;
}

/** Test seam: forgets the restore and the talking timer. */
export function resetChatForTests(): void {
  if (talkTimer !== undefined) clearTimeout(talkTimer);
  talkTimer = undefined;
  lastCarriedState = "";
  historyRestored = false;
  restoreInFlight = null;
}
