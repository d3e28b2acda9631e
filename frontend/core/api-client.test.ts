import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  ApiRequestError,
  backendUrl,
  CompanionApiClient,
  endpointUrl,
  ENDPOINT_PATHS,
  ChatReplyError,
  ReplyCutOffError,
  ReplyTimeoutError,
  ChatStreamReader,
  AssistantReplyError,
  type ReplyHandlers,
  type EndpointKey,
} from "./api-client";
import { useFakeClock, type FakeClock } from "../../tests/support/fake-clock";

const O = "http://127.0.0.1:9000";

interface Recorded {
  url: string;
  method: string;
  headers: Record<string, string>;
  body: string | undefined;
}

/** A body that arrives as the given byte chunks (strings are UTF-8 encoded). */
function streamBody(chunks: (string | Uint8Array)[], breakAfter = false): ReadableStream<Uint8Array> {
  const enc = new TextEncoder();
  let i = 0;
  return new ReadableStream<Uint8Array>({
    pull(controller) {
      if (i < chunks.length) {
        const c = chunks[i++]!;
        controller.enqueue(typeof c === "string" ? enc.encode(c) : c);
      } else if (breakAfter) {
        controller.error(new Error("connection reset"));
      } else {
        controller.close();
      }
    },
  });
}

type Reply = Response | Error | ((req: Recorded) => Response | Error);

/** A fetch that answers by "METHOD path" and records every request. */
function fakeFetch(routes: Record<string, Reply>) {
  const requests: Recorded[] = [];
  const fn = vi.fn(async (input: string, init?: RequestInit) => {
    const url = new URL(input);
    const req: Recorded = {
      url: input,
      method: init?.method ?? "GET",
      headers: (init?.headers ?? {}) as Record<string, string>,
      body: init?.body as string | undefined,
    };
    requests.push(req);
    let reply = routes[`${req.method} ${url.pathname}`];
    if (typeof reply === "function") reply = reply(req);
    if (!reply) return new Response("{}", { status: 404 });
    if (reply instanceof Error) throw reply;
    return reply;
  });
  return { fetch: fn as unknown as typeof fetch, requests };
}

const jsonResponse = (value: unknown, status = 200) =>
  new Response(JSON.stringify(value), { status, headers: { "Content-Type": "application/json" } });
const sseResponse = (chunks: (string | Uint8Array)[], breakAfter = false) =>
  new Response(streamBody(chunks, breakAfter), { status: 200, headers: { "Content-Type": "text/event-stream" } });

function client(routes: Record<string, Reply>, baseUrl = O) {
  const f = fakeFetch(routes);
  const c = new CompanionApiClient({ baseUrl, fetch: f.fetch });
  return { c, ...f };
}

let clock: FakeClock;
beforeEach(() => {
  clock = useFakeClock("2026-03-14T09:00:00.000Z");
});
afterEach(() => {
  clock.restore();
  vi.restoreAllMocks();
});

