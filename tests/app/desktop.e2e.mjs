// Whole-application tests of the installed program: `cmake --install` into a temporary prefix,
// the files a desktop reads, then the installed `nuvolet` started alone under Xvfb with a private
// session bus and an empty data folder (it starts its own backend), one instance per session,
// the character window's place across restarts, the autostart entry and click-through.
// Run: NUVOLET_BUILD_DIR=<build> node --test e2e/desktop.e2e.mjs
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync, mkdirSync } from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { promisify } from "node:util";

import {
  Desktop,
  Shell,
  buildDir,
  clickTarget,
  freePort,
  pngSize,
  sleep,
  waitFor,
} from "./harness.mjs";
import { appSkipReason } from "./flows.mjs";

const run = promisify(execFile);
const skip = appSkipReason({ backend: false, tools: ["xdotool", "desktop-file-validate", "appstreamcli"] });

const APP_ID = "com.nuvolet.desktop";
const MODEL_LOADED = "✅ Live2D 模型加载成功";

async function answersHealth(port) {
  try {
    const response = await fetch(`http://127.0.0.1:${port}/health`, { signal: AbortSignal.timeout(1000) });
    return response.ok && (await response.json()).status === "ok";
  } catch {
    return false;
  }
}

// Running, not ended (an ended child left unreaped shows as a zombie, state Z).
function alive(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2)[0] !== "Z";
  } catch {
    return false;
  }
}

// The backend child's pid, from the shell's log line.
function backendPid(stderr) {
  const m = stderr.match(/started the backend \(.*, pid (\d+)\)/);
  return m ? Number(m[1]) : null;
}

async function characterWindow(desktop) {
  return (await desktop.windows()).find((w) => w.title === "Nuvolet");
}

async function waitCharacterMapped(desktop) {
  return waitFor("the character window", async () => {
    const w = await characterWindow(desktop);
    if (!w) return null;
    const info = await desktop.windowInfo(w.id);
    return info.mapped ? { ...w, ...info } : null;
  });
}

// Drags the character by (-300, -200) with the pointer and answers where the window came to rest.
// Software rendering can keep the web process so busy that its input lags by seconds and the
// document misses the start of a drag; the gesture is then tried again.
async function dragCharacter(desktop, start) {
  const [x, y] = [start.x + 200, start.y + 300];
  for (let attempt = 1; ; ++attempt) {
    await desktop.x("xdotool", ["mousemove", String(x), String(y), "mousedown", "1", "sleep", "1.5",
      "mousemove", String(x - 20), String(y - 20), "sleep", "1.5",
      "mousemove", String(x - 150), String(y - 100), "sleep", "1.5",
      "mousemove", String(x - 300), String(y - 200), "sleep", "1.5", "mouseup", "1"]);
    await sleep(3000);
    let last = null;
    const rest = await waitFor("the window to come to rest", async () => {
      const info = await desktop.windowInfo(start.id);
      const same = last && info.x === last.x && info.y === last.y;
      last = info;
      return same ? info : null;
    }, { interval: 1000 }).catch(() => null);
    if (rest && (rest.x !== start.x || rest.y !== start.y)) return rest;
    if (attempt === 3) throw new Error("the window did not follow three drags");
  }
}

// A plain window beneath the character window, reporting the clicks that reach it.
async function windowBeneath(desktop, main) {
  const target = spawn(clickTarget, [String(main.x - 50), String(main.y - 50), "500", "700"], {
    env: desktop.env,
    stdio: ["ignore", "pipe", "ignore"],
  });
  let presses = "";
  target.stdout.setEncoding("utf8");
  target.stdout.on("data", (chunk) => (presses += chunk));
  await waitFor("the window beneath", () => presses.includes("ready"));
  await desktop.x("xdotool", ["windowraise", main.id]);
  return {
    // Whether a click at this screen point reached the window beneath.
    async reaches([x, y]) {
      const before = presses.length;
      await desktop.x("xdotool", ["mousemove", String(x), String(y), "click", "1"]);
      await sleep(600);
      return presses.slice(before).includes("press");
    },
    close: () => target.kill(),
  };
}

