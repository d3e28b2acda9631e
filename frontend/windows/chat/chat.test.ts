import { afterEach, beforeEach, describe, expect, it, vi, type MockInstance } from "vitest";
import { appState } from "../../core/app-state";
import { apiClient } from "../../core/backend";
import {
  BACKEND_ERROR_TEXT,
  CUT_OFF_NOTE,
  UNREACHABLE_TEXT,
  appendChatMessage,
  resetChatForTests,
  restoreChatHistory,
  sendChatMessage,
} from "./chat";
import { showStatesInStatusLine } from "./status-line";
import { config, defaultConfig } from "../../core/config";
import { getLocalHistory, localStores } from "../../core/memory";
import type { FakeShellState } from "../../../tests/support/fake-shell-bridge";
import { block, emitsOf, fakeBackend, loadWindow, productEvents, settle, type FakeBackend } from "../../../tests/support/window-fixture";

let shell: FakeShellState;
let backend: FakeBackend;
let log: MockInstance<(...args: unknown[]) => void>;
let stopStatusLine: () => void = () => undefined;

function input(): HTMLTextAreaElement {
  return document.getElementById("chat-input") as HTMLTextAreaElement;
}

function transcript(): Array<{ classes: string; text: string }> {
  return [...document.querySelectorAll("#chat-messages .message")].map((m) => ({
    classes: [...m.classList].filter((c) => c !== "message").join(" "),
    text: m.querySelector(".message-content")?.textContent ?? "",
  }));
}

/** Every COMPANION_STATE line, in order. */
function states(): string[] {
  return log.mock.calls
    .map((a) => String(a[0]))
    .filter((l) => l.startsWith("COMPANION_STATE: "))
    .map((l) => l.slice("COMPANION_STATE: ".length));
}

function history(): Array<[string, string]> {
  return getLocalHistory().map((e) => [e.role, e.content]);
}

beforeEach(() => {
  shell = loadWindow({ label: "chat" });
  backend = fakeBackend();
  Object.assign(config, defaultConfig());
  localStores.memory.items = [];
  localStores.history.items = [];
  apiClient.messages = [];
  appState.currentModelKey = "mao_pro_zh";
  resetChatForTests();
  stopStatusLine = showStatesInStatusLine();
  log = vi.spyOn(console, "log").mockImplementation(() => undefined);
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
});

