// Starts the project's own backend binary on a free loopback port with a
// private data folder, for browser tests against the real service. It asks the
// tests' secret of every request (`backendHeaders`/`backendFetch` in
// backend-secret.mjs; the fake shell hands it to the document).
import { spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { backendEnv } from "./backend-secret.mjs";
import { projectBuildDir } from "./document-server";

export interface RealBackend {
  url: string;
  close(): Promise<void>;
}

export function backendBinary(): string | null {
  const file = process.env.NUVOLET_BACKEND_BIN ?? path.join(projectBuildDir(), "backend", "nuvolet-backend");
  return existsSync(file) ? file : null;
}

/** `env`: extra variables for the backend, such as a language model's address. */
export async function startRealBackend(
  binary: string,
  allowOrigins: string[],
  env: Record<string, string> = {},
): Promise<RealBackend> {
  const dataDir = mkdtempSync(path.join(tmpdir(), "nuvolet-backend-"));
  const args = ["--host", "127.0.0.1", "--port", "0", "--data-dir", dataDir];
  for (const origin of allowOrigins) args.push("--allow-origin", origin);
  const child: ChildProcess = spawn(binary, args, { stdio: ["ignore", "pipe", "pipe"], env: backendEnv(env) });
  const url = await new Promise<string>((resolve, reject) => {
    let seen = "";
    const timer = setTimeout(() => reject(new Error(`backend did not start: ${seen}`)), 15_000);
    const onData = (chunk: Buffer) => {
      seen += chunk.toString("utf8");
      const match = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(seen);
      if (match) {
        clearTimeout(timer);
        resolve(match[1]!);
      }
    };
    child.stdout?.on("data", onData);
    child.stderr?.on("data", onData);
    child.on("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`backend exited with ${code}: ${seen}`));
    });
  });
  return {
    url,
    close: () =>
      new Promise<void>((resolve) => {
        if (child.exitCode !== null) {
          rmSync(dataDir, { recursive: true, force: true });
          resolve();
          return;
        }
        child.once("exit", () => {
          rmSync(dataDir, { recursive: true, force: true });
          resolve();
        });
        child.kill("SIGTERM");
      }),
  };
}
