// An OpenAI-compatible chat-completions server on a free loopback port, for
// tests that run the real backend against a language model they control. It
// records every request (so a test reads what the model was told) and answers
// in one of three ways: a streamed reply, a reply that never comes, or an error.
// It also speaks: POST .../audio/speech answers a short WAV tone (or the status
// asked for), as an OpenAI-compatible speech service would.
import { createServer } from "node:http";

/**
 * Starts the server. `behaviour` can be changed at any time:
 *   { reply: "text" }         streams the text in small pieces, then [DONE]
 *   { chunks: ["[jo", "y]好"] } streams exactly these pieces, then [DONE]
 *   { reply, pieceDelayMs }   the same, with that pause between pieces (a slow model)
 *   { hang: true }            accepts the request and never answers
 *   { status: 500 }           answers with that status
 * A reply may carry feeling tags as a language model writes them:
 * taggedReply([["joy", "你好呀！"], ["sad", "不过有点累。"]]) is
 * "[joy]你好呀！[sad]不过有点累。".
 * `speech` (set with setSpeech) answers speech requests: { status: 200 } (a
 * WAV tone) or { status: 500 }. GET .../models lists the models (["fake"]), and
 * requireKey(key) makes every request without that key answer 401 as OpenAI does.
 */
export async function startFakeOpenAi(behaviour = { reply: "好的。" }) {
  const state = { behaviour, speech: { status: 200 }, requests: [], hanging: new Set(), key: "", models: ["fake"] };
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
      if (req.method === "POST" && req.url.endsWith("/audio/speech")) {
        answerSpeech(res, state.speech);
        return;
      }
      if (state.key && req.headers.authorization !== `Bearer ${state.key}`) {
        res.writeHead(401, { "Content-Type": "application/json" });
        res.end(JSON.stringify({ error: { message: "Incorrect API key provided.", type: "invalid_request_error", code: "invalid_api_key" } }));
        return;
      }
      if (req.method === "GET" && req.url.endsWith("/models")) {
        res.writeHead(200, { "Content-Type": "application/json" });
        res.end(JSON.stringify({ object: "list", data: state.models.map((id) => ({ id, object: "model", owned_by: "local" })) }));
        return;
      }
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
      const pieces = Array.isArray(now.chunks) ? now.chunks.map(String) : inThrees(String(now.reply ?? ""));
      void streamReply(res, pieces, body?.model ?? "fake", now.pieceDelayMs ?? 5);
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
    /** From now on every request must carry this key (as "Authorization: Bearer KEY"), else 401; "" for none. */
    requireKey(key) {
      state.key = key;
    },
    /** Replaces how the next speech requests are answered. */
    setSpeech(next) {
      state.speech = next;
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

/** A reply with a feeling tag before each part: [["joy", "你好"], ...]. */
export function taggedReply(parts) {
  return parts.map(([feeling, text]) => `[${feeling}]${text}`).join("");
}

// The reply as chunks of at most three characters, so line feeds and tags land
// inside, at the start and at the end of chunks.
function inThrees(reply) {
  const chars = [...reply];
  const out = [];
  for (let i = 0; i < chars.length; i += 3) out.push(chars.slice(i, i + 3).join(""));
  return out;
}

async function streamReply(res, chunks, model, pieceDelayMs) {
  res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-cache" });
  const chunk = (delta, finish = null) =>
    `data: ${JSON.stringify({ id: "fake", object: "chat.completion.chunk", model, choices: [{ index: 0, delta, finish_reason: finish }] })}\n\n`;
  res.write(chunk({ role: "assistant" }));
  for (const piece of chunks) {
    if (res.destroyed) return;
    res.write(chunk({ content: piece }));
    await new Promise((r) => setTimeout(r, pieceDelayMs));
  }
  res.write(chunk({}, "stop"));
  res.end("data: [DONE]\n\n");
}

// Half a second of a 220 Hz tone as 16-bit mono WAV at 16 kHz.
function answerSpeech(res, speech) {
  if (speech.status && speech.status !== 200) {
    res.writeHead(speech.status, { "Content-Type": "application/json" });
    res.end(JSON.stringify({ error: { message: "failure asked for by the test" } }));
    return;
  }
  const rate = 16000;
  const samples = rate / 2;
  const wav = Buffer.alloc(44 + samples * 2);
  wav.write("RIFF", 0);
  wav.writeUInt32LE(36 + samples * 2, 4);
  wav.write("WAVEfmt ", 8);
  wav.writeUInt32LE(16, 16);
  wav.writeUInt16LE(1, 20);
  wav.writeUInt16LE(1, 22);
  wav.writeUInt32LE(rate, 24);
  wav.writeUInt32LE(rate * 2, 28);
  wav.writeUInt16LE(2, 32);
  wav.writeUInt16LE(16, 34);
  wav.write("data", 36);
  wav.writeUInt32LE(samples * 2, 40);
  for (let i = 0; i < samples; i += 1) wav.writeInt16LE(Math.round(12000 * Math.sin((2 * Math.PI * 220 * i) / rate)), 44 + i * 2);
  res.writeHead(200, { "Content-Type": "audio/wav" });
  res.end(wav);
}
