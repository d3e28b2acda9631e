// The client of the companion backend's HTTP API: the streamed chat reply,
// companions, imported and catalog models, the data directory, speech and the
// AI services' configuration.

import {
  aiConfigOf,
  aiTestResultOf,
  detectedServicesOf,
  modelNamesOf,
  serviceFailureOf,
  type AiConfig,
  type AiService,
  type AiTestResult,
  type DetectedService,
  type ServiceFailure,
} from "./ai-services";
import { nowIso } from "./clock";
import { DEFAULT_BACKEND_URL } from "./defaults";

export interface ChatMessage {
  role: "user" | "assistant";
  content: string;
  timestamp?: string;
  /** "memory" marks the context message that lists the stored memories. */
  kind?: "memory";
}

export interface ChatRequest {
  message: string;
  context: ChatMessage[];
  profile?: ChatProfile;
  memories?: MemoryRecord[];
  remember?: RememberedItem[];
}

export interface CompanionProfile {
  id: number | string;
  name: string;
  character_type: string;
  personality_tags: string[];
  interaction_mode: string;
  is_active: boolean;
}

export type NewCompanion = Omit<CompanionProfile, "id" | "is_active">;

/** A copy of a profile whose tag list is its own. */
export const copyProfile = (p: CompanionProfile): CompanionProfile => ({
  ...p,
  personality_tags: Array.isArray(p.personality_tags) ? [...p.personality_tags] : [],
});

export interface ImportedModel {
  id: number | string;
  name: string;
  model_path: string;
  /** Where the backend took it from: "catalog:{key}" for an installed catalog model, "path" for a user's import. */
  source?: string;
}

/** A new import: the record and what was skipped or noticed on the way (missing optional files, ...). */
export interface ImportedModelResult extends ImportedModel {
  warnings?: string[];
}

export interface DeletedModelResult {
  id: number | string;
  /** Companions that showed the model and now show `fallback_model`. */
  companions_reset: Array<number | string>;
  fallback_model: string;
}

export interface CatalogModel {
  key: string;
  name: string;
  preview_path: string;
}

export interface DataDirRecord {
  data_dir: string;
}

export class ApiRequestError extends Error {
  readonly status: number;
  readonly detail: string | null;
  /** The failure kind of an AI service's answer (`{"kind", "detail"}`), else null. */
  readonly kind: string | null;

  constructor(message: string, status: number, detail: string | null, kind: string | null = null) {
    super(message);
    this.name = "ApiRequestError";
    this.status = status;
    this.detail = detail;
    this.kind = kind;
  }
}

/** Every backend endpoint, relative to the backend's base URL. */
export const ENDPOINT_PATHS = {
  chat: "chat",
  "chat-stream": "chat/stream",
  memory: "memory",
  companions: "companions",
  "companions-active": "companions/active",
  "models-imported": "models/imported",
  "models-catalog": "models/catalog",
  "models-catalog-install": "models/catalog/install",
  "data-dir": "data-dir",
  "proactive-followup": "proactive/followup",
  "proactive-weather": "proactive/weather",
  speech: "speech",
  voices: "voices",
  "ai-config": "ai/config",
  "ai-test": "ai/test",
  "ai-models": "ai/models",
  "ai-detect": "ai/detect",
} as const;

export type EndpointKey = keyof typeof ENDPOINT_PATHS;

/** A voice the backend can speak with. */
export interface VoiceRecord {
  id: string;
  name: string;
  engine: string;
}

/** Spoken audio: its media type and bytes. */
export interface SpeechAudio {
  type: string;
  bytes: ArrayBuffer;
}

/**
 * A backend path (with an optional query) joined to the base URL: the base's
 * own path is kept as a prefix, so "http://host/companion" and
 * "http://host/companion/" both give "http://host/companion/chat". A path
 * beginning with "/" (as backend records give them) is read the same way.
 */
