// The flows in the real desktop shell under Xvfb with the real backend (fresh
// data, so the first run comes first), driven through WebKitWebDriver with the
// whole-application harness: the first-run panel, a streamed chat with its
// memory acknowledgement, and the settings window after the switch of scene.
// Skipped when the build holds no shell binary or a tool is missing.
import { existsSync, mkdirSync } from "node:fs";
import path from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";

interface ShellLike {
  stderr: string;
  start(): Promise<unknown>;
  stop(): Promise<void>;
  execute(label: string, script: string, args?: unknown[]): Promise<unknown>;
  invoke(label: string, cmd: string, args?: Record<string, unknown>): Promise<{ ok: boolean; value?: unknown }>;
  screenshot(label: string, file: string): Promise<void>;
}
interface HarnessModule {
  Desktop: new () => {
    start(): Promise<unknown>;
    stop(): Promise<void>;
    backend?: unknown;
    windows(): Promise<Array<{ id: string; title: string }>>;
    x(tool: string, args: string[]): Promise<string>;
  };
  Shell: new (desktop: unknown) => ShellLike;
  shellBinary: string;
  backendBinary: string;
  artifactsDir: string;
  requiredToolsMissing(): string[];
  waitFor<T>(what: string, probe: () => Promise<T>, options?: { timeout?: number; interval?: number }): Promise<T>;
}

const harnessPath = path.join(__dirname, "..", "..", "app", "harness.mjs");
const harness = (await import(/* @vite-ignore */ harnessPath)) as HarnessModule;
const skipReason = !existsSync(harness.shellBinary)
  ? `no shell binary at ${harness.shellBinary}`
  : !existsSync(harness.backendBinary)
    ? `no backend binary at ${harness.backendBinary}`
    : harness.requiredToolsMissing().length > 0
    ? `missing tools: ${harness.requiredToolsMissing().join(", ")}`
    : "";

const shots = path.join(harness.artifactsDir, "flows");
const { waitFor } = harness;

describe.skipIf(skipReason !== "")(`flows in the desktop shell${skipReason ? ` (skipped: ${skipReason})` : ""}`, () => {
  const desktop = new harness.Desktop();
  let shell: ShellLike;
  const inWindow = <T>(label: string, script: string, args: unknown[] = []) => shell.execute(label, script, args) as Promise<T>;

  beforeAll(async () => {
    mkdirSync(shots, { recursive: true });
    await desktop.start();
    shell = new harness.Shell(desktop);
    await shell.start();
  }, 240_000);

  afterAll(async () => {
    await shell?.stop();
    await desktop.stop();
  });

  it("first run: the panel shows, the creator makes a companion and the character starts", async () => {
    await waitFor("the first-run panel", () =>
      inWindow<boolean>("main", "return document.getElementById('first-run-panel').classList.contains('visible')"),
    );
    await shell.screenshot("main", path.join(shots, "shell-first-run-panel.png"));
    await inWindow(
      "main",
      `document.getElementById('creator-name-input').value = '团子';
       document.getElementById('creator-mode-select').value = 'daily';
       document.getElementById('creator-submit-btn').click();`,
    );
    // The step for connecting an AI service follows while none is connected: skipped here.
    const closed = `
      const panel = document.getElementById('first-run-panel');
      if (!panel.classList.contains('visible')) return true;
      if (!document.getElementById('first-run-ai-step').hidden) document.getElementById('first-run-ai-skip-btn').click();
      return false;`;
    await waitFor("the stage", async () => (await inWindow<boolean>("main", closed)) && shell.stderr.includes("Live2D 模型加载"), {
      timeout: 60_000,
    });
    await new Promise((r) => setTimeout(r, 1500));
    // As the X server shows it: the page and the character the shell draws under it.
    const main = (await desktop.windows()).find((w) => w.title === "Nuvolet");
    if (main) await desktop.x("import", ["-window", main.id, path.join(shots, "shell-character.png")]);
  }, 120_000);

  it("a streamed chat shows its pieces and the memory acknowledgement", async () => {
    await shell.invoke("main", "show_chat_window");
    await inWindow(
      "chat",
      `document.getElementById('chat-input').value = '记住我周五要交报告';
       document.getElementById('send-btn').click();`,
    );
    // During the reply: its bubble (typing dots, then the pieces) before the acknowledgement.
    await waitFor(
      "the reply's bubble",
      () =>
        inWindow<boolean>(
          "chat",
          "return document.querySelectorAll('.message.assistant').length > 0 && !document.querySelector('.memory-ack');",
        ),
      { timeout: 30_000, interval: 50 },
    );
    await shell.screenshot("chat", path.join(shots, "shell-chat-streaming.png"));
    const ack = await waitFor(
      "the acknowledgement",
      () => inWindow<string | null>("chat", "return document.querySelector('.memory-ack .message-content')?.textContent ?? null"),
      { timeout: 60_000 },
    );
    expect(ack).toBe("我记住了：我周五要交报告");
    await shell.screenshot("chat", path.join(shots, "shell-chat-after-reply.png"));
  }, 120_000);

  it("the hide item reads 🙈 隐藏 again once the hidden character window is shown", async () => {
    const label = () => inWindow<string>("main", "return document.querySelector('#context-menu [data-action=\"hide\"]').textContent");
    await inWindow("main", "document.querySelector('#context-menu [data-action=\"hide\"]').click()");
    expect(await label()).toBe("👁 显示");
    await waitFor("the hidden window", async () => (await inWindow<string>("main", "return document.visibilityState")) === "hidden", {
      timeout: 10_000,
    }).catch(() => undefined);
    await shell.invoke("main", "show_main_window");
    await waitFor("the label again", async () => (await label()) === "🙈 隐藏", { timeout: 10_000 });
  }, 60_000);

  it("the settings window opens from the menu with the companion and survives an edit", async () => {
    await inWindow("main", "document.querySelector('#context-menu [data-action=\"settings\"]').click()");
    await waitFor("the companion list", () =>
      inWindow<number>("settings", "return document.querySelectorAll('#companion-list .companion-list-item').length"),
    );
    await inWindow(
      "settings",
      `const input = document.getElementById('user-display-name-input');
       input.value = '阿明';
       input.dispatchEvent(new Event('change'));`,
    );
    await waitFor("the saved record", async () => {
      const reply = await shell.invoke("settings", "load_frontend_config_file");
      return typeof reply.value === "string" && reply.value.includes('"user_display_name":"阿明"');
    });
    await shell.screenshot("settings", path.join(shots, "shell-settings.png"));
  }, 120_000);
});
