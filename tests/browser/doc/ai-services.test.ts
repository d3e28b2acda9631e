// The AI services in the bundled document, in Chromium with a fake shell and a
// stand-in backend that answers /ai/* as the backend does: the settings
// window's AI page (empty, a detected local service, a test running, each
// failure kind, success), the first run's AI step, and the chat's status for a
// failed reply. Screenshots go to test-results/ai-services/.
import { mkdirSync } from "node:fs";
import path from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { FAILURE_KINDS } from "../../../frontend/core/ai-services";
import { launchChromium, type Browser } from "../../support/chromium";
import { repoRoot, startDocumentServer, type DocumentServer } from "../../support/document-server";
import { fakeShellBridgeScript, type FakeShellState } from "../../support/fake-shell-bridge";
import { json, sleep, startTestServer, type RouteHandler, type TestServer } from "../../support/sse-server";
import { toneWav } from "../../support/wav";

/** The speech engine's test sample: a short tone as the backend sends a voice, in a data URL. */
const SPEECH_SAMPLE = `data:audio/wav;base64,${Buffer.from(toneWav([{ ms: 300, hz: 440, amplitude: 0.2 }])).toString("base64")}`;

const SIZES = { main: { width: 400, height: 600 }, chat: { width: 380, height: 500 }, settings: { width: 360, height: 760 } } as const;
type Label = keyof typeof SIZES;

const shots = process.env.NUVOLET_SHOTS_DIR ?? path.join(repoRoot, "test-results", "ai-services");

const companion = { id: 1, name: "小艾", character_type: "mao_pro_zh", personality_tags: ["温柔"], interaction_mode: "daily", is_active: true };

/** What a failing service's test answers, by kind, as the backend words it. */
const FAILURES: Record<string, string> = {
  auth: "API 密钥被拒绝（401）：Incorrect API key provided.",
  not_found: "找不到模型 qwen9:70b（404）。",
  rate_limited: "请求太多或额度不足（429）：You exceeded your current quota.",
  unreachable: "连接被拒绝：127.0.0.1:11434 上没有服务在监听。",
  timeout: "等待 30 秒仍没有回应。",
  certificate: "证书验证失败：certificate has expired。",
  server: "服务出错（500）：model runner has unexpectedly stopped。",
  bad_response: "返回的是 HTML 网页，不是 OpenAI 兼容的 JSON。",
  cut_off: "回复中途断开了。",
};

/** The stand-in backend's state: the saved configuration (the key kept apart), detection, and what the chat stream answers. */
const world = {
  llm: { provider: "", base_url: "", model: "", temperature: 0.8, max_tokens: 512, context_tokens: 8192 } as Record<string, unknown>,
  key: "",
  detected: [] as unknown[],
  stream: [] as string[],
  /** The pause between the chat stream's blocks. */
  gapMs: 30,
};

function configBody() {
  const hint = world.key ? `••••${world.key.slice(-4)}` : "";
  return {
    llm: { ...world.llm, has_key: world.key !== "", key_hint: hint, from_env: false, key_store: "secret-service" },
    speech: { provider: "builtin", base_url: "", model: "", voice: "", has_key: false, key_hint: "", from_env: false, key_store: "secret-service" },
  };
}

const readBody = (body: string) => JSON.parse(body || "{}") as Record<string, unknown>;

