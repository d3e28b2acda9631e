import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { aiConfigOf, FAILURE_KINDS, type AiServiceConfig, type AiTestResult } from "../../core/ai-services";
import { fakeBackend, loadWindow, settle, type BackendReply, type FakeBackend } from "../../../tests/support/window-fixture";
import { AiServiceForm, FORM_TEXTS, NO_SERVICE_LABEL } from "./ai-form";
import { PAGE_TEXTS, fetchModels, loadAiConfig, resetAiPageForTests, saveService, setupAiPage, testService } from "./ai-page";
import { showTestResult, TESTING_TEXT } from "./ai-test-result";
import { currentSection, resetSectionsForTests, sectionNames, setupSections, showSection } from "./sections";

const el = <T extends HTMLElement = HTMLElement>(id: string) => document.getElementById(id) as T;
const value = (id: string) => el<HTMLInputElement>(id).value;
const visible = (node: HTMLElement | null): boolean => {
  for (let n = node; n; n = n.parentElement) {
    if (n.hidden || (n.classList.contains("settings-section") && !n.classList.contains("active"))) return false;
  }
  return node !== null;
};
function type(id: string, text: string): void {
  const input = el<HTMLInputElement | HTMLSelectElement>(id);
  input.value = text;
  input.dispatchEvent(new Event("input", { bubbles: true }));
  input.dispatchEvent(new Event("change", { bubbles: true }));
}

const llm = (over: Partial<AiServiceConfig> = {}): AiServiceConfig => ({ ...aiConfigOf({}).llm, ...over });
const configBody = (l: Partial<AiServiceConfig> = {}, s: Partial<AiServiceConfig> = {}) => ({
  llm: { ...aiConfigOf({}).llm, ...l },
  speech: { ...aiConfigOf({}).speech, ...s },
});

beforeEach(() => {
  loadWindow({ label: "settings" });
  resetAiPageForTests();
  resetSectionsForTests();
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
});

