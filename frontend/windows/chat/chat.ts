// The chat window: its transcript, the flow of one message with its streamed
// reply, and the one-time restore of the local history. Message texts are
// always set as plain text.
import { appState, markUserActivity } from "../../core/app-state";
import { apiClient } from "../../core/backend";
import { setCompanionState, talkDurationMs } from "../../core/companion-state";
import { config } from "../../core/config";
import { COMPANION_FEELING_REQUESTED, COMPANION_STATE_CHANGED, COMPANION_TALK_REQUESTED, type Feeling } from "../../core/events";
import { AssistantReplyError, ChatReplyError, ReplyCutOffError } from "../../core/api-client";
import { AI_SETTINGS_LINK_TEXT, failureTextOf } from "../../core/ai-services";
import { button, textElement } from "../../core/dom";
import { AI_SECTION, openSettingsWindow } from "../../core/open-settings";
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

/** The character shows a feeling's look while the model thinks (null lets it go). */
function carryFeeling(feeling: Feeling | null): void {
  emitTo("main", COMPANION_FEELING_REQUESTED, { feeling }).catch((error: unknown) =>
    console.debug("Could not carry the feeling to the character window.", error),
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
/** The chat's status while the model reasons (its reasoning is never shown). */
export const REASONING_STATE = "reasoning";

/** The offline companion is said once per chat window. */
let offlineSaid = false;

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
  let reasoning = false;
  const bubble = appendLoadingBubble();
  const ack = memoryAcknowledgement(remembered);
  const retry = () => void takeTurn(() => requestReply(text, remembered));
  speechRelay.begin();
  try {
    const reply = await apiClient.streamReply(
      text,
      {
        onDelta: (piece: string) => {
          stopLoading(bubble);
          conversationState("talking");
          shown += piece;
          speechRelay.piece(piece);
          bubble.textContent = shown;
          scrollChatToBottom();
        },
        onPhase: (phase: string) => {
          if (CONVERSATION_PHASES.has(phase) && !reasoning) conversationState(phase);
        },
        onEmotion: (feeling: string) => speechRelay.feeling(feeling),
        onThinking: (on: boolean) => {
          reasoning = on;
          carryFeeling(on ? "thinking" : null);
          if (on) {
            conversationState("thinking");
            setCompanionState(REASONING_STATE);
          } else {
            conversationState("composing");
          }
        },
        onOffline: (detail: string) => sayOfflineOnce(detail, bubble),
      },
      distinctById(remembered),
    );
    if (reasoning) carryFeeling(null);
    speechRelay.end();
    finishReply(reply, ack);
  } catch (error) {
    if (reasoning) carryFeeling(null);
    if (error instanceof ReplyCutOffError) {
      console.warn("The reply broke off.", error.cause);
      markCutOff(bubble, error.partial);
      speechRelay.end();
      finishReply(error.partial, ack, true);
      return;
    }
    // Nothing of a failed reply is spoken on; what arrived stays shown, marked cut off.
    speechRelay.stop("reply-failed");
    conversationState("idle");
    if (error instanceof AssistantReplyError) {
      console.warn(`The AI service failed (${error.kind}).`, error.detail);
      const cause = serviceFailureText(error);
      if (error.partial.trim() !== "") {
        markCutOff(bubble, error.partial);
        const status = appendChatMessage("status", cause);
        if (status) addFailureActions(status, retry, true);
      } else {
        showReplyFailure(bubble, cause, retry, true);
      }
      return;
    }
    console.error("❌ 发送消息失败:", error);
    showReplyFailure(bubble, failureText(error), retry);
  }
}

/** The cause of an AI service's failure as the chat says it: the backend's text, else the kind's title. */
export function serviceFailureText(error: AssistantReplyError): string {
  return error.detail.trim() !== "" ? error.detail : failureTextOf(error.kind).title;
}

/** A link that opens the settings window at its AI services. */
function aiSettingsLink(): HTMLButtonElement {
  return button("ai-settings-link", AI_SETTINGS_LINK_TEXT, () => openSettingsWindow(AI_SECTION));
}

/**
 * The offline companion answers: said once per chat window, quietly, before
 * the reply, with the link to the AI services.
 */
function sayOfflineOnce(detail: string, bubble: HTMLElement): void {
  if (offlineSaid) return;
  offlineSaid = true;
  const note = textElement("div", "message status quiet offline-note");
  const actions = textElement("div", "status-actions");
  actions.appendChild(aiSettingsLink());
  note.append(textElement("div", "message-content", detail), actions);
  const reply = bubble.parentElement;
  if (reply?.parentElement) reply.parentElement.insertBefore(note, reply);
  else messagesElement()?.appendChild(note);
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
  scrollChatToBottom();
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
function showReplyFailure(bubble: HTMLElement, text: string, retry: () => void, aiLink = false): void {
  stopLoading(bubble);
  bubble.textContent = text;
  addFailureActions(bubble, retry, aiLink);
}

/** A status line's "重试" (the line goes, the same message is sent again) and, for the AI service's failures, the link to its settings. */
function addFailureActions(content: HTMLElement, retry: () => void, aiLink: boolean): void {
  const message = content.parentElement;
  if (!message) return;
  message.classList.remove("assistant");
  message.classList.add("status", "reply-failed");
  const actions = textElement("div", "status-actions");
  actions.appendChild(
    button("retry-btn", RETRY_LABEL, () => {
      message.remove();
      retry();
    }),
  );
  if (aiLink) actions.appendChild(aiSettingsLink());
  message.appendChild(actions);
  // The status grew the transcript: keep its actions in view.
  scrollChatToBottom();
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
  offlineSaid = false;
  historyRestored = false;
  restoreInFlight = null;
}
