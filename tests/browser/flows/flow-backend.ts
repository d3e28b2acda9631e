// The backend for the flow tests: the real nuvolet-backend when a build holds
// one (started on a free loopback port with a fresh data folder), else a small
// stateful stand-in that answers the same routes.
import { spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { backendEnv } from "../../support/backend-secret.mjs";
import { projectBuildDir, repoRoot } from "../../support/document-server";
import { sleep, startTestServer, type RouteHandler } from "../../support/sse-server";

export interface FlowBackend {
  url: string;
  real: boolean;
  close(): Promise<void>;
}

/**
 * The first backend binary found: NUVOLET_BACKEND_BIN, the project build, this
 * helper's build. NUVOLET_BACKEND_BIN=none asks for the stand-in.
 */
export function findBackendBinary(): string | null {
  if (process.env.NUVOLET_BACKEND_BIN === "none") return null;
  const candidates = [
    process.env.NUVOLET_BACKEND_BIN,
    path.join(projectBuildDir(), "backend", "nuvolet-backend"),
    path.join(repoRoot, "build-flows", "backend", "nuvolet-backend"),
  ].filter((p): p is string => typeof p === "string" && p !== "");
  return candidates.find((p) => existsSync(p)) ?? null;
}

async function startRealBackend(binary: string, allowOrigin: string): Promise<FlowBackend> {
  const dataDir = mkdtempSync(path.join(tmpdir(), "nuvolet-flows-data-"));
  const child: ChildProcess = spawn(
    binary,
    ["--host", "127.0.0.1", "--port", "0", "--data-dir", dataDir, "--allow-origin", allowOrigin, "--pace-ms", "120"],
    { stdio: ["ignore", "ignore", "pipe"], env: backendEnv() },
  );
  let stderr = "";
  const url = await new Promise<string>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`backend did not start:\n${stderr}`)), 15_000);
    child.stderr!.on("data", (chunk: Buffer) => {
      stderr += chunk.toString("utf8");
      const found = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(stderr);
      if (found) {
        clearTimeout(timer);
        resolve(found[1]!);
      }
    });
    child.on("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`backend exited with ${code}:\n${stderr}`));
    });
  });
  child.removeAllListeners("exit");
  return {
    url,
    real: true,
    close: async () => {
      if (child.exitCode === null) {
        const exited = new Promise((r) => child.once("exit", r));
        child.kill("SIGTERM");
        await exited;
      }
      rmSync(dataDir, { recursive: true, force: true });
    },
  };
}

interface Companion {
  id: number;
  name: string;
  character_type: string;
  personality_tags: string[];
  interaction_mode: string;
  is_active: boolean;
}

async function startStandIn(): Promise<FlowBackend> {
  const companions: Companion[] = [];
  let dataDir = "/tmp/nuvolet-data";
  const send = (status: number, value: unknown): RouteHandler => (_req, res) => {
    res.writeHead(status, { "Content-Type": "application/json" });
    res.end(JSON.stringify(value));
  };
  const routes: Record<string, RouteHandler> = {
    "GET /companions": (req, res, body) => send(200, companions)(req, res, body),
    "GET /companions/active": (req, res, body) => {
      const active = companions.find((c) => c.is_active);
      return active ? send(200, active)(req, res, body) : send(404, { detail: "no active companion" })(req, res, body);
    },
    "POST /companions": (req, res, body) => {
      const p = JSON.parse(body) as Omit<Companion, "id" | "is_active">;
      const id = companions.length + 1;
      companions.push({ ...p, id, is_active: false });
      routes[`POST /companions/${id}/activate`] = (rq, rs, b) => {
        for (const c of companions) c.is_active = c.id === id;
        return send(200, { ok: true })(rq, rs, b);
      };
      return send(201, { id })(req, res, body);
    },
    "GET /models/imported": send(200, []),
    "GET /models/catalog": send(200, []),
    "GET /data-dir": (req, res, body) => send(200, { data_dir: dataDir })(req, res, body),
    "POST /data-dir": (req, res, body) => {
      dataDir = (JSON.parse(body) as { data_dir: string }).data_dir;
      return send(200, { data_dir: dataDir })(req, res, body);
    },
    "POST /chat": send(200, { content: "我在呢。" }),
    "POST /chat/stream": async (_req, res) => {
      res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-cache" });
      const blocks = [
        "event: phase\ndata: thinking\n\n",
        "event: phase\ndata: composing\n\n",
        ...["好的，", "我会", "记着", "这件事，", "到时候", "提醒你。"].map((p) => `event: assistant_delta\ndata: ${p}\n\n`),
        "event: done\ndata: {}\n\n",
      ];
      for (const b of blocks) {
        res.write(b);
        await sleep(150);
      }
      res.end();
    },
  };
  const server = await startTestServer(routes);
  return { url: server.url, real: false, close: () => server.close() };
}

export async function startFlowBackend(allowOrigin: string): Promise<FlowBackend> {
  const binary = findBackendBinary();
  return binary ? startRealBackend(binary, allowOrigin) : startStandIn();
}
