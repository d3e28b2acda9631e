// Whole-application flows a user walks for days: restarts (the character drawn at once, as it was
// last drawn), a backend that starts late, a model installed while running, forgetting, replies
// that never come or come in several lines, closing a window with the window manager, and typing
// Chinese through an input method. The real shell under
// Xvfb, the real backend, and a fake OpenAI-compatible language model on loopback, so a test reads
// what the model was told.
// Run: NUVOLET_BUILD_DIR=<build> node --test tests/app/user-flows.e2e.mjs
import assert from "node:assert/strict";
import { existsSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { startFakeOpenAi } from "../support/fake-openai.mjs";
import { Desktop, Shell, closeHelper, sleep, waitFor } from "./harness.mjs";
import { appSkipReason, configFile, readConfig, backendJson, edit, text, finishFirstRun, transcript, fakeLlmEnv, drawnPixels, lightPixels, tapCharacter } from "./flows.mjs";

const skip = appSkipReason();

const APOLOGY = "抱歉，我遇到了一些问题，请稍后再试。";


// Types a message into the chat window and sends it with its button; answers the reply's text
// once the reply bubble has stopped loading.
async function say(shell, message, { timeout = 30_000 } = {}) {
  const before = (await transcript(shell)).length;
  await edit(shell, "chat", "chat-input", message);
  await shell.execute("chat", "document.getElementById('send-btn').click()");
  // The reply is whole when its bubble has stopped changing (pieces stream in one by one).
  let seen = null;
  const reply = await waitFor(`the reply to ${message}`, async () => {
    const list = await transcript(shell);
    const last = list[before + 1];
    const now = last && !last[0].includes("loading") && last[1] !== "" ? last[1] : null;
    const settled = now !== null && now === seen;
    seen = now;
    if (!settled) await sleep(400);
    return settled ? now : null;
  }, { timeout });
  return reply;
}

describe("what the user sees stays true", { skip, timeout: 900_000 }, () => {
  const desktop = new Desktop();
  let llm;
  before(async () => {
    llm = await startFakeOpenAi({ reply: "你好呀。" });
    await desktop.start({
      backendEnv: fakeLlmEnv(llm),
    });
  });
  after(async () => {
    await desktop.stop();
    await llm?.close();
  });

  describe("first days", () => {
    const shell = new Shell(desktop);
    before(() => shell.start(), { timeout: 180_000 });
    after(() => shell.stop());

    test("a renamed companion is what the reply model is told, with how it addresses the user", async () => {
      await finishFirstRun(shell, "小云");
      // The settings window writes each edit in turn and the chat window re-reads the whole file,
      // so once its title shows the last edit it holds the earlier ones too.
      await edit(shell, "settings", "user-display-name-input", "小明");
      await edit(shell, "settings", "interaction-mode-select", "daily");
      await edit(shell, "settings", "character-name-input", "阿澄");
      await waitFor("the edits on file", () => {
        const config = readConfig(desktop);
        return config.character_name === "阿澄" && config.user_display_name === "小明";
      });
      await waitFor("the chat title", async () => (await text(shell, "chat", "#chat-title")) === "阿澄");
      await say(shell, "你叫什么名字？");
      const prompt = llm.lastPrompt();
      assert.match(prompt, /阿澄/);
      assert.match(prompt, /小明/);
      assert.doesNotMatch(prompt, /小云/);
      assert.equal(prompt.split("你叫什么名字？").length - 1, 1, "the question is told once");
    });

    test("the shell draws the character under the page, and a tapped character's bubble lies over it", async () => {
      // Without a GPU the shell draws the character; the page's own picture holds none of it.
      assert.match(shell.stderr, /the character is drawn by the shell/);
      await waitFor("the character idling", async () => (await shell.execute("main", "return window.__live2dDebugState"))?.idleActive);
      const window = (await desktop.windows()).find((w) => w.title === "Nuvolet");
      const seen = await desktop.capture(window.id);
      const drawn = drawnPixels(seen);
      assert.ok(drawn > seen.width * seen.height * 0.1, `the character covers ${drawn} pixels`);

      await tapCharacter(shell);
      const box = await waitFor("the bubble", () => shell.execute("main", `
        const b = document.getElementById('reaction-bubble');
        if (!b.classList.contains('visible') || getComputedStyle(b).opacity !== '1') return null;
        const r = document.getElementById('reaction-bubble-text').getBoundingClientRect();
        return { x: Math.round(r.left), y: Math.round(r.top), width: Math.round(r.width), height: Math.round(r.height) };`));
      const shot = await desktop.capture(window.id);
      // The bubble's face is light wherever it lies, over the character or beside it.
      const all = Math.max(0, box.width) * Math.max(0, box.height);
      const light = lightPixels(shot, box);
      assert.ok(all > 0 && light > all * 0.5, `${light} of the bubble's ${all} pixels are light`);
    });

    test("the context menu shows over the window and, closed by a click beside it, leaves nothing behind", async () => {
      const window = (await desktop.windows()).find((w) => w.title === "Nuvolet");
      // Opened in the window's top left corner, beside the character.
      const box = await shell.execute("main", `
        document.dispatchEvent(new MouseEvent('contextmenu', { clientX: 12, clientY: 12, bubbles: true, cancelable: true }));
        const r = document.getElementById('context-menu').getBoundingClientRect();
        return { x: Math.round(r.left), y: Math.round(r.top), width: Math.round(r.width), height: Math.round(r.height) };`);
      assert.ok(box.width > 0 && box.height > 0, "the menu has a box");
      const area = box.width * box.height;
      await waitFor("the menu on screen", async () => lightPixels(await desktop.capture(window.id), box) > area * 0.5);
      await shell.execute("main", `
        document.body.dispatchEvent(new PointerEvent('pointerdown', { button: 0, clientX: 300, clientY: 700, bubbles: true }));`);
      assert.equal(await shell.execute("main", "return getComputedStyle(document.getElementById('context-menu')).display"), "none");
      const left = await waitFor("the closed menu gone from the screen", async () => {
        const light = lightPixels(await desktop.capture(window.id), box);
        return light < area * 0.02 ? { light } : null;
      }, { timeout: 10_000 }).catch(() => null);
      assert.ok(left, "nothing of the closed menu stays on screen");
    });

    test("a streamed reply of several lines is shown and kept as written", async () => {
      llm.set({ reply: "第一行\n第二行" });
      const reply = await say(shell, "写两行");
      assert.equal(reply, "第一行\n第二行");
      await waitFor("the reply in the history file", () =>
        readFileSync(path.join(desktop.env.XDG_DATA_HOME, "com.nuvolet.desktop", "frontend-history.json"), "utf8").includes("第一行\\n第二行"),
      );
      llm.set({ reply: "好的。" });
    });

    test("forgetting forgets: a deleted memory is never told to the model again", async () => {
      await say(shell, "记住我最喜欢的水果是榴莲");
      await waitFor("the memory in the backend", async () =>
        JSON.stringify(await backendJson(desktop, "/memory")).includes("榴莲"),
      );
      await shell.invoke("main", "show_settings_window");
      const deleted = await waitFor("the memory's delete button", () =>
        shell.execute("settings",
          "const row = [...document.querySelectorAll('#memory-list .memory-row')].find((r) => r.textContent.includes('榴莲'));" +
          "if (!row) return false; row.querySelector('.memory-delete-btn').click(); return true;"),
      );
      assert.equal(deleted, true);
      await waitFor("the backend to forget", async () =>
        !JSON.stringify(await backendJson(desktop, "/memory")).includes("榴莲"),
      );
      await say(shell, "你记得我最喜欢什么水果吗？");
      // The conversation itself may quote the message; what the model is told it remembers may not.
      const [system] = llm.lastMessages();
      assert.equal(system.role, "system");
      assert.doesNotMatch(String(system.content), /榴莲/);
      await shell.invoke("main", "hide_settings_window");
    });

    test("Enter that confirms an input method's candidate does not send; the next Enter does", async () => {
      const users = async () => (await transcript(shell)).filter(([c]) => c.includes("user")).length;
      const before = await users();
      await shell.execute("chat",
        "const input = document.getElementById('chat-input'); input.focus(); input.value = 'ni hao';" +
        "const key = (init, code) => { const e = new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true, ...init });" +
        "  if (code) Object.defineProperty(e, 'keyCode', { value: code }); input.dispatchEvent(e); };" +
        "input.dispatchEvent(new CompositionEvent('compositionstart', { bubbles: true, data: '' }));" +
        "input.dispatchEvent(new CompositionEvent('compositionupdate', { bubbles: true, data: 'ni hao' }));" +
        "key({ isComposing: true });" +
        "input.value = '你好';" +
        "input.dispatchEvent(new CompositionEvent('compositionend', { bubbles: true, data: '你好' }));" +
        "key({}, 229);");
      await sleep(500);
      assert.equal(await users(), before, "no message while composing");
      assert.equal(await text(shell, "chat", "#chat-input"), "你好");
      await shell.execute("chat",
        "document.getElementById('chat-input').dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }))");
      await waitFor("the message", async () => (await users()) === before + 1);
    });

    test("a model installed from the model window is known everywhere; its scale is stored under it", async () => {
      const catalog = await backendJson(desktop, "/models/catalog");
      assert.ok(Array.isArray(catalog) && catalog.length > 0, "the catalog offers models");
      const entry = catalog[0];
      await shell.invoke("main", "show_model_window");
      await shell.execute("model", "document.querySelector(`[data-model-key=\"${arguments[0]}\"] button`).click()", [entry.key]);
      await waitFor("the install", async () =>
        (await text(shell, "model", `[data-model-key="${entry.key}"] .model-detail`)) === "已下载，可切换使用", { timeout: 120_000 });
      await shell.execute("model", "document.querySelector(`[data-model-key=\"${arguments[0]}\"] button`).click()", [entry.key]);
      const key = await waitFor("the switched model on file", () => {
        const type = readConfig(desktop).character_type;
        return typeof type === "string" && type.startsWith("imported:") ? type : null;
      });
      await shell.invoke("main", "show_settings_window");
      await waitFor("the settings window to name the model", async () =>
        (await text(shell, "settings", "#active-companion-summary")).includes(` · ${entry.name} · `));
      await shell.execute("settings", "document.getElementById('scale-increase-btn').click()");
      await waitFor("the scale under the installed model", () => {
        const record = readConfig(desktop);
        return record.character_type === key && typeof record.character_scales?.[key] === "number";
      });
      assert.equal(readConfig(desktop).character_type, key, "the settings window keeps the model");
      await shell.invoke("main", "hide_settings_window");
    });

    test("the menu's 退出 ends the process", async () => {
      await desktop.gdbus(["--dest", shell.trayName, "--object-path", "/MenuBar", "--method",
        "com.canonical.dbusmenu.Event", "2", "clicked", "<int32 0>", "0"]);
      assert.equal((await shell.exited).code, 0);
    });
  });

  describe("after a restart", () => {
    const shell = new Shell(desktop);
    let saved;
    before(async () => {
      saved = readConfig(desktop);
      // A short time limit for replies, as a user could set it in the record.
      writeFileSync(configFile(desktop), JSON.stringify({ ...saved, reply_timeout_seconds: 3 }));
      await shell.start();
    }, { timeout: 180_000 });
    after(() => shell.stop());

    test("every window shows what the user saw before quitting", async () => {
      await waitFor("the settings form", async () => (await text(shell, "settings", "#user-display-name-input")) === "小明");
      assert.equal(await text(shell, "settings", "#interaction-mode-select"), "daily");
      const catalog = await backendJson(desktop, "/models/catalog");
      await waitFor("the model's name", async () => (await text(shell, "settings", "#active-companion-summary")).includes(` · ${catalog[0].name} · `));
      const record = readConfig(desktop);
      assert.equal(record.character_type, saved.character_type);
      assert.deepEqual(record.character_scales, saved.character_scales);
    });

    test("the companion keeps the name the user gave it", async () => {
      await waitFor("the chat title", async () => (await text(shell, "chat", "#chat-title")) === "阿澄", { timeout: 15_000 }).catch(() => {});
      assert.equal(await text(shell, "chat", "#chat-title"), "阿澄", `record on file: ${JSON.stringify(readConfig(desktop))}`);
      assert.equal(await text(shell, "settings", "#character-name-input"), "阿澄");
      assert.equal(readConfig(desktop).character_name, "阿澄");
    });

    test("a reply that never comes is given up: the apology, the message kept, and the next one works", async () => {
      llm.set({ hang: true });
      const reply = await say(shell, "在吗？", { timeout: 30_000 });
      assert.equal(reply, APOLOGY);
      const list = await transcript(shell);
      assert.ok(!list.some(([c]) => c.includes("loading")), "no typing dots left");
      const history = readFileSync(path.join(desktop.env.XDG_DATA_HOME, "com.nuvolet.desktop", "frontend-history.json"), "utf8");
      assert.match(history, /在吗？/);
      llm.set({ reply: "我在。" });
      assert.equal(await say(shell, "现在呢？"), "我在。");
    });

    test("a window closed by the window manager hides; it shows again from the tray or a command", async () => {
      for (const title of ["Nuvolet Chat", "Nuvolet"]) {
        await shell.invoke("main", title === "Nuvolet" ? "show_main_window" : "show_chat_window");
        const w = await waitFor(`${title} shown`, async () => {
          const found = (await desktop.windows()).find((x) => x.title === title);
          return found && (await desktop.windowInfo(found.id)).mapped ? found : null;
        });
        await desktop.x(closeHelper, [w.id]);
        await waitFor(`${title} hidden`, async () => !(await desktop.windowInfo(w.id)).mapped);
        assert.ok((await desktop.windows()).some((x) => x.title === title), `${title} still exists`);
      }
      await desktop.gdbus(["--dest", shell.trayName, "--object-path", "/StatusNotifierItem", "--method",
        "org.kde.StatusNotifierItem.Activate", "0", "0"]);
      await waitFor("the character back", async () => {
        const w = (await desktop.windows()).find((x) => x.title === "Nuvolet");
        return w && (await desktop.windowInfo(w.id)).mapped;
      });
      await shell.invoke("main", "show_chat_window");
      await waitFor("the chat back", async () => {
        const w = (await desktop.windows()).find((x) => x.title === "Nuvolet Chat");
        return w && (await desktop.windowInfo(w.id)).mapped;
      });
    });
  });
});

describe("the character at start", { skip, timeout: 600_000 }, () => {
  const desktop = new Desktop();
  const record = () => path.join(desktop.env.XDG_DATA_HOME, "com.nuvolet.desktop", "last-character.json");
  before(async () => {
    await desktop.start();
    const first = new Shell(desktop);
    await first.start();
    try {
      await finishFirstRun(first, "小云");
      // The character at rest is kept for the next start.
      await waitFor("the character kept", () => existsSync(record()), { timeout: 60_000 });
    } finally {
      await first.stop();
    }
  }, { timeout: 240_000 });
  after(() => desktop.stop());

  test("the character last drawn is drawn at once, before the page has loaded; the page's model takes its place", async () => {
    const shell = new Shell(desktop, { env: { NUVOLET_TRACE_STARTUP: "1" } });
    await shell.start();
    try {
      await waitFor("the character idling", async () => (await shell.execute("main", "return window.__live2dDebugState"))?.idleActive);
      const early = shell.stderr.indexOf("the character last drawn is drawn");
      assert.ok(early >= 0, `drawn at start:\n${shell.stderr}`);
      const loaded = shell.stderr.indexOf("document loaded in main");
      assert.ok(loaded < 0 || early < loaded, "drawn before the page had loaded");
      assert.doesNotMatch(shell.stderr, /let go|refused/);
      const window = (await desktop.windows()).find((w) => w.title === "Nuvolet");
      const seen = await desktop.capture(window.id);
      assert.ok(drawnPixels(seen) > seen.width * seen.height * 0.1, "the character is drawn");

      // Moved to the right by frames of the test's own (the page's stop at the channel), the
      // character leaves nothing behind where it stood: the stage redraws where it was.
      const { model, frame } = JSON.parse(readFileSync(record(), "utf8"));
      await shell.execute("main", `
        const handler = window.webkit.messageHandlers.nuvoletStage;
        window.__stageSend = handler.postMessage.bind(handler);
        handler.postMessage = () => {};`);
      const send = (message) => shell.execute("main", "window.__stageSend(arguments[0])", [message]);
      const columns = async (x0, x1) => {
        const capture = await desktop.capture(window.id);
        let drawn = 0;
        for (let y = 0; y < capture.height; ++y) {
          for (let x = x0; x < x1; ++x) {
            const i = (y * capture.width + x) * 3;
            if (capture.rgb[i] | capture.rgb[i + 1] | capture.rgb[i + 2]) ++drawn;
          }
        }
        return drawn;
      };
      await send(model);
      await send(frame);
      await sleep(300);
      const left = Math.round(frame[2] / frame[4] / 3);
      assert.ok((await columns(0, left)) > 500, "the character reaches into the window's left third");
      const moved = [...frame];
      moved[9] += frame[2] / 2;
      await send(moved);
      const cleared = await waitFor("the left third cleared", async () => ((await columns(0, left)) === 0 ? true : null), { timeout: 5_000 })
        .catch(() => false);
      assert.ok(cleared, "nothing is left where the character stood");
    } finally {
      await shell.stop();
    }
  });

  test("after the backend lost its companions: the first-run panel, and no character from before under it", async () => {
    await new Promise((resolve) => {
      desktop.backend.once("exit", resolve);
      desktop.backend.kill();
    });
    rmSync(path.join(desktop.home, "backend"), { recursive: true, force: true });
    await desktop.startBackend();
    const shell = new Shell(desktop);
    await shell.start();
    try {
      await waitFor("the first-run panel", () =>
        shell.execute("main", "return document.getElementById('first-run-panel').classList.contains('visible')"));
      await waitFor("the character drawn at start let go", () => /the character drawn at start is let go/.test(shell.stderr));
      // Without the panel, the window shows whatever the shell draws under the page: nothing.
      await shell.execute("main", "document.getElementById('first-run-panel').style.display = 'none'");
      const window = (await desktop.windows()).find((w) => w.title === "Nuvolet");
      const seen = await waitFor("the window without the panel", async () => {
        const capture = await desktop.capture(window.id);
        return drawnPixels(capture) < capture.width * capture.height * 0.01 ? capture : null;
      }).catch(() => null);
      assert.ok(seen, "no character under the page");
    } finally {
      await shell.stop();
    }
  });
});

describe("a backend that starts 10 s after the application", { skip, timeout: 600_000 }, () => {
  const desktop = new Desktop();
  // The backend is started apart (as a run script starting both at once would), not by the shell.
  const shell = new Shell(desktop, { args: ["--no-backend"] });
  before(async () => {
    await desktop.start({ backend: "later" });
    await shell.start();
  }, { timeout: 180_000 });
  after(async () => {
    await shell.stop();
    await desktop.stop();
  });

  test("one calm line meanwhile, then the whole start: first run, companion, character, listeners", async () => {
    await sleep(3_000);
    const banner = await shell.execute("main",
      "const b = document.getElementById('bootstrap-error-banner'); return [b.classList.contains('visible'), b.classList.contains('calm'), b.textContent]");
    assert.deepEqual(banner.slice(0, 2), [true, true], "a calm line while waiting");
    assert.doesNotMatch(banner[2], /失败/);
    await sleep(7_000);
    await desktop.startBackend();
    await finishFirstRun(shell, "小云");
    await waitFor("the banner gone", async () =>
      !(await shell.execute("main", "return document.getElementById('bootstrap-error-banner').classList.contains('visible')")));
    await waitFor("the character", async () => shell.stderr.includes("Live2D 模型加载"), { timeout: 60_000 });
    // The scale listener exists: a scale asked for by the settings window resizes the character window.
    const before = await shell.post("main", { type: "window", op: "innerSize" });
    await shell.execute("settings", "document.getElementById('scale-increase-btn').click()");
    await waitFor("the character window to grow", async () => {
      const now = await shell.post("main", { type: "window", op: "innerSize" });
      return now.value.height > before.value.height;
    });
  });
});
