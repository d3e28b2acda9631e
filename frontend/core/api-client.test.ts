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
  SseBlockParser,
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
    await c.streamAndYield("hi", () => {}).catch(() => {});
    expect(requests.map((r) => `${r.method} ${r.url}`)).toEqual([
      "GET http://host/companion/companions",
      "POST http://host/companion/companions/3/activate",
      "DELETE http://host/companion/memory/1734-ab",
      "GET http://host/companion/proactive/weather?location=x",
      "POST http://host/companion/chat/stream",
      "POST http://host/companion/chat",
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
      await c.streamAndYield("hi", () => {}).catch(() => {}); // no reply here: it fails, as a reply that never comes does
    };
    const secretOf = (r: Recorded) => new Headers(r.headers as HeadersInit).get("Authorization");
    await everyKind();
    expect(f.requests.map(secretOf).every((h) => h === null)).toBe(true);
    f.requests.length = 0;
    token = "s3cret-0123456789abcdef";
    await everyKind();
    expect(f.requests.length).toBe(8); // the stream falls back to the plain chat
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

describe("stream block parser", () => {
  type Case = { name: string; text: string; deltas: string[]; phases: string[]; leftover?: string };
  const cases: Case[] = [
    { name: "deltas and phases", text: "event: phase\ndata: thinking\n\nevent: assistant_delta\ndata: 你好\n\n", deltas: ["你好"], phases: ["thinking"] },
    { name: "state counts as a phase", text: "event: state\ndata: searching\n\n", deltas: [], phases: ["searching"] },
    { name: "blanks around data are dropped", text: "event: assistant_delta\ndata:   hi there  \n\n", deltas: ["hi there"], phases: [] },
    { name: "data lines are joined with nothing", text: "event: assistant_delta\ndata: a\ndata: b\n\n", deltas: ["ab"], phases: [] },
    { name: "event name carries over", text: "event: assistant_delta\ndata: x\n\ndata: y\n\n", deltas: ["x", "y"], phases: [] },
    { name: "block without data delivers empty data", text: "event: assistant_delta\n\n", deltas: [""], phases: [] },
    { name: "comments and other fields are ignored", text: ": ping\nid: 3\nretry: 10\nevent: assistant_delta\ndata: z\n\n", deltas: ["z"], phases: [] },
    { name: "other event names are ignored", text: "event: done\ndata: {}\n\nevent: usage\ndata: 12\n\n", deltas: [], phases: [] },
    { name: "CRLF lines lose their CR but blocks are not split", text: "event: assistant_delta\r\ndata: a\r\n\r\ndata: b\r\n\r\n", deltas: ["ab"], phases: [] },
    { name: "last block without blank line is processed at the end", text: "event: assistant_delta\ndata: tail", deltas: ["tail"], phases: [] },
    { name: "event name is trimmed", text: "event:   assistant_delta   \ndata:q\n\n", deltas: ["q"], phases: [] },
    {
      name: "a line break event adds that many line feeds between pieces",
      text: "event: assistant_delta\ndata: 第一行\n\nevent: assistant_line_break\ndata: 1\n\nevent: assistant_delta\ndata: 第二行\n\nevent: assistant_line_break\ndata: 2\n\nevent: assistant_delta\ndata: - 第三段\n\n",
      deltas: ["第一行", "\n", "第二行", "\n\n", "- 第三段"],
      phases: [],
    },
    {
      name: "line breaks between deltas",
      text: "event: assistant_delta\ndata: 第一行\n\nevent: assistant_line_break\ndata: 2\n\nevent: assistant_delta\ndata: 第二行\n\n",
      deltas: ["第一行", "\n\n", "第二行"],
      phases: [],
    },
    { name: "a line break count that is no positive number is dropped", text: "event: assistant_line_break\ndata: 0\n\nevent: assistant_line_break\ndata: x\n\n", deltas: [], phases: [] },
  ];
  it.each(cases)("$name", ({ text, deltas, phases }) => {
    const gotDeltas: string[] = [];
    const gotPhases: string[] = [];
    const p = new SseBlockParser((d) => gotDeltas.push(d), (ph) => gotPhases.push(ph));
    p.push(text);
    p.finish();
    expect(gotDeltas).toEqual(deltas);
    expect(gotPhases).toEqual(phases);
    expect(p.reply).toBe(deltas.join(""));
  });

  it("handles blocks split anywhere across chunks", () => {
    const text = "event: assistant_delta\ndata: 一二\n\ndata: 三\n\nevent: phase\ndata: composing\n\n";
    for (let cut = 1; cut < text.length; cut++) {
      const deltas: string[] = [];
      const phases: string[] = [];
      const p = new SseBlockParser((d) => deltas.push(d), (ph) => phases.push(ph));
      p.push(text.slice(0, cut));
      p.push(text.slice(cut));
      p.finish();
      expect([deltas, phases]).toEqual([["一二", "三"], ["composing"]]);
    }
  });
});

describe("feelings of a reply", () => {
  it("hands each streamed feeling on before the piece it belongs to, even across chunks; a client without the handler ignores it", () => {
    const text = "event: assistant_emotion\ndata: joy\n\nevent: assistant_delta\ndata: 好！\n\nevent: assistant_emotion\ndata: sad\n\nevent: assistant_delta\ndata: 唉\n\n";
    for (let cut = 1; cut < text.length; cut += 7) {
      const seen: string[] = [];
      const p = new SseBlockParser((d) => seen.push(d), undefined, (e) => seen.push(`[${e}]`));
      p.push(text.slice(0, cut));
      p.push(text.slice(cut));
      expect(p.finish()).toBe("好！唉");
      expect(seen).toEqual(["[joy]", "好！", "[sad]", "唉"]);
    }
    const plain = new SseBlockParser(() => {});
    plain.push(text);
    expect(plain.finish()).toBe("好！唉");
  });

  it.each([
    ["cut at their character indexes", [{ at: 0, name: "joy" }, { at: 3, name: "sad" }], ["[joy]", "好！😀", "[sad]", "唉"]],
    ["in order of their indexes", [{ at: 3, name: "sad" }, { at: 0, name: "joy" }], ["[joy]", "好！😀", "[sad]", "唉"]],
    ["with malformed entries left out and an index past the end kept at the end", [{ at: "1", name: "joy" }, { at: 9, name: "shy" }, null], ["好！😀唉", "[shy]"]],
    ["none", undefined, ["好！😀唉"]],
  ])("the plain reply's emotions are handed on %s", async (_name, emotions, expected) => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const { c } = client({
      "POST /chat/stream": () => new Response("", { status: 500 }),
      "POST /chat": () => jsonResponse({ content: "好！😀唉", emotions }),
    });
    const seen: string[] = [];
    const reply = await c.streamAndYield("q", (d) => seen.push(d), undefined, [], (e) => seen.push(`[${e}]`));
    expect(reply).toBe("好！😀唉");
    expect(seen).toEqual(expected);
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
  it("streams deltas, decodes characters split across chunks, records both messages", async () => {
    const bytes = new TextEncoder().encode("event: assistant_delta\ndata: 你好呀\n\n");
    const split = 24; // inside the second Chinese character
    const { c, requests } = client({
      "POST /chat/stream": () => sseResponse([bytes.slice(0, split), bytes.slice(split)]),
    });
    const deltas: string[] = [];
    const reply = await c.streamAndYield("hi", (d) => deltas.push(d));
    expect(reply).toBe("你好呀");
    expect(deltas).toEqual(["你好呀"]);
    expect(c.messages.map((m) => [m.role, m.content])).toEqual([["user", "hi"], ["assistant", "你好呀"]]);
    expect(c.messages[0]!.timestamp).toBe("2026-03-14T09:00:00.000Z");
    const sent = JSON.parse(requests[0]!.body!);
    expect(Object.keys(sent)).toEqual(["message", "context"]);
    expect(sent.context.at(-1)).toEqual({ role: "user", content: "hi", timestamp: "2026-03-14T09:00:00.000Z" });
    expect(requests[0]!.headers).toEqual({ "Content-Type": "application/json" });
  });

  it("a stream of phases only ends in the plain chat: phases, then thinking, then one delta", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const { c } = client({
      "POST /chat/stream": () => sseResponse(["event: phase\ndata: searching\n\nevent: phase\ndata: composing\n\n"]),
      "POST /chat": () => jsonResponse({ content: "plain reply" }),
    });
    const deltas: string[] = [];
    const phases: string[] = [];
    const reply = await c.streamAndYield("q", (d) => deltas.push(d), (p) => phases.push(p));
    expect(reply).toBe("plain reply");
    expect(phases).toEqual(["searching", "composing", "thinking"]);
    expect(deltas).toEqual(["plain reply"]);
    expect(warn).toHaveBeenCalledWith("Streaming chat failed, falling back to standard chat.", expect.any(Error));
    expect(c.messages.map((m) => m.content)).toEqual(["q", "plain reply"]);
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
    const { c, requests } = client({ "POST /chat/stream": body, "POST /chat": () => jsonResponse({ content: "whole" }) });
    const deltas: string[] = [];
    const error = await c
      .streamAndYield("q", (d) => {
        deltas.push(d);
        onDelta?.(d);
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
    expect(await c.streamAndYield("q", () => {})).toBe("好");
  });

  const noStream: [string, Reply][] = [
    ["network failure", new TypeError("Failed to fetch")],
    ["status 500", new Response("x", { status: 500 })],
  ];
  it.each(noStream)("%s falls back without the streaming warning", async (_name, streamReply) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const { c } = client({ "POST /chat/stream": streamReply, "POST /chat": () => jsonResponse({ content: "ok" }) });
    const phases: string[] = [];
    expect(await c.streamAndYield("q", () => {}, (p) => phases.push(p))).toBe("ok");
    expect(phases).toEqual(["thinking"]);
    expect(warn).not.toHaveBeenCalled();
  });

  const noReply: Array<{ name: string; stream: Reply; plain: Reply; reason: string; status: number | null }> = [
    { name: "no backend at all", stream: new TypeError("down"), plain: new TypeError("down"), reason: "unreachable", status: null },
    { name: "the backend answers errors", stream: new Response("x", { status: 500 }), plain: new Response("{}", { status: 503 }), reason: "status", status: 503 },
    { name: "a plain reply without text", stream: new Response("x", { status: 500 }), plain: jsonResponse({ reply: "hi" }), reason: "unreadable", status: 200 },
  ];
  it.each(noReply)("$name: the call fails as what it is, with no made-up reply; a retry sends the message once", async ({ stream, plain, reason, status }) => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const routes: Record<string, Reply> = { "POST /chat/stream": stream, "POST /chat": plain };
    const { c, requests } = client(routes);
    const deltas: string[] = [];
    const error = await c.streamAndYield("还在吗", (d) => deltas.push(d)).catch((e: unknown) => e);
    expect(error).toBeInstanceOf(ChatReplyError);
    expect((error as ChatReplyError).reason).toBe(reason);
    expect((error as ChatReplyError).status).toBe(status);
    expect(deltas).toEqual([]);
    expect(c.messages).toEqual([]);
    routes["POST /chat/stream"] = () => sseResponse(["event: assistant_delta\ndata: 在的\n\n"]);
    expect(await c.streamAndYield("还在吗", () => {})).toBe("在的");
    const retried = JSON.parse(requests.at(-1)!.body!) as { context: Array<{ content: string }> };
    expect(retried.context.filter((m) => m.content === "还在吗")).toHaveLength(1);
    expect(c.messages.map((m) => m.content)).toEqual(["还在吗", "在的"]);
  });
});

describe("a reply that never comes", () => {
  // A fetch whose answer (or whose body) waits until the request is cancelled.
  function hangingFetch(routes: Record<string, "no-answer" | "phase-then-silence" | "slow-pieces" | Response>) {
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
      if (route instanceof Response) return route;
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

  const cases: Array<{ name: string; routes: Parameters<typeof hangingFetch>[0]; asked: string[] }> = [
    { name: "the stream's answer never arrives", routes: { "POST /chat/stream": "no-answer" }, asked: ["POST /chat/stream"] },
    {
      name: "the stream announces a phase and then stays silent",
      routes: { "POST /chat/stream": "phase-then-silence" },
      asked: ["POST /chat/stream"],
    },
    {
      name: "the plain chat after a failed stream never answers",
      routes: { "POST /chat/stream": new Response("x", { status: 502 }), "POST /chat": "no-answer" },
      asked: ["POST /chat/stream", "POST /chat"],
    },
  ];
  it.each(cases)("$name: cancelled after the time limit, failing with ReplyTimeoutError", async ({ routes, asked }) => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const f = hangingFetch(routes);
    const c = new CompanionApiClient({ baseUrl: O, fetch: f.fetch, replyTimeoutMs: () => 40 });
    await expect(c.streamAndYield("q", () => {})).rejects.toBeInstanceOf(ReplyTimeoutError);
    expect(f.requests).toEqual(asked);
    expect(c.messages).toEqual([]);
  });

  it("each piece of data restarts the limit, so a long reply that keeps coming is not cut", async () => {
    const f = hangingFetch({ "POST /chat/stream": "slow-pieces" });
    const c = new CompanionApiClient({ baseUrl: O, fetch: f.fetch, replyTimeoutMs: () => 150 });
    expect(await c.streamAndYield("q", () => {})).toBe("a".repeat(30));
  });
});

describe("plain chat", () => {
  it.each([
    ["no content member", { reply: "hi" }],
    ["null content", { content: null }],
    ["numeric content", { content: 42 }],
    ["an array body", ["hi"]],
    ["a null body", null],
  ])("a body with %s is a failed reply, never undefined or null, and nothing is appended", async (_name, body) => {
    const { c } = client({ "POST /chat": () => jsonResponse(body) });
    const error = await c.callAI("x").catch((e: unknown) => e);
    expect(error).toBeInstanceOf(ChatReplyError);
    expect((error as ChatReplyError).reason).toBe("unreadable");
    expect(c.messages).toEqual([]);
  });

  it.each([
    ["a network failure", new TypeError("Failed to fetch"), "unreachable", null],
    ["status 503", new Response("{}", { status: 503 }), "status", 503],
    ["a body that is not JSON", new Response("not json", { status: 200 }), "unreadable", 200],
  ] as const)("%s fails with the reason %s", async (_name, answer, reason, status) => {
    const { c } = client({ "POST /chat": answer });
    const error = await c.callAI("x").catch((e: unknown) => e);
    expect(error).toMatchObject({ name: "ChatReplyError", reason, status });
    expect(c.messages).toEqual([]);
  });

  it("a reply is appended and returned", async () => {
    const { c } = client({ "POST /chat": () => jsonResponse({ content: "好" }) });
    const reply = await c.callAI("x");
    expect(reply).toEqual({ role: "assistant", content: "好", timestamp: "2026-03-14T09:00:00.000Z" });
    expect(c.messages).toEqual([reply]);
  });
});

describe("request context", () => {
  it("sends the companion, the stored memories and what this message asked to remember", async () => {
    const profile = { companion_id: 3, name: "小云", user_display_name: "小明", personality_tags: ["温柔"], interaction_mode: "daily", proactive_mode: "greet" };
    const memories = [{ id: "1734000000000-abc123", content: "喜欢猫", scope: "preference" }];
    const remember = [{ id: "1734000000001-def456", content: "周五考试", scope: "long_term", explicit: true }];
    const f = fakeFetch({ "POST /chat": jsonResponse({ content: "好" }) });
    const c = new CompanionApiClient({
      baseUrl: O,
      fetch: f.fetch,
      memoryContextProvider: () => [{ role: "assistant", content: "M", kind: "memory" }],
      profileProvider: () => profile,
      memoriesProvider: () => memories,
    });
    await c.streamAndYield("记住周五考试", () => {}, undefined, remember);
    const bodies = f.requests.map((r) => JSON.parse(r.body!) as Record<string, unknown>);
    expect(bodies).toHaveLength(2); // the stream fails over to the plain chat with the same body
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
