// The AI services the backend connects (the language model and the speech
// engine): the presets table, the typed values of the backend's /ai answers
// (checked where they enter), and the Chinese texts for each failure kind.
// The settings window's AI page, the first run and the chat read them here.
import presetTable from "../../common/ai-providers.json";

export type AiService = "llm" | "speech";

export interface AiPreset {
  id: string;
  label: string;
  base_url: string;
  needs_key: boolean;
  local: boolean;
  model_hint: string;
  voice_hint?: string;
}

/** The presets of each service, in the table's order. */
export const AI_PRESETS: Readonly<Record<AiService, readonly AiPreset[]>> = {
  llm: presetTable.llm,
  speech: presetTable.speech,
};

/** The preset of an id, or undefined for an id the table does not hold. */
export function presetOf(service: AiService, id: string): AiPreset | undefined {
  return AI_PRESETS[service].find((p) => p.id === id);
}

/** A service's configuration as the backend answers it (the key itself never comes back). */
export interface AiServiceConfig {
  provider: string;
  base_url: string;
  model: string;
  has_key: boolean;
  /** At most the last four characters, as "••••abcd"; "" without a key. */
  key_hint: string;
  from_env: boolean;
  key_store: "secret-service" | "file" | "";
  /** The language model's settings. */
  temperature: number;
  max_tokens: number;
  context_tokens: number;
  /** The speech engine's voice. */
  voice: string;
}

export interface AiConfig {
  llm: AiServiceConfig;
  speech: AiServiceConfig;
}

/** The limits the backend holds the settings to (and the page checks before it saves). */
export const AI_LIMITS = {
  temperature: { min: 0, max: 2, default: 0.8 },
  max_tokens: { min: 16, max: 8192, default: 512 },
  context_tokens: { min: 1024, max: 1_048_576, default: 8192 },
} as const;

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

const str = (v: unknown): string => (typeof v === "string" ? v : "");
const num = (v: unknown, fallback: number): number => (typeof v === "number" && Number.isFinite(v) ? v : fallback);

function serviceConfigOf(value: unknown, service: AiService): AiServiceConfig {
  const v = isObject(value) ? value : {};
  const store = v.key_store === "secret-service" || v.key_store === "file" ? v.key_store : "";
  return {
    provider: typeof v.provider === "string" ? v.provider : service === "speech" ? "builtin" : "",
    base_url: str(v.base_url),
    model: str(v.model),
    has_key: v.has_key === true,
    key_hint: str(v.key_hint),
    from_env: v.from_env === true,
    key_store: store,
    temperature: num(v.temperature, AI_LIMITS.temperature.default),
    max_tokens: num(v.max_tokens, AI_LIMITS.max_tokens.default),
    context_tokens: num(v.context_tokens, AI_LIMITS.context_tokens.default),
    voice: str(v.voice),
  };
}

/** A `GET /ai/config` (or `PUT`) answer; members missing or of the wrong type take their defaults. */
export function aiConfigOf(body: unknown): AiConfig {
  const b = isObject(body) ? body : {};
  return { llm: serviceConfigOf(b.llm, "llm"), speech: serviceConfigOf(b.speech, "speech") };
}

/** Why a service did not answer as it should, as the backend names it. */
export const FAILURE_KINDS = [
  "auth",
  "not_found",
  "rate_limited",
  "unreachable",
  "timeout",
  "certificate",
  "server",
  "bad_response",
  "cut_off",
] as const;
export type FailureKind = (typeof FAILURE_KINDS)[number];

const isFailureKind = (v: unknown): v is FailureKind => typeof v === "string" && (FAILURE_KINDS as readonly string[]).includes(v);

/** What each kind means, and what the user can do about it. */
export const FAILURE_TEXTS: Readonly<Record<FailureKind | "unknown", { title: string; hint: string }>> = {
  auth: { title: "API 密钥被拒绝", hint: "请检查密钥是否填写正确、是否仍然有效。" },
  not_found: { title: "找不到这个模型", hint: "请检查模型名，或点“获取模型列表”从中选择。" },
  rate_limited: { title: "请求太频繁或额度不足", hint: "请稍等片刻再试，或查看账户余额。" },
  unreachable: { title: "连接不上服务", hint: "请确认服务已经启动，地址和端口填写正确。" },
  timeout: { title: "服务响应超时", hint: "服务没有及时回应，请检查网络或稍后再试。" },
  certificate: { title: "证书验证失败", hint: "无法验证服务的 HTTPS 证书，请检查地址和系统时间。" },
  server: { title: "服务返回了错误", hint: "这是服务自己报告的错误，请稍后再试。" },
  bad_response: { title: "不是 OpenAI 兼容的回应", hint: "这个地址返回的内容不是 OpenAI 兼容接口，请检查服务地址。" },
  cut_off: { title: "回复中途断开了", hint: "连接在回复途中断开，请重试。" },
  unknown: { title: "连接失败", hint: "请检查设置后再试。" },
};