export function backendUrl(baseUrl: string, path: string): string {
  const url = new URL(baseUrl || DEFAULT_BACKEND_URL);
  const query = path.indexOf("?");
  const relative = (query >= 0 ? path.slice(0, query) : path).replace(/^\/+/, "");
  const prefix = url.pathname.replace(/\/+$/, "");
  url.pathname = `${prefix}/${relative}`;
  url.search = query >= 0 ? path.slice(query) : "";
  url.hash = "";
  return url.toString();
}

/** The URL of an endpoint key under a base URL; `suffix` (more segments or a query) follows its path. */
export function endpointUrl(baseUrl: string, key: EndpointKey, suffix = ""): string {
  return backendUrl(baseUrl, `${ENDPOINT_PATHS[key]}${suffix}`);
}

/** What the backend is told about the companion with each chat request. */
export interface ChatProfile {
  companion_id: number | string | null;
  name: string;
  user_display_name: string;
  personality_tags: string[];
  interaction_mode: string;
  proactive_mode: string;
}

/** A stored local memory as sent with a chat request. */
export interface MemoryRecord {
  id: string;
  content: string;
  scope: string;
}

/** A memory taken from the message being sent, under the local id it was stored with. */
export interface RememberedItem extends MemoryRecord {
  explicit: boolean;
}

export interface ApiClientConfig {
  /** The backend's base URL, or an operation answering it (read at every request). */
  baseUrl?: string | (() => string | undefined);
  memoryContextProvider?: () => ChatMessage[];
  historyContextProvider?: () => ChatMessage[];
  /** The companion and the stored memories sent with each chat request. */
  profileProvider?: () => ChatProfile;
  memoriesProvider?: () => MemoryRecord[];
  /** The HTTP function; the platform's fetch unless given. */
  fetch?: typeof fetch;
  /** The backend's secret, sent as "Authorization: Bearer" with every request (read at every request). */
  token?: () => string | undefined;
  /**
   * How long a reply may go without any data before it is given up, in
   * milliseconds (read at every request); 60 s unless given.
   */
  replyTimeoutMs?: () => number;
}

export const DEFAULT_REPLY_TIMEOUT_MS = 60_000;

/** A reply that sent no data for longer than the time limit; the request was cancelled. */
export class ReplyTimeoutError extends Error {
  constructor(ms: number) {
    super(`No reply data for ${ms} ms`);
    this.name = "ReplyTimeoutError";
  }
}

/** What the chat window hands a streamed reply's events to. */
export interface ReplyHandlers {
  /** A piece of the reply's text (line feeds included). */
  onDelta(piece: string): void;
  /** A phase of the backend's work ("thinking", "searching", "composing"). */
  onPhase?(phase: string): void;
  /** A feeling of the reply from the next piece on. */
  onEmotion?(name: string): void;
  /** The model's reasoning began (true) or ended (false); its text never comes. */
  onThinking?(thinking: boolean): void;
  /** No AI service is connected: the offline companion answers, and this says so. */
  onOffline?(detail: string): void;
}

/** Why a chat request brought no reply at all. */
export type ChatFailureReason = "unreachable" | "status" | "unreadable";

/** A chat request that brought no reply: nothing was appended to `messages` for it. */
export class ChatReplyError extends Error {
  constructor(
    readonly reason: ChatFailureReason,
    readonly status: number | null = null,
    options?: { cause?: unknown },
  ) {
    super(reason === "status" ? `Chat request failed: ${status}` : `Chat request failed: ${reason}`, options);
    this.name = "ChatReplyError";
  }
}

/**
 * A streamed reply that broke off after some of it had arrived. `partial` is
 * what arrived; it is in `messages` as the reply. Nothing was posted again.
 */
export class ReplyCutOffError extends Error {
  constructor(
    readonly partial: string,
    options?: { cause?: unknown },
  ) {
    super("The reply stream broke off", options);
    this.name = "ReplyCutOffError";
  }
}

