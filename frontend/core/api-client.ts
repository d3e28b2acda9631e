// The client of the companion backend's HTTP API: chat (streamed and plain),
// companions, imported and catalog models, the data directory.

import { DEFAULT_BACKEND_BASE_URL } from "./app-state";
import { nowIso, random } from "./clock";

export interface ChatMessage {
  role: "user" | "assistant";
  content: string;
  timestamp?: string;
}

export interface ChatRequest {
  message: string;
  context: ChatMessage[];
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

export interface ImportedModel {
  id: number | string;
  name: string;
  model_path: string;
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

export const ENDPOINT_PATHS = {
  chat: "chat",
  "chat-stream": "chat/stream",
  history: "history",
  memory: "memory",
  companions: "companions",
  "companions-active": "companions/active",
  "models-imported": "models/imported",
  "models-catalog": "models/catalog",
  "models-catalog-install": "models/catalog/install",
  "data-dir": "data-dir",
} as const;

export type EndpointKey = keyof typeof ENDPOINT_PATHS;

export const FALLBACK_REPLIES = ["嗯嗯，我明白了！", "这个话题很有趣呢～", "让我想想... 🤔", "你说得对！", "好哒，交给我吧！"];

/** The URL of an endpoint key, derived from the configured chat endpoint. */
export function deriveEndpointUrl(apiEndpoint: string, key: EndpointKey): string {
  const url = new URL(apiEndpoint);
  const segments = url.pathname.split("/").filter((s) => s !== "");
  const path = ENDPOINT_PATHS[key];
  if (segments.length === 0) {
    url.pathname = `/${path}`;
  } else {
    segments[segments.length - 1] = path;
    url.pathname = `/${segments.join("/")}`;
  }
  return url.toString();
}

export interface ApiClientConfig {
  /** The chat endpoint, or an operation answering it (read at every request). */
  apiEndpoint?: string | (() => string | undefined);
  memoryContextProvider?: () => ChatMessage[];
  historyContextProvider?: () => ChatMessage[];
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

export type MessageListener = (message: ChatMessage) => void;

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
  readonly listeners = new Set<MessageListener>();
  readonly config: ApiClientConfig;

  constructor(config: ApiClientConfig = {}) {
    this.config = config;
  }

  private http(input: string, init?: RequestInit): Promise<Response> {
    const f = this.config.fetch ?? globalThis.fetch.bind(globalThis);
    return f(input, init);
  }

  private configuredEndpoint(): string {
    const e = this.config.apiEndpoint;
    const value = typeof e === "function" ? e() : e;
    return value ? value : `${DEFAULT_BACKEND_BASE_URL}/chat`;
  }

  private replyLimit(): IdleLimit {
    const ms = this.config.replyTimeoutMs?.();
    return new IdleLimit(typeof ms === "number" && Number.isFinite(ms) && ms > 0 ? ms : DEFAULT_REPLY_TIMEOUT_MS);
  }

  getEndpointUrl(key: EndpointKey): string {
    return deriveEndpointUrl(this.configuredEndpoint(), key);
  }

  buildRequestContext(): ChatMessage[] {
    const memory = this.config.memoryContextProvider?.() ?? [];
    const history = this.config.historyContextProvider?.() ?? [];
    return [...memory, ...history, ...this.messages.slice(-10)];
  }

  private chatBody(text: string): string {
    const request: ChatRequest = { message: text, context: this.buildRequestContext() };
    return JSON.stringify(request);
  }

  private async getJson<T>(key: EndpointKey, failure: string, suffix = ""): Promise<T> {
    const response = await this.http(this.getEndpointUrl(key) + suffix);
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
    const response = await this.http(this.getEndpointUrl("companions-active"));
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
    const response = await this.postJson(this.getEndpointUrl("companions"), body, "Create companion failed");
    const reply = await readJson<{ id: number | string }>(response);
    return reply.id;
  }

  async activateCompanion(id: number | string): Promise<void> {
    const url = `${this.getEndpointUrl("companions")}/${pathId(id)}/activate`;
    const response = await this.http(url, { method: "POST" });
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
      this.getEndpointUrl("models-imported"),
      { name: model.name, model_path: model.model_path },
      "Import model failed",
    );
  }

