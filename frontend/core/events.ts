// The catalogue of inter-window events: every name, the windows that send and
// receive it, its payload type, and the check applied where a payload enters a
// window. Every emit and listen names its event through this catalogue.
//
//   "chat-open-requested"        main -> chat       {seed} | null
//       The character window opens the chat; the seed is a proactive line to show first.
//   "scale-change-requested"     settings -> main   {scale, persist}
//       The settings window's scale controls; the character window applies and stores it.
//   "scale-updated"              main -> settings   {scale}
//       The scale the character window applied.
//   "model-open-requested"       main -> model      null
//       The context menu's model item: the model window reloads its list and shows itself.
//   "model-switch-requested"     model -> main      {modelKey}
//       A card's switch button: the character window loads that model.
//   "model-switched"             main -> model      {modelKey}
//       The character window switched; the model window marks the current card.
//   "frontend-file-changed"      any -> every window   {file, writer, text}
//       A window wrote one of the three front-end files; the others take over its text as stored.
//   "companion-state-changed"    chat -> main       {state}
//       The conversation's state in the chat window (listening, thinking,
//       searching, composing, talking, idle); the character shows the matching reaction.
//   "companion-talk-requested"   chat -> main       {text}
//       A reply is complete; the character window runs its talking animation for it.
//   "companion-switched"         settings -> main, chat, model; main -> chat, model   {profile}
//       The active companion changed (switched in the settings window and
//       confirmed by the backend, or created in the character window). The
//       character window applies the profile and reloads its model; the chat
//       window retitles itself; the model window's picker names the companion.
//   "companion-create-requested" settings -> main   null
//       "创建新伙伴" in the settings window: the character window opens its creator.
//   "companion-created"          main -> settings   {profile}
//       The creator made and activated a companion; the settings window shows it.
//   "settings-open-requested"    main, chat -> settings   {section} | null
//       The settings window refreshes its form, scale, companion list and
//       memories; with a section ("ai", ...) it shows that section.
//   "models-changed"             model -> main, settings   null
//       A model was installed or imported; the windows read the model table again.
//   "companion-sentence"         chat -> main       {reply, index, text, feeling, at}
//       A sentence of the streamed reply is complete: the character speaks it
//       (voice and mouth) and shows its feeling. `reply` numbers the replies of
//       this chat window, `index` the sentences of a reply from 0, `at` is the
//       wall-clock time (ms) the sentence was completed.
//   "companion-speech-stop"      chat -> main       {reason}
//       Speaking stops at once: a new message was sent, the chat was closed, or the reply failed.
//   "companion-feeling-requested" chat -> main      {feeling} (a feeling, or null)
//       The character shows the feeling's look now (the model thinks: "thinking"),
//       or lets it go (null).
import type { CompanionProfile } from "./api-client";

export const CHAT_OPEN_REQUESTED = "chat-open-requested";
export const SCALE_CHANGE_REQUESTED = "scale-change-requested";
export const SCALE_UPDATED = "scale-updated";
export const MODEL_OPEN_REQUESTED = "model-open-requested";
export const MODEL_SWITCH_REQUESTED = "model-switch-requested";
export const MODEL_SWITCHED = "model-switched";
export const FRONTEND_FILE_CHANGED = "frontend-file-changed";
/**
 * Sent by the shell to every window once the backend has proved it holds the secret (at the
 * address it gives, `{url}`): each window takes the address and the secret again.
 */
export const BACKEND_READY = "backend-ready";
export const COMPANION_STATE_CHANGED = "companion-state-changed";
export const COMPANION_TALK_REQUESTED = "companion-talk-requested";
export const COMPANION_SWITCHED = "companion-switched";
export const COMPANION_CREATE_REQUESTED = "companion-create-requested";
export const COMPANION_CREATED = "companion-created";
export const SETTINGS_OPEN_REQUESTED = "settings-open-requested";
export const MODELS_CHANGED = "models-changed";
/** Sent by the shell to the window that files were dropped on, with their local paths. */
export const FILES_DROPPED = "files-dropped";
export const COMPANION_SENTENCE = "companion-sentence";
export const COMPANION_SPEECH_STOP = "companion-speech-stop";
export const COMPANION_FEELING_REQUESTED = "companion-feeling-requested";

/** The feelings a reply can carry, as the backend names them. */
export const FEELINGS = ["joy", "sad", "surprised", "angry", "shy", "thinking", "neutral"] as const;
export type Feeling = (typeof FEELINGS)[number];

export function isFeeling(value: unknown): value is Feeling {
  return typeof value === "string" && (FEELINGS as readonly string[]).includes(value);
}

/** One sentence of a reply, handed to the character window to be spoken. */
export interface SpokenSentence {
  reply: number;
  index: number;
  text: string;
  feeling: Feeling | null;
  at: number;
}

export type FrontendFileKind = "config" | "memory" | "history";