/** A test of the typed address: ".../<kind>" fails as that kind; without /v1 it offers the fix; "slow" takes 1.5 s. */
const aiTest: RouteHandler = async (_req, res, body) => {
  if (readBody(body).service === "speech") {
    res.writeHead(200, { "Content-Type": "application/json" });
    res.end(JSON.stringify({ ok: true, latency_ms: 420, sample: SPEECH_SAMPLE, suggested_base_url: null }));
    return;
  }
  const config = (readBody(body).config ?? {}) as { base_url?: string };
  const base = String(config.base_url ?? world.llm.base_url ?? "");
  if (base.includes("slow")) await sleep(1500);
  const kind = base.split("/").pop() ?? "";
  let answer: Record<string, unknown> = { ok: true, latency_ms: 812, sample: "你好！我在呢。", suggested_base_url: null };
  if (kind in FAILURES) answer = { ok: false, kind, detail: FAILURES[kind], latency_ms: 40, suggested_base_url: null };
  else if (/:11434$/.test(base))
    answer = { ok: false, kind: "not_found", detail: "这个地址没有 /chat/completions 接口（404）。", latency_ms: 5, suggested_base_url: `${base}/v1` };
  res.writeHead(200, { "Content-Type": "application/json" });
  res.end(JSON.stringify(answer));
};

let doc: DocumentServer;
let backend: TestServer;
let browser: Browser;

beforeAll(async () => {
  mkdirSync(shots, { recursive: true });
  doc = await startDocumentServer();
  backend = await startTestServer({
    "GET /companions/active": (req, res, body) => json(companion)(req, res, body),
    "GET /companions": json([companion]),
    "GET /models/imported": json([]),
    "GET /models/catalog": json([]),
    "GET /data-dir": json({ data_dir: "/home/user/.local/share/com.nuvolet.desktop" }),
    "GET /voices": json([{ id: "cmn", name: "普通话", engine: "espeak-ng" }]),
    "GET /ai/config": (req, res, body) => json(configBody())(req, res, body),
    "PUT /ai/config": (req, res, body) => {
      const change = (readBody(body).llm ?? {}) as Record<string, unknown>;
      const { api_key: key, ...members } = change;
      if (typeof key === "string") world.key = key;
      Object.assign(world.llm, members);
      return json(configBody())(req, res, body);
    },
    "GET /ai/detect": (req, res, body) => json(world.detected)(req, res, body),
    "POST /ai/test": aiTest,
    "POST /ai/models": (req, res, body) => {
      const config = (readBody(body).config ?? {}) as { base_url?: string };
      if (String(config.base_url).includes("11434/v1")) return json({ models: ["qwen2.5:7b", "qwen3:8b", "deepseek-r1:7b"] })(req, res, body);
      return json({ kind: "unreachable", detail: "连接被拒绝（127.0.0.1:9）。" }, 502)(req, res, body);
    },
    "POST /chat/stream": async (_req, res) => {
      res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-cache" });
      for (const block of world.stream) {
        res.write(block);
        await sleep(world.gapMs);
      }
      res.end();
    },
  });
  browser = await launchChromium();
});

afterAll(async () => {
  await browser?.close();
  await backend?.close();
  await doc?.close();
});

beforeEach(() => {
  world.llm = { provider: "", base_url: "", model: "", temperature: 0.8, max_tokens: 512, context_tokens: 8192 };
  world.key = "";
  world.detected = [];
  world.stream = [];
  world.gapMs = 30;
});

async function openWindow(label: Label): Promise<{ page: Page; errors: string[] }> {
  const page = await browser.context.newPage();
  await page.setViewportSize(SIZES[label]);
  const errors: string[] = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.addInitScript({
    content: fakeShellBridgeScript({ label, backendBaseUrl: backend.url, files: { config: JSON.stringify({ character_name: "小艾" }) } }),
  });
  await page.goto(`${doc.url}/index.html`);
  await page.waitForFunction(() => performance.getEntriesByName("nuvolet-startup-end").length > 0, null, { timeout: 30_000 });
  return { page, errors };
}

const shellState = (page: Page) => page.evaluate(() => JSON.parse(JSON.stringify(window.__fakeShell)) as FakeShellState);

async function shot(page: Page, name: string): Promise<void> {
  await page.waitForTimeout(250);
  await page.screenshot({ path: path.join(shots, `${name}.png`) });
}