afterEach(async () => {
  stopStatusLine();
  await localStores.idle();
  vi.useRealTimers();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

describe("sendChatMessage", () => {
  it.each(["", "   ", "\n\n  \t"])("sends nothing for the blank input %j", async (text) => {
    input().value = text;
    await sendChatMessage();
    expect(transcript()).toEqual([]);
    expect(history()).toEqual([]);
    expect(backend.requests).toEqual([]);
    expect(productEvents(log)).toEqual([]);
  });

  it("streams the reply into one bubble while the status line follows the phases", async () => {
    const statusSeen: string[] = [];
    backend.routes["POST /chat/stream"] = {
      chunks: [block("phase", "thinking"), block("phase", "searching"), block("assistant_delta", "你好"), block("assistant_delta", "呀")],
    };
    const status = document.getElementById("chat-status-text")!;
    const observer = new MutationObserver(() => statusSeen.push(status.textContent ?? ""));
    observer.observe(status, { childList: true, characterData: true, subtree: true });

    input().value = "  今天好累  ";
    await sendChatMessage();
    await settle();
    observer.disconnect();

    expect(input().value).toBe("");
    expect(transcript()).toEqual([
      { classes: "user", text: "今天好累" },
      { classes: "assistant", text: "你好呀" },
    ]);
    expect(history()).toEqual([
      ["user", "今天好累"],
      ["assistant", "你好呀"],
    ]);
    expect(states()).toEqual(["listening", "thinking", "thinking", "searching", "talking", "talking", "talking"]);
    expect(statusSeen).toContain("正在查询");
    expect(document.getElementById("chat-status")!.classList.contains("visible")).toBe(true);
    expect(backend.requests[0]!.body).toMatchObject({ message: "今天好累" });
    expect(productEvents(log)).toContainEqual(["message_sent", { length: 4, character: "mao_pro_zh" }]);
    // The chat window has no memory list to see.
    expect(productEvents(log).map(([name]) => name)).not.toContain("memory_viewed");
  });

  it("carries the conversation to the character window: its states (a run of talking once), each sentence with its feeling, then the reply to talk", async () => {
    backend.routes["POST /chat/stream"] = {
      chunks: [
        block("phase", "composing"),
        block("assistant_emotion", "joy"),
        block("assistant_delta", "好的！"),
        block("assistant_emotion", "thinking"),
        block("assistant_delta", "我想"),
        block("assistant_delta", "想"),
      ],
    };
    input().value = "帮个忙";
    await sendChatMessage();
    await settle();
    const toMain = emitsOf(shell).filter(([target]) => target === "main");
    const shown = (payload: unknown) => {
      const { reply: _reply, at: _at, ...rest } = payload as Record<string, unknown>;
      return JSON.stringify(rest);
    };
    expect(toMain.map(([, event, payload]) => `${event} ${shown(payload)}`)).toEqual([
      'companion-state-changed {"state":"listening"}',
      'companion-state-changed {"state":"thinking"}',
      'companion-speech-stop {"reason":"new-message"}',
      'companion-state-changed {"state":"composing"}',
      'companion-state-changed {"state":"talking"}',
      'companion-sentence {"index":0,"text":"好的！","feeling":"joy"}',
      'companion-sentence {"index":1,"text":"我想想","feeling":"thinking"}',
      'companion-talk-requested {"text":"好的！我想想"}',
    ]);
    expect(transcript().at(-1)).toEqual({ classes: "assistant", text: "好的！我想想" });
  });

  it("acknowledges a 记住 message after the reply and keeps the acknowledgement out of history", async () => {
    backend.routes["POST /chat/stream"] = { chunks: [block("assistant_delta", "好嘞")] };
    input().value = "记住我周五要交报告";
    await sendChatMessage();
    expect(transcript()).toEqual([
      { classes: "user", text: "记住我周五要交报告" },
      { classes: "assistant", text: "好嘞" },
      { classes: "assistant memory-ack", text: "我记住了：我周五要交报告" },
    ]);
    expect(history()).toEqual([
      ["user", "记住我周五要交报告"],
      ["assistant", "好嘞"],
    ]);
    expect(localStores.localMemory.map((m) => [m.content, m.scope])).toEqual([["我周五要交报告", "long_term"]]);
    const sent = backend.requests[0]!.body as { context: Array<{ kind?: string }>; memories: unknown[]; remember: unknown[] };
    expect(sent.remember).toEqual([{ id: localStores.localMemory[0]!.id, content: "我周五要交报告", scope: "long_term", explicit: true }]);
    expect(sent.memories).toEqual([{ id: localStores.localMemory[0]!.id, content: "我周五要交报告", scope: "long_term" }]);
    expect(sent.context[0]!.kind).toBe("memory");
  });

  // A failure is shown as a status of the conversation, never as the companion's reply.
  const failures: Array<{ name: string; routes: Record<string, { status: number }>; text: string }> = [
    { name: "the backend cannot be reached", routes: {}, text: UNREACHABLE_TEXT },
    { name: "the backend answers errors", routes: { "POST /chat/stream": { status: 503 } }, text: BACKEND_ERROR_TEXT },
  ];
  it.each(failures)("$name: a status with 重试, the message kept, no reply recorded; the retry answers in place", async ({ routes, text }) => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    Object.assign(backend.routes, routes);
    input().value = "还在吗";
    await sendChatMessage();
    expect(transcript()).toEqual([
      { classes: "user", text: "还在吗" },
      { classes: "status reply-failed", text },
    ]);
    expect(document.querySelectorAll("#chat-messages .loading, #chat-messages .typing-dots")).toHaveLength(0);
    expect(history()).toEqual([["user", "还在吗"]]);
    expect(states().at(-1)).toBe("idle");
    expect(emitsOf(shell).filter(([, event]) => event === "companion-talk-requested")).toEqual([]);

    backend.routes["POST /chat/stream"] = { chunks: [block("assistant_delta", "在的")] };
    const retry = document.querySelector<HTMLButtonElement>("#chat-messages .reply-failed .retry-btn")!;
    expect(retry.textContent).toBe("重试");
    retry.click();
    await settle(20);
    expect(transcript()).toEqual([
      { classes: "user", text: "还在吗" },
      { classes: "assistant", text: "在的" },
    ]);
    expect(history()).toEqual([["user", "还在吗"], ["assistant", "在的"]]);
    // The retry tells the backend of the message as often as the first try did.
    const copies = (body: unknown) => (body as { context: Array<{ content: string }> }).context.filter((m) => m.content === "还在吗").length;
    const asked = backend.requests.filter((r) => r.path === "/chat/stream");
    expect(copies(asked.at(-1)!.body)).toBe(copies(asked[0]!.body));
  });

  it("keeps what arrived of a reply whose stream broke, marks it cut off, and posts nothing again", async () => {
    backend.routes["POST /chat/stream"] = { chunks: [block("assistant_delta", "我想说的是")], breakAfter: true };
    backend.routes["POST /chat"] = { json: { content: "另一个回复" } };
    input().value = "讲讲";
    await sendChatMessage();
    expect(transcript()).toEqual([
      { classes: "user", text: "讲讲" },
      { classes: "assistant cut-off", text: "我想说的是" },
    ]);
    expect(document.querySelector("#chat-messages .cut-off .message-note")?.textContent).toBe(CUT_OFF_NOTE);
    expect(backend.count("POST /chat")).toBe(0);
    expect(backend.count("POST /chat/stream")).toBe(1);
    expect(history()).toEqual([["user", "讲讲"], ["assistant", "我想说的是"]]);

    // Shown again from the history (a restart), the reply is still marked cut off.
    resetChatForTests();
    await restoreChatHistory();
    expect(transcript()).toEqual([
      { classes: "user", text: "讲讲" },
      { classes: "assistant cut-off", text: "我想说的是" },
    ]);
    expect(document.querySelectorAll("#chat-messages .message-note")).toHaveLength(1);
  });

  const serviceError = (kind: string, detail: string) => block("assistant_error", JSON.stringify({ kind, detail }));
  const sentEvents = (name: string) => emitsOf(shell).filter(([, event]) => event === name);

  it.each([
    { name: "before any text", chunks: [serviceError("auth", "API 密钥被拒绝（401）")], partial: null, cause: "API 密钥被拒绝（401）" },
    { name: "without a detail", chunks: [serviceError("rate_limited", "")], partial: null, cause: "请求太频繁或额度不足" },
    {
      name: "after some text",
      chunks: [block("assistant_delta", "我觉得这个"), serviceError("cut_off", "回复中途断开了（服务关闭了连接）")],
      partial: "我觉得这个",
      cause: "回复中途断开了（服务关闭了连接）",
    },
  ])("an AI service failure $name: the cause as a status with 重试 and the settings link; nothing of it spoken on or recorded", async ({ chunks, partial, cause }) => {
    backend.routes["POST /chat/stream"] = { chunks };
    input().value = "帮我想想";
    await sendChatMessage();
    const expected = [{ classes: "user", text: "帮我想想" }];
    if (partial !== null) expected.push({ classes: "assistant cut-off", text: partial });
    expected.push({ classes: "status reply-failed", text: cause });
    expect(transcript()).toEqual(expected);
    expect(history()).toEqual([["user", "帮我想想"]]);
    expect(apiClient.messages).toEqual([]);
    expect(sentEvents("companion-talk-requested")).toEqual([]);
    expect(sentEvents("companion-speech-stop").at(-1)).toEqual(["main", "companion-speech-stop", { reason: "reply-failed" }]);
    expect(states().at(-1)).toBe("idle");

    // The link opens the settings window at the AI services.
    const link = document.querySelector<HTMLButtonElement>("#chat-messages .reply-failed .ai-settings-link")!;
    expect(link.textContent).toBe("AI 服务设置…");
    link.click();
    await settle();
    expect(shell.calls.some((c) => c.type === "invoke" && c.cmd === "show_settings_window")).toBe(true);
    expect(sentEvents("settings-open-requested")).toEqual([["settings", "settings-open-requested", { section: "ai" }]]);

    // 重试 sends the same message again and answers in place of the status.
    backend.routes["POST /chat/stream"] = { chunks: [block("assistant_delta", "好的")] };
    document.querySelector<HTMLButtonElement>("#chat-messages .reply-failed .retry-btn")!.click();
    await settle(20);
    expect(transcript().at(-1)).toEqual({ classes: "assistant", text: "好的" });
    expect(document.querySelectorAll("#chat-messages .reply-failed")).toHaveLength(0);
    expect((backend.requests.at(-1)!.body as { message: string }).message).toBe("帮我想想");
    expect(history()).toEqual([["user", "帮我想想"], ["assistant", "好的"]]);
  });

  it("a thinking model: 思考中… while it thinks, the character shows thinking and lets it go; the reply follows", async () => {
    const statusSeen: string[] = [];
    const status = document.getElementById("chat-status-text")!;
    const observer = new MutationObserver(() => statusSeen.push(status.textContent ?? ""));
    observer.observe(status, { childList: true, characterData: true, subtree: true });
    backend.routes["POST /chat/stream"] = {
      chunks: [block("thinking", "start"), block("phase", "composing"), block("thinking", "end"), block("assistant_delta", "周五。")],
    };
    input().value = "今天星期几";
    await sendChatMessage();
    observer.disconnect();
    expect(statusSeen).toContain("思考中…");
    expect(transcript().at(-1)).toEqual({ classes: "assistant", text: "周五。" });
    expect(sentEvents("companion-feeling-requested").map(([, , p]) => p)).toEqual([{ feeling: "thinking" }, { feeling: null }]);
    expect(sentEvents("companion-state-changed").map(([, , p]) => (p as { state: string }).state)).toContain("thinking");
  });

  it("a failure while the model thinks lets the thinking look go", async () => {
    backend.routes["POST /chat/stream"] = { chunks: [block("thinking", "start"), serviceError("timeout", "模型超时")] };
    input().value = "嗯？";
    await sendChatMessage();
    expect(sentEvents("companion-feeling-requested").map(([, , p]) => p)).toEqual([{ feeling: "thinking" }, { feeling: null }]);
    expect(transcript().at(-1)).toEqual({ classes: "status reply-failed", text: "模型超时" });
  });

  it("the offline companion is said once per window, quietly, before its reply, with the settings link", async () => {
    const offline = block("offline", JSON.stringify({ detail: "还没有连接 AI 服务，现在是离线陪伴模式。" }));
    backend.routes["POST /chat/stream"] = () => ({ chunks: [offline, block("assistant_delta", "我在呢")] });
    for (const text of ["在吗", "还在吗"]) {
      input().value = text;
      await sendChatMessage();
    }
    expect(transcript()).toEqual([
      { classes: "user", text: "在吗" },
      { classes: "status quiet offline-note", text: "还没有连接 AI 服务，现在是离线陪伴模式。" },
      { classes: "assistant", text: "我在呢" },
      { classes: "user", text: "还在吗" },
      { classes: "assistant", text: "我在呢" },
    ]);
    expect(document.querySelectorAll("#chat-messages .offline-note .ai-settings-link")).toHaveLength(1);
    expect(history()).toEqual([["user", "在吗"], ["assistant", "我在呢"], ["user", "还在吗"], ["assistant", "我在呢"]]);
  });

  it("a message sent while a reply streams waits for it: each reply right after its message everywhere", async () => {
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    backend.routes["POST /chat/stream"] = (request) =>
      (request.body as { message: string }).message === "第一句"
        ? { chunks: [block("assistant_delta", "一"), block("assistant_delta", "号")], gate }
        : { chunks: [block("assistant_delta", "二号")] };
    input().value = "第一句";
    const first = sendChatMessage();
    await settle(10);
    input().value = "第二句";
    const second = sendChatMessage();
    await settle(10);
    expect(input().value).toBe("");
    expect(transcript().map((m) => [m.classes, m.text])).toEqual([
      ["user", "第一句"],
      ["assistant loading", ""],
      ["user queued", "第二句"],
    ]);
    expect(backend.count("POST /chat/stream")).toBe(1);
    release();
    await Promise.all([first, second]);
    expect(transcript().map((m) => m.text)).toEqual(["第一句", "一号", "第二句", "二号"]);
    expect(history()).toEqual([
      ["user", "第一句"],
      ["assistant", "一号"],
      ["user", "第二句"],
      ["assistant", "二号"],
    ]);
    const second_ = backend.requests.filter((r) => r.path === "/chat/stream")[1]!.body as { context: Array<{ role: string; content: string }> };
    expect(second_.context.slice(-3).map((m) => m.content)).toEqual(["第一句", "一号", "第二句"]);
  });

  it("apologises as a status in the reply's place when the flow fails (its typing dots stop), records nothing and rests", async () => {
    vi.spyOn(apiClient, "streamReply").mockRejectedValue(new Error("boom"));
    const error = vi.spyOn(console, "error").mockImplementation(() => undefined);
    input().value = "你好";
    await sendChatMessage();
    expect(error).toHaveBeenCalledWith("❌ 发送消息失败:", expect.any(Error));
    expect(transcript()).toEqual([
      { classes: "user", text: "你好" },
      { classes: "status reply-failed", text: "抱歉，我遇到了一些问题，请稍后再试。" },
    ]);
    expect(document.querySelectorAll("#chat-messages .loading, #chat-messages .typing-dots")).toHaveLength(0);
    expect(history()).toEqual([["user", "你好"]]);
    expect(states().at(-1)).toBe("idle");
    expect(document.getElementById("chat-status")!.classList.contains("visible")).toBe(false);
  });

  it("gives up a reply that sends nothing within the record's time limit; the message stays and the next one works", async () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    config.reply_timeout_seconds = 0.05;
    // The first stream never answers; it ends only when the request is cancelled.
    let cancelled = false;
    backend.routes["POST /chat/stream"] = { chunks: [block("phase", "thinking")] };
    const realFetch = globalThis.fetch;
    let first = true;
    vi.stubGlobal("fetch", (url: string, init?: RequestInit) => {
      if (first && String(url).endsWith("/chat/stream")) {
        first = false;
        return new Promise((_resolve, reject) =>
          init?.signal?.addEventListener("abort", () => {
            cancelled = true;
            reject(new DOMException("aborted", "AbortError"));
          }),
        );
      }
      return realFetch(url, init);
    });
    input().value = "在吗";
    await sendChatMessage();
    expect(cancelled).toBe(true);
    expect(transcript()).toEqual([
      { classes: "user", text: "在吗" },
      { classes: "status reply-failed", text: "抱歉，我遇到了一些问题，请稍后再试。" },
    ]);
    expect(history()).toEqual([["user", "在吗"]]);
    expect(states().at(-1)).toBe("idle");

    backend.routes["POST /chat/stream"] = { chunks: [block("assistant_delta", "在的")] };
    input().value = "还在吗";
    await sendChatMessage();
    expect(transcript().slice(2).map((m) => m.text)).toEqual(["还在吗", "在的"]);
  });

  it("shows a reply of several lines as written, in the bubble and in the history", async () => {
    backend.routes["POST /chat/stream"] = {
      chunks: [
        block("assistant_delta", "第一行"),
        block("assistant_line_break", "1"),
        block("assistant_delta", "第二行"),
        block("assistant_line_break", "2"),
        block("assistant_delta", "1. 列表"),
      ],
    };
    input().value = "写三行";
    await sendChatMessage();
    expect(transcript()[1]!.text).toBe("第一行\n第二行\n\n1. 列表");
    expect(history()[1]).toEqual(["assistant", "第一行\n第二行\n\n1. 列表"]);
    resetChatForTests();
    await restoreChatHistory();
    expect(transcript()[1]!.text).toBe("第一行\n第二行\n\n1. 列表");
  });

  it("shows outside text as plain text", async () => {
    const markup = '<img src="x" onerror="window.__owned = 1">';
    backend.routes["POST /chat/stream"] = { chunks: [block("assistant_delta", markup)] };
    input().value = markup;
    await sendChatMessage();
    expect(document.querySelector("#chat-messages img")).toBeNull();
    expect(transcript().map((m) => m.text)).toEqual([markup, markup]);
  });
});

describe("restoreChatHistory", () => {
  it("renders the local history once, sharing one restore between overlapping calls", async () => {
    appendChatMessage("assistant", "placeholder");
    localStores.history.items = [
      { id: "1", role: "user", content: "早", timestamp: new Date().toISOString() },
      { id: "2", role: "assistant", content: "早呀", timestamp: new Date().toISOString() },
      { id: "3", role: "user", content: "太旧了", timestamp: "2020-01-01T00:00:00.000Z" },
    ];
    const first = restoreChatHistory();
    const second = restoreChatHistory();
    expect(second).toBe(first);
    await Promise.all([first, second]);
    await restoreChatHistory();
    expect(transcript()).toEqual([
      { classes: "user", text: "早" },
      { classes: "assistant", text: "早呀" },
    ]);
    expect(productEvents(log)).toEqual([["history_restored", { count: 2 }]]);
  });
});
