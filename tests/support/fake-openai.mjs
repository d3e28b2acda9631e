// An OpenAI-compatible chat-completions server on a free loopback port, for
// tests that run the real backend against a language model they control. It
// records every request (so a test reads what the model was told) and answers
// in one of three ways: a streamed reply, a reply that never comes, or an error.
import { createServer } from "node:http";

/**
 * Starts the server. `behaviour` can be changed at any time:
 *   { reply: "text" }         streams the text in small pieces, then [DONE]
 *   { reply, pieceDelayMs }   the same, with that pause between pieces (a slow model)
 *   { hang: true }            accepts the request and never answers
 *   { status: 500 }           answers with that status
 */
export async function startFakeOpenAi(behaviour = { reply: "好的。" }) {
  const state = { behaviour, requests: [], hanging: new Set() };
  const server = createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      const text = Buffer.concat(chunks).toString("utf8");
      let body = null;
      try {
        body = JSON.parse(text);
      } catch {
        body = null;
      }
      state.requests.push({ method: req.method, path: req.url, headers: req.headers, body });
      if (req.method !== "POST" || !req.url.endsWith("/chat/completions")) {
        res.writeHead(404, { "Content-Type": "application/json" });
        res.end(JSON.stringify({ error: { message: "not found" } }));
        return;
      }
      const now = state.behaviour;
      if (now.hang) {
        state.hanging.add(res);
        res.on("close", () => state.hanging.delete(res));
        return;
      }
      if (now.status) {
        res.writeHead(now.status, { "Content-Type": "application/json" });
        res.end(JSON.stringify({ error: { message: "failure asked for by the test" } }));
        return;
      }
      void streamReply(res, String(now.reply ?? ""), body?.model ?? "fake", now.pieceDelayMs ?? 5);
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/v1`,
    get requests() {
      return state.requests;
    },
    /** Replaces how the next requests are answered. */
    set(next) {
      state.behaviour = next;
    },
    /** The messages of the last chat-completions request. */
    lastMessages() {
      const last = [...state.requests].reverse().find((r) => r.body && Array.isArray(r.body.messages));
      return last ? last.body.messages : [];
    },
    /** All text of the last request's messages, one message a line. */
    lastPrompt() {
      return this.lastMessages()
        .map((m) => `${m.role}: ${typeof m.content === "string" ? m.content : JSON.stringify(m.content)}`)
        .join("\n");
    },
    close() {
      for (const res of state.hanging) res.destroy();
      return new Promise((resolve) => {
        server.closeAllConnections?.();
        server.close(() => resolve());
      });
    },
  };
}

// Writes the reply as completion chunks of at most three characters, so line
// feeds land inside, at the start and at the end of chunks.
async function streamReply(res, reply, model, pieceDelayMs) {
  res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-cache" });
  const chars = [...reply];
  const chunk = (delta, finish = null) =>
    `data: ${JSON.stringify({ id: "fake", object: "chat.completion.chunk", model, choices: [{ index: 0, delta, finish_reason: finish }] })}\n\n`;
  res.write(chunk({ role: "assistant" }));
  for (let i = 0; i < chars.length; i += 3) {
    if (res.destroyed) return;
    res.write(chunk({ content: chars.slice(i, i + 3).join("") }));
    await new Promise((r) => setTimeout(r, pieceDelayMs));
  }
  res.write(chunk({}, "stop"));
  res.end("data: [DONE]\n\n");
}