describe("endpoint URLs", () => {
  // Every endpoint under every shape of base URL: loopback with and without a
  // trailing slash, and a base behind a path prefix.
  const bases: [string, string][] = [
    ["http://127.0.0.1:8080", "http://127.0.0.1:8080/"],
    ["http://127.0.0.1:8080/", "http://127.0.0.1:8080/"],
    ["http://host/companion", "http://host/companion/"],
    ["http://host/companion/", "http://host/companion/"],
    ["https://example.test:8443/a/b//", "https://example.test:8443/a/b/"],
  ];
  const keys = Object.keys(ENDPOINT_PATHS) as EndpointKey[];
  const cases = bases.flatMap(([base, root]) => keys.map((key) => [base, key, `${root}${ENDPOINT_PATHS[key]}`] as const));
  it.each(cases)("%s with %s gives %s", (base, key, expected) => {
    expect(endpointUrl(base, key)).toBe(expected);
  });

  it.each([
    ["http://host/companion", "/model-previews/imported/3.png", "http://host/companion/model-previews/imported/3.png"],
    ["http://host/companion/", "/live2d/imported/rice/rice.model3.json", "http://host/companion/live2d/imported/rice/rice.model3.json"],
    ["http://127.0.0.1:8080/", "/model-previews/builtin/haru.png?v=5", "http://127.0.0.1:8080/model-previews/builtin/haru.png?v=5"],
    ["http://127.0.0.1:8080?x=1#f", "/memory", "http://127.0.0.1:8080/memory"],
  ])("a backend path under %s: %s gives %s", (base, path, expected) => {
    expect(backendUrl(base, path)).toBe(expected);
  });

  it("every request of the client goes under the base's path prefix", async () => {
    const { c, requests } = client({}, "http://host/companion/");
    await c.loadCompanions().catch(() => {});
    await c.activateCompanion(3).catch(() => {});
    await c.deleteMemory("1734-ab").catch(() => {});
    await c.loadProactiveContent("proactive-weather", "w", "?location=x").catch(() => {});
    await c.streamReply("hi", { onDelta: () => {} }).catch(() => {});
    await c.loadAiConfig().catch(() => {});
    await c.saveAiConfig({ llm: { model: "m" } }).catch(() => {});
    await c.testAiService("llm").catch(() => {});
    await c.loadAiModels().catch(() => {});
    await c.loadAiModels({ base_url: "http://127.0.0.1:1/v1" }).catch(() => {});
    await c.detectAiServices().catch(() => {});
    expect(requests.map((r) => `${r.method} ${r.url}`)).toEqual([
      "GET http://host/companion/companions",
      "POST http://host/companion/companions/3/activate",
      "DELETE http://host/companion/memory/1734-ab",
      "GET http://host/companion/proactive/weather?location=x",
      "POST http://host/companion/chat/stream",
      "GET http://host/companion/ai/config",
      "PUT http://host/companion/ai/config",
      "POST http://host/companion/ai/test",
      "GET http://host/companion/ai/models",
      "POST http://host/companion/ai/models",
      "GET http://host/companion/ai/detect",
    ]);
    expect(c.assetUrl("/model-previews/imported/3.png")).toBe("http://host/companion/model-previews/imported/3.png");
  });

  it("every kind of request carries the secret read at that request, and none without one", async () => {
    let token = "";
    const f = fakeFetch({});
    const c = new CompanionApiClient({ baseUrl: O, fetch: f.fetch, token: () => token });
    const everyKind = async () => {
      await c.loadCompanions().catch(() => {});
      await c.loadActiveCompanion().catch(() => {});
      await c.activateCompanion(3).catch(() => {});
      await c.deleteMemory("1734-ab").catch(() => {});
      await c.saveDataDir("/x").catch(() => {});
      await c.loadDataDir().catch(() => {});
      await c.streamReply("hi", { onDelta: () => {} }).catch(() => {}); // no reply here: it fails, as a reply that never comes does
      await c.loadAiConfig().catch(() => {});
      await c.testAiService("speech").catch(() => {});
    };
    const secretOf = (r: Recorded) => new Headers(r.headers as HeadersInit).get("Authorization");
    await everyKind();
    expect(f.requests.map(secretOf).every((h) => h === null)).toBe(true);
    f.requests.length = 0;
    token = "s3cret-0123456789abcdef";
    await everyKind();
    expect(f.requests.length).toBe(9);
    for (const r of f.requests) {
      expect(secretOf(r), `${r.method} ${r.url}`).toBe("Bearer s3cret-0123456789abcdef");
    }
    // The JSON body's type travels beside it.
    const post = f.requests.find((r) => r.url.endsWith("/data-dir") && r.method === "POST")!;
    expect(new Headers(post.headers as HeadersInit).get("Content-Type")).toBe("application/json");
  });

  it("reads the configured base URL at every request and defaults when none is set", () => {
    let base = "";
    const c = new CompanionApiClient({ baseUrl: () => base });
    expect(c.url("chat")).toBe("http://127.0.0.1:8080/chat");
    base = `${O}/api`;
    expect(c.url("memory")).toBe(`${O}/api/memory`);
  });

  it("fails the calling operation for a malformed base URL", async () => {
    const { c } = client({}, "not a url");
    await expect(c.loadCompanions()).rejects.toThrow();
  });
});