/** Nothing of the window reaches past its right edge (a cut-off line or a field wider than the window). */
async function overflowing(page: Page): Promise<string[]> {
  return page.evaluate(() =>
    [...document.querySelectorAll<HTMLElement>("#settings-panel *")]
      .filter((el) => el.offsetParent !== null && el.getBoundingClientRect().right > window.innerWidth + 0.5)
      .map((el) => el.id || el.className || el.tagName),
  );
}

async function openAiPage(): Promise<{ page: Page; errors: string[] }> {
  const opened = await openWindow("settings");
  await opened.page.click("#settings-nav .settings-nav-btn[data-section=ai]");
  await expect.poll(() => opened.page.isVisible("#ai-provider")).toBe(true);
  return opened;
}

describe("the settings window's AI page", () => {
  it("starts at the companion section; the navigation holds every section in one short page each", async () => {
    const { page, errors } = await openWindow("settings");
    expect(await page.locator("#settings-nav .settings-nav-btn").allTextContents()).toEqual(["🧸伙伴", "🎨外观", "🔊声音", "🤖AI 服务", "🧠记忆", "🖥️桌面", "📁数据"]);
    expect(await page.isVisible("#character-name-input")).toBe(true);
    expect(await page.isVisible("#ai-provider")).toBe(false);
    // Each page fits the window without a scroll bar.
    for (const section of ["companion", "appearance", "voice", "memory", "desktop", "data"]) {
      await page.click(`#settings-nav .settings-nav-btn[data-section=${section}]`);
      const sizes = await page.evaluate(() => {
        const body = document.querySelector<HTMLElement>("#settings-panel .settings-body")!;
        return [body.scrollHeight, body.clientHeight];
      });
      expect(sizes[0]! <= sizes[1]! + 1, `${section}: ${sizes}`).toBe(true);
      expect(await overflowing(page), section).toEqual([]);
      if (section === "appearance") await shot(page, "settings-section-appearance");
    }
    await page.click("#settings-nav .settings-nav-btn[data-section=companion]");
    await shot(page, "settings-section-companion");
    expect(errors).toEqual([]);
    await page.close();
  });

  it("empty: no service, nothing detected", async () => {
    const { page, errors } = await openAiPage();
    await expect.poll(() => page.inputValue("#ai-provider")).toBe("");
    await page.waitForTimeout(300);
    expect(await page.isVisible("#ai-detected")).toBe(false);
    expect(await page.isVisible("#ai-base-url")).toBe(false);
    expect(await overflowing(page)).toEqual([]);
    await shot(page, "ai-page-empty");
    expect(errors).toEqual([]);
    await page.close();
  });

  it("a detected local Ollama is offered; 使用 fills the form; the model list is fetched; saved, the key shows as its hint", async () => {
    world.detected = [{ provider: "ollama", base_url: "http://127.0.0.1:11434/v1", models: ["qwen2.5:7b", "llama3.2:3b"] }];
    const { page, errors } = await openAiPage();
    await expect.poll(() => page.locator("#ai-detected .ai-offer-text").textContent()).toBe("检测到本机 Ollama：qwen2.5:7b、llama3.2:3b");
    await shot(page, "ai-page-detected");
    await page.click("#ai-detected .ai-offer-use-btn");
    expect(await page.inputValue("#ai-base-url")).toBe("http://127.0.0.1:11434/v1");
    expect(await page.inputValue("#ai-model")).toBe("qwen2.5:7b");
    await page.click("#ai-fetch-models-btn");
    await expect.poll(() => page.locator("#ai-llm-form .ai-models-note").textContent()).toBe("找到 3 个模型，可以在“模型”一栏中选择。");
    await page.fill("#ai-api-key", "sk-local-1234");
    await page.click("#ai-save-btn");
    await expect.poll(() => page.locator("#ai-llm-form .ai-save-status").textContent()).toBe("已保存，从下一条消息起生效。");
    expect(world.llm).toMatchObject({ provider: "ollama", base_url: "http://127.0.0.1:11434/v1", model: "qwen2.5:7b" });
    expect(world.key).toBe("sk-local-1234");
    expect(await page.inputValue("#ai-api-key")).toBe("");
    expect(await page.locator("#ai-llm-form .ai-key-note").textContent()).toContain("已保存密钥 ••••1234。密钥保存在系统的密钥环（Secret Service）中。");
    expect(await overflowing(page)).toEqual([]);
    await shot(page, "ai-page-saved");
    // The page never holds the key: neither in a field nor in what the backend sent.
    expect(await page.evaluate(() => document.documentElement.outerHTML.includes("sk-local-1234"))).toBe(false);
    expect(errors).toEqual([]);
    await page.close();
  });

  it("a model list that cannot be fetched leaves the field free text and says why", async () => {
    const { page } = await openAiPage();
    await page.selectOption("#ai-provider", "custom");
    await page.fill("#ai-base-url", "http://127.0.0.1:9/v1");
    await page.click("#ai-fetch-models-btn");
    await expect.poll(() => page.locator("#ai-llm-form .ai-models-note").textContent()).toBe("没能获取模型列表：连接被拒绝（127.0.0.1:9）。模型名也可以直接填写。");
    await page.fill("#ai-model", "my-model");
    expect(await page.inputValue("#ai-model")).toBe("my-model");
    await shot(page, "ai-page-models-failed");
    await page.close();
  });

  it("while testing, then the address without /v1 offers the fix, which is taken and tested again", async () => {
    const { page, errors } = await openAiPage();
    await page.selectOption("#ai-provider", "ollama");
    await page.fill("#ai-base-url", "http://127.0.0.1:11434/slow");
    await page.click("#ai-test-btn");
    await expect.poll(() => page.locator("#ai-test-result").textContent()).toBe("正在测试连接…");
    await shot(page, "ai-page-testing");
    await expect.poll(() => page.locator("#ai-test-result .ai-test-title").textContent(), { timeout: 5000 }).toBe("连接成功，首字用时 812 毫秒");
    expect(await page.locator("#ai-test-result .ai-test-detail").textContent()).toBe("回复：“你好！我在呢。”");
    await shot(page, "ai-page-test-ok");

    await page.fill("#ai-base-url", "http://127.0.0.1:11434");
    await page.click("#ai-test-btn");
    await expect.poll(() => page.locator("#ai-test-result .ai-suggest-btn").textContent()).toBe("改为 http://127.0.0.1:11434/v1？");
    expect(await overflowing(page)).toEqual([]);
    await shot(page, "ai-page-test-suggest-v1");
    await page.click("#ai-test-result .ai-suggest-btn");
    await expect.poll(() => page.locator("#ai-test-result .ai-test-title").textContent()).toBe("连接成功，首字用时 812 毫秒");
    expect(await page.inputValue("#ai-base-url")).toBe("http://127.0.0.1:11434/v1");
    expect(world.llm.provider).toBe(""); // testing saves nothing
    expect(errors).toEqual([]);
    await page.close();
  });

  it("each failure kind shows its cause in Chinese", async () => {
    const { page, errors } = await openAiPage();
    await page.selectOption("#ai-provider", "custom");
    await page.fill("#ai-model", "qwen9:70b");
    for (const kind of FAILURE_KINDS) {
      await page.fill("#ai-base-url", `http://127.0.0.1:8000/${kind}`);
      await page.click("#ai-test-btn");
      await expect.poll(() => page.locator("#ai-test-result .ai-test-detail").textContent()).toBe(FAILURES[kind]);
      expect(await page.getAttribute("#ai-test-result", "class")).toContain("error");
      expect(await overflowing(page), kind).toEqual([]);
      await page.locator("#ai-test-result").scrollIntoViewIfNeeded();
      await shot(page, `ai-page-test-${kind}`);
    }
    expect(errors).toEqual([]);
    await page.close();
  });

  it("the speech engine: a remote preset brings its address, model and voice; 试听 plays the sample", async () => {
    const { page, errors } = await openAiPage();
    await page.selectOption("#ai-speech-provider", "openai");
    expect(await page.inputValue("#ai-speech-voice")).toBe("alloy");
    await page.fill("#ai-speech-api-key", "sk-speech-0000");
    await page.click("#ai-speech-test-btn");
    await expect.poll(() => page.locator("#ai-speech-test-result .ai-test-title").textContent()).toBe("连接成功，用时 420 毫秒");
    expect(await page.getAttribute("#ai-speech-test-result audio", "src")).toBe(SPEECH_SAMPLE);
    expect(await overflowing(page)).toEqual([]);
    await shot(page, "ai-page-speech-test");
    expect(errors).toEqual([]);
    await page.close();
  });

  it("a form that cannot be saved says why and sends nothing", async () => {
    const { page } = await openAiPage();
    await page.selectOption("#ai-provider", "deepseek");
    await page.click("#ai-save-btn");
    await expect.poll(() => page.locator("#ai-llm-form .ai-form-error").textContent()).toBe("这个服务需要 API 密钥，请先填写。");
    await page.locator("#ai-llm-form .ai-form-error").scrollIntoViewIfNeeded();
    await shot(page, "ai-page-validation");
    expect(world.llm.provider).toBe("");
    await page.close();
  });
});

