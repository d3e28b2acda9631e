// Test harness for whole-application tests: a private X server (Xvfb), a private D-Bus session
// bus, the real shell started with --automation, and WebKitWebDriver attached to it.
import { execFile, spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import { TEST_BACKEND_TOKEN } from "../support/backend-secret.mjs";

export { backendFetch, backendHeaders } from "../support/backend-secret.mjs";

const run = promisify(execFile);
const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "..");
export const buildDir = path.resolve(process.env.NUVOLET_BUILD_DIR || path.join(repo, "build"));
export const shellBinary = path.join(buildDir, "shell", "app", "nuvolet");
export const backendBinary = path.join(buildDir, "backend", "nuvolet-backend");
export const closeHelper = path.join(buildDir, "tests", "app", "x11-close-window");
export const clickTarget = path.join(buildDir, "tests", "app", "x11-click-target");
export const artifactsDir = path.join(buildDir, "e2e-artifacts");

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function waitFor(what, probe, { timeout = 60_000, interval = 200 } = {}) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const value = await probe();
      if (value) return value;
    } catch (error) {
      last = error;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ""}`);
    await sleep(interval);
  }
}

/** A time zone (as TZ) where it is about noon now, for flows that sleep time would change. */
export function noonZone(now = new Date()) {
  const offset = 12 - now.getUTCHours(); // hours east of UTC, -11..12
  return offset === 0 ? "Etc/UTC" : `Etc/GMT${offset > 0 ? "-" : "+"}${Math.abs(offset)}`;
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export async function which(tool) {
  try {
    await run("sh", ["-c", `command -v ${tool}`]);
    return true;
  } catch {
    return false;
  }
}

// Reads the first line a child writes to one of its pipes.
function firstLine(stream) {
  return new Promise((resolve, reject) => {
    let text = "";
    stream.on("data", (chunk) => {
      text += chunk;
      const end = text.indexOf("\n");
      if (end >= 0) resolve(text.slice(0, end).trim());
    });
    stream.on("end", () => reject(new Error("stream ended before a line")));
  });
}

// The X server and the session bus shared by every shell started in one test file.
export class Desktop {
  // backend: start the real backend now (true, the default), not at all (false, the shells find
  // none), or "later" to only reserve its address for a startBackend() call;
  // backendEnv: extra variables for it (a language model's address, for example); screen: the X
  // screen's size (a window is pictured only as far as it lies on the screen).
  async start({ backend = true, backendEnv = {}, screen = "1280x1024" } = {}) {
    this.backendEnv = backendEnv;
    this.xvfb = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", `${screen}x24`, "-nolisten", "tcp"], {
      stdio: ["ignore", "ignore", "pipe", "pipe"],
    });
    const display = await firstLine(this.xvfb.stdio[3]);
    this.dbus = spawn("dbus-daemon", ["--session", "--nofork", "--print-address=1"], {
      stdio: ["ignore", "pipe", "ignore"],
    });
    const bus = await firstLine(this.dbus.stdout);
    this.home = mkdtempSync(path.join(os.tmpdir(), "nuvolet-e2e-"));
    this.env = {
      PATH: process.env.PATH,
      HOME: this.home,
      DISPLAY: `:${display}`,
      DBUS_SESSION_BUS_ADDRESS: bus,
      XDG_DATA_HOME: path.join(this.home, "data"),
      XDG_CACHE_HOME: path.join(this.home, "cache"),
      XDG_CONFIG_HOME: path.join(this.home, "config"),
      XDG_RUNTIME_DIR: this.home,
      NO_AT_BRIDGE: "1",
      LANG: "C.UTF-8",
      // The backend and the shells share the tests' secret (backendFetch for a test's own calls).
      NUVOLET_BACKEND_TOKEN: TEST_BACKEND_TOKEN,
    };
    mkdirSync(artifactsDir, { recursive: true });
    if (backend === "later" && existsSync(backendBinary)) {
      this.backendPort = await freePort();
      this.env.NUVOLET_BACKEND_URL = `http://127.0.0.1:${this.backendPort}`;
    } else if (backend) {
      await this.startBackend();
    }
    return this;
  }

  // The real backend on a free loopback port when it is built; otherwise an address nobody
  // answers, and the document shows its error banner.
  async startBackend() {
    if (!existsSync(backendBinary)) {
      this.env.NUVOLET_BACKEND_URL = "http://127.0.0.1:9";
      return;
    }
    const port = this.backendPort ?? (await freePort());
    this.backendPort = port;
    const args = ["--port", String(port), "--data-dir", path.join(this.home, "backend")];
    const samples = process.env.NUVOLET_LIVE2D_SAMPLES || path.join(repo, "..", "shared", "live2d", "samples");
    if (existsSync(samples)) args.push("--catalog-dir", samples);
    this.backend = spawn(backendBinary, args, { env: { ...this.env, ...this.backendEnv }, stdio: ["ignore", "ignore", "ignore"] });
    this.env.NUVOLET_BACKEND_URL = `http://127.0.0.1:${port}`;
    await waitFor("the backend", () => new Promise((resolve) => {
      const socket = net.connect(port, "127.0.0.1", () => { socket.end(); resolve(true); });
      socket.on("error", () => resolve(false));
    }), { timeout: 20_000 });
  }

  async stop() {
    const ended = (child) => (child && child.exitCode === null && child.signalCode === null
      ? new Promise((resolve) => { child.once("exit", resolve); child.kill(); })
      : Promise.resolve());
    await Promise.all([ended(this.backend), ended(this.dbus), ended(this.xvfb)]);
    if (this.home) rmSync(this.home, { recursive: true, force: true });
  }

  async x(tool, args) {
    const { stdout } = await run(tool, args, { env: this.env });
    return stdout;
  }

  // What the X server shows of a window, as a person sees it (the web view and whatever the shell
  // draws under it): {width, height, rgb} with three bytes a pixel (a transparent window on black).
  async capture(id) {
    const info = await this.windowInfo(id);
    const { stdout } = await run("import", ["-silent", "-window", id, "-depth", "8", "rgb:-"],
      { env: this.env, encoding: "buffer", maxBuffer: 64 << 20 });
    return { width: info.width, height: info.height, rgb: stdout };
  }

  // Top-level windows by title: {id, title, width, height}.
  async windows() {
    const tree = await this.x("xwininfo", ["-root", "-children"]);
    const found = [];
    for (const line of tree.split("\n")) {
      const m = line.match(/^\s*(0x[0-9a-f]+) "([^"]*)":.*?\s(\d+)x(\d+)[+-]/);
      if (m && m[2].startsWith("Nuvolet")) found.push({ id: m[1], title: m[2], width: +m[3], height: +m[4] });
    }
    return found;
  }

  async windowInfo(id) {
    const text = await this.x("xwininfo", ["-id", id]);
    return {
      mapped: /Map State: IsViewable/.test(text),
      depth: +(text.match(/Depth: (\d+)/)?.[1] ?? 0),
      width: +(text.match(/Width: (\d+)/)?.[1] ?? 0),
      height: +(text.match(/Height: (\d+)/)?.[1] ?? 0),
      x: +(text.match(/Absolute upper-left X:\s+(-?\d+)/)?.[1] ?? 0),
      y: +(text.match(/Absolute upper-left Y:\s+(-?\d+)/)?.[1] ?? 0),
    };
  }

  async property(id, name) {
    return this.x("xprop", ["-id", id, name]);
  }

  async gdbus(args) {
    return this.x("gdbus", ["call", "--session", ...args]);
  }
}