describe("stream reader", () => {
  /** Everything the handlers were given, in order, as one list of tagged entries. */
  function read(chunks: string[]) {
    const seen: string[] = [];
    const handlers: ReplyHandlers = {
      onDelta: (d) => seen.push(d),
      onPhase: (p) => seen.push(`phase:${p}`),
      onEmotion: (e) => seen.push(`[${e}]`),
      onThinking: (on) => seen.push(on ? "thinking…" : "…thought"),
      onOffline: (detail) => seen.push(`offline:${detail}`),
    };
    const r = new ChatStreamReader(handlers);
    for (const c of chunks) r.push(c);
    r.finish();
    return { seen, reply: r.reply, failure: r.failure, endAnnounced: r.endAnnounced, ended: r.ended };
  }

  type Case = { name: string; text: string; seen: string[]; failure?: { kind: string; detail: string } };
  const cases: Case[] = [
    { name: "deltas and phases", text: "event: phase\ndata: thinking\n\nevent: assistant_delta\ndata: 你好\n\n", seen: ["phase:thinking", "你好"] },
    { name: "state counts as a phase", text: "event: state\ndata: searching\n\n", seen: ["phase:searching"] },
    { name: "blanks around data are dropped", text: "event: assistant_delta\ndata:   hi there  \n\n", seen: ["hi there"] },
    { name: "data without a space after the colon", text: "event:assistant_delta\ndata:q\n\n", seen: ["q"] },
    { name: "data lines are joined with nothing", text: "event: assistant_delta\ndata: a\ndata: b\n\n", seen: ["ab"] },
    { name: "event name carries over", text: "event: assistant_delta\ndata: x\n\ndata: y\n\n", seen: ["x", "y"] },
    { name: "comments, keep-alives and other fields are ignored", text: ": ping\n\n: keep-alive\nid: 3\nretry: 10\nevent: assistant_delta\ndata: z\n\n", seen: ["z"] },
    { name: "other event names are ignored", text: "event: done\ndata: {}\n\nevent: usage\ndata: 12\n\n", seen: [] },
    { name: "CRLF line ends", text: "event: assistant_delta\r\ndata: a\r\n\r\ndata: b\r\n\r\n", seen: ["a", "b"] },
    { name: "last block without blank line is processed at the end", text: "event: assistant_delta\ndata: tail", seen: ["tail"] },
    {
      name: "line breaks between deltas, as many as said",
      text: "event: assistant_delta\ndata: 第一行\n\nevent: assistant_line_break\ndata: 1\n\nevent: assistant_delta\ndata: 第二行\n\nevent: assistant_line_break\ndata: 2\n\nevent: assistant_delta\ndata: - 第三段\n\n",
      seen: ["第一行", "\n", "第二行", "\n\n", "- 第三段"],
    },
    { name: "a line break count that is no positive number is dropped", text: "event: assistant_line_break\ndata: 0\n\nevent: assistant_line_break\ndata: x\n\n", seen: [] },
    {
      name: "the model thinks, then replies: start and end are handed on, the reasoning never comes",
      text: "event: thinking\ndata: start\n\nevent: thinking\ndata: end\n\nevent: assistant_emotion\ndata: joy\n\nevent: assistant_delta\ndata: 好呀\n\n",
      seen: ["thinking…", "…thought", "[joy]", "好呀"],
    },
    { name: "a thinking block of another value is ignored", text: "event: thinking\ndata: maybe\n\n", seen: [] },
    {
      name: "offline before the reply, with its text",
      text: 'event: offline\ndata: {"detail": "还没有连接 AI 服务，现在是离线陪伴模式。"}\n\nevent: assistant_delta\ndata: 我在\n\n',
      seen: ["offline:还没有连接 AI 服务，现在是离线陪伴模式。", "我在"],
    },
    { name: "offline without a readable text says the standard line", text: "event: offline\ndata: x\n\n", seen: ["offline:还没有连接 AI 服务，现在是离线陪伴模式。"] },
    {
      name: "an assistant error after some text: the text stays, the failure is kept, nothing after it is read",
      text: 'event: assistant_delta\ndata: 我想\n\nevent: assistant_error\ndata: {"kind": "cut_off", "detail": "回复中途断开了（连接被重置）"}\n\nevent: assistant_delta\ndata: 编的\n\n',
      seen: ["我想"],
      failure: { kind: "cut_off", detail: "回复中途断开了（连接被重置）" },
    },
    { name: "an assistant error whose data is no JSON is a failure of unknown kind", text: "event: assistant_error\ndata: oops\n\n", seen: [], failure: { kind: "unknown", detail: "" } },
  ];
  it.each(cases)("$name", ({ text, seen, failure }) => {
    const got = read([text]);
    expect(got.seen).toEqual(seen);
    expect(got.reply).toBe(seen.filter((s) => !/^(phase:|\[|thinking…|…thought|offline:)/.test(s)).join(""));
    expect(got.failure).toEqual(failure ?? null);
  });

  it("reads the same whatever the chunk boundaries: every cut into two and three pieces", () => {
    const text =
      "event: stream\r\ndata: assistant_done\r\n\r\n: ping\n\nevent: thinking\ndata: start\n\nevent: thinking\ndata: end\n\n" +
      'event: offline\ndata: {"detail": "离线"}\n\nevent: assistant_emotion\ndata: shy\n\nevent: assistant_delta\ndata: 一二\n\n' +
      'event: assistant_line_break\ndata: 2\n\nevent: assistant_delta\ndata: 三\n\nevent: assistant_error\ndata: {"kind": "server", "detail": "服务出错（500）"}\n\n';
    const whole = read([text]);
    expect(whole.seen).toEqual(["thinking…", "…thought", "offline:离线", "[shy]", "一二", "\n\n", "三"]);
    expect(whole.failure).toEqual({ kind: "server", detail: "服务出错（500）" });
    expect(whole.endAnnounced).toBe(true);
    for (let cut = 1; cut < text.length; cut++) {
      expect(read([text.slice(0, cut), text.slice(cut)]), `cut at ${cut}`).toEqual(whole);
      const second = Math.min(text.length - 1, cut + 7);
      expect(read([text.slice(0, cut), text.slice(cut, second), text.slice(second)]), `cuts at ${cut}, ${second}`).toEqual(whole);
    }
  });
});

describe("speech", () => {
  it("posts the text and voice, answers the audio's type and bytes, and fails with the backend's detail", async () => {
    const { c, requests } = client({
      "POST /speech": (req) =>
        JSON.parse(req.body!).text === ""
          ? jsonResponse({ detail: "text is empty" }, 422)
          : new Response(new Uint8Array([82, 73, 70, 70]), { status: 200, headers: { "Content-Type": "audio/wav; codec=1" } }),
      "GET /voices": jsonResponse([{ id: "zh", name: "普通话", engine: "espeak-ng" }, { name: "no id" }, { id: "x" }]),
    });
    const audio = await c.speech("你好", "zh");
    expect(audio.type).toBe("audio/wav");
    expect(new Uint8Array(audio.bytes)).toEqual(new Uint8Array([82, 73, 70, 70]));
    expect(JSON.parse(requests[0]!.body!)).toEqual({ text: "你好", voice: "zh" });
    await c.speech("好");
    expect(JSON.parse(requests[1]!.body!)).toEqual({ text: "好" });
    const failure = await c.speech("").catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(ApiRequestError);
    expect((failure as ApiRequestError).detail).toBe("text is empty");
    expect(await c.loadVoices()).toEqual([
      { id: "zh", name: "普通话", engine: "espeak-ng" },
      { id: "x", name: "x", engine: "" },
    ]);
  });
});

describe("streamed chat", () => {
  const noop: ReplyHandlers = { onDelta: () => {} };

  it("streams deltas, decodes characters split across chunks, records both messages", async () => {
    const bytes = new TextEncoder().encode("event: assistant_delta\ndata: 你好呀\n\n");
    const split = 24; // inside the second Chinese character
    const { c, requests } = client({
      "POST /chat/stream": () => sseResponse([bytes.slice(0, split), bytes.slice(split)]),
    });
    const deltas: string[] = [];
    const reply = await c.streamReply("hi", { onDelta: (d) => deltas.push(d) });
    expect(reply).toBe("你好呀");
    expect(deltas).toEqual(["你好呀"]);
    expect(c.messages.map((m) => [m.role, m.content])).toEqual([["user", "hi"], ["assistant", "你好呀"]]);
    expect(c.messages[0]!.timestamp).toBe("2026-03-14T09:00:00.000Z");
    const sent = JSON.parse(requests[0]!.body!);
    expect(Object.keys(sent)).toEqual(["message", "context"]);
    expect(sent.context.at(-1)).toEqual({ role: "user", content: "hi", timestamp: "2026-03-14T09:00:00.000Z" });
    expect(requests[0]!.headers).toEqual({ "Content-Type": "application/json" });
  });

  it("an AI service failure after some text: the error carries kind, detail and the text; neither message stays; nothing is posted again", async () => {
    const { c, requests } = client({
      "POST /chat/stream": () =>
        sseResponse([
          "event: stream\ndata: assistant_done\n\nevent: thinking\ndata: start\n\nevent: thinking\ndata: end\n\n",
          "event: assistant_delta\ndata: 我觉得\n\n",
          'event: assistant_error\ndata: {"kind": "cut_off", "detail": "回复中途断开了"}\n\n',
          "event: assistant_done\ndata: \n\n",
        ]),
    });
    const seen: string[] = [];
    const error = await c
      .streamReply("说说看", { onDelta: (d) => seen.push(d), onThinking: (on) => seen.push(on ? "<think>" : "</think>") })
      .catch((e: unknown) => e);
    expect(error).toBeInstanceOf(AssistantReplyError);
    expect(error).toMatchObject({ kind: "cut_off", detail: "回复中途断开了", partial: "我觉得" });
    expect(seen).toEqual(["<think>", "</think>", "我觉得"]);
    expect(c.messages).toEqual([]);
    expect(requests).toHaveLength(1);
  });

  it("an AI service failure before any text fails as that kind", async () => {
    const { c } = client({
      "POST /chat/stream": () => sseResponse(['event: assistant_error\ndata: {"kind": "auth", "detail": "API 密钥被拒绝（401）"}\n\n']),
    });
    const error = await c.streamReply("hi", noop).catch((e: unknown) => e);
    expect(error).toMatchObject({ name: "AssistantReplyError", kind: "auth", detail: "API 密钥被拒绝（401）", partial: "" });
  });

  it("the offline companion's reply is a reply, and the offline notice is handed on first", async () => {
    const { c } = client({
      "POST /chat/stream": () => sseResponse(['event: offline\ndata: {"detail": "还没有连接 AI 服务，现在是离线陪伴模式。"}\n\n', "event: assistant_delta\ndata: 我在呢\n\n"]),
    });
    const seen: string[] = [];
    expect(await c.streamReply("在吗", { onDelta: (d) => seen.push(d), onOffline: (t) => seen.push(`(${t})`) })).toBe("我在呢");
    expect(seen).toEqual(["(还没有连接 AI 服务，现在是离线陪伴模式。)", "我在呢"]);
  });

  // The backend may already hold the turn of a stream that broke: nothing is posted again.
  const cutOff: Array<{ name: string; body: () => Response; onDelta?: (d: string) => void; partial: string }> = [
    { name: "the connection breaks", body: () => sseResponse(["event: assistant_delta\ndata: part\n\n"], true), partial: "part" },
    {
      // A closed chunked body can read as a clean end: the announced end block is what tells.
      name: "the stream closes before the end it announced",
      body: () => sseResponse(["event: stream\ndata: assistant_done\n\n", "event: assistant_delta\ndata: part\n\n"]),
      partial: "part",
    },
    {
      name: "showing a piece fails",
      body: () => sseResponse(["event: assistant_delta\ndata: a\n\n", "event: assistant_delta\ndata: b\n\n"]),
      onDelta: () => {
        throw new Error("render failed");
      },
      partial: "a",
    },
  ];
  it.each(cutOff)("$name after some text: what arrived is the reply, marked cut off, and nothing is posted again", async ({ body, onDelta, partial }) => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const { c, requests } = client({ "POST /chat/stream": body });
    const deltas: string[] = [];
    const error = await c
      .streamReply("q", {
        onDelta: (d) => {
          deltas.push(d);
          onDelta?.(d);
        },
      })
      .catch((e: unknown) => e);
    expect(error).toBeInstanceOf(ReplyCutOffError);
    expect((error as ReplyCutOffError).partial).toBe(partial);
    expect(deltas).toEqual([partial]);
    expect(requests.map((r) => `${r.method} ${new URL(r.url).pathname}`)).toEqual(["POST /chat/stream"]);
    expect(c.messages.map((m) => [m.role, m.content])).toEqual([["user", "q"], ["assistant", partial]]);
  });

  it("a stream that reaches the end it announced is a whole reply", async () => {
    const { c } = client({
      "POST /chat/stream": () =>
        sseResponse(["event: stream\ndata: assistant_done\n\nevent: assistant_delta\ndata: 好\n\n", "event: assistant_done\ndata: \n\n"]),
    });
    expect(await c.streamReply("q", noop)).toBe("好");
  });

  const noReply: Array<{ name: string; stream: Reply; reason: string; status: number | null }> = [
    { name: "no backend at all", stream: new TypeError("down"), reason: "unreachable", status: null },
    { name: "the backend answers an error status", stream: new Response("x", { status: 503 }), reason: "status", status: 503 },
    { name: "a stream of phases only", stream: sseResponse(["event: phase\ndata: searching\n\n"]), reason: "unreadable", status: 200 },
    { name: "a stream that breaks before any text", stream: sseResponse(["event: phase\ndata: thinking\n\n"], true), reason: "unreadable", status: 200 },
  ];
  it.each(noReply)("$name: the call fails as what it is, with no made-up reply and no second request; a retry sends the message once", async ({ stream, reason, status }) => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const routes: Record<string, Reply> = { "POST /chat/stream": stream };
    const { c, requests } = client(routes);
    const deltas: string[] = [];
    const error = await c.streamReply("还在吗", { onDelta: (d) => deltas.push(d) }).catch((e: unknown) => e);
    expect(error).toBeInstanceOf(ChatReplyError);
    expect((error as ChatReplyError).reason).toBe(reason);
    expect((error as ChatReplyError).status).toBe(status);
    expect(deltas).toEqual([]);
    expect(c.messages).toEqual([]);
    expect(requests).toHaveLength(1);
    routes["POST /chat/stream"] = () => sseResponse(["event: assistant_delta\ndata: 在的\n\n"]);
    expect(await c.streamReply("还在吗", noop)).toBe("在的");
    const retried = JSON.parse(requests.at(-1)!.body!) as { context: Array<{ content: string }> };
    expect(retried.context.filter((m) => m.content === "还在吗")).toHaveLength(1);
    expect(c.messages.map((m) => m.content)).toEqual(["还在吗", "在的"]);
  });
});

