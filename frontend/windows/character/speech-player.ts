// The character speaks a reply sentence by sentence, in order and never two
// at once: with the voice when it is on (fetched as soon as a sentence
// arrives, played through the audio output, the mouth following its
// loudness), else with the mouth paced by the text. Each sentence shows its
// feeling; the last feeling stays FEELING_HOLD_MS after the reply is spoken,
// then fades. The end of a reply closes the mouth with a nod.
import { apiClient } from "../../core/backend";
import { currentMotionProfile } from "../../core/catalog";
import { isSleepTime, setCompanionState } from "../../core/companion-state";
import { config, voiceVolume } from "../../core/config";
import type { Feeling, SpokenSentence } from "../../core/events";
import { frameRate } from "../../stage/frame-rate";
import { stageState } from "../../stage/stage-state";
import { decodeAudio, playPcm, prepareAudioOutput, type Playing } from "./audio-out";
import { live2dDebugState, nod, playRandomMotion, setMouthOpen } from "./behaviour";
import { releaseFeeling, showFeeling } from "./feelings";
import { LIP_FRAME_MS, mouthFromPcm, mouthFromText, parseWav, type PcmAudio } from "./lip-sync";

/** A reply's last feeling stays this long after it is spoken, then fades out. */
export const FEELING_HOLD_MS = 2000;

/** Whether replies are spoken aloud now: the voice is on, and it is neither quiet mode nor sleep time. */
export function voiceAllowed(now: Date = new Date()): boolean {
  return config.voice_enabled === true && config.interaction_mode !== "quiet" && !isSleepTime(now);
}

/** A reply is on its way: with the voice on, the audio output opens now rather than at its first sentence. */
export function prepareVoice(): void {
  if (voiceAllowed()) prepareAudioOutput();
}

interface Utterance {
  sentence: SpokenSentence;
  /** The voice being fetched; null when the sentence is spoken without it. */
  audio: Promise<PcmAudio | null> | null;
}

const state = {
  reply: Number.NaN,
  queue: [] as Utterance[],
  busy: false,
  complete: false,
  /** A stop silences the rest of its reply, until a sentence of another reply arrives. */
  silenced: false,
  token: 0,
  shownFeeling: null as Feeling | null,
  playing: null as Playing | null,
  abort: null as AbortController | null,
  mouthTimer: undefined as ReturnType<typeof setInterval> | undefined,
  holdTimer: undefined as ReturnType<typeof setTimeout> | undefined,
  wholeReplies: 0,
};

async function fetchVoice(text: string, signal: AbortSignal): Promise<PcmAudio | null> {
  try {
    const audio = await apiClient.speech(text, config.voice_id || undefined, signal);
    return parseWav(audio.bytes) ?? (await decodeAudio(audio.bytes));
  } catch (error) {
    if (!signal.aborted) console.warn("The voice of a sentence failed; it is spoken without.", error);
    return null;
  }
}

function clearMouthTimer(): void {
  if (state.mouthTimer !== undefined) clearInterval(state.mouthTimer);
  state.mouthTimer = undefined;
}

function clearHold(): void {
  if (state.holdTimer !== undefined) clearTimeout(state.holdTimer);
  state.holdTimer = undefined;
}

function setSpeaking(on: boolean): void {
  live2dDebugState.speaking = on;
  live2dDebugState.talkingActive = on;
  frameRate.hold("talking", on);
}

/** A reply begins; one without a feeling plays a talking motion (a feeling's look is its own movement). */
function beginReply(reply: number, feeling: Feeling | null): void {
  stopSpeaking();
  state.reply = reply;
  state.silenced = false;
  state.complete = false;
  state.abort = new AbortController();
  clearHold();
  setSpeaking(true);
  setCompanionState("talking");
  if (stageState.model && feeling === null) void playRandomMotion(currentMotionProfile().talkGroups);
}

/** A sentence of a reply arrives: a sentence of another reply stops the one being spoken. */
export function speakSentence(sentence: SpokenSentence): void {
  if (sentence.reply !== state.reply) beginReply(sentence.reply, sentence.feeling);
  else if (state.silenced) return;
  const signal = state.abort?.signal ?? new AbortController().signal;
  state.queue.push({ sentence, audio: voiceAllowed() ? fetchVoice(sentence.text, signal) : null });
  if (!state.busy) void speakNext();
}

/**
 * The reply is complete in the chat. Its sentences end it once spoken; a
 * reply that brought no sentence is spoken whole, without voice; a stopped one is not.
 */