/**
 * The connected AI service failed (the stream's `assistant_error`): `kind` and
 * the backend's Chinese `detail` say why. `partial` is the text that arrived
 * before it ("" when none); it is not in `messages`, nor is the user's message.
 */
export class AssistantReplyError extends Error {
  constructor(
    readonly kind: string,
    readonly detail: string,
    readonly partial: string,
  ) {
    super(`The AI service failed: ${kind}`);
    this.name = "AssistantReplyError";
  }
}

/**
 * A time limit without data: `touch()` restarts it, and when it runs out the
 * signal aborts the request and `timedOut` becomes true.
 */
class IdleLimit {
  readonly controller = new AbortController();
  timedOut = false;
  private timer: ReturnType<typeof setTimeout> | undefined;

  constructor(readonly ms: number) {
    this.touch();
  }

  touch(): void {
    clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.timedOut = true;
      this.controller.abort(new ReplyTimeoutError(this.ms));
    }, this.ms);
  }

  stop(): void {
    clearTimeout(this.timer);
  }

  /** The error to throw instead of `error` once the limit ran out. */
  rethrow(error: unknown): never {
    throw this.timedOut ? new ReplyTimeoutError(this.ms) : error;
  }
}

const JSON_HEADERS = { "Content-Type": "application/json" };

/** `init` with the backend's secret added as "Authorization: Bearer" (headers already given are kept). */
export function withSecret(init: RequestInit | undefined, token: string | undefined): RequestInit | undefined {
  if (!token) return init;
  const headers = new Headers(init?.headers);
  headers.set("Authorization", `Bearer ${token}`);
  return { ...init, headers };
}

/** Reads a 2xx body as JSON; a body that is not JSON propagates the parse error. */
async function readJson<T>(response: Response): Promise<T> {
  return (await response.json()) as T;
}

export async function buildApiRequestError(prefix: string, response: Response): Promise<ApiRequestError> {
  let detail: string | null = null;
  let kind: string | null = null;
  try {
    const body: unknown = await response.json();
    if (body && typeof body === "object" && !Array.isArray(body)) {
      const { detail: d, kind: k } = body as { detail?: unknown; kind?: unknown };
      if (typeof d === "string") detail = d;
      if (typeof k === "string" && k !== "") kind = k;
    }
  } catch {
    detail = null;
  }
  return new ApiRequestError(`${prefix}: ${response.status}`, response.status, detail, kind);
}

/** Percent-encodes an identifier put into a path, so it always names one segment. */
export function pathId(id: number | string): string {
  return encodeURIComponent(String(id));
}

export class CompanionApiClient {
  messages: ChatMessage[] = [];
  readonly config: ApiClientConfig;

  constructor(config: ApiClientConfig = {}) {
    this.config = config;
  }

  private http(input: string, init?: RequestInit): Promise<Response> {
    const f = this.config.fetch ?? globalThis.fetch.bind(globalThis);
    return f(input, withSecret(init, this.config.token?.()));
  }

  /** The base URL configured now; the default address when none is set. */
  baseUrl(): string {
    const b = this.config.baseUrl;
    const value = typeof b === "function" ? b() : b;
    return value ? value : DEFAULT_BACKEND_URL;
  }

  private replyLimit(): IdleLimit {
    const ms = this.config.replyTimeoutMs?.();
    return new IdleLimit(typeof ms === "number" && Number.isFinite(ms) && ms > 0 ? ms : DEFAULT_REPLY_TIMEOUT_MS);
  }

  url(key: EndpointKey, suffix = ""): string {
    return endpointUrl(this.baseUrl(), key, suffix);
  }

  /** Where a path that a backend record gives (beginning with "/") is fetched from. */
  assetUrl(path: string): string {
    return backendUrl(this.baseUrl(), path);
  }

  buildRequestContext(): ChatMessage[] {
    const memory = this.config.memoryContextProvider?.() ?? [];
    const history = this.config.historyContextProvider?.() ?? [];
    return [...memory, ...history, ...this.messages.slice(-10)];
  }