/** The texts of a kind; an unknown kind gets the general ones. */
export function failureTextOf(kind: string): { title: string; hint: string } {
  return isFailureKind(kind) ? FAILURE_TEXTS[kind] : FAILURE_TEXTS.unknown;
}

/** A failure of a service: its kind (as sent, so an unknown one shows as such) and the backend's Chinese text. */
export interface ServiceFailure {
  kind: string;
  detail: string;
}

/** `{"kind", "detail"}` of a stream event, a 502 answer or a test result; null when it is not one. */
export function serviceFailureOf(body: unknown): ServiceFailure | null {
  if (!isObject(body)) return null;
  const kind = str(body.kind);
  const detail = str(body.detail);
  if (kind === "" && detail === "") return null;
  return { kind: kind || "unknown", detail };
}

/** A connection test's answer. */
export type AiTestResult =
  | { ok: true; latency_ms: number | null; sample: string }
  | { ok: false; kind: string; detail: string; latency_ms: number | null; suggested_base_url: string | null };

/** A `POST /ai/test` answer; anything that is not `ok: true` counts as a failure. */
export function aiTestResultOf(body: unknown): AiTestResult {
  const b = isObject(body) ? body : {};
  const latency = typeof b.latency_ms === "number" && Number.isFinite(b.latency_ms) && b.latency_ms >= 0 ? b.latency_ms : null;
  if (b.ok === true) return { ok: true, latency_ms: latency, sample: str(b.sample) };
  const suggested = str(b.suggested_base_url);
  return {
    ok: false,
    kind: str(b.kind) || "unknown",
    detail: str(b.detail),
    latency_ms: latency,
    suggested_base_url: /^https?:\/\//i.test(suggested) ? suggested : null,
  };
}

/** A local service that answered the detection. */
export interface DetectedService {
  provider: string;
  base_url: string;
  models: string[];
}

/** A `GET /ai/detect` answer: entries of a known local preset with a http(s) address. */
export function detectedServicesOf(body: unknown): DetectedService[] {
  if (!Array.isArray(body)) return [];
  const out: DetectedService[] = [];
  for (const entry of body) {
    if (!isObject(entry)) continue;
    const provider = str(entry.provider);
    const base_url = str(entry.base_url);
    if (!presetOf("llm", provider) || !/^https?:\/\//i.test(base_url)) continue;
    const models = Array.isArray(entry.models) ? entry.models.filter((m): m is string => typeof m === "string" && m !== "") : [];
    out.push({ provider, base_url, models });
  }
  return out;
}

/** A `{"models": [...]}` answer: the names, each once, in their order. */
export function modelNamesOf(body: unknown): string[] {
  const list = isObject(body) && Array.isArray(body.models) ? body.models : [];
  return [...new Set(list.filter((m): m is string => typeof m === "string" && m !== ""))];
}

/** How many models a detection offer names before it stops with "…". */
const OFFER_MODELS = 3;

/** "检测到本机 Ollama：qwen2.5:7b、llama3 …" */
export function detectedOfferText(service: DetectedService): string {
  const label = (presetOf("llm", service.provider)?.label ?? service.provider).replace(/^本机\s*/, "");
  if (service.models.length === 0) return `检测到本机 ${label}（还没有可用的模型）`;
  const shown = service.models.slice(0, OFFER_MODELS).join("、");
  return `检测到本机 ${label}：${shown}${service.models.length > OFFER_MODELS ? " …" : ""}`;
}

/** Where a saved key is kept, as the page says it. */
export function keyStoreText(store: AiServiceConfig["key_store"]): string {
  if (store === "secret-service") return "密钥保存在系统的密钥环（Secret Service）中。";
  if (store === "file") return "密钥保存在数据目录中一个只有你能读取的文件里。";
  return "";
}

/** The text under the chat's failure status and the offline line that opens the AI page. */
export const AI_SETTINGS_LINK_TEXT = "AI 服务设置…";
