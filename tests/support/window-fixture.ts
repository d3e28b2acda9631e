// Test fixture for the chat, companion and settings flows: the document's own
// markup, a fake shell bridge for one window label, and a fake backend
// answering through `fetch`.
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { afterEach, beforeEach, vi } from "vitest";
import { appState } from "../../frontend/core/app-state";
import { config, defaultConfig } from "../../frontend/core/config";
import { DEFAULT_MODEL_KEY } from "../../frontend/core/defaults";
import { installFakeShellBridge, type FakeShellOptions, type FakeShellState } from "./fake-shell-bridge";

const markup = (() => {
  const html = readFileSync(join(dirname(fileURLToPath(import.meta.url)), "..", "..", "index.html"), "utf8");
  const body = /<body[^>]*>([\s\S]*)<\/body>/.exec(html)?.[1] ?? "";
  return body.replace(/<script[\s\S]*?<\/script>/g, "");
})();

/** Puts the document's markup into the test document and installs a fake shell. */
export function loadWindow(options: FakeShellOptions = {}): FakeShellState {
  document.body.innerHTML = markup;
  document.body.dataset.companionState = "idle";
  return installFakeShellBridge(options);
}

export type BackendReply = {
  status?: number;
  json?: unknown;
  body?: string;
  chunks?: string[];
  error?: Error;
  /** The chunks wait for this before the first one is sent. */
  gate?: Promise<void>;
  /** The connection breaks after the last chunk instead of ending. */
  breakAfter?: boolean;
};
export type BackendRoute = BackendReply | ((request: { method: string; path: string; body: unknown }) => BackendReply);

export interface FakeBackend {
  requests: Array<{ method: string; path: string; body: unknown }>;
  routes: Record<string, BackendRoute>;
  /** Requests to one "METHOD /path". */
  count(route: string): number;
}

function toResponse(reply: BackendReply): Response {
  if (reply.error) throw reply.error;
  const status = reply.status ?? 200;
  if (reply.chunks) {
    const encoder = new TextEncoder();
    const chunks = reply.chunks;
    const { gate, breakAfter } = reply;
    const stream = new ReadableStream<Uint8Array>({
      async pull(controller) {
        if (gate) await gate;
        const next = chunks.shift();
        if (next === undefined) {
          if (breakAfter) controller.error(new TypeError("network error"));
          else controller.close();
        } else {
          await new Promise((r) => setTimeout(r, 1));
          controller.enqueue(encoder.encode(next));
        }
      },
    });
    return new Response(stream, { status, headers: { "Content-Type": "text/event-stream" } });
  }
  const text = reply.body ?? (reply.json === undefined ? "" : JSON.stringify(reply.json));
  return new Response(status === 204 ? null : text, { status, headers: { "Content-Type": "application/json" } });
}

/** Replaces `fetch` with routes "METHOD /path"; an unknown route is a network failure. */
export function fakeBackend(routes: Record<string, BackendRoute> = {}): FakeBackend {
  const backend: FakeBackend = {
    requests: [],
    routes,
    count: (route) => backend.requests.filter((r) => `${r.method} ${r.path}` === route).length,
  };
  vi.stubGlobal("fetch", async (input: string, init: RequestInit = {}) => {
    const url = new URL(String(input));
    const method = (init.method ?? "GET").toUpperCase();
    const body = typeof init.body === "string" ? JSON.parse(init.body) : null;
    const request = { method, path: url.pathname, body };
    backend.requests.push(request);
    const route = backend.routes[`${method} ${url.pathname}`];
    if (!route) throw new TypeError("Failed to fetch");
    return toResponse(typeof route === "function" ? route(request) : { ...route, chunks: route.chunks?.slice() });
  });
  return backend;
}

/** One server-sent block. */
export const block = (event: string, data: string) => `event: ${event}\ndata: ${data}\n\n`;

/** The product events logged to the console, as [name, data]. */
export function productEvents(spy: { mock: { calls: unknown[][] } }): Array<[string, unknown]> {
  return spy.mock.calls
    .map((args) => String(args[0]))
    .filter((line) => line.startsWith("PRODUCT_EVENT "))
    .map((line) => {
      const [, name, ...json] = line.split(" ");
      return [name!, JSON.parse(json.join(" "))] as [string, unknown];
    });
}

/** Lets pending promise steps and zero-delay timers run. */
export async function settle(rounds = 5): Promise<void> {
  for (let i = 0; i < rounds; i++) await new Promise((r) => setTimeout(r, 0));
}

/** Emits sent through the fake shell, as [target, event, payload]. */
export function emitsOf(shell: FakeShellState): Array<[unknown, string, unknown]> {
  return shell.calls.filter((c) => c.type === "emit").map((c) => [c.target, String(c.event), c.payload]);
}

/**
 * Registers, for each test of the calling file, a window of `label` with a
 * fresh settings record and no companion, whose listeners `listenFor`
 * installs (and the test's end removes). The fake backend knows one companion
 * list and the data folder. Answers the window's shell.
 */
export function listeningWindow(label: string, listenFor: () => () => void, companions: unknown[] = []): () => FakeShellState {
  let shell: FakeShellState;
  let stop: () => void = () => undefined;
  beforeEach(() => {
    shell = loadWindow({ label });
    fakeBackend({ "GET /companions": { json: companions }, "GET /data-dir": { json: { data_dir: "/d" } } });
    Object.assign(config, defaultConfig());
    appState.currentModelKey = DEFAULT_MODEL_KEY;
    appState.bootstrapCompanion = null;
    vi.spyOn(console, "log").mockImplementation(() => undefined);
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    stop = listenFor();
  });
  afterEach(() => {
    stop();
    vi.restoreAllMocks();
    vi.unstubAllGlobals();
  });
  return () => shell;
}