  private chatBody(text: string, remember: readonly RememberedItem[]): string {
    const request: ChatRequest = { message: text, context: this.buildRequestContext() };
    if (this.config.profileProvider) request.profile = this.config.profileProvider();
    if (this.config.memoriesProvider) request.memories = this.config.memoriesProvider();
    if (this.config.profileProvider || this.config.memoriesProvider || remember.length > 0) request.remember = [...remember];
    return JSON.stringify(request);
  }

  private async getJson<T>(key: EndpointKey, failure: string, suffix = ""): Promise<T> {
    const response = await this.http(this.url(key, suffix));
    if (!response.ok) throw new Error(`${failure}: ${response.status}`);
    return readJson<T>(response);
  }

  private async postJson(url: string, body: unknown, prefix: string): Promise<Response> {
    const response = await this.http(url, { method: "POST", headers: JSON_HEADERS, body: JSON.stringify(body) });
    if (!response.ok) throw await buildApiRequestError(prefix, response);
    return response;
  }

  /** The text spoken as audio (`voice` optional); fails with the backend's `detail` (422, 502). */
  async speech(text: string, voice?: string, signal?: AbortSignal): Promise<SpeechAudio> {
    const body: { text: string; voice?: string } = { text };
    if (voice) body.voice = voice;
    const response = await this.http(this.url("speech"), {
      method: "POST",
      headers: JSON_HEADERS,
      body: JSON.stringify(body),
      ...(signal ? { signal } : {}),
    });
    if (!response.ok) throw await buildApiRequestError("Speech request failed", response);
    const type = (response.headers.get("Content-Type") ?? "").split(";")[0]!.trim().toLowerCase();
    return { type, bytes: await response.arrayBuffer() };
  }

  /** The voices the backend offers; entries without a string id are left out. */
  async loadVoices(): Promise<VoiceRecord[]> {
    const list = await this.getJson<unknown>("voices", "Voices request failed");
    if (!Array.isArray(list)) return [];
    return list
      .filter((v): v is Record<string, unknown> => !!v && typeof v === "object" && typeof (v as { id?: unknown }).id === "string")
      .map((v) => ({
        id: v.id as string,
        name: typeof v.name === "string" ? v.name : (v.id as string),
        engine: typeof v.engine === "string" ? v.engine : "",
      }));
  }

  loadCompanions(): Promise<CompanionProfile[]> {
    return this.getJson<CompanionProfile[]>("companions", "Companions request failed");
  }

  async loadActiveCompanion(): Promise<CompanionProfile | null> {
    const response = await this.http(this.url("companions-active"));
    if (response.status === 404) return null;
    if (!response.ok) throw new Error(`Active companion request failed: ${response.status}`);
    return readJson<CompanionProfile>(response);
  }

  async createCompanion(profile: NewCompanion): Promise<number | string> {
    const body: NewCompanion = {
      name: profile.name,
      character_type: profile.character_type,
      personality_tags: profile.personality_tags,
      interaction_mode: profile.interaction_mode,
    };
    const response = await this.postJson(this.url("companions"), body, "Create companion failed");
    const reply = await readJson<{ id: number | string }>(response);
    return reply.id;
  }

  async activateCompanion(id: number | string): Promise<void> {
    const response = await this.http(this.url("companions", `/${pathId(id)}/activate`), { method: "POST" });
    if (!response.ok) throw new Error(`Activate companion failed: ${response.status}`);
  }

  loadImportedModels(): Promise<ImportedModel[]> {
    return this.getJson<ImportedModel[]>("models-imported", "Imported models request failed");
  }

  loadCatalogModels(): Promise<CatalogModel[]> {
    return this.getJson<CatalogModel[]>("models-catalog", "Catalog models request failed");
  }

