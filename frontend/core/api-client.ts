// The client of the companion backend's HTTP API: chat (streamed and plain),
// companions, imported and catalog models, the data directory.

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

  constructor(message: string, status: number, detail: string | null) {
    super(message);
    this.name = "ApiRequestError";
    this.status = status;
    this.detail = detail;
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
} as const;

export type EndpointKey = keyof typeof ENDPOINT_PATHS;

/** A feeling of a reply from `at` (a character index into its text) on. */
export interface ReplyEmotion {
  at: number;
  name: string;
}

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

/** The `emotions` member of a plain reply: well-formed entries in order of `at`. */
export function emotionsOf(body: unknown): ReplyEmotion[] {
  const list = body && typeof body === "object" ? (body as { emotions?: unknown }).emotions : undefined;
  if (!Array.isArray(list)) return [];
  const out: ReplyEmotion[] = [];
  for (const e of list) {
    if (!e || typeof e !== "object") continue;
    const { at, name } = e as { at?: unknown; name?: unknown };
    if (typeof at === "number" && Number.isInteger(at) && at >= 0 && typeof name === "string" && name !== "") out.push({ at, name });
  }
  return out.sort((a, b) => a.at - b.at);
}

/**
 * A reply cut at its feelings' character indexes (code points): each part is
 * handed on after the feelings that start at it.
 */
export function replayWithEmotions(
  content: string,
  emotions: readonly ReplyEmotion[],
  onDelta: (piece: string) => void,
  onEmotion?: (name: string) => void,
): void {
  const chars = Array.from(content);
  let from = 0;
  for (const e of emotions) {
    const at = Math.min(e.at, chars.length);
    if (at > from) {
      onDelta(chars.slice(from, at).join(""));
      from = at;
    }
    onEmotion?.(e.name);
  }
  if (from < chars.length || chars.length === 0) onDelta(chars.slice(from).join(""));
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
  try {
    const body: unknown = await response.json();
    if (body && typeof body === "object" && !Array.isArray(body)) {
      const d = (body as { detail?: unknown }).detail;
      if (typeof d === "string") detail = d;
    }
  } catch {
    detail = null;
  }
  return new ApiRequestError(`${prefix}: ${response.status}`, response.status, detail);
}

/** Percent-encodes an identifier put into a path, so it always names one segment. */
export function pathId(id: number | string): string {
  return encodeURIComponent(String(id));
}

export class CompanionApiClient {
  messages: ChatMessage[] = [];
  /** The feelings of the last plain reply. */
  private lastEmotions: ReplyEmotion[] = [];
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
   * The plain chat reply. A request that cannot be made, a non-2xx status or
   * a body without string content fails with `ChatReplyError`; a request that
   * sends nothing within the time limit fails with `ReplyTimeoutError`.
   * Nothing is appended on failure.
   */
  async callAI(text: string, remember: readonly RememberedItem[] = []): Promise<ChatMessage> {
    const limit = this.replyLimit();
    let response: Response;
    this.lastEmotions = [];
    try {
      response = await this.http(this.url("chat"), {
        method: "POST",
        headers: JSON_HEADERS,
        body: this.chatBody(text, remember),
        signal: limit.controller.signal,
      });
    } catch (error) {
      limit.stop();
      if (limit.timedOut) limit.rethrow(error);
      throw new ChatReplyError("unreachable", null, { cause: error });
    }
    try {
      if (!response.ok) throw new ChatReplyError("status", response.status);
      let content: unknown;
      let emotions: ReplyEmotion[] = [];
      try {
        const body = await readJson<{ content?: unknown } | null>(response);
        content = body && typeof body === "object" ? body.content : undefined;
        emotions = emotionsOf(body);
      } catch (error) {
        if (limit.timedOut) limit.rethrow(error);
        throw new ChatReplyError("unreadable", response.status, { cause: error });
      }
      if (typeof content !== "string") throw new ChatReplyError("unreadable", response.status);
      const reply: ChatMessage = { role: "assistant", content, timestamp: nowIso() };
      this.messages.push(reply);
      this.lastEmotions = emotions;
      return reply;
    } finally {
      limit.stop();
    }
  }

  async fallbackFromStreaming(
    text: string,
    onDelta: (piece: string) => void,
    onPhase?: (phase: string) => void,
    remember: readonly RememberedItem[] = [],
    onEmotion?: (name: string) => void,
  ): Promise<string> {
    if (onPhase) onPhase("thinking");
    const reply = await this.callAI(text, remember);
    replayWithEmotions(reply.content, this.lastEmotions, onDelta, onEmotion);
    return reply.content;
  }