describe("a reply that never comes", () => {
  // A fetch whose answer (or whose body) waits until the request is cancelled.
  function hangingFetch(routes: Record<string, "no-answer" | "phase-then-silence" | "slow-pieces">) {
    const requests: string[] = [];
    const fn = async (input: string, init?: RequestInit) => {
      const key = `${init?.method ?? "GET"} ${new URL(input).pathname}`;
      requests.push(key);
      const signal = init?.signal;
      const aborted = () =>
        new Promise<never>((_resolve, reject) => {
          signal?.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError")), { once: true });
        });
      const route = routes[key];
      if (route === "no-answer") return aborted();
      const enc = new TextEncoder();
      let sent = 0;
      const body = new ReadableStream<Uint8Array>({
        async pull(controller) {
          if (route === "phase-then-silence") {
            if (sent++ === 0) controller.enqueue(enc.encode("event: phase\ndata: thinking\n\n"));
            else await aborted().catch((error) => controller.error(error));
            return;
          }
          // slow pieces: 30 pieces 10 ms apart, far longer in all than the limit
          await new Promise((r) => setTimeout(r, 10));
          if (sent++ < 30) controller.enqueue(enc.encode("event: assistant_delta\ndata: a\n\n"));
          else controller.close();
        },
      });
      return new Response(body, { status: 200, headers: { "Content-Type": "text/event-stream" } });
    };
    return { fetch: fn as unknown as typeof fetch, requests };
  }

  it.each([
    ["the stream's answer never arrives", "no-answer"],
    ["the stream announces a phase and then stays silent", "phase-then-silence"],
  ] as const)("%s: cancelled after the time limit, failing with ReplyTimeoutError", async (_name, route) => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const f = hangingFetch({ "POST /chat/stream": route });
    const c = new CompanionApiClient({ baseUrl: O, fetch: f.fetch, replyTimeoutMs: () => 40 });
    await expect(c.streamReply("q", { onDelta: () => {} })).rejects.toBeInstanceOf(ReplyTimeoutError);
    expect(f.requests).toEqual(["POST /chat/stream"]);
    expect(c.messages).toEqual([]);
  });

  it("each piece of data restarts the limit, so a long reply that keeps coming is not cut", async () => {
    const f = hangingFetch({ "POST /chat/stream": "slow-pieces" });
    const c = new CompanionApiClient({ baseUrl: O, fetch: f.fetch, replyTimeoutMs: () => 150 });
    expect(await c.streamReply("q", { onDelta: () => {} })).toBe("a".repeat(30));
  });
});