  /**
   * Imports a model by the path of its model3.json, a folder holding one or a
   * .zip archive; without a name the backend names it after the folder or archive.
   * A refusal is an ApiRequestError whose `detail` tells the user why.
   */
  async importModel(model: { name?: string; model_path: string }): Promise<ImportedModelResult> {
    const body = model.name ? { name: model.name, model_path: model.model_path } : { model_path: model.model_path };
    const response = await this.postJson(this.url("models-imported"), body, "Import model failed");
    return readJson<ImportedModelResult>(response);
  }

  async renameImportedModel(id: number | string, name: string): Promise<ImportedModel> {
    const response = await this.http(this.url("models-imported", `/${pathId(id)}`), {
      method: "PATCH",
      headers: JSON_HEADERS,
      body: JSON.stringify({ name }),
    });
    if (!response.ok) throw await buildApiRequestError("Rename model failed", response);
    return readJson<ImportedModel>(response);
  }

  /** Deletes an imported model and its files; companions that showed it fall back to the default model. */
  async deleteImportedModel(id: number | string): Promise<DeletedModelResult> {
    const response = await this.http(this.url("models-imported", `/${pathId(id)}`), { method: "DELETE" });
    if (!response.ok) throw await buildApiRequestError("Delete model failed", response);
    return readJson<DeletedModelResult>(response);
  }

  async installCatalogModel(key: string): Promise<void> {
    await this.postJson(this.url("models-catalog-install"), { model_key: key }, "Install catalog model failed");
  }

  loadDataDir(): Promise<DataDirRecord> {
    return this.getJson<DataDirRecord>("data-dir", "Data dir request failed");
  }

  async saveDataDir(dir: string): Promise<DataDirRecord> {
    const response = await this.postJson(
      this.url("data-dir"),
      { data_dir: dir, migrate_existing: true },
      "Save data dir failed",
    );
    return readJson<DataDirRecord>(response);
  }

  /** The `content` member of a proactive line (unchecked); fails with `failure` and the status. */
  async loadProactiveContent(key: "proactive-followup" | "proactive-weather", failure: string, suffix = ""): Promise<unknown> {
    const body = await this.getJson<{ content?: unknown } | null>(key, failure, suffix);
    return body?.content;
  }

  async deleteMemory(id: number | string): Promise<void> {
    const response = await this.http(this.url("memory", `/${pathId(id)}`), { method: "DELETE" });
    if (!response.ok) throw new Error(`Delete memory failed: ${response.status}`);
  }

  /** Takes back the last user message after a request that brought no reply, so a retry sends it once. */
  private dropUnanswered(message: ChatMessage): void {
    const i = this.messages.lastIndexOf(message);
    if (i >= 0) this.messages.splice(i, 1);
  }