export function replyComplete(text: string): void {
  if (state.silenced || !live2dDebugState.speaking) {
    if (state.silenced) {
      setCompanionState(isSleepTime(new Date()) ? "sleeping" : "idle");
      return;
    }
    speakSentence({ reply: -1 - state.wholeReplies++, index: 0, text, feeling: null, at: Date.now() });
  }
  state.complete = true;
  if (!state.busy && state.queue.length === 0) finishReply();
}

async function speakNext(): Promise<void> {
  const next = state.queue.shift();
  if (!next) {
    state.busy = false;
    setMouthOpen(0);
    if (state.complete) finishReply();
    return;
  }
  state.busy = true;
  const token = state.token;
  const pcm = next.audio ? await next.audio : null;
  if (token !== state.token) return;
  const { sentence } = next;
  const model = stageState.model;
  if (sentence.feeling !== null) {
    live2dDebugState.lastEmotion = sentence.feeling;
    if (sentence.feeling !== state.shownFeeling && model) {
      state.shownFeeling = sentence.feeling;
      void showFeeling(live2dDebugState.currentCharacter, sentence.feeling, model).catch((error: unknown) =>
        console.debug("The feeling could not be shown.", error),
      );
    }
  }
  const frames = pcm ? mouthFromPcm(pcm) : mouthFromText(sentence.text);
  const voiced = pcm !== null && voiceAllowed();
  state.playing = voiced ? playPcm(pcm, voiceVolume(config)) : null;
  if (voiced && sentence.index === 0) live2dDebugState.lastSpeechLatencyMs = Date.now() - sentence.at;
  const started = performance.now();
  clearMouthTimer();
  const step = () => {
    if (token !== state.token) return;
    if (voiced && !voiceAllowed()) {
      stopSpeaking("muted");
      return;
    }
    const i = Math.floor((performance.now() - started) / LIP_FRAME_MS);
    if (i >= frames.length) {
      clearMouthTimer();
      state.playing = null;
      void speakNext();
      return;
    }
    setMouthOpen(frames[i]!);
  };
  state.mouthTimer = setInterval(step, LIP_FRAME_MS);
  step();
}

function finishReply(): void {
  if (!live2dDebugState.speaking) return;
  clearMouthTimer();
  setMouthOpen(0);
  setSpeaking(false);
  state.complete = false;
  nod();
  setCompanionState("idle");
  holdThenRelease();
}

function holdThenRelease(): void {
  clearHold();
  if (state.shownFeeling === null) return;
  state.holdTimer = setTimeout(() => {
    state.holdTimer = undefined;
    state.shownFeeling = null;
    const model = stageState.model;
    if (model) releaseFeeling(model);
  }, FEELING_HOLD_MS);
}

/**
 * Stops at once: the voice, the mouth and what is queued; the rest of this
 * reply is not spoken. With a reason (not a new message) the state returns to idle.
 */
export function stopSpeaking(reason?: string): void {
  const wasSpeaking = live2dDebugState.speaking;
  state.token++;
  state.abort?.abort();
  state.abort = null;
  state.playing?.stop();
  state.playing = null;
  state.queue = [];
  state.busy = false;
  state.complete = false;
  clearMouthTimer();
  if (wasSpeaking) {
    state.silenced = reason !== undefined;
    setMouthOpen(0);
    setSpeaking(false);
    holdThenRelease();
    if (reason !== undefined && reason !== "new-message") setCompanionState(isSleepTime(new Date()) ? "sleeping" : "idle");
  } else if (reason !== undefined) {
    state.silenced = true;
  }
}

/**
 * A feeling asked for outside a reply's sentences (the model thinking): its
 * look shows now; null lets a look shown so go, unless a reply is being spoken.
 */
export function showRequestedFeeling(feeling: Feeling | null): void {
  const model = stageState.model;
  if (feeling === null) {
    if (state.shownFeeling === null || live2dDebugState.speaking) return;
    clearHold();
    state.shownFeeling = null;
    if (model) releaseFeeling(model);
    return;
  }
  clearHold();
  live2dDebugState.lastEmotion = feeling;
  if (feeling === state.shownFeeling || !model) return;
  state.shownFeeling = feeling;
  void showFeeling(live2dDebugState.currentCharacter, feeling, model).catch((error: unknown) =>
    console.debug("The feeling could not be shown.", error),
  );
}

/** The model changes: nothing of the previous model's speech or feeling goes on. */
export function forgetSpeechModel(): void {
  stopSpeaking();
  clearHold();
  state.shownFeeling = null;
}

/** Test seam: back to the start. */
export function resetSpeechForTests(): void {
  forgetSpeechModel();
  state.reply = Number.NaN;
  state.silenced = false;
  state.wholeReplies = 0;
  live2dDebugState.lastEmotion = "";
  live2dDebugState.mouthOpen = 0;
}
