// Whole-application tests of the desktop shell: the real binary under Xvfb and a private D-Bus
// session bus, driven through WebKitWebDriver (--automation) and the tray's D-Bus interfaces.
// Run: NUVOLET_BUILD_DIR=<build> node --test tests/app/shell.e2e.mjs
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { readFileSync, readdirSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { promisify } from "node:util";

import {
  Desktop,
  Shell,
  artifactsDir,
  closeHelper,
  descendants,
  pngSize,
  shellBinary,
  waitFor,
} from "./harness.mjs";
import { commandName } from "./figures-support.mjs";
import { appSkipReason } from "./flows.mjs";

const skip = appSkipReason({ backend: false });

const gpuPresent = (() => {
  try {
    return readdirSync("/dev/dri").some((name) => name.startsWith("renderD"));
  } catch {
    return false;
  }
})();

const SIZES = {
  Nuvolet: [400, 600],
  "Nuvolet Chat": [380, 500],
  "Nuvolet Settings": [360, 760],
  "Nuvolet Models": [380, 760],
};

async function windowByTitle(desktop, title) {
  return (await desktop.windows()).find((w) => w.title === title);
}

async function waitMapped(desktop, title, mapped) {
  await waitFor(`${title} to be ${mapped ? "shown" : "hidden"}`, async () => {
    const w = await windowByTitle(desktop, title);
    return w && (await desktop.windowInfo(w.id)).mapped === mapped;
  });
}

describe("desktop shell", { skip, timeout: 600_000 }, () => {
  const desktop = new Desktop();
  before(() => desktop.start());
  after(() => desktop.stop());

  describe("first run", () => {
    const shell = new Shell(desktop);
    before(() => shell.start(), { timeout: 180_000 });
    after(() => shell.stop());

    test("creates the four windows with their sizes; only the character window is shown", async () => {
      const windows = await waitFor("four windows", async () => {
        const list = await desktop.windows();
        return list.length === 4 ? list : null;
      });
      for (const w of windows) {
        const info = await desktop.windowInfo(w.id);
        assert.deepEqual([info.width, info.height], SIZES[w.title], w.title);
        assert.equal(info.mapped, w.title === "Nuvolet", `${w.title} visibility`);
      }
    });

    test("window attributes: transparent frameless main off the taskbar, all always on top", async () => {
      // The window manager hints of a window are set when it is first shown.
      await shell.invoke("main", "show_model_window");
      await waitMapped(desktop, "Nuvolet Models", true);
      for (const title of ["Nuvolet", "Nuvolet Models"]) {
        const w = await windowByTitle(desktop, title);
        const state = await desktop.property(w.id, "_NET_WM_STATE");
        assert.match(state, /_NET_WM_STATE_ABOVE/, `${title} keeps above`);
        assert.equal(/_NET_WM_STATE_SKIP_TASKBAR/.test(state), title === "Nuvolet", `${title} taskbar`);
      }
      await shell.invoke("main", "hide_model_window");
      await waitMapped(desktop, "Nuvolet Models", false);
      for (const title of Object.keys(SIZES)) {
        const w = await windowByTitle(desktop, title);
        const motif = await desktop.property(w.id, "_MOTIF_WM_HINTS");
        assert.match(motif, /=\s*0x[0-9a-f]+, 0x0,/, `${title} has no decorations`);
        const info = await desktop.windowInfo(w.id);
        if (title === "Nuvolet") assert.equal(info.depth, 32, "main has an alpha channel");
      }
    });

    test("without a GPU only the web process loads the GL stack, and it is not kept from it", {
      skip: gpuPresent ? "a GPU is present: the shell composites with GL" : false,
    }, () => {
      const maps = (pid) => readFileSync(`/proc/${pid}/maps`, "utf8");
      const web = descendants(shell.process.pid).filter((pid) => commandName(pid).startsWith("WebKitWebProces"));
      assert.ok(web.length > 0, "a web process runs");
      assert.doesNotMatch(maps(shell.process.pid), /libEGL_mesa|swrast_dri|libLLVM/);
      for (const pid of web) {
        assert.match(maps(pid), /libEGL_mesa/, "the web process draws with EGL");
        assert.doesNotMatch(readFileSync(`/proc/${pid}/environ`, "utf8"), /__EGL_VENDOR_LIBRARY_FILENAMES/);
      }
    });

    test("automation reaches the four windows, each knowing its label", () => {
      assert.deepEqual(Object.keys(shell.handles).sort(), ["chat", "main", "model", "settings"]);
    });

    test("commands: file store round trip across windows, argument errors, backend URL", async () => {
      const payload = '[ {"id": "1-a", "text": "记得喝水"} ,  {"b":2} ]';
      assert.deepEqual(await shell.invoke("main", "save_frontend_memory_file", { payload }), { ok: true, value: payload });
      assert.deepEqual(await shell.invoke("chat", "load_frontend_memory_file"), { ok: true, value: payload });
      const onDisk = readFileSync(path.join(desktop.env.XDG_DATA_HOME, "com.nuvolet.desktop", "frontend-memory.json"), "utf8");
      assert.equal(onDisk, payload);

      const missingPayload = await shell.invoke("main", "save_frontend_config_file", {});
      assert.equal(missingPayload.ok, false);
      const notJson = await shell.invoke("main", "save_frontend_config_file", { payload: "hello" });
      assert.equal(notJson.ok, false);
      assert.match(notJson.error, /^invalid frontend config payload: /);
      assert.deepEqual(await shell.invoke("settings", "load_frontend_config_file"), { ok: true, value: "{}" });

      assert.deepEqual(await shell.invoke("model", "get_backend_base_url"), {
        ok: true,
        value: desktop.env.NUVOLET_BACKEND_URL,
      });
    });

    test("window operations: granted queries answer, hiding from the document is refused", async () => {
      assert.deepEqual(await shell.post("main", { type: "window", op: "innerSize" }), {
        ok: true,
        value: { width: 400, height: 600 },
      });
      const list = await shell.post("main", { type: "window", op: "listWindows" });
      assert.deepEqual([...list.value].sort(), ["chat", "main", "model", "settings"]);
      const hide = await shell.post("main", { type: "window", op: "hide" });
      assert.equal(hide.ok, false);
      assert.match(hide.error, /hide/);
      const w = await windowByTitle(desktop, "Nuvolet");
      assert.equal((await desktop.windowInfo(w.id)).mapped, true, "a refused hide changes nothing");
    });

    test("every granted window query is answered by the platform", async () => {
      const queries = [
        "listWindows", "scaleFactor", "innerPosition", "outerPosition", "innerSize", "outerSize", "isFullscreen",
        "isMinimized", "isMaximized", "isFocused", "isDecorated", "isResizable", "isMaximizable", "isMinimizable",
        "isClosable", "isVisible", "isEnabled", "isAlwaysOnTop", "title", "theme", "currentMonitor",
        "primaryMonitor", "availableMonitors", "cursorPosition", "listWebviews", "webviewPosition", "webviewSize",
      ];
      for (const op of queries) {
        const answer = await shell.post("settings", { type: "window", op });
        assert.equal(answer.ok, true, `${op}: ${answer.error}`);
      }
      assert.deepEqual((await shell.post("main", { type: "window", op: "webviewSize" })).value, { width: 400, height: 600 });
      assert.deepEqual([...(await shell.post("main", { type: "window", op: "listWebviews" })).value].sort(),
        ["chat", "main", "model", "settings"]);
      const point = await shell.post("main", { type: "window", op: "monitorFromPoint", args: { x: 10, y: 10 } });
      assert.equal(point.ok, true, point.error);
    });

    test("the document keeps to its policy: no other address, no navigation away, no frames", async () => {
      // A picture or a connection elsewhere than the document and its backend is refused.
      const violation = (script) => shell.command("POST", "/execute/async", {
        script: "const done = arguments[0];" +
          "document.addEventListener('securitypolicyviolation', (e) => done(e.violatedDirective), { once: true });" +
          "setTimeout(() => done(null), 5000);" + script,
        args: [],
      });
      await shell.in("model");
      assert.match(String(await violation("const i = new Image(); i.src = 'http://127.0.0.1:9/x.png';")), /^img-src/);
      assert.match(String(await violation("fetch('http://127.0.0.1:9/').catch(() => {});")), /^connect-src/);
      assert.match(String(await violation(
        "const f = document.createElement('iframe'); f.src = 'nuvolet://localhost/index.html'; document.body.append(f);")),
        /^frame-src/);
      // Its backend is reachable (a refusal of the backend itself answers 401, not a policy violation).
      const backend = await shell.execute("model",
        "return fetch(arguments[0] + '/health').then((r) => r.status, (e) => String(e));", [desktop.env.NUVOLET_BACKEND_URL]);
      assert.equal(backend, 200);
      // Navigating the window elsewhere is refused; the document stays.
      await shell.execute("model", "location.href = 'http://127.0.0.1:9/elsewhere.html';");
      await new Promise((r) => setTimeout(r, 1500));
      assert.match(await shell.execute("model", "return location.href;"), /^nuvolet:\/\/localhost\//);
      assert.equal(await shell.execute("model", "return window.open('nuvolet://localhost/index.html') === null;"), true);
    });

    test("an event round trip between the character and chat windows", async () => {
      // Records what reaches each document, whether or not its own client module is installed.
      const record =
        "window.__e2eEvents = [];" +
        "let inner = window.__nuvoletShellEvent;" +
        "Object.defineProperty(window, '__nuvoletShellEvent', { configurable: true," +
        "  get() { return (envelope) => { window.__e2eEvents.push(envelope); if (inner) inner(envelope); }; }," +
        "  set(fn) { inner = fn; } });";
      await shell.execute("main", record);
      await shell.execute("chat", record);

      const sent = await shell.post("main", { type: "emit", event: "e2e-ping", payload: { n: 1, text: "你好" }, target: "chat" });
      assert.deepEqual(sent, { ok: true, value: null });
      const ping = await waitFor("the ping in chat", async () =>
        (await shell.execute("chat", "return window.__e2eEvents")).find((e) => e.event === "e2e-ping"),
      );
      assert.deepEqual(ping, { event: "e2e-ping", payload: { n: 1, text: "你好" }, source: "main" });

      await shell.post("chat", { type: "emit", event: "e2e-pong", payload: ping.payload.n + 1, target: "main" });
      const pong = await waitFor("the pong in main", async () =>
        (await shell.execute("main", "return window.__e2eEvents")).find((e) => e.event === "e2e-pong"),
      );
      assert.deepEqual(pong, { event: "e2e-pong", payload: 2, source: "chat" });
      const mainGotPing = (await shell.execute("main", "return window.__e2eEvents")).some((e) => e.event === "e2e-ping");
      assert.equal(mainGotPing, false, "an event for chat does not reach main");
    });

    test("show and hide commands map and unmap a window", async () => {
      await shell.invoke("main", "show_chat_window");
      await waitMapped(desktop, "Nuvolet Chat", true);
      await shell.invoke("main", "hide_chat_window");
      await waitMapped(desktop, "Nuvolet Chat", false);
      assert.deepEqual(await shell.invoke("main", "hide_model_window"), { ok: true, value: null });
    });

    test("console lines of a document reach the shell's standard error", async () => {
      await shell.post("settings", { type: "log", level: "warn", text: "e2e marker 标记" });
      await waitFor("the console line", async () => shell.stderr.includes("[settings] warn: e2e marker 标记"));
    });

    test("screenshot of the character window", async () => {
      // With a backend the character is drawn once a companion exists: finish the first-run panel
      // when it is shown, then give the model a moment to load before the picture.
      if (desktop.backend) {
        await shell.execute("main",
          "const b = [...document.querySelectorAll('button')].find((e) => e.textContent.includes('完成创建'));" +
          "if (b && b.offsetParent) b.click();");
        await waitFor("the character", async () => shell.stderr.includes("Live2D 模型加载"), { timeout: 60_000 }).catch(() => {});
        await new Promise((r) => setTimeout(r, 1500));
      }
      // The window has its configured 400 x 600 until the stage starts, then the stage's 480 x 720.
      const size = shell.stderr.includes("✅ Live2D 模型加载成功") ? { width: 480, height: 720 } : { width: 400, height: 600 };
      const w = await waitFor("the window at the stage's size", async () => {
        const found = await windowByTitle(desktop, "Nuvolet");
        return found?.width === size.width && found.height === size.height ? found : null;
      });
      const file = path.join(artifactsDir, "main-window.png");
      await shell.screenshot("main", file);
      assert.deepEqual(pngSize(readFileSync(file)), size);
      const xfile = path.join(artifactsDir, "main-window-x11.png");
      await desktop.x("import", ["-window", w.id, xfile]);
      assert.deepEqual(pngSize(readFileSync(xfile)), size);
    });

    test("local storage is written for the next start", async () => {
      await shell.execute("main", "localStorage.setItem('e2e-persist', 'kept-' + 1)");
    });

    test("the tray item exports its menu: 显示 above 退出", async () => {
      const id = await desktop.gdbus(["--dest", shell.trayName, "--object-path", "/StatusNotifierItem", "--method",
        "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", "Menu"]);
      assert.match(id, /\/MenuBar/);
      const layout = await desktop.gdbus(["--dest", shell.trayName, "--object-path", "/MenuBar", "--method",
        "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]"]);
      const show = layout.indexOf("显示");
      const quit = layout.indexOf("退出");
      assert.ok(show > 0 && quit > show, layout);
      const pixmap = await desktop.gdbus(["--dest", shell.trayName, "--object-path", "/StatusNotifierItem", "--method",
        "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", "IconPixmap"]);
      assert.match(pixmap, /\(16, 16, /, "the cloud icon is drawn");
    });

    test("tray Activate shows the hidden character window", async () => {
      await shell.invoke("chat", "hide_main_window");
      await waitMapped(desktop, "Nuvolet", false);
      await desktop.gdbus(["--dest", shell.trayName, "--object-path", "/StatusNotifierItem", "--method",
        "org.kde.StatusNotifierItem.Activate", "0", "0"]);
      await waitMapped(desktop, "Nuvolet", true);
    });

    test("the menu's 退出 ends the process with exit code 0", async () => {
      await shell.invoke("main", "show_settings_window");
      await waitMapped(desktop, "Nuvolet Settings", true);
      await desktop.gdbus(["--dest", shell.trayName, "--object-path", "/MenuBar", "--method",
        "com.canonical.dbusmenu.Event", "2", "clicked", "<int32 0>", "0"]);
      const { code, signal } = await shell.exited;
      assert.equal(signal, null);
      assert.equal(code, 0);
    });
  });

  describe("second start on the same profile", () => {
    const shell = new Shell(desktop);
    before(() => shell.start(), { timeout: 180_000 });
    after(() => shell.stop());

    test("local storage survived the restart and is shared by the windows", async () => {
      assert.equal(await shell.execute("chat", "return localStorage.getItem('e2e-persist')"), "kept-1");
    });

    // A close request hides the window instead of destroying it (so the character can come back).
    test("Alt+F4 hides a window; its show command brings it back with its document", async () => {
      await shell.invoke("main", "show_chat_window");
      await waitMapped(desktop, "Nuvolet Chat", true);
      await shell.execute("chat", "window.__e2eMark = 'alive'");
      const chat = await windowByTitle(desktop, "Nuvolet Chat");
      await desktop.x(closeHelper, [chat.id]);
      await waitMapped(desktop, "Nuvolet Chat", false);
      const list = await shell.post("main", { type: "window", op: "listWindows" });
      assert.deepEqual([...list.value].sort(), ["chat", "main", "model", "settings"]);
      assert.deepEqual(await shell.invoke("main", "show_chat_window"), { ok: true, value: null });
      await waitMapped(desktop, "Nuvolet Chat", true);
      assert.equal(await shell.execute("chat", "return window.__e2eMark"), "alive");
    });

    test("Alt+F4 on every window leaves the process running; the tray shows the character again", async () => {
      for (const title of ["Nuvolet Chat", "Nuvolet Settings", "Nuvolet Models", "Nuvolet"]) {
        const w = await windowByTitle(desktop, title);
        await desktop.x(closeHelper, [w.id]);
      }
      await waitMapped(desktop, "Nuvolet", false);
      assert.equal(shell.process.exitCode, null);
      await desktop.gdbus(["--dest", shell.trayName, "--object-path", "/StatusNotifierItem", "--method",
        "org.kde.StatusNotifierItem.Activate", "0", "0"]);
      await waitMapped(desktop, "Nuvolet", true);
    });

    test("SIGTERM quits like the menu: exit code 0", async () => {
      shell.process.kill("SIGTERM");
      const { code, signal } = await shell.exited;
      assert.equal(signal, null);
      assert.equal(code, 0);
    });
  });

  describe("the hidden windows' documents load when first shown", () => {
    const shell = new Shell(desktop, { env: { NUVOLET_AUTOMATION_DOCUMENTS: "on-show", NUVOLET_TRACE_STARTUP: "1" } });
    before(() => shell.start(), { timeout: 180_000 });
    after(() => shell.stop());
    const loaded = (label) => shell.stderr.includes(`document loaded in ${label} after`);

    test("the character's document alone loads at start", async () => {
      await waitFor("the character's document to start", () => shell.stderr.includes("the document in main started"));
      await new Promise((r) => setTimeout(r, 1500));
      assert.deepEqual(["chat", "settings", "model"].filter(loaded), []);
    });

    test("events sent before a window's document exists arrive once it starts; the window shows then", async () => {
      // What a double click does with a line the character said: the seed first, then the window.
      await shell.post("main", { type: "emit", event: "chat-open-requested", payload: { seed: "早上好，今天也加油！" }, target: "chat" });
      await shell.post("main", { type: "emit", event: "companion-switched", payload: null, target: "chat" });
      assert.equal(loaded("chat"), false, "an event alone does not load a document");
      await shell.invoke("main", "show_chat_window");
      await waitMapped(desktop, "Nuvolet Chat", true);
      const started = shell.stderr.indexOf("the document in chat started");
      assert.ok(started > 0, "the chat window is shown once its document has started");
      const lines = await waitFor("the seed in the chat", async () => {
        const texts = await shell.execute("chat", "return [...document.querySelectorAll('.message.assistant .message-content')].map((e) => e.textContent)");
        return texts.length >= 2 ? texts : null;
      });
      // The chat's first opening ever: the companion's greeting comes before the line.
      assert.equal(lines.length, 2);
      assert.match(lines[0], /^你好，我是.+。[\s\S]*你可以试试：/);
      assert.equal(lines[1], "早上好，今天也加油！");
      assert.deepEqual(["settings", "model"].filter(loaded), []);
    });

    test("a window shown again keeps its document", async () => {
      await shell.invoke("main", "hide_chat_window");
      await waitMapped(desktop, "Nuvolet Chat", false);
      await shell.invoke("main", "show_chat_window");
      await waitMapped(desktop, "Nuvolet Chat", true);
      assert.equal(shell.stderr.split("document loaded in chat after").length - 1, 1);
      // The greeting and the line, still there and not said again.
      assert.equal(await shell.execute("chat", "return document.querySelectorAll('.message.assistant').length"), 2);
    });
  });

  test("without an X display start-up fails with exit code 101", async () => {
    const env = { ...desktop.env };
    delete env.DISPLAY;
    const failed = await promisify(execFile)(shellBinary, [], { env }).then(
      () => ({ code: 0 }),
      (error) => error,
    );
    assert.equal(failed.code, 101);
  });
});