  /**
   * Streams the reply to `text` (`POST chat/stream`); `remember` lists what was
   * taken from `text` to be remembered. Answers the whole reply, appended to
   * `messages` after the user's message. Fails with:
   * - `AssistantReplyError` when the connected AI service failed (what arrived
   *   before is in the error, not in `messages`);
   * - `ReplyCutOffError` when the connection broke after some text: that text
   *   stays the reply, and nothing is posted again, since the backend may
   *   already hold the turn;
   * - `ChatReplyError` or `ReplyTimeoutError` when no reply came.
   * On every failure but a cut-off the user's message is taken back out of
   * `messages`, so a retry sends it once.
   */
  async streamReply(text: string, handlers: ReplyHandlers, remember: readonly RememberedItem[] = []): Promise<string> {
    const asked: ChatMessage = { role: "user", content: text, timestamp: nowIso() };
    this.messages.push(asked);
    const fail = (error: unknown): never => {
      this.dropUnanswered(asked);
      throw error;
    };
    // Every piece of data restarts the time limit; when it runs out the request is cancelled.
    const limit = this.replyLimit();
    let response: Response;
    try {
      response = await this.http(this.url("chat-stream"), {
        method: "POST",
        headers: JSON_HEADERS,
        body: this.chatBody(text, remember),
        signal: limit.controller.signal,
      });
    } catch (error) {
      limit.stop();
      return fail(limit.timedOut ? new ReplyTimeoutError(limit.ms) : new ChatReplyError("unreachable", null, { cause: error }));
    }
    if (!response.ok || !response.body) {
      limit.stop();
      return fail(new ChatReplyError(response.ok ? "unreadable" : "status", response.status));
    }

    const reader = new ChatStreamReader(handlers);
    try {
      const body = response.body.getReader();
      const decoder = new TextDecoder("utf-8");
      for (;;) {
        limit.touch();
        const { done, value } = await body.read();
        if (done) {
          reader.push(decoder.decode());
          break;
        }
        reader.push(decoder.decode(value, { stream: true }));
      }
      limit.stop();
      reader.finish();
    } catch (error) {
      limit.stop();
      if (reader.failure === null && reader.reply.trim() !== "") return this.cutOff(reader.reply, limit.timedOut ? new ReplyTimeoutError(limit.ms) : error);
      if (reader.failure === null) return fail(limit.timedOut ? new ReplyTimeoutError(limit.ms) : new ChatReplyError("unreadable", response.status, { cause: error }));
    }
    if (reader.failure !== null) return fail(new AssistantReplyError(reader.failure.kind, reader.failure.detail, reader.reply));
    if (reader.endAnnounced && !reader.ended) {
      const closed = new Error("The reply stream closed before its end");
      return reader.reply.trim() !== "" ? this.cutOff(reader.reply, closed) : fail(new ChatReplyError("unreadable", response.status, { cause: closed }));
    }
    if (reader.reply.trim() === "") return fail(new ChatReplyError("unreadable", response.status));
    this.messages.push({ role: "assistant", content: reader.reply, timestamp: nowIso() });
    return reader.reply;
  }

  /** What arrived of a reply whose connection broke: kept as the reply, and the break reported. */
  private cutOff(partial: string, cause: unknown): never {
    console.warn("The reply stream broke off; keeping what arrived.", cause);
    this.messages.push({ role: "assistant", content: partial, timestamp: nowIso() });
    throw new ReplyCutOffError(partial, { cause });
  }

  /** The AI services' configuration (`GET ai/config`). */
  async loadAiConfig(): Promise<AiConfig> {
    return aiConfigOf(await this.getJson<unknown>("ai-config", "AI config request failed"));
  }

  /**
   * Saves one or both services (`PUT ai/config`): the members to change, and
   * `api_key` only to set ("" removes the key). Answers the new configuration;
   * a refusal (422, 409) is an ApiRequestError with the backend's `detail`.
   */
  async saveAiConfig(change: Partial<Record<AiService, Record<string, unknown>>>): Promise<AiConfig> {
    const response = await this.http(this.url("ai-config"), { method: "PUT", headers: JSON_HEADERS, body: JSON.stringify(change) });
    if (!response.ok) throw await buildApiRequestError("Save AI config failed", response);
    return aiConfigOf(await readJson<unknown>(response));
  }

  /** Tests a service with the saved configuration and the unsaved members of `config` (`POST ai/test`). */
  async testAiService(service: AiService, config: Record<string, unknown> = {}): Promise<AiTestResult> {
    const response = await this.postJson(this.url("ai-test"), { service, config }, "AI test failed");
    return aiTestResultOf(await readJson<unknown>(response));
  }

  /**
   * The models the language model service offers: the saved service's
   * (`GET ai/models`), or the unsaved `config`'s (`POST ai/models`). A service
   * that does not answer is an ApiRequestError with its `kind` and `detail`.
   */
  async loadAiModels(config?: Record<string, unknown>): Promise<string[]> {
    const response = config
      ? await this.postJson(this.url("ai-models"), { config }, "AI models request failed")
      : await this.http(this.url("ai-models"));
    if (!response.ok) throw await buildApiRequestError("AI models request failed", response);
    return modelNamesOf(await readJson<unknown>(response));
  }

