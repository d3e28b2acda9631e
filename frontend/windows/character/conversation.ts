// The chat window's conversation run on the character: the thinking,
// searching and composing reactions, and the speaking of each reply.
import { isSleepTime, setCompanionState } from "../../core/companion-state";
import {
  COMPANION_FEELING_REQUESTED,
  COMPANION_SENTENCE,
  COMPANION_SPEECH_STOP,
  COMPANION_STATE_CHANGED,
  COMPANION_TALK_REQUESTED,
  sentenceOf,
  stateOf,
  requestedFeelingOf,
  talkTextOf,
} from "../../core/events";
import { listen } from "../../core/shell-client";
import { live2dDebugState } from "./behaviour";
import { prepareVoice, replyComplete, showRequestedFeeling, speakSentence, stopSpeaking } from "./speech-player";

const carriedStates = new Set(["listening", "thinking", "searching", "composing", "talking"]);

export function handleConversationState(payload: unknown): void {
  const state = stateOf(payload);
  if (state === null) return;
  const shown = document.body.dataset.companionState;
  if (state === "listening" || state === "thinking") prepareVoice();
  if (carriedStates.has(state)) {
    if (state === "talking" && (shown === "talking" || live2dDebugState.talkingActive)) return;
    setCompanionState(state);
  } else if (state === "idle" && !live2dDebugState.talkingActive && shown !== "idle" && shown !== "sleeping") {
    setCompanionState(isSleepTime(new Date()) ? "sleeping" : "idle");
  }
}

export function handleConversationTalk(payload: unknown): void {
  const text = talkTextOf(payload);
  if (text !== null) replyComplete(text);
}

export function handleSentence(payload: unknown): void {
  const sentence = sentenceOf(payload);
  if (sentence) speakSentence(sentence);
}

export function handleSpeechStop(payload: unknown): void {
  const reason = payload && typeof payload === "object" ? (payload as { reason?: unknown }).reason : undefined;
  stopSpeaking(typeof reason === "string" && reason !== "" ? reason : "stopped");
}

export function handleFeelingRequest(payload: unknown): void {
  const feeling = requestedFeelingOf(payload);
  if (feeling !== undefined) showRequestedFeeling(feeling);
}

let conversationListened = false;

export function listenForConversation(): void {
  if (conversationListened) return;
  conversationListened = true;
  listen(COMPANION_STATE_CHANGED, handleConversationState);
  listen(COMPANION_TALK_REQUESTED, handleConversationTalk);
  listen(COMPANION_SENTENCE, handleSentence);
  listen(COMPANION_SPEECH_STOP, handleSpeechStop);
  listen(COMPANION_FEELING_REQUESTED, handleFeelingRequest);
}
