// The render check server (with the previous layer) and the browser that one test file shares.
import type { Browser } from "playwright-core";
import { afterAll, beforeAll } from "vitest";
import { launchWebGlChromium, startOracleServer, type CheckServer } from "./harness";

/** One render check server and browser for a test file, through the previous layer as well (left empty when skipped). */
export function useOracle(skip: string | null): { readonly server: CheckServer; readonly browser: Browser } {
  const session = {} as { server: CheckServer; browser: Browser };
  beforeAll(async () => {
    if (skip) return;
    session.server = await startOracleServer();
    session.browser = await launchWebGlChromium();
  });
  afterAll(async () => {
    await session.browser?.close();
    await session.server?.close();
  });
  return session;
}