afterEach(() => {
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

describe("sections", () => {
  it("the navigation lists the markup's sections in order; one shows at a time, at its top", () => {
    setupSections();
    expect(sectionNames()).toEqual(["companion", "appearance", "voice", "ai", "memory", "desktop", "data"]);
    const buttons = [...document.querySelectorAll<HTMLButtonElement>("#settings-nav .settings-nav-btn")];
    expect(buttons.map((b) => b.querySelector(".settings-nav-label")!.textContent)).toEqual(["伙伴", "外观", "声音", "AI 服务", "记忆", "桌面", "数据"]);
    expect(currentSection()).toBe("companion");
    expect(visible(el("character-name-input"))).toBe(true);
    expect(visible(el("ai-provider"))).toBe(false);

    buttons[3]!.click();
    expect(currentSection()).toBe("ai");
    expect(visible(el("ai-provider"))).toBe(true);
    expect(visible(el("character-name-input"))).toBe(false);
    expect(buttons.map((b) => b.classList.contains("active"))).toEqual([false, false, false, true, false, false, false]);
    expect(buttons[3]!.getAttribute("aria-current")).toBe("page");

    expect(showSection("nowhere")).toBe(false);
    expect(currentSection()).toBe("ai");
  });

  it("every element of the window belongs to exactly one section", () => {
    const body = document.querySelector("#settings-panel .settings-body")!;
    expect([...body.children].every((c) => c.classList.contains("settings-section"))).toBe(true);
  });
});

describe("a service's form", () => {
  function form(service: "llm" | "speech" = "llm") {
    return new AiServiceForm(el(service === "llm" ? "ai-llm-form" : "ai-speech-form"), service);
  }

  it("offers the presets of its service; the language model can also be left unconnected", () => {
    form("llm");
    form("speech");
    const labels = (id: string) => [...el<HTMLSelectElement>(id).options].map((o) => o.textContent);
    expect(labels("ai-provider")).toEqual([
      NO_SERVICE_LABEL, "本机 Ollama", "LM Studio", "llama.cpp 服务", "OpenAI", "DeepSeek", "通义千问", "Kimi (Moonshot)", "智谱 GLM", "硅基流动", "OpenRouter", "自定义（OpenAI 兼容）",
    ]);
    expect(labels("ai-speech-provider")).toEqual(["内置语音（espeak-ng）", "OpenAI", "硅基流动", "自定义（OpenAI 兼容）"]);
  });

  it.each([
    { from: "", to: "ollama", base: "http://127.0.0.1:11434/v1", model: "qwen2.5:7b", need: FORM_TEXTS.noKeyNeeded, remote: true },
    { from: "ollama", to: "deepseek", base: "https://api.deepseek.com/v1", model: "deepseek-chat", need: FORM_TEXTS.keyNeeded, remote: true },
    { from: "deepseek", to: "dashscope", base: "https://dashscope.aliyuncs.com/compatible-mode/v1", model: "qwen-plus", need: FORM_TEXTS.keyNeeded, remote: true },
    { from: "openai", to: "custom", base: "https://api.openai.com/v1", model: "", need: FORM_TEXTS.noKeyNeeded, remote: true },
    { from: "openai", to: "", base: "", model: "", need: FORM_TEXTS.noKeyNeeded, remote: false },
  ])("switching $from → $to fills the address $base and the model $model", ({ from, to, base, model, need, remote }) => {
    const f = form();
    f.fill(llm({ provider: from, base_url: from ? "x" : "" }));
    f.switchProvider(from);
    el<HTMLSelectElement>("ai-provider").value = to;
    el("ai-provider").dispatchEvent(new Event("change", { bubbles: true }));
    expect([value("ai-base-url"), value("ai-model")]).toEqual([base, model]);
    expect(el("ai-llm-form").querySelector(".ai-key-need")!.textContent).toBe(need);
    expect(el("ai-llm-form").querySelector<HTMLElement>(".ai-remote")!.hidden).toBe(!remote);
    expect(f.dirty).toBe(true);
  });

  it("the speech engine's built-in voice hides the remote fields; a remote one brings its voice", () => {
    const f = form("speech");
    f.fill(aiConfigOf({}).speech);
    expect(el("ai-speech-form").querySelector<HTMLElement>(".ai-remote")!.hidden).toBe(true);
    expect(el("ai-speech-form").querySelector<HTMLElement>(".ai-builtin-note")!.hidden).toBe(false);
    f.switchProvider("siliconflow");
    expect([value("ai-speech-base-url"), value("ai-speech-model"), value("ai-speech-voice")]).toEqual([
      "https://api.siliconflow.cn/v1", "FunAudioLLM/CosyVoice2-0.5B", "FunAudioLLM/CosyVoice2-0.5B:anna",
    ]);
    expect(el("ai-speech-form").querySelector<HTMLElement>(".ai-remote")!.hidden).toBe(false);
    expect(f.members()).toEqual({ provider: "siliconflow", base_url: "https://api.siliconflow.cn/v1", model: "FunAudioLLM/CosyVoice2-0.5B", voice: "FunAudioLLM/CosyVoice2-0.5B:anna" });
  });

  it("a saved key shows only as its hint with where it is kept; the key goes out only when typed, or empty to clear it", () => {
    const f = form();
    f.fill(llm({ provider: "deepseek", base_url: "https://api.deepseek.com/v1", model: "deepseek-chat", has_key: true, key_hint: "••••wxyz", key_store: "secret-service" }));
    const key = el<HTMLInputElement>("ai-api-key");
    const note = () => el("ai-llm-form").querySelector(".ai-key-note")!;
    expect(key.type).toBe("password");
    expect(key.value).toBe("");
    expect(key.placeholder).toBe(`••••wxyz · ${FORM_TEXTS.keyKeepPlaceholder}`);
    expect(note().textContent).toBe("已保存密钥 ••••wxyz。密钥保存在系统的密钥环（Secret Service）中。清除");
    expect(f.saveBody()).not.toHaveProperty("api_key");
    expect(f.validate()).toBeNull();

    note().querySelector("button")!.click();
    expect(note().textContent).toBe(`${FORM_TEXTS.clearPending}${FORM_TEXTS.undoClear}`);
    expect(f.saveBody().api_key).toBe("");
    expect(f.validate()).toBe(FORM_TEXTS.keyMissing);
    expect(f.testConfig()).not.toHaveProperty("api_key");
    note().querySelector("button")!.click();
    expect(f.saveBody()).not.toHaveProperty("api_key");

    type("ai-api-key", " sk-new-key ");
    expect(f.saveBody().api_key).toBe("sk-new-key");
    expect(f.testConfig().api_key).toBe("sk-new-key");

    f.fill(llm({ provider: "ollama", base_url: "http://127.0.0.1:11434/v1", model: "m", key_store: "file" }));
    expect(key.value).toBe("");
    expect(key.placeholder).toBe(FORM_TEXTS.noKeyPlaceholder);
    expect(note().textContent).toBe("");
    f.fill(llm({ provider: "openai", has_key: true, key_hint: "••••abcd", key_store: "file" }));
    expect(note().textContent).toContain("密钥保存在数据目录中一个只有你能读取的文件里。");
  });

  it("values set by the environment are shown read-only", () => {
    const f = form();
    f.fill(llm({ provider: "custom", base_url: "http://10.0.0.2:8000/v1", model: "env-model", has_key: true, key_hint: "••••9876", from_env: true }));
    expect(value("ai-base-url")).toBe("http://10.0.0.2:8000/v1");
    for (const id of ["ai-provider", "ai-base-url", "ai-api-key", "ai-model", "ai-temperature"]) expect(el<HTMLInputElement>(id).disabled, id).toBe(true);
    expect(el<HTMLButtonElement>("ai-save-btn").disabled).toBe(true);
    expect(el<HTMLButtonElement>("ai-test-btn").disabled).toBe(false);
    expect(el("ai-llm-form").querySelector<HTMLElement>(".ai-env-note")!.hidden).toBe(false);
    expect(el<HTMLInputElement>("ai-api-key").placeholder).toBe(FORM_TEXTS.envKeyPlaceholder);
    f.fill(llm());
    expect(el<HTMLInputElement>("ai-base-url").disabled).toBe(false);
    expect(el("ai-llm-form").querySelector<HTMLElement>(".ai-env-note")!.hidden).toBe(true);
  });

  it("an unknown provider from the backend shows as a custom one", () => {
    form().fill(llm({ provider: "someday", base_url: "http://127.0.0.1:9/v1" }));
    expect(value("ai-provider")).toBe("custom");
  });

  it.each([
    ["no service needs nothing", { provider: "" }, null],
    ["a custom address left empty", { provider: "custom", base_url: "" }, FORM_TEXTS.baseUrlMissing],
    ["an address of another scheme", { base_url: "ftp://127.0.0.1/v1" }, FORM_TEXTS.baseUrlScheme],
    ["an address that is no URL", { base_url: "127.0.0.1:11434" }, FORM_TEXTS.baseUrlScheme],
    ["a model left empty", { model: "" }, FORM_TEXTS.modelMissing],
    ["a service that needs a key without one", { provider: "openai", base_url: "https://api.openai.com/v1" }, FORM_TEXTS.keyMissing],
    ["a temperature over 2", { temperature: "2.5" }, FORM_TEXTS.temperature],
    ["a temperature left empty", { temperature: "" }, FORM_TEXTS.temperature],
    ["a reply length under 16", { max_tokens: "8" }, FORM_TEXTS.maxTokens],
    ["a reply length with a fraction", { max_tokens: "100.5" }, FORM_TEXTS.maxTokens],
    ["a context under 1024", { context_tokens: "512" }, FORM_TEXTS.contextTokens],
    ["a context over 1048576", { context_tokens: "2000000" }, FORM_TEXTS.contextTokens],
    ["edge values", { temperature: "0", max_tokens: "8192", context_tokens: "1024" }, null],
  ] as const)("%s: %s", (_name, values, message) => {
    const f = form();
    f.fill(llm({ provider: "ollama", base_url: "http://127.0.0.1:11434/v1", model: "qwen2.5:7b" }));
    const ids: Record<string, string> = { provider: "ai-provider", base_url: "ai-base-url", model: "ai-model", temperature: "ai-temperature", max_tokens: "ai-max-tokens", context_tokens: "ai-context-tokens" };
    for (const [k, v] of Object.entries(values)) el<HTMLInputElement>(ids[k]!).value = String(v);
    expect(f.validate()).toBe(message);
  });

  it("the members sent are typed values: numbers for the advanced settings", () => {
    const f = form();
    f.fill(llm({ provider: "ollama", base_url: "http://127.0.0.1:11434/v1", model: "qwen2.5:7b", temperature: 0.3, max_tokens: 1024, context_tokens: 32768 }));
    expect(f.saveBody()).toEqual({ provider: "ollama", base_url: "http://127.0.0.1:11434/v1", model: "qwen2.5:7b", temperature: 0.3, max_tokens: 1024, context_tokens: 32768 });
  });
});

describe("a test's result", () => {
  const box = () => {
    const div = document.createElement("div");
    document.body.appendChild(div);
    return div;
  };
  const failure = (kind: string, detail = "", suggested: string | null = null): AiTestResult => ({ ok: false, kind, detail, latency_ms: 30, suggested_base_url: suggested });

  it.each([
    ["auth", "API 密钥被拒绝", "请检查密钥"],
    ["not_found", "找不到这个模型", "获取模型列表"],
    ["rate_limited", "请求太频繁或额度不足", "账户余额"],
    ["unreachable", "连接不上服务", "服务已经启动"],
    ["timeout", "服务响应超时", "稍后再试"],
    ["certificate", "证书验证失败", "HTTPS 证书"],
    ["server", "服务返回了错误", "服务自己报告的错误"],
    ["bad_response", "不是 OpenAI 兼容的回应", "检查服务地址"],
    ["cut_off", "回复中途断开了", "请重试"],
    ["mystery", "连接失败", "请检查设置"],
  ])("%s: %s, the backend's text and what to try", (kind, title, hint) => {
    const el = box();
    showTestResult(el, "llm", failure(kind, "服务说：出错了（500）"), () => undefined);
    expect(el.className).toBe("error");
    expect(el.querySelector(".ai-test-title")!.textContent).toBe(title);
    expect(el.querySelector(".ai-test-detail")!.textContent).toBe("服务说：出错了（500）");
    expect(el.querySelector(".ai-test-hint")!.textContent).toContain(hint);
    expect(el.querySelector(".ai-suggest-btn")).toBeNull();
  });

  it("covers every kind the backend names", () => {
    for (const kind of FAILURE_KINDS) {
      const el = box();
      showTestResult(el, "llm", failure(kind), () => undefined);
      expect(el.querySelector(".ai-test-title")!.textContent, kind).not.toBe("连接失败");
    }
  });

  it("a detail that repeats the title is not shown twice", () => {
    const el = box();
    showTestResult(el, "llm", failure("auth", "API 密钥被拒绝"), () => undefined);
    expect(el.querySelector(".ai-test-detail")).toBeNull();
  });

  it("offers the address with /v1 as a button", () => {
    const el = box();
    const taken: string[] = [];
    showTestResult(el, "llm", failure("bad_response", "返回的是网页", "http://127.0.0.1:11434/v1"), (url) => taken.push(url));
    const fix = el.querySelector<HTMLButtonElement>(".ai-suggest-btn")!;
    expect(fix.textContent).toBe("改为 http://127.0.0.1:11434/v1？");
    fix.click();
    expect(taken).toEqual(["http://127.0.0.1:11434/v1"]);
  });

  it.each([
    [{ ok: true, latency_ms: 812, sample: "你好！" }, "连接成功，首字用时 812 毫秒", "回复：“你好！”"],
    [{ ok: true, latency_ms: 31234, sample: "在的" }, "连接成功，首字用时 31.2 秒", "回复：“在的”"],
    [{ ok: true, latency_ms: null, sample: "" }, "连接成功", null],
  ] as const)("success: %j", (result, title, sample) => {
    const el = box();
    showTestResult(el, "llm", result, () => undefined);
    expect(el.className).toBe("ok");
    expect(el.querySelector(".ai-test-title")!.textContent).toBe(title);
    expect(el.querySelector(".ai-test-detail")?.textContent ?? null).toBe(sample);
  });

  it("a speech sample in a data URL of audio is played; anything else is not", () => {
    const play = vi.spyOn(HTMLMediaElement.prototype, "play").mockResolvedValue(undefined);
    const el = box();
    showTestResult(el, "speech", { ok: true, latency_ms: 420, sample: "data:audio/wav;base64,UklGRg==" }, () => undefined);
    expect(el.querySelector(".ai-test-title")!.textContent).toBe("连接成功，用时 420 毫秒");
    expect(el.querySelector("audio")!.getAttribute("src")).toBe("data:audio/wav;base64,UklGRg==");
    expect(play).toHaveBeenCalledTimes(1);
    for (const sample of ["https://evil.test/a.wav", "data:text/html;base64,PGgxPg==", "javascript:alert(1)"]) {
      const other = box();
      showTestResult(other, "speech", { ok: true, latency_ms: 1, sample }, () => undefined);
      expect(other.querySelector("audio"), sample).toBeNull();
    }
  });
});

describe("the AI page with the backend", () => {
  let backend: FakeBackend;
  const saved = () => backend.requests.filter((r) => r.method === "PUT").map((r) => r.body);

  beforeEach(() => {
    backend = fakeBackend({
      "GET /ai/config": { json: configBody({ provider: "ollama", base_url: "http://127.0.0.1:11434/v1", model: "qwen2.5:7b", key_store: "file" }) },
      "GET /ai/detect": { json: [] },
    });
    setupAiPage();
    setupSections();
  });

  it("opening the page reads the configuration and offers the local services that answer; 使用 fills the form, unsaved", async () => {
    backend.routes["GET /ai/config"] = { json: configBody() };
    backend.routes["GET /ai/detect"] = { json: [{ provider: "ollama", base_url: "http://127.0.0.1:11434/v1", models: ["qwen2.5:7b", "llama3.2:3b", "deepseek-r1:7b", "phi4"] }] };
    showSection("ai");
    await settle(10);
    expect(value("ai-provider")).toBe("");
    const offer = document.querySelector("#ai-detected .ai-offer")!;
    expect(offer.querySelector(".ai-offer-text")!.textContent).toBe("检测到本机 Ollama：qwen2.5:7b、llama3.2:3b、deepseek-r1:7b …");
    expect(el("ai-detected").hidden).toBe(false);
    offer.querySelector<HTMLButtonElement>("button")!.click();
    expect([value("ai-provider"), value("ai-base-url"), value("ai-model")]).toEqual(["ollama", "http://127.0.0.1:11434/v1", "qwen2.5:7b"]);
    expect([...el("ai-model-list").querySelectorAll("option")].map((o) => o.value)).toEqual(["qwen2.5:7b", "llama3.2:3b", "deepseek-r1:7b", "phi4"]);
    expect(el("ai-llm-form").querySelector(".ai-save-status")!.textContent).toBe(PAGE_TEXTS.filled);
    expect(saved()).toEqual([]);
  });

  it("nothing detected shows nothing; an edit in progress survives the page being shown again", async () => {
    showSection("ai");
    await settle(10);
    expect(el("ai-detected").hidden).toBe(true);
    type("ai-model", "llama3");
    showSection("companion");
    showSection("ai");
    await settle(10);
    expect(value("ai-model")).toBe("llama3");
  });

  it("保存 sends the form and shows what the backend kept; a refusal says the backend's reason; a check that fails sends nothing", async () => {
    showSection("ai");
    await settle(10);
    backend.routes["PUT /ai/config"] = (request) => {
      const body = request.body as { llm: Record<string, unknown> };
      if (body.llm.model === "bad") return { status: 422, json: { detail: "模型名不能包含空格" } };
      return { json: configBody({ ...(body.llm as Partial<AiServiceConfig>), has_key: true, key_hint: "••••-key", key_store: "secret-service" }) };
    };
    el<HTMLSelectElement>("ai-provider").value = "deepseek";
    el("ai-provider").dispatchEvent(new Event("change"));
    type("ai-api-key", "sk-test-key");
    el("ai-save-btn").click();
    await settle(10);
    expect(saved()).toEqual([{ llm: { provider: "deepseek", base_url: "https://api.deepseek.com/v1", model: "deepseek-chat", temperature: 0.8, max_tokens: 512, context_tokens: 8192, api_key: "sk-test-key" } }]);
    expect(value("ai-api-key")).toBe("");
    expect(el("ai-llm-form").querySelector(".ai-key-note")!.textContent).toContain("••••-key");
    expect(el("ai-llm-form").querySelector(".ai-save-status")!.textContent).toBe(PAGE_TEXTS.saved);

    type("ai-model", "bad");
    el("ai-save-btn").click();
    await settle(10);
    const status = el("ai-llm-form").querySelector(".ai-save-status")!;
    expect(status.textContent).toBe("保存失败：模型名不能包含空格");
    expect(status.classList.contains("error")).toBe(true);

    type("ai-temperature", "5");
    el("ai-save-btn").click();
    await settle(10);
    expect(saved()).toHaveLength(2);
    expect(el("ai-llm-form").querySelector(".ai-form-error")!.textContent).toBe(FORM_TEXTS.temperature);
  });

  it("测试连接 shows the test running, then its result; the offered address is taken and tried again", async () => {
    showSection("ai");
    await settle(10);
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const answers: BackendReply[] = [
      { json: { ok: false, kind: "bad_response", detail: "返回的不是 OpenAI 兼容的内容", latency_ms: 12, suggested_base_url: "http://127.0.0.1:11434/v1" } },
      { json: { ok: true, latency_ms: 640, sample: "你好呀", suggested_base_url: null } },
    ];
    backend.routes["POST /ai/test"] = () => answers.shift()!;
    type("ai-base-url", "http://127.0.0.1:11434");
    const realFetch = globalThis.fetch;
    vi.stubGlobal("fetch", async (url: string, init?: RequestInit) => {
      if (String(url).endsWith("/ai/test")) await gate;
      return realFetch(url, init);
    });
    const testing = testService("llm");
    await settle();
    expect(el("ai-test-result").textContent).toBe(TESTING_TEXT);
    expect(el<HTMLButtonElement>("ai-test-btn").disabled).toBe(true);
    release();
    await testing;
    expect(el<HTMLButtonElement>("ai-test-btn").disabled).toBe(false);
    const tests = () => backend.requests.filter((r) => r.path === "/ai/test").map((r) => r.body as { service: string; config: Record<string, unknown> });
    expect(tests()[0]).toEqual({ service: "llm", config: { provider: "ollama", base_url: "http://127.0.0.1:11434", model: "qwen2.5:7b", temperature: 0.8, max_tokens: 512, context_tokens: 8192 } });
    el("ai-test-result").querySelector<HTMLButtonElement>(".ai-suggest-btn")!.click();
    await settle(10);
    expect(value("ai-base-url")).toBe("http://127.0.0.1:11434/v1");
    expect(tests()[1]!.config.base_url).toBe("http://127.0.0.1:11434/v1");
    expect(el("ai-test-result").querySelector(".ai-test-title")!.textContent).toBe("连接成功，首字用时 640 毫秒");
    expect(saved()).toEqual([]);
  });

  it("获取模型列表 fills the model field's list; a failure keeps it free text and says why", async () => {
    showSection("ai");
    await settle(10);
    backend.routes["POST /ai/models"] = { json: { models: ["qwen2.5:7b", "qwen3:8b"] } };
    await fetchModels();
    expect([...el("ai-model-list").querySelectorAll("option")].map((o) => o.value)).toEqual(["qwen2.5:7b", "qwen3:8b"]);
    const note = el("ai-llm-form").querySelector<HTMLElement>(".ai-models-note")!;
    expect(note.textContent).toBe("找到 2 个模型，可以在“模型”一栏中选择。");
    backend.routes["POST /ai/models"] = { status: 502, json: { kind: "auth", detail: "API 密钥被拒绝（401）" } };
    await fetchModels();
    expect(note.textContent).toBe(`${PAGE_TEXTS.modelsFailed}：API 密钥被拒绝（401）。${PAGE_TEXTS.modelsFreeText}`);
    expect(note.classList.contains("error")).toBe(true);
    expect(el<HTMLInputElement>("ai-model").disabled).toBe(false);
    delete backend.routes["POST /ai/models"];
    await fetchModels();
    expect(note.textContent).toContain("连不上伙伴服务");
  });

  it("a configuration that cannot be read leaves the forms usable and says so", async () => {
    delete backend.routes["GET /ai/config"];
    await loadAiConfig();
    expect(el("ai-llm-form").querySelector(".ai-form-error")!.textContent).toBe(PAGE_TEXTS.loadFailed);
    expect(el<HTMLInputElement>("ai-base-url").disabled).toBe(false);
  });

  it("the speech engine saves and tests on its own", async () => {
    showSection("ai");
    await settle(10);
    backend.routes["PUT /ai/config"] = (r) => ({ json: configBody({}, (r.body as { speech: Partial<AiServiceConfig> }).speech) });
    backend.routes["POST /ai/test"] = { json: { ok: false, kind: "unreachable", detail: "连接被拒绝" } };
    const f = el<HTMLSelectElement>("ai-speech-provider");
    f.value = "custom";
    f.dispatchEvent(new Event("change"));
    type("ai-speech-base-url", "http://127.0.0.1:9000/v1");
    type("ai-speech-voice", "nova");
    await saveService("speech");
    expect(saved()).toEqual([{ speech: { provider: "custom", base_url: "http://127.0.0.1:9000/v1", model: "", voice: "nova" } }]);
    await testService("speech");
    expect(el("ai-speech-test-result").querySelector(".ai-test-title")!.textContent).toBe("连接不上服务");
    expect(backend.requests.at(-1)!.body).toEqual({ service: "speech", config: { provider: "custom", base_url: "http://127.0.0.1:9000/v1", model: "", voice: "nova" } });
  });
});