/** The payload each event carries, by event name. */
export interface EventPayloads {
  [CHAT_OPEN_REQUESTED]: { seed: string } | null;
  /** `place: "start"`: the character goes back to its first-start place too ("重置"). */
  [SCALE_CHANGE_REQUESTED]: { scale: number; persist: boolean; place?: "start" };
  [SCALE_UPDATED]: { scale: number };
  [MODEL_OPEN_REQUESTED]: null;
  [MODEL_SWITCH_REQUESTED]: { modelKey: string };
  [MODEL_SWITCHED]: { modelKey: string };
  [FRONTEND_FILE_CHANGED]: { file: FrontendFileKind; writer: string; text?: string };
  [COMPANION_STATE_CHANGED]: { state: string };
  [COMPANION_TALK_REQUESTED]: { text: string };
  [COMPANION_SWITCHED]: { profile: CompanionProfile };
  [COMPANION_CREATE_REQUESTED]: null;
  [COMPANION_CREATED]: { profile: CompanionProfile };
  [SETTINGS_OPEN_REQUESTED]: { section: string } | null;
  [MODELS_CHANGED]: null;
  [FILES_DROPPED]: { paths: string[] };
  [BACKEND_READY]: { url: string };
  [COMPANION_SENTENCE]: SpokenSentence;
  [COMPANION_SPEECH_STOP]: { reason: string };
  [COMPANION_FEELING_REQUESTED]: { feeling: Feeling | null };
}

export type EventName = keyof EventPayloads;
export type FrontendFileChangedPayload = EventPayloads[typeof FRONTEND_FILE_CHANGED];

/** The four windows, by label. */
export type WindowLabel = "main" | "chat" | "settings" | "model";

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** The section of a "settings-open-requested" payload: a short name of letters and dashes, or null. */
export function sectionOf(payload: unknown): string | null {
  if (!isObject(payload) || typeof payload.section !== "string") return null;
  return /^[a-z][a-z-]{0,31}$/.test(payload.section) ? payload.section : null;
}

/** The feeling of a "companion-feeling-requested" payload: a feeling, null to let go, undefined when it is not one. */
export function requestedFeelingOf(payload: unknown): Feeling | null | undefined {
  if (!isObject(payload)) return undefined;
  if (payload.feeling === null) return null;
  return isFeeling(payload.feeling) ? payload.feeling : undefined;
}

/** The seed of a "chat-open-requested" payload, or "" when there is none. */
export function chatSeedOf(payload: unknown): string {
  if (!isObject(payload)) return "";
  return typeof payload.seed === "string" ? payload.seed : "";
}

/** A finite scale, or null. */
export function scaleOf(payload: unknown): number | null {
  if (!isObject(payload)) return null;
  const scale = payload.scale;
  return typeof scale === "number" && Number.isFinite(scale) ? scale : null;
}

/** Whether a scale request also puts the character back at its first-start place. */
export function backToStartOf(payload: unknown): boolean {
  return isObject(payload) && payload.place === "start";
}

/** `persist` is true unless the payload says exactly false. */
export function persistOf(payload: unknown): boolean {
  return !(isObject(payload) && payload.persist === false);
}

/** The non-empty text paths of a "files-dropped" payload. */
export function pathsOf(payload: unknown): string[] {
  if (!isObject(payload) || !Array.isArray(payload.paths)) return [];
  return payload.paths.filter((p): p is string => typeof p === "string" && p !== "");
}

/** A non-empty model key, or null. */
export function modelKeyOf(payload: unknown): string | null {
  if (!isObject(payload)) return null;
  const key = payload.modelKey;
  return typeof key === "string" && key !== "" ? key : null;
}

export function fileChangedOf(payload: unknown): FrontendFileChangedPayload | null {
  if (!isObject(payload)) return null;
  const { file, writer } = payload;
  if (file !== "config" && file !== "memory" && file !== "history") return null;
  const change: FrontendFileChangedPayload = { file, writer: typeof writer === "string" ? writer : "" };
  if (typeof payload.text === "string") change.text = payload.text;
  return change;
}

/** The `state` of a "companion-state-changed" payload, or null. */
export function stateOf(payload: unknown): string | null {
  return isObject(payload) && typeof payload.state === "string" ? payload.state : null;
}

/** The `text` of a "companion-talk-requested" payload, or null. */
export function talkTextOf(payload: unknown): string | null {
  return isObject(payload) && typeof payload.text === "string" ? payload.text : null;
}

/** A companion profile from a payload's `profile` member, or null when it is not one. */
export function profileOf(payload: unknown): CompanionProfile | null {
  if (!isObject(payload) || !isObject(payload.profile)) return null;
  const p = payload.profile;
  const idOk = typeof p.id === "string" || (typeof p.id === "number" && Number.isFinite(p.id));
  if (!idOk || typeof p.name !== "string" || typeof p.character_type !== "string") return null;
  if (typeof p.interaction_mode !== "string") return null;
  const tags = Array.isArray(p.personality_tags) ? p.personality_tags.filter((t): t is string => typeof t === "string") : [];
  return {
    id: p.id as number | string,
    name: p.name,
    character_type: p.character_type,
    personality_tags: tags,
    interaction_mode: p.interaction_mode,
    is_active: p.is_active === true,
  };
}

/** A "companion-sentence" payload, or null when it is not one. */
export function sentenceOf(payload: unknown): SpokenSentence | null {
  if (!isObject(payload)) return null;
  const { reply, index, text, feeling, at } = payload;
  const count = (v: unknown): v is number => typeof v === "number" && Number.isInteger(v) && v >= 0;
  if (!count(reply) || !count(index) || typeof text !== "string") return null;
  return {
    reply,
    index,
    text,
    feeling: isFeeling(feeling) ? feeling : null,
    at: typeof at === "number" && Number.isFinite(at) ? at : Date.now(),
  };
}