describe("installed application", { skip, timeout: 900_000 }, () => {
  const prefix = mkdtempSync(path.join(os.tmpdir(), "nuvolet-prefix-"));
  const program = path.join(prefix, "bin", "nuvolet");
  before(() => run("cmake", ["--install", buildDir, "--prefix", prefix]), { timeout: 120_000 });
  after(() => rmSync(prefix, { recursive: true, force: true }));

  test("the install tree: program, backend helper, desktop entry, metainfo, icons", () => {
    const files = {
      "bin/nuvolet": "program",
      "libexec/nuvolet/nuvolet-backend": "program",
      [`share/applications/${APP_ID}.desktop`]: "file",
      [`share/metainfo/${APP_ID}.metainfo.xml`]: "file",
      [`share/icons/hicolor/64x64/apps/${APP_ID}.png`]: 64,
      [`share/icons/hicolor/128x128/apps/${APP_ID}.png`]: 128,
      [`share/icons/hicolor/scalable/apps/${APP_ID}.svg`]: "svg",
    };
    for (const [file, kind] of Object.entries(files)) {
      const full = path.join(prefix, file);
      assert.ok(existsSync(full), `${file} is installed`);
      if (kind === "program") assert.ok(statSync(full).mode & 0o111, `${file} is executable`);
      if (typeof kind === "number") assert.deepEqual(pngSize(readFileSync(full)), { width: kind, height: kind });
      if (kind === "svg") assert.match(readFileSync(full, "utf8"), /<svg[^>]*viewBox="0 0 128 128"/);
    }
    const entry = readFileSync(path.join(prefix, `share/applications/${APP_ID}.desktop`), "utf8");
    assert.match(entry, /^Exec=nuvolet$/m);
    assert.match(entry, new RegExp(`^Icon=${APP_ID}$`, "m"));
  });

  test("desktop-file-validate and appstreamcli accept the desktop entry and the metainfo", async () => {
    await run("desktop-file-validate", [path.join(prefix, `share/applications/${APP_ID}.desktop`)]);
    const { stdout } = await run("appstreamcli", ["validate", "--no-net",
      path.join(prefix, `share/metainfo/${APP_ID}.metainfo.xml`)]);
    assert.match(stdout, /Validation was successful/);
  });

  describe("started alone with an empty data folder", () => {
    const desktop = new Desktop();
    let port;
    let shell;
    let secret;
    // The backend's secret as a person's own installation has it: no variable, the data folder's file.
    const asOwner = (route, init = {}) =>
      fetch(`http://127.0.0.1:${port}${route}`, { ...init, headers: { ...init.headers, authorization: `Bearer ${secret}` } });
    before(async () => {
      await desktop.start({ backend: false });
      delete desktop.env.NUVOLET_BACKEND_TOKEN;
      port = await freePort();
      desktop.env.NUVOLET_BACKEND_URL = `http://127.0.0.1:${port}`;
    }, { timeout: 60_000 });
    after(async () => {
      await shell?.stop();
      await desktop.stop();
    });

    test("the program starts its backend, which answers, and the character window appears", async () => {
      assert.equal(existsSync(path.join(desktop.env.XDG_DATA_HOME, APP_ID)), false);
      shell = new Shell(desktop, { binary: program });
      await shell.start();
      await waitFor("the backend to answer", () => answersHealth(port), { timeout: 30_000 });
      const w = await waitCharacterMapped(desktop);
      assert.deepEqual([w.width, w.height], [400, 600]);
      // First start: bottom right of the (only) monitor's work area, 16 px clear of its edges.
      assert.deepEqual([w.x, w.y], [1280 - 400 - 16, 1024 - 600 - 16]);
      const pid = backendPid(shell.stderr);
      assert.ok(pid && alive(pid), shell.stderr);
      assert.ok(existsSync(path.join(desktop.env.XDG_DATA_HOME, APP_ID, "backend")), "backend data in the user's folder");
      // The shell and its backend agree on one secret, kept for the user alone in the data folder.
      const tokenFile = path.join(desktop.env.XDG_DATA_HOME, APP_ID, "backend.token");
      assert.ok(existsSync(tokenFile), "the secret's file is made");
      assert.equal(statSync(tokenFile).mode & 0o777, 0o600);
      assert.equal(statSync(path.dirname(tokenFile)).mode & 0o777, 0o700);
      secret = readFileSync(tokenFile, "utf8").trim();
      assert.match(secret, /^[0-9a-f]{64}$/);
      assert.ok(!shell.stderr.includes(secret), "the secret is never logged");
      for (const route of ["/companions", "/history", "/memory", "/data-dir"]) {
        assert.equal((await fetch(`http://127.0.0.1:${port}${route}`)).status, 401, `${route} without the secret`);
      }
      // A first run shows the companion card; later starts draw the character of this companion.
      const created = await asOwner("/companions", {
        method: "POST",
        headers: { "content-type": "application/json" },
        body: JSON.stringify({ name: "小云", character_type: "mao_pro_zh", interaction_mode: "daily" }),
      });
      assert.equal(created.status, 201);
      const { id } = await created.json();
      assert.ok((await asOwner(`/companions/${id}/activate`, { method: "POST" })).ok);
    });

    test("the document talks to the backend it started: a chat reply streams in and is kept", async () => {
      await shell.invoke("main", "show_chat_window");
      await shell.execute("chat",
        "const el = document.getElementById('chat-input'); el.value = '你好，今天过得怎么样？';" +
        "el.dispatchEvent(new Event('input', { bubbles: true })); document.getElementById('send-btn').click();");
      // The backend keeps the exchange only when the reply came from it, not from a canned line.
      const history = await waitFor("the exchange in the backend's history", async () => {
        const list = await (await asOwner("/history")).json();
        return list.length >= 2 ? list : null;
      }, { timeout: 30_000 });
      assert.equal(history.at(-2).content, "你好，今天过得怎么样？");
      const reply = history.at(-1).content;
      await waitFor("the reply in the chat window", () => shell.execute("chat",
        "return [...document.querySelectorAll('#chat-messages .message-content')].some((m) => m.textContent.includes(arguments[0]))",
        [reply.slice(0, 8)]));
      await shell.invoke("main", "hide_chat_window");
    });

    test("a second start shows the running character window and exits 0; one set of windows", async () => {
      await shell.invoke("chat", "hide_main_window");
      await waitFor("the character window hidden", async () => !(await desktop.windowInfo((await characterWindow(desktop)).id)).mapped);
      const second = await run(program, [], { env: desktop.env, timeout: 30_000 }).then(() => 0, (e) => e.code);
      assert.equal(second, 0);
      await waitCharacterMapped(desktop);
      assert.equal((await desktop.windows()).length, 4);
      assert.equal(shell.process.exitCode, null, "the first instance runs on");
      const started = shell.stderr.match(/started the backend/g) ?? [];
      assert.equal(started.length, 1, "no second backend");
    });

    test("开机自动启动: the entry appears pointing at the installed program, and goes; the box shows the file's truth", async () => {
      const entry = path.join(desktop.env.XDG_CONFIG_HOME, "autostart", `${APP_ID}.desktop`);
      const box = "return document.getElementById('autostart-toggle').checked";
      await shell.invoke("main", "show_settings_window");
      assert.equal(await shell.execute("settings", box), false);
      await shell.execute("settings", "document.getElementById('autostart-toggle').click()");
      await waitFor("the autostart entry", () => existsSync(entry));
      assert.match(readFileSync(entry, "utf8"), new RegExp(`^Exec=${program}$`, "m"));
      await run("desktop-file-validate", [entry]);
      assert.deepEqual(await shell.invoke("settings", "get_autostart_enabled"), { ok: true, value: true });
      await shell.execute("settings", "document.getElementById('autostart-toggle').click()");
      await waitFor("the autostart entry to go", () => !existsSync(entry));

      // Written behind the window's back: the box says so when the window is shown again.
      mkdirSync(path.dirname(entry), { recursive: true });
      writeFileSync(entry, "[Desktop Entry]\nType=Application\nName=Nuvolet\nExec=nuvolet\n");
      await shell.invoke("main", "hide_settings_window");
      // What the menu's 设置 does: ask the window to refresh, then show it.
      await shell.post("main", { type: "emit", event: "settings-open-requested", target: "settings", payload: null });
      await shell.invoke("main", "show_settings_window");
      await waitFor("the box to show the entry", () => shell.execute("settings", box));
      rmSync(entry);
      await shell.invoke("main", "hide_settings_window");
    });

    test("click-through: a click on a transparent corner reaches the window beneath, one on the character does not", async () => {
      const main = await waitCharacterMapped(desktop);
      const beneath = await windowBeneath(desktop, main);
      try {
        const corner = [main.x + 6, main.y + 6];
        const character = [main.x + 200, main.y + 300];
        assert.equal(await beneath.reaches(corner), false, "setting off: the whole window takes clicks");

        const shape = { rects: [{ x: 100, y: 80, width: 200, height: 480 }] };
        assert.deepEqual(await shell.invoke("main", "set_character_input_shape", shape), { ok: true, value: null });
        assert.equal(await beneath.reaches(corner), true, "a transparent corner lets the click through");
        assert.equal(await beneath.reaches(character), false, "the character takes its click");

        assert.deepEqual(await shell.invoke("main", "set_character_input_shape", { rects: [] }), { ok: true, value: null });
        assert.equal(await beneath.reaches(corner), false, "an empty list gives the whole window its clicks back");
      } finally {
        beneath.close();
      }
    });

    test("SIGTERM quits with code 0 and leaves no backend process", async () => {
      const pid = backendPid(shell.stderr);
      shell.process.kill("SIGTERM");
      const { code, signal } = await shell.exited;
      assert.deepEqual({ code, signal }, { code: 0, signal: null });
      await waitFor("the backend child to end", () => !alive(pid), { timeout: 10_000 });
      assert.equal(await answersHealth(port), false);
    });

    test("drag, quit: the place is kept; the next start opens there", async () => {
      const spawned = Date.now();
      shell = new Shell(desktop, { binary: program, automation: false });
      await shell.start();
      await waitFor("the character model", () => shell.stderr.includes(MODEL_LOADED), { timeout: 120_000 });
      console.log(`figure: installed program, start to the character on stage: ${Date.now() - spawned} ms ` +
        "(backend started by it, Xvfb, software rendering)");
      const start = await waitCharacterMapped(desktop);
      const moved = await dragCharacter(desktop, start);
      assert.notDeepEqual([moved.x, moved.y], [start.x, start.y]);
      // The place is kept once the drag has settled, before any quit.
      const file = path.join(desktop.env.XDG_DATA_HOME, APP_ID, "frontend-config.json");
      await waitFor("the place on file", () => {
        const record = existsSync(file) ? JSON.parse(readFileSync(file, "utf8")) : {};
        return record.window_x === moved.x && record.window_y === moved.y;
      }, { timeout: 5_000 });

      shell.process.kill("SIGTERM");
      assert.deepEqual(await shell.exited, { code: 0, signal: null });
      shell = new Shell(desktop, { binary: program, automation: false });
      await shell.start();
      const again = await waitCharacterMapped(desktop);
      assert.deepEqual([again.x, again.y], [moved.x, moved.y]);
      await shell.stop();
    });

    test("点击穿透透明区域 in the settings window: the character window's silhouette lets clicks through", async () => {
      shell = new Shell(desktop, { binary: program });
      await shell.start();
      await waitFor("the character model", () => shell.stderr.includes(MODEL_LOADED), { timeout: 120_000 });
      const main = await waitCharacterMapped(desktop);
      const beneath = await windowBeneath(desktop, main);
      try {
        const corner = [main.x + 6, main.y + 6];
        const character = [main.x + 200, main.y + 300];
        assert.equal(await beneath.reaches(corner), false, "off by default");
        await shell.invoke("main", "show_settings_window");
        await shell.execute("settings", "document.getElementById('click-through-toggle').click()");
        await waitFor("the corner to let clicks through", () => beneath.reaches(corner), { timeout: 20_000, interval: 500 });
        assert.equal(await beneath.reaches(character), false, "the character takes its click");
        await shell.execute("settings", "document.getElementById('click-through-toggle').click()");
        await waitFor("the whole window to take clicks again", async () => !(await beneath.reaches(corner)),
          { timeout: 20_000, interval: 500 });
      } finally {
        beneath.close();
        await shell.stop();
      }
    });

    test("a place on a monitor that is gone is brought back onto the screen", async () => {
      const file = path.join(desktop.env.XDG_DATA_HOME, APP_ID, "frontend-config.json");
      const record = JSON.parse(readFileSync(file, "utf8"));
      writeFileSync(file, JSON.stringify({ ...record, window_x: 3000, window_y: -700 }));
      shell = new Shell(desktop, { binary: program, automation: false });
      await shell.start();
      await waitCharacterMapped(desktop);
      // At the right edge, the whole window on the screen (once it has the size of the character's
      // stage; it opens at the size it had last time).
      const w = await waitFor("the window at its size", async () => {
        const found = await characterWindow(desktop);
        const info = found && (await desktop.windowInfo(found.id));
        return info && info.width === 480 ? info : null;
      });
      assert.deepEqual([w.x, w.y], [1280 - 480, 0]);
      await shell.stop();
    });
  });

  describe("killed", () => {
    const desktop = new Desktop();
    before(() => desktop.start({ backend: false }), { timeout: 60_000 });
    after(() => desktop.stop());

    test("the backend child does not outlive a shell killed with SIGKILL", async () => {
      const port = await freePort();
      desktop.env.NUVOLET_BACKEND_URL = `http://127.0.0.1:${port}`;
      const shell = new Shell(desktop, { binary: program, automation: false });
      await shell.start();
      const pid = await waitFor("the backend child", () => backendPid(shell.stderr));
      assert.ok(await waitFor("the backend to answer", () => answersHealth(port)));
      shell.process.kill("SIGKILL");
      await shell.exited;
      await waitFor("the backend child to end", () => !alive(pid), { timeout: 10_000 });
    });
  });

  describe("the port belongs to another program", () => {
    const desktop = new Desktop();
    let other;
    let shell;
    before(async () => {
      await desktop.start({ backend: false });
      other = net.createServer((socket) => socket.end("HTTP/1.0 200 OK\r\n\r\nsomething else\n"));
      await new Promise((resolve) => other.listen(0, "127.0.0.1", resolve));
      desktop.env.NUVOLET_BACKEND_URL = `http://127.0.0.1:${other.address().port}`;
    }, { timeout: 60_000 });
    after(async () => {
      await shell?.stop();
      other?.close();
      await desktop.stop();
    });

    test("a clear log line and status, no backend child, the windows still come up", async () => {
      shell = new Shell(desktop, { binary: program });
      await shell.start();
      await waitCharacterMapped(desktop);
      assert.match(shell.stderr, new RegExp(`port ${other.address().port} is in use by a program that is not the Nuvolet backend`));
      assert.equal(backendPid(shell.stderr), null);
      const status = await shell.invoke("main", "get_backend_status");
      assert.equal(status.value.state, "conflict");
      assert.match(status.value.message, new RegExp(`端口 ${other.address().port} 已被其他程序占用`));
    });
  });
});