describe("AI services", () => {
  it("reads the configuration with defaults for missing members and never a key", async () => {
    const { c } = client({
      "GET /ai/config": jsonResponse({
        llm: { provider: "ollama", base_url: "http://127.0.0.1:11434/v1", model: "qwen2.5:7b", has_key: true, key_hint: "••••abcd", key_store: "file", api_key: "leak" },
        speech: { provider: "builtin", from_env: true, temperature: "hot" },
      }),
    });
    const config = await c.loadAiConfig();
    expect(config.llm).toMatchObject({ provider: "ollama", model: "qwen2.5:7b", has_key: true, key_hint: "••••abcd", key_store: "file", temperature: 0.8, max_tokens: 512, context_tokens: 8192, from_env: false });
    expect(config.llm).not.toHaveProperty("api_key");
    expect(config.speech).toMatchObject({ provider: "builtin", from_env: true, temperature: 0.8, key_store: "" });
  });

  it("saves with PUT and answers the new configuration; a refusal carries the backend's detail", async () => {
    const { c, requests } = client({
      "PUT /ai/config": (req) =>
        JSON.parse(req.body!).llm.temperature > 2
          ? jsonResponse({ detail: "温度要在 0 到 2 之间" }, 422)
          : jsonResponse({ llm: { provider: "deepseek", has_key: true, key_hint: "••••wxyz" }, speech: {} }),
    });
    const saved = await c.saveAiConfig({ llm: { provider: "deepseek", api_key: "sk-wxyz" } });
    expect(saved.llm.key_hint).toBe("••••wxyz");
    expect(JSON.parse(requests[0]!.body!)).toEqual({ llm: { provider: "deepseek", api_key: "sk-wxyz" } });
    const refused = await c.saveAiConfig({ llm: { temperature: 3 } }).catch((e: unknown) => e);
    expect(refused).toMatchObject({ name: "ApiRequestError", status: 422, detail: "温度要在 0 到 2 之间" });
  });

  it("a test answers success or the failure with its kind and a usable suggested address only", async () => {
    const answers = [
      { ok: true, latency_ms: 812, sample: "你好！", suggested_base_url: null },
      { ok: false, kind: "bad_response", detail: "返回的是网页", latency_ms: 35, suggested_base_url: "http://127.0.0.1:11434/v1" },
      { ok: false, kind: "auth", detail: "x", suggested_base_url: "javascript:alert(1)" },
      { ok: "yes" },
    ];
    const { c, requests } = client({ "POST /ai/test": () => jsonResponse(answers.shift()) });
    expect(await c.testAiService("llm", { base_url: "http://127.0.0.1:11434" })).toEqual({ ok: true, latency_ms: 812, sample: "你好！" });
    expect(JSON.parse(requests[0]!.body!)).toEqual({ service: "llm", config: { base_url: "http://127.0.0.1:11434" } });
    expect(await c.testAiService("llm")).toEqual({
      ok: false, kind: "bad_response", detail: "返回的是网页", latency_ms: 35, suggested_base_url: "http://127.0.0.1:11434/v1",
    });
    expect(await c.testAiService("speech")).toMatchObject({ ok: false, kind: "auth", suggested_base_url: null, latency_ms: null });
    expect(await c.testAiService("llm")).toMatchObject({ ok: false, kind: "unknown" });
  });

  it("models: the names once each, or the service's failure kind and detail", async () => {
    const { c } = client({
      "GET /ai/models": jsonResponse({ models: ["qwen2.5:7b", "", 3, "llama3", "qwen2.5:7b"] }),
      "POST /ai/models": jsonResponse({ kind: "unreachable", detail: "连接被拒绝" }, 502),
    });
    expect(await c.loadAiModels()).toEqual(["qwen2.5:7b", "llama3"]);
    const failure = await c.loadAiModels({ base_url: "http://127.0.0.1:9/v1" }).catch((e: unknown) => e);
    expect(failure).toMatchObject({ name: "ApiRequestError", status: 502, kind: "unreachable", detail: "连接被拒绝" });
  });

  it("detection keeps entries of a known local preset with a web address", async () => {
    const { c } = client({
      "GET /ai/detect": jsonResponse([
        { provider: "ollama", base_url: "http://127.0.0.1:11434/v1", models: ["qwen2.5:7b", 7] },
        { provider: "lmstudio", base_url: "http://127.0.0.1:1234/v1" },
        { provider: "evil", base_url: "http://127.0.0.1:1/v1", models: [] },
        { provider: "ollama", base_url: "file:///etc/passwd", models: [] },
        "x",
      ]),
    });
    expect(await c.detectAiServices()).toEqual([
      { provider: "ollama", base_url: "http://127.0.0.1:11434/v1", models: ["qwen2.5:7b"] },
      { provider: "lmstudio", base_url: "http://127.0.0.1:1234/v1", models: [] },
    ]);
  });
});