// One running shell with a WebDriver session on it.
export class Shell {
  // automation: attach WebKitWebDriver; args and env: extra arguments and variables for the shell;
  // binary: the program to start (an installed one, say).
  constructor(desktop, { automation = true, args = [], env = {}, binary = shellBinary } = {}) {
    this.desktop = desktop;
    this.options = { automation, args, env, binary };
    this.stderr = "";
  }

  async start() {
    const inspectorPort = await freePort();
    const { automation, args, env, binary } = this.options;
    this.process = spawn(binary, [...(automation ? ["--automation"] : []), ...args], {
      env: {
        ...this.desktop.env,
        ...env,
        ...(automation ? { WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspectorPort}` } : {}),
      },
      stdio: ["ignore", "ignore", "pipe"],
    });
    this.process.stderr.setEncoding("utf8");
    this.process.stderr.on("data", (chunk) => (this.stderr += chunk));
    this.exited = new Promise((resolve) => this.process.on("exit", (code, signal) => resolve({ code, signal })));
    if (!automation) return this;

    const driverPort = await freePort();
    this.driver = spawn("WebKitWebDriver", [`--port=${driverPort}`, `--target=127.0.0.1:${inspectorPort}`], {
      env: this.desktop.env,
      stdio: ["ignore", "ignore", "ignore"],
    });
    this.base = `http://127.0.0.1:${driverPort}`;
    await waitFor("WebKitWebDriver", async () => (await fetch(`${this.base}/status`)).ok, { timeout: 20_000 });
    const session = await waitFor("a WebDriver session", () =>
      this.request("POST", "/session", { capabilities: { alwaysMatch: {} } }),
    );
    this.session = session.sessionId;
    this.handles = await this.labelHandles();
    return this;
  }

  async request(method, route, body) {
    const response = await fetch(`${this.base}${route}`, {
      method,
      headers: { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = await response.json();
    if (!response.ok) throw new Error(`${method} ${route}: ${JSON.stringify(json.value)}`);
    return json.value;
  }

  command(method, route, body) {
    return this.request(method, `/session/${this.session}${route}`, body);
  }

  // Window handle per window label, once every document has loaded; when the shell loads the
  // hidden windows' documents on first show, only the documents loaded so far.
  async labelHandles() {
    const lazy = this.options.env.NUVOLET_AUTOMATION_DOCUMENTS === "on-show";
    const handles = await waitFor("four window handles", async () => {
      const list = await this.command("GET", "/window/handles");
      return list.length === 4 ? list : null;
    });
    const byLabel = {};
    for (const handle of handles) {
      await this.command("POST", "/window", { handle });
      const label = await waitFor("a document with its label", async () => {
        const [state, name, url] = await this.command("POST", "/execute/sync", {
          script: "return [document.readyState, window.__NUVOLET_LABEL__, location.href]",
          args: [],
        });
        if (lazy && !url.startsWith("nuvolet:")) return "(none)";
        return state === "complete" ? name : null;
      });
      if (label !== "(none)") byLabel[label] = handle;
    }
    return byLabel;
  }

  async in(label) {
    if (!this.handles[label]) {
      this.handles = await waitFor(`the document in ${label}`, async () => {
        const found = await this.labelHandles();
        return found[label] ? found : null;
      });
    }
    await this.command("POST", "/window", { handle: this.handles[label] });
  }

  async execute(label, script, args = []) {
    await this.in(label);
    return this.command("POST", "/execute/sync", { script, args });
  }

  // Posts one bridge message from the document in `label` and answers the parsed reply.
  async post(label, message) {
    await this.in(label);
    const raw = await this.command("POST", "/execute/async", {
      script:
        "const [message, done] = arguments;" +
        "window.webkit.messageHandlers.nuvolet.postMessage(message).then(done, (e) => done(JSON.stringify({ threw: String(e) })));",
      args: [message],
    });
    return JSON.parse(raw);
  }

  invoke(label, cmd, args = {}) {
    return this.post(label, { type: "invoke", cmd, args });
  }

  async screenshot(label, file) {
    await this.in(label);
    // WebDriver takes the picture after the page's next repaint, and a page at rest (the character
    // is drawn by the shell, under the page) may not repaint for minutes: a speck one 255th opaque
    // is shown a moment after the request and taken away again.
    await this.command("POST", "/execute/sync", {
      script: `setTimeout(() => {
        const speck = document.createElement("div");
        speck.style.cssText = "position:fixed;left:0;top:0;width:1px;height:1px;background:rgba(0,0,0,0.004);pointer-events:none";
        document.body.appendChild(speck);
        setTimeout(() => speck.remove(), 200);
      }, 50)`,
      args: [],
    });
    const data = await this.command("GET", "/screenshot");
    writeFileSync(file, Buffer.from(data, "base64"));
  }

  get trayName() {
    return `org.kde.StatusNotifierItem-${this.process.pid}-1`;
  }

  async stop() {
    this.driver?.kill();
    if (this.process && this.process.exitCode === null && this.process.signalCode === null) {
      this.process.kill();
      await this.exited;
    }
  }
}

// The process and all its descendants (web processes, the backend child), by pid.
export function descendants(root) {
  const parent = new Map();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      parent.set(Number(name), Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]));
    } catch {}
  }
  const found = [root];
  for (let i = 0; i < found.length; ++i) {
    for (const [pid, ppid] of parent) if (ppid === found[i]) found.push(pid);
  }
  return found;
}

// CPU time (user + system) a process has used so far, in milliseconds.
export function cpuMs(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    return ((Number(fields[11]) + Number(fields[12])) * 1000) / 100;  // clock ticks of 10 ms
  } catch {
    return 0;
  }
}

export function pngSize(buffer) {
  // IHDR: width and height, big-endian, after the 8-byte signature and the chunk header.
  return { width: buffer.readUInt32BE(16), height: buffer.readUInt32BE(20) };
}

export function requiredToolsMissing() {
  return ["Xvfb", "dbus-daemon", "WebKitWebDriver", "xwininfo", "xprop", "gdbus", "import"].filter(
    (tool) => !existsSync(`/usr/bin/${tool}`),
  );
}