  /** The local services that answered (`GET ai/detect`). */
  async detectAiServices(): Promise<DetectedService[]> {
    return detectedServicesOf(await this.getJson<unknown>("ai-detect", "AI detection failed"));
  }
}

/** More line feeds than this at one point are cut to this many. */
const MAX_LINE_BREAKS = 16;

/** The `offline` event's text when its data brings none. */
export const OFFLINE_TEXT = "还没有连接 AI 服务，现在是离线陪伴模式。";

function jsonOrNull(text: string): unknown {
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return null;
  }
}

/**
 * The one reader of the backend's reply stream: text is buffered, line ends
 * (LF, CRLF or CR) are made line feeds, blocks end at an empty line, and each
 * block's "event:" and "data:" lines are handed on as the handlers' calls.
 * The event name carries over to following blocks without an event line.
 */
export class ChatStreamReader {
  private buffer = "";
  private eventName = "";
  /** The reply's text so far. */
  reply = "";
  /** The stream said it ends with an "assistant_done" block ("stream" event). */
  endAnnounced = false;
  /** That block came. */
  ended = false;
  /** The AI service's failure, once an `assistant_error` came. */
  failure: ServiceFailure | null = null;

  constructor(private readonly handlers: ReplyHandlers) {}

  /** Appends decoded text and processes every complete block. */
  push(text: string): void {
    this.buffer += text;
    // A CR at the end may be the first half of a CRLF: it waits for the next text.
    const held = this.buffer.endsWith("\r") ? "\r" : "";
    const lines = (held ? this.buffer.slice(0, -1) : this.buffer).replace(/\r\n?/g, "\n");
    const pieces = lines.split("\n\n");
    this.buffer = (pieces.pop() ?? "") + held;
    for (const block of pieces) this.processBlock(block);
  }

  /** Processes what is left after the end of the stream; answers the reply. */
  finish(): string {
    const rest = this.buffer.replace(/\r\n?/g, "\n");
    this.buffer = "";
    if (rest.trim() !== "") this.processBlock(rest);
    return this.reply;
  }

  private processBlock(block: string): void {
    let data = "";
    let sawLine = false;
    for (const rawLine of block.split("\n")) {
      const line = rawLine.replace(/\s+$/, "");
      if (line.startsWith("event:")) {
        this.eventName = line.slice("event:".length).trim();
        sawLine = true;
      } else if (line.startsWith("data:")) {
        data += line.slice("data:".length).replace(/^\s+/, "");
        sawLine = true;
      }
    }
    if (!sawLine) return; // comments and keep-alive lines only
    const h = this.handlers;
    switch (this.eventName) {
      case "stream":
        if (data === "assistant_done") this.endAnnounced = true;
        break;
      case "assistant_done":
        this.ended = true;
        break;
      case "state":
      case "phase":
        h.onPhase?.(data);
        break;
      case "assistant_emotion":
        if (data !== "") h.onEmotion?.(data);
        break;
      case "thinking":
        if (data === "start" || data === "end") h.onThinking?.(data === "start");
        break;
      case "offline": {
        const detail = (jsonOrNull(data) as { detail?: unknown } | null)?.detail;
        h.onOffline?.(typeof detail === "string" && detail !== "" ? detail : OFFLINE_TEXT);
        break;
      }
      case "assistant_error":
        this.failure ??= serviceFailureOf(jsonOrNull(data)) ?? { kind: "unknown", detail: "" };
        break;
      case "assistant_delta":
        if (this.failure !== null) break;
        this.reply += data;
        h.onDelta(data);
        break;
      // Line feeds of the reply travel apart, since data lines lose them.
      case "assistant_line_break": {
        const count = Number.parseInt(data, 10);
        if (this.failure !== null || !Number.isInteger(count) || count < 1) break;
        const breaks = "\n".repeat(Math.min(count, MAX_LINE_BREAKS));
        this.reply += breaks;
        h.onDelta(breaks);
        break;
      }
    }
  }
}