describe("request context", () => {
  it("sends the companion, the stored memories and what this message asked to remember", async () => {
    const profile = { companion_id: 3, name: "小云", user_display_name: "小明", personality_tags: ["温柔"], interaction_mode: "daily", proactive_mode: "greet" };
    const memories = [{ id: "1734000000000-abc123", content: "喜欢猫", scope: "preference" }];
    const remember = [{ id: "1734000000001-def456", content: "周五考试", scope: "long_term", explicit: true }];
    const f = fakeFetch({ "POST /chat/stream": sseResponse(["event: assistant_delta\ndata: 好\n\n"]) });
    const c = new CompanionApiClient({
      baseUrl: O,
      fetch: f.fetch,
      memoryContextProvider: () => [{ role: "assistant", content: "M", kind: "memory" }],
      profileProvider: () => profile,
      memoriesProvider: () => memories,
    });
    await c.streamReply("记住周五考试", { onDelta: () => {} }, remember);
    const bodies = f.requests.map((r) => JSON.parse(r.body!) as Record<string, unknown>);
    expect(bodies).toHaveLength(1);
    for (const body of bodies) {
      expect(body).toEqual({
        message: "记住周五考试",
        context: [{ role: "assistant", content: "M", kind: "memory" }, { role: "user", content: "记住周五考试", timestamp: expect.any(String) }],
        profile,
        memories,
        remember,
      });
    }
  });

  it("puts memory, then history, then the last 10 client messages", () => {
    const c = new CompanionApiClient({
      memoryContextProvider: () => [{ role: "assistant", content: "M" }],
      historyContextProvider: () => [{ role: "user", content: "H1" }, { role: "assistant", content: "H2" }],
    });
    for (let i = 0; i < 12; i++) c.messages.push({ role: "user", content: `m${i}` });
    const ctx = c.buildRequestContext().map((m) => m.content);
    expect(ctx).toEqual(["M", "H1", "H2", ...Array.from({ length: 10 }, (_, i) => `m${i + 2}`)]);
  });
});

