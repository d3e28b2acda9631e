// The client of the companion backend's HTTP API: chat (streamed and plain),
// companions, imported and catalog models, the data directory.

import { nowIso, random } from "./clock";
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
} as const;

export type EndpointKey = keyof typeof ENDPOINT_PATHS;

export const FALLBACK_REPLIES = ["嗯嗯，我明白了！", "这个话题很有趣呢～", "让我想想... 🤔", "你说得对！", "好哒，交给我吧！"];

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
  readonly config: ApiClientConfig;

  constructor(config: ApiClientConfig = {}) {
    this.config = config;
  }

  private http(input: string, init?: RequestInit): Promise<Response> {
    const f = this.config.fetch ?? globalThis.fetch.bind(globalThis);
    return f(input, init);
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

  async importModel(model: { name: string; model_path: string }): Promise<void> {
    await this.postJson(
      this.url("models-imported"),
      { name: model.name, model_path: model.model_path },
      "Import model failed",
    );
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

  generateFallbackResponse(_text: string): string {
    return FALLBACK_REPLIES[Math.floor(random() * FALLBACK_REPLIES.length)] ?? FALLBACK_REPLIES[0]!;
  }

  /**
   * The plain chat reply. A failed request or a body without string content
   * gives a canned reply; a request that sends nothing within the time limit
   * throws `ReplyTimeoutError`.
   */
  async callAI(text: string, remember: readonly RememberedItem[] = []): Promise<ChatMessage> {
    const limit = this.replyLimit();
    try {
      const response = await this.http(this.url("chat"), {
        method: "POST",
        headers: JSON_HEADERS,
        body: this.chatBody(text, remember),
        signal: limit.controller.signal,
      });
      if (response.ok) {
        const body = await readJson<{ content?: unknown }>(response);
        const content = body && typeof body === "object" ? (body as { content?: unknown }).content : undefined;
        if (typeof content !== "string") throw new Error("Chat reply without text content");
        const reply: ChatMessage = { role: "assistant", content, timestamp: nowIso() };
        this.messages.push(reply);
        return reply;
      }
    } catch (error) {
      if (limit.timedOut) limit.rethrow(error);
      console.warn("本地后端不可用，使用模拟回复");
    } finally {
      limit.stop();
    }
    const reply: ChatMessage = { role: "assistant", content: this.generateFallbackResponse(text), timestamp: nowIso() };
    this.messages.push(reply);
    return reply;
  }

  async fallbackFromStreaming(
    text: string,
    onDelta: (piece: string) => void,
    onPhase?: (phase: string) => void,
    remember: readonly RememberedItem[] = [],
  ): Promise<string> {
    if (onPhase) onPhase("thinking");
    const reply = await this.callAI(text, remember);
    onDelta(reply.content);
    return reply.content;
  }

  /** Streams the reply to `text`; `remember` lists what was taken from `text` to be remembered. */
  async streamAndYield(
    text: string,
    onDelta: (piece: string) => void,
    onPhase?: (phase: string) => void,
    remember: readonly RememberedItem[] = [],
  ): Promise<string> {
    this.messages.push({ role: "user", content: text, timestamp: nowIso() });
    const fallback = () => this.fallbackFromStreaming(text, onDelta, onPhase, remember);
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
      if (limit.timedOut) limit.rethrow(error);
      return fallback();
    }
    if (!response.ok || !response.body) {
      limit.stop();
      return fallback();
    }

    try {
      const parser = new SseBlockParser(onDelta, onPhase);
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
      if (reply.trim() === "") throw new Error("Streaming response completed without assistant content");
      this.messages.push({ role: "assistant", content: reply, timestamp: nowIso() });
      return reply;
    } catch (error) {
      limit.stop();
      if (limit.timedOut) limit.rethrow(error);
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

  constructor(
    private readonly onDelta: (piece: string) => void,
    private readonly onPhase?: (phase: string) => void,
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
    if ((this.eventName === "state" || this.eventName === "phase") && this.onPhase) this.onPhase(data);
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