  async installCatalogModel(key: string): Promise<void> {
    await this.postJson(this.getEndpointUrl("models-catalog-install"), { model_key: key }, "Install catalog model failed");
  }

  loadDataDir(): Promise<DataDirRecord> {
    return this.getJson<DataDirRecord>("data-dir", "Data dir request failed");
  }

  async saveDataDir(dir: string): Promise<DataDirRecord> {
    const response = await this.postJson(
      this.getEndpointUrl("data-dir"),
      { data_dir: dir, migrate_existing: true },
      "Save data dir failed",
    );
    return readJson<DataDirRecord>(response);
  }

  async loadHistory(limit = 20): Promise<ChatMessage[]> {
    const body = await this.getJson<unknown>("history", "History request failed", `?limit=${limit}`);
    this.messages = Array.isArray(body) ? (body as ChatMessage[]) : [];
    return this.getHistory(limit);
  }

  loadMemory(): Promise<unknown> {
    return this.getJson<unknown>("memory", "Memory request failed");
  }

  async deleteMemory(id: number | string): Promise<void> {
    const response = await this.http(`${this.getEndpointUrl("memory")}/${pathId(id)}`, { method: "DELETE" });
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
  async callAI(text: string): Promise<ChatMessage> {
    const limit = this.replyLimit();
    try {
      const response = await this.http(this.getEndpointUrl("chat"), {
        method: "POST",
        headers: JSON_HEADERS,
        body: this.chatBody(text),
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
  ): Promise<string> {
    if (onPhase) onPhase("thinking");
    const reply = await this.callAI(text);
    onDelta(reply.content);
    return reply.content;
  }

  async streamAndYield(
    text: string,
    onDelta: (piece: string) => void,
    onPhase?: (phase: string) => void,
  ): Promise<string> {
    this.messages.push({ role: "user", content: text, timestamp: nowIso() });
    // Every piece of data restarts the time limit; when it runs out the
    // request is cancelled and the reply fails (no fallback: it would wait again).
    const limit = this.replyLimit();
    let response: Response;
    try {
      response = await this.http(this.getEndpointUrl("chat-stream"), {
        method: "POST",
        headers: JSON_HEADERS,
        body: this.chatBody(text),
        signal: limit.controller.signal,
      });
    } catch (error) {
      limit.stop();
      if (limit.timedOut) limit.rethrow(error);
      return this.fallbackFromStreaming(text, onDelta, onPhase);
    }
    if (!response.ok || !response.body) {
      limit.stop();
      return this.fallbackFromStreaming(text, onDelta, onPhase);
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
      return this.fallbackFromStreaming(text, onDelta, onPhase);
    }
  }

  getHistory(limit = 20): ChatMessage[] {
    return this.messages.slice(-limit);
  }

  clear(): void {
    this.messages = [];
  }

  onMessage(listener: MessageListener): () => void {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  }

  notify(message: ChatMessage): void {
    for (const listener of [...this.listeners]) listener(message);
  }

  async send(text: string): Promise<void> {
    const userMessage: ChatMessage = { role: "user", content: text, timestamp: nowIso() };
    this.messages.push(userMessage);
    this.notify(userMessage);
    try {
      this.notify(await this.callAI(text));
    } catch (error) {
      console.error("AI 调用失败:", error);
      this.notify({ role: "assistant", content: "抱歉，我遇到了一些问题，请稍后再试。" });
    }
  }

  sendAndReturn(text: string): Promise<ChatMessage> {
    this.messages.push({ role: "user", content: text, timestamp: nowIso() });
    return this.callAI(text);
  }
}

/**
 * The streamed reply's block parser: text is buffered, split into blocks at
 * two line feeds, and each block's "event:" and "data:" lines are read. The
 * event name carries over to following blocks without an event line.
 */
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
    // Line feeds travel as their own event, since data lines lose them: the
    // data is how many.
    if (this.eventName === "assistant_line_break") {
      const count = /^\d+$/.test(data) ? Math.min(Number(data), 100) : 0;
      if (count > 0) {
        const breaks = "\n".repeat(count);
        this.reply += breaks;
        this.onDelta(breaks);
      }
    }
  }
}
