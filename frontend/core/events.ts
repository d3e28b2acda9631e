// Inter-window events: names, payload types and the checks applied where a
// payload enters a window.

export const CHAT_OPEN_REQUESTED = "chat-open-requested";
export const SCALE_CHANGE_REQUESTED = "scale-change-requested";
export const SCALE_UPDATED = "scale-updated";
export const MODEL_OPEN_REQUESTED = "model-open-requested";
export const MODEL_SWITCH_REQUESTED = "model-switch-requested";
export const MODEL_SWITCHED = "model-switched";
/** Sent to every window after a window wrote one of the three front-end files. */
export const FRONTEND_FILE_CHANGED = "frontend-file-changed";

export type ChatOpenRequestedPayload = { seed: string } | null;
export interface ScaleChangeRequestedPayload {
  scale: number;
  persist: boolean;
}
export interface ScaleUpdatedPayload {
  scale: number;
}
export type ModelOpenRequestedPayload = null;
export interface ModelSwitchRequestedPayload {
  modelKey: string;
}
export interface ModelSwitchedPayload {
  modelKey: string;
}
export type FrontendFileKind = "config" | "memory" | "history";
export interface FrontendFileChangedPayload {
  file: FrontendFileKind;
  writer: string;
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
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

/** `persist` is true unless the payload says exactly false. */
export function persistOf(payload: unknown): boolean {
  return !(isObject(payload) && payload.persist === false);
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
  return { file, writer: typeof writer === "string" ? writer : "" };
}
