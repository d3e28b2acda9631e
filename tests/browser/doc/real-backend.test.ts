// The bundled document in Chromium against the project's own backend: the
// character window settles its companion and the chat window streams a reply.
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { launchChromium, type Browser } from "../../support/chromium";
import { startDocumentServer, type DocumentServer } from "../../support/document-server";
import { fakeShellBridgeScript, type FakeShellState } from "../../support/fake-shell-bridge";
import { backendBinary, startRealBackend, type RealBackend } from "../../support/real-backend";

const binary = backendBinary();
if (!binary) console.warn("Real-backend document tests skipped: no backend binary in the build folder.");

describe.skipIf(!binary)("the bundled document with the real backend", () => {
  let doc: DocumentServer;
  let backend: RealBackend;
  let browser: Browser;

  beforeAll(async () => {
    doc = await startDocumentServer();
    backend = await startRealBackend(binary!, [doc.url]);
    browser = await launchChromium();
  });
  afterAll(async () => {
    await browser?.close();
    await backend?.close();
    await doc?.close();
  });

  async function openWindow(label: string, size: { width: number; height: number }): Promise<Page> {
    const page = await browser.context.newPage();
    await page.setViewportSize(size);
    await page.addInitScript({ content: fakeShellBridgeScript({ label, backendBaseUrl: backend.url }) });
    await page.goto(`${doc.url}/index.html`);
    await page.waitForFunction(() => performance.getEntriesByName("nuvolet-startup-end").length > 0, null, { timeout: 30_000 });
    return page;
  }
  const logs = async (page: Page) => (await page.evaluate(() => window.__fakeShell as FakeShellState)).logs;

  it("the character window settles a companion and listens for requests", async () => {
    const page = await openWindow("main", { width: 400, height: 600 });
    expect(await page.isVisible("#bootstrap-error-banner")).toBe(false);
    const events = await page.evaluate(() => (window.__nuvoletShellEvent as unknown as { events(): string[] }).events());
    expect(events).toEqual(expect.arrayContaining(["model-switch-requested", "scale-change-requested"]));
    await page.close();
  });

  it("the chat window streams the backend's reply", async () => {
    const page = await openWindow("chat", { width: 380, height: 500 });
    await page.fill("#chat-input", "记住我喜欢猫");
    await page.press("#chat-input", "Enter");
    // Without a language model the offline companion answers, and the chat says so once, quietly.
    await expect
      .poll(() => page.locator(".message:not(.status) .message-content").count(), { timeout: 20_000 })
      .toBe(3);
    expect(await page.locator(".message.offline-note").count()).toBe(1);
    const texts = await page.locator(".message:not(.status) .message-content").allTextContents();
    expect(texts[0]).toBe("记住我喜欢猫");
    expect(texts[1]!.trim()).not.toBe("");
    expect(await page.locator(".message.reply-failed").count()).toBe(0);
    expect(texts[2]).toBe("我记住了：我喜欢猫");
    const lines = await logs(page);
    expect(lines.filter((l) => l.text.startsWith("Streaming chat failed"))).toEqual([]);
    await page.close();
  });
});