describe("resource operations", () => {
  const profile = { id: 7, name: "小艾", character_type: "mao_pro_zh", personality_tags: ["温柔"], interaction_mode: "work", is_active: true };

  it("loads the active companion; 404 is null and 500 fails with the status", async () => {
    expect(await client({ "GET /companions/active": jsonResponse(profile) }).c.loadActiveCompanion()).toEqual(profile);
    expect(await client({ "GET /companions/active": new Response("", { status: 404 }) }).c.loadActiveCompanion()).toBeNull();
    await expect(
      client({ "GET /companions/active": new Response("", { status: 500 }) }).c.loadActiveCompanion(),
    ).rejects.toThrow(new Error("Active companion request failed: 500"));
  });

  const plainFailures: [string, (c: CompanionApiClient) => Promise<unknown>, string, string][] = [
    ["loadCompanions", (c) => c.loadCompanions(), "GET /companions", "Companions request failed: 502"],
    ["activateCompanion", (c) => c.activateCompanion(3), "POST /companions/3/activate", "Activate companion failed: 502"],
    ["loadImportedModels", (c) => c.loadImportedModels(), "GET /models/imported", "Imported models request failed: 502"],
    ["loadCatalogModels", (c) => c.loadCatalogModels(), "GET /models/catalog", "Catalog models request failed: 502"],
    ["loadDataDir", (c) => c.loadDataDir(), "GET /data-dir", "Data dir request failed: 502"],
    ["loadProactiveContent", (c) => c.loadProactiveContent("proactive-followup", "Followup failed"), "GET /proactive/followup", "Followup failed: 502"],
    ["deleteMemory", (c) => c.deleteMemory("m1"), "DELETE /memory/m1", "Delete memory failed: 502"],
  ];
  it.each(plainFailures)("%s fails with its plain message", async (_n, call, route, message) => {
    const { c } = client({ [route]: new Response("{}", { status: 502 }) });
    const error = await call(c).catch((e: unknown) => e);
    expect(error).toBeInstanceOf(Error);
    expect(error).not.toBeInstanceOf(ApiRequestError);
    expect((error as Error).message).toBe(message);
  });

  const typedFailures: [string, (c: CompanionApiClient) => Promise<unknown>, string, string][] = [
    ["createCompanion", (c) => c.createCompanion(profile), "POST /companions", "Create companion failed"],
    ["importModel", (c) => c.importModel({ name: "n", model_path: "/p" }), "POST /models/imported", "Import model failed"],
    ["installCatalogModel", (c) => c.installCatalogModel("rice"), "POST /models/catalog/install", "Install catalog model failed"],
    ["saveDataDir", (c) => c.saveDataDir("/d"), "POST /data-dir", "Save data dir failed"],
  ];
  it.each(typedFailures)("%s fails with an ApiRequestError carrying status and detail", async (_n, call, route, prefix) => {
    const bodies: [string, string | null][] = [
      [JSON.stringify({ detail: "名字太长" }), "名字太长"],
      [JSON.stringify({ detail: [{ msg: "x" }] }), null],
      ["not json", null],
    ];
    for (const [body, detail] of bodies) {
      const { c } = client({ [route]: () => new Response(body, { status: 422 }) });
      const error = (await call(c).catch((e: unknown) => e)) as ApiRequestError;
      expect(error).toBeInstanceOf(ApiRequestError);
      expect(error.name).toBe("ApiRequestError");
      expect(error.message).toBe(`${prefix}: 422`);
      expect(error.status).toBe(422);
      expect(error.detail).toBe(detail);
    }
  });

  it("sends exactly the documented bodies", async () => {
    const { c, requests } = client({
      "POST /companions": jsonResponse({ id: "c9" }),
      "POST /models/imported": jsonResponse({}),
      "POST /models/catalog/install": jsonResponse({}),
      "POST /data-dir": jsonResponse({ data_dir: "/new" }),
      "POST /companions/c9/activate": jsonResponse({}),
    });
    expect(await c.createCompanion({ ...profile })).toBe("c9");
    await c.importModel({ name: "n", model_path: "/p/m.model3.json" });
    await c.installCatalogModel("rice");
    expect(await c.saveDataDir("/new")).toEqual({ data_dir: "/new" });
    await c.activateCompanion("c9");
    expect(requests.map((r) => r.body)).toEqual([
      JSON.stringify({ name: "小艾", character_type: "mao_pro_zh", personality_tags: ["温柔"], interaction_mode: "work" }),
      JSON.stringify({ name: "n", model_path: "/p/m.model3.json" }),
      JSON.stringify({ model_key: "rice" }),
      JSON.stringify({ data_dir: "/new", migrate_existing: true }),
      undefined,
    ]);
    expect(requests.at(-1)!.headers).toEqual({});
  });

  it("percent-encodes identifiers in paths so they cannot reach another endpoint", async () => {
    const { c, requests } = client({});
    await c.activateCompanion("../models/catalog/install?x").catch(() => {});
    await c.deleteMemory("a/b#c").catch(() => {});
    expect(requests.map((r) => r.url)).toEqual([
      `${O}/companions/..%2Fmodels%2Fcatalog%2Finstall%3Fx/activate`,
      `${O}/memory/a%2Fb%23c`,
    ]);
  });
});