describe("the first run's AI step", () => {
  it("after the creator, a detected service is offered; 使用 connects it", async () => {
    world.detected = [{ provider: "ollama", base_url: "http://127.0.0.1:11434/v1", models: ["qwen2.5:7b"] }];
    const empty = await startTestServer({
      "GET /companions": json([]),
      "GET /models/imported": json([]),
      "GET /models/catalog": json([]),
      "POST /companions": json({ id: 5 }, 201),
      "POST /companions/5/activate": json({ ok: true }),
      "GET /ai/config": (req, res, body) => json(configBody())(req, res, body),
      "PUT /ai/config": (req, res, body) => {
        Object.assign(world.llm, readBody(body).llm as object);
        return json(configBody())(req, res, body);
      },
      "GET /ai/detect": (req, res, body) => json(world.detected)(req, res, body),
    });
    const page = await browser.context.newPage();
    await page.setViewportSize(SIZES.main);
    await page.addInitScript({ content: fakeShellBridgeScript({ label: "main", backendBaseUrl: empty.url, files: {} }) });
    try {
      await page.goto(`${doc.url}/index.html`);
      await expect.poll(() => page.isVisible("#first-run-panel"), { timeout: 30_000 }).toBe(true);
      await page.click("#creator-submit-btn");
      await expect.poll(() => page.isVisible("#first-run-ai-step"), { timeout: 20_000 }).toBe(true);
      await expect.poll(() => page.locator("#first-run-ai-detected .ai-offer-text").textContent()).toBe("检测到本机 Ollama：qwen2.5:7b");
      const fits = await page.evaluate(() => {
        const card = document.getElementById("first-run-card")!;
        return card.scrollHeight <= card.clientHeight + 1 && card.getBoundingClientRect().bottom <= window.innerHeight;
      });
      expect(fits).toBe(true);
      await shot(page, "first-run-ai-step");
      await page.click("#first-run-ai-detected .ai-offer-use-btn");
      await expect.poll(() => page.locator("#first-run-ai-status").textContent()).toBe("已连接本机 Ollama（qwen2.5:7b）。");
      await shot(page, "first-run-ai-connected");
      await page.click("#first-run-ai-skip-btn");
      expect(await page.isVisible("#first-run-panel")).toBe(false);
      expect(world.llm).toMatchObject({ provider: "ollama", model: "qwen2.5:7b" });
    } finally {
      await page.close();
      await empty.close();
    }
  });
});