  /**
   * Streams the reply to `text`; `remember` lists what was taken from `text`
   * to be remembered. Without a usable stream (or when a stream brings no
   * reply text) the plain chat route answers instead. Fails with
   * `ChatReplyError` or `ReplyTimeoutError` when no reply came (the user
   * message is then taken back), and with `ReplyCutOffError` when the stream
   * broke off after some text: that text stays the reply, and nothing is
   * posted again, since the backend may already hold the turn.
   */
  async streamAndYield(
    text: string,
    onDelta: (piece: string) => void,
    onPhase?: (phase: string) => void,
    remember: readonly RememberedItem[] = [],
    onEmotion?: (name: string) => void,
  ): Promise<string> {
    const asked: ChatMessage = { role: "user", content: text, timestamp: nowIso() };
    this.messages.push(asked);
    const fallback = async () => {
      try {
        return await this.fallbackFromStreaming(text, onDelta, onPhase, remember, onEmotion);
      } catch (error) {
        this.dropUnanswered(asked);
        throw error;
      }
    };
    // Every piece of data restarts the time limit; when it runs out the
    // request is cancelled and the reply fails (no fallback: it would wait again).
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
      if (limit.timedOut) {
        this.dropUnanswered(asked);
        limit.rethrow(error);
      }
      return fallback();
    }
    if (!response.ok || !response.body) {
      limit.stop();
      return fallback();
    }

    const parser = new SseBlockParser(onDelta, onPhase, onEmotion);
    try {
      const reader = response.body.getReader();
      const decoder = new TextDecoder("utf-8");
      for (;;) {
        limit.touch();
        const { done, value } = await reader.read();
        if (done) {
          parser.push(decoder.decode());
          break;
        }
        parser.push(decoder.decode(value, { stream: true }));
      }
      limit.stop();
      const reply = parser.finish();
      if (parser.endAnnounced && !parser.ended) throw new Error("The reply stream closed before its end");
      if (reply.trim() === "") throw new Error("Streaming response completed without assistant content");
      this.messages.push({ role: "assistant", content: reply, timestamp: nowIso() });
      return reply;
    } catch (error) {
      limit.stop();
      if (parser.reply.trim() !== "") {
        console.warn("The reply stream broke off; keeping what arrived.", error);
        this.messages.push({ role: "assistant", content: parser.reply, timestamp: nowIso() });
        throw new ReplyCutOffError(parser.reply, { cause: limit.timedOut ? new ReplyTimeoutError(limit.ms) : error });
      }
      if (limit.timedOut) {
        this.dropUnanswered(asked);
        limit.rethrow(error);
      }
      console.warn("Streaming chat failed, falling back to standard chat.", error);
      return fallback();
    }
  }
}

/**
 * The streamed reply's block parser: text is buffered, split into blocks at
 * two line feeds, and each block's "event:" and "data:" lines are read. The
 * event name carries over to following blocks without an event line.
 */
/** More line feeds than this at one point are cut to this many. */
const MAX_LINE_BREAKS = 16;

export class SseBlockParser {
  private buffer = "";
  private eventName = "";
  reply = "";
  /** The stream said it ends with an "assistant_done" block ("stream" event). */
  endAnnounced = false;
  /** That block came. */
  ended = false;

  constructor(
    private readonly onDelta: (piece: string) => void,
    private readonly onPhase?: (phase: string) => void,
    private readonly onEmotion?: (name: string) => void,
  ) {}

  /** Appends decoded text and processes every complete block. */
  push(text: string): void {
    this.buffer += text;
    const pieces = this.buffer.split("\n\n");
    this.buffer = pieces.pop() ?? "";
    for (const block of pieces) this.processBlock(block);
  }

  /** Processes what is left after the end of the stream; answers the reply. */
  finish(): string {
    if (this.buffer.trim() !== "") {
      const rest = this.buffer;
      this.buffer = "";
      this.processBlock(rest);
    }
    return this.reply;
  }

  private processBlock(block: string): void {
    let data = "";
    for (const rawLine of block.split("\n")) {
      const line = rawLine.replace(/\s+$/, "");
      if (line.startsWith("event:")) {
        this.eventName = line.slice("event:".length).trim();
      } else if (line.startsWith("data:")) {
        data += line.slice("data:".length).replace(/^\s+/, "");
      }
    }
    if (this.eventName === "stream" && data === "assistant_done") this.endAnnounced = true;
    if (this.eventName === "assistant_done") this.ended = true;
    if ((this.eventName === "state" || this.eventName === "phase") && this.onPhase) this.onPhase(data);
    if (this.eventName === "assistant_emotion" && data !== "") this.onEmotion?.(data);
    if (this.eventName === "assistant_delta") {
      this.reply += data;
      this.onDelta(data);
    }
    // Line feeds of the reply travel apart, since data lines lose them.
    if (this.eventName === "assistant_line_break") {
      const count = Number.parseInt(data, 10);
      if (!Number.isInteger(count) || count < 1) return;
      const breaks = "\n".repeat(Math.min(count, MAX_LINE_BREAKS));
      this.reply += breaks;
      this.onDelta(breaks);
    }
  }
}
