// The chat window: its transcript, the flow of one message with its streamed
// reply, and the one-time restore of the local history. Message texts are
// always set as plain text.
import { appState, markUserActivity } from "../../core/app-state";
import { apiClient } from "../../core/backend";
import { setCompanionState, talkDurationMs } from "../../core/companion-state";
import { config } from "../../core/config";
import { COMPANION_STATE_CHANGED, COMPANION_TALK_REQUESTED } from "../../core/events";
import { ChatReplyError, ReplyCutOffError } from "../../core/api-client";
import { button, textElement } from "../../core/dom";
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

/** What the chat says when no reply came, by cause. */
export const UNREACHABLE_TEXT = "我暂时连不上伙伴服务…";
export const BACKEND_ERROR_TEXT = "伙伴服务这次没能回复…";
export const RETRY_LABEL = "重试";
export const CUT_OFF_NOTE = "（回复中断了）";

/**
 * Messages take turns: a message sent while a reply is still coming waits
 * until that reply has ended, so history, transcript and backend hold each
 * reply right after its message.
 */
let turns: Promise<void> = Promise.resolve();
let turnsWaiting = 0;

function takeTurn(run: () => Promise<void>): Promise<void> {
  turnsWaiting += 1;
  const turn = turns.then(run).finally(() => {
    turnsWaiting -= 1;
  });
  turns = turn.catch(() => undefined);
  return turn;
}

/** Sends the input's text: shows it at once, and takes its turn for the reply. */
export async function sendChatMessage(): Promise<void> {
  const input = document.getElementById("chat-input") as HTMLTextAreaElement | HTMLInputElement | null;
  if (!input) return;
  const text = input.value.trim();
  if (text === "") return;

  input.value = "";
  markUserActivity();
  const shown = appendChatMessage("user", text)?.parentElement;
  if (turnsWaiting > 0) shown?.classList.add("queued");
  await takeTurn(async () => {
    shown?.classList.remove("queued");
    await runMessageTurn(text);
  });
}

/** One message's turn: remembered, recorded, then answered. */
async function runMessageTurn(text: string): Promise<void> {
  const remembered = rememberFromMessage(text);
  recordHistory("user", text);
  conversationState("listening");
  logProductEvent("message_sent", { length: text.length, character: appState.currentModelKey });
  await requestReply(text, remembered);
}

/** Streams the reply to `text` into a new bubble; a failure shows as a status with a retry. */
async function requestReply(text: string, remembered: ReturnType<typeof rememberFromMessage>): Promise<void> {
  conversationState("thinking");
  let shown = "";
  const bubble = appendLoadingBubble();
  const ack = memoryAcknowledgement(remembered);
  speechRelay.begin();
  try {
    const reply = await apiClient.streamAndYield(
      text,
      (piece: string) => {
        stopLoading(bubble);
        conversationState("talking");
        shown += piece;
        speechRelay.piece(piece);
        bubble.textContent = shown;
        scrollChatToBottom();
      },
      (phase: string) => {
        if (CONVERSATION_PHASES.has(phase)) conversationState(phase);
      },
      distinctById(remembered),
      (feeling: string) => speechRelay.feeling(feeling),
    );
    if (shown.trim() === "") {
      stopLoading(bubble);
      bubble.textContent = reply;
      speechRelay.piece(reply);
    }
    speechRelay.end();
    finishReply(reply, ack);
  } catch (error) {
    if (error instanceof ReplyCutOffError) {
      console.warn("The reply broke off.", error.cause);
      markCutOff(bubble, error.partial);
      speechRelay.end();
      finishReply(error.partial, ack, true);
      return;
    }
    console.error("❌ 发送消息失败:", error);
    speechRelay.end();
    conversationState("idle");
    showReplyFailure(bubble, failureText(error), () => {
      void takeTurn(() => requestReply(text, remembered));
    });
  }
}

/** A reply (whole, or what arrived of it: `cutOff`): recorded, acknowledged, talked. */
function finishReply(reply: string, ack: string | null, cutOff = false): void {
  // A cut-off reply keeps its mark in the history, so a restart shows it cut off too.
  recordHistory("assistant", reply, cutOff ? { cut_off: true } : {});
  if (ack !== null) appendChatMessage("assistant", ack)?.parentElement?.classList.add("memory-ack");
  talkHere(reply);
  emitTo("main", COMPANION_TALK_REQUESTED, { text: reply }).catch((error: unknown) =>
    console.debug("Could not hand the reply to the character window.", error),
  );
}

function failureText(error: unknown): string {
  if (error instanceof ChatReplyError) return error.reason === "unreachable" ? UNREACHABLE_TEXT : BACKEND_ERROR_TEXT;
  return APOLOGY_TEXT;
}

/** The reply's bubble keeps what arrived and says that the rest did not. */
function markCutOff(bubble: HTMLElement, partial: string): void {
  stopLoading(bubble);
  bubble.textContent = partial;
  noteCutOff(bubble);
}

function noteCutOff(bubble: HTMLElement): void {
  const message = bubble.parentElement;
  message?.classList.add("cut-off");
  message?.appendChild(textElement("div", "message-note", CUT_OFF_NOTE));
}

/**
 * The reply's bubble becomes a status of the conversation (not a reply; it
 * is not recorded) with a retry; the user's message stays as it was.
 */
function showReplyFailure(bubble: HTMLElement, text: string, retry: () => void): void {
  stopLoading(bubble);
  bubble.textContent = text;
  const message = bubble.parentElement;
  if (!message) return;
  message.classList.remove("assistant");
  message.classList.add("status", "reply-failed");
  message.appendChild(
    button("retry-btn", RETRY_LABEL, () => {
      message.remove();
      retry();
    }),
  );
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
        for (const entry of entries) {
          const bubble = appendChatMessage(entry.role, entry.content);
          if (bubble && entry.cut_off === true) noteCutOff(bubble);
        }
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
  turns = Promise.resolve();
  turnsWaiting = 0;
  historyRestored = false;
  restoreInFlight = null;
}