describe("the chat's failure status", () => {
  const block = (event: string, data: string) => `event: ${event}\ndata: ${data}\n\n`;

  it("a refused key: the cause with 重试 and the settings link, which opens the AI page; 重试 answers in place", async () => {
    world.stream = [block("assistant_error", JSON.stringify({ kind: "auth", detail: "API 密钥被拒绝（401）：请在 AI 服务设置中检查密钥。" }))];
    const { page, errors } = await openWindow("chat");
    await page.fill("#chat-input", "今天星期几？");
    await page.click("#send-btn");
    await expect.poll(() => page.locator("#chat-messages .reply-failed .message-content").textContent()).toBe("API 密钥被拒绝（401）：请在 AI 服务设置中检查密钥。");
    expect(await page.locator("#chat-messages .reply-failed button").allTextContents()).toEqual(["重试", "AI 服务设置…"]);
    await shot(page, "chat-failure-auth");
    await page.click("#chat-messages .ai-settings-link");
    const calls = (await shellState(page)).calls;
    expect(calls.some((c) => c.type === "invoke" && c.cmd === "show_settings_window")).toBe(true);
    expect(calls.some((c) => c.type === "emit" && c.event === "settings-open-requested" && JSON.stringify(c.payload) === '{"section":"ai"}')).toBe(true);

    world.stream = [block("assistant_delta", "今天是星期五。")];
    await page.click("#chat-messages .retry-btn");
    await expect.poll(() => page.locator("#chat-messages .message.assistant .message-content").last().textContent()).toBe("今天是星期五。");
    expect(await page.locator("#chat-messages .reply-failed").count()).toBe(0);
    expect(errors).toEqual([]);
    await page.close();
  });

  it("a reply cut off after some text, and the offline companion said once", async () => {
    world.stream = [
      block("thinking", "start"),
      block("thinking", "end"),
      block("assistant_delta", "我觉得可以先把任务分成三步，"),
      block("assistant_error", JSON.stringify({ kind: "cut_off", detail: "回复中途断开了（服务关闭了连接）。" })),
    ];
    const { page, errors } = await openWindow("chat");
    await page.fill("#chat-input", "帮我安排一下明天");
    await page.click("#send-btn");
    await expect.poll(() => page.locator("#chat-messages .reply-failed .message-content").textContent()).toBe("回复中途断开了（服务关闭了连接）。");
    expect(await page.locator("#chat-messages .cut-off .message-content").textContent()).toBe("我觉得可以先把任务分成三步，");
    await shot(page, "chat-failure-cut-off");

    world.stream = [block("offline", JSON.stringify({ detail: "还没有连接 AI 服务，现在是离线陪伴模式。" })), block("assistant_delta", "我在呢，想聊点什么？")];
    await page.fill("#chat-input", "在吗");
    await page.click("#send-btn");
    await expect.poll(() => page.locator("#chat-messages .offline-note .message-content").textContent()).toBe("还没有连接 AI 服务，现在是离线陪伴模式。");
    await expect.poll(() => page.locator("#chat-messages .message.assistant .message-content").last().textContent()).toBe("我在呢，想聊点什么？");
    await shot(page, "chat-offline-note");
    expect(errors).toEqual([]);
    await page.close();
  });

  it("a thinking model shows 思考中… in the status line", async () => {
    world.stream = [block("thinking", "start"), ": keep-alive\n\n", ": keep-alive\n\n", block("thinking", "end"), block("assistant_delta", "好的。")];
    world.gapMs = 700;
    const { page } = await openWindow("chat");
    await page.fill("#chat-input", "想一想");
    await page.click("#send-btn");
    await expect.poll(() => page.locator("#chat-status-text").textContent(), { interval: 20 }).toBe("思考中…");
    await page.screenshot({ path: path.join(shots, "chat-thinking.png") });
    await expect.poll(() => page.locator("#chat-messages .message.assistant .message-content").last().textContent(), { timeout: 10_000 }).toBe("好的。");
    await page.close();
  });
});
