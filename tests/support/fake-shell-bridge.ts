// A fake native shell for document tests. `installFakeShellBridge` is
// self-contained (it uses nothing from outside its own body), so the same
// function runs in happy-dom unit tests and, turned into text with
// `fakeShellBridgeScript`, as an init script in Chromium pages.
//
// It answers the shell commands from an in-memory file store (and the
// desktop commands from its own state),
// records window operations, emits (delivering those addressed to its own
// window back to it), dialogs and console lines, and can be told to fail
// commands.

import { TEST_BACKEND_TOKEN } from "./backend-secret.mjs";

export interface FakeShellOptions {
  label?: string;
  backendBaseUrl?: string;
  /** What `get_backend_token` answers; in a page, the secret of the tests' backends unless given. */
  backendToken?: string;
  files?: { config?: string; memory?: string; history?: string };
  /** Commands (or "window:<op>", "emit:<event>") answered with an error. */
  fail?: string[];
  autostart?: boolean;
  backendStatus?: { state: string; message: string; url: string };
}

export interface FakeShellCall {
  type: string;
  [key: string]: unknown;
}

export interface FakeShellState {
  label: string;
  backendBaseUrl: string;
  backendToken: string;
  files: { config: string; memory: string; history: string };
  fail: string[];
  /** Whether the autostart entry exists. */
  autostart: boolean;
  backendStatus: { state: string; message: string; url: string };
  calls: FakeShellCall[];
  logs: { level: string; text: string }[];
  /** Delivers an event to this window as the shell would. */
  deliver(event: string, payload: unknown, source?: string): void;
}

declare global {
  interface Window {
    __fakeShell?: FakeShellState;
  }
}

export function installFakeShellBridge(options: FakeShellOptions = {}, target: Window = window): FakeShellState {
  const label = options.label ?? "main";
  const state: FakeShellState = {
    label,
    backendBaseUrl: options.backendBaseUrl ?? "http://127.0.0.1:8080",
    backendToken: options.backendToken ?? "",
    files: {
      config: options.files?.config ?? "{}",
      memory: options.files?.memory ?? "[]",
      history: options.files?.history ?? "[]",
    },
    fail: options.fail ? options.fail.slice() : [],
    autostart: options.autostart === true,
    backendStatus: options.backendStatus ?? { state: "external", message: "", url: options.backendBaseUrl ?? "http://127.0.0.1:8080" },
    calls: [],
    logs: [],
    deliver(event, payload, source) {
      const receiver = (target as Window).__nuvoletShellEvent;
      if (typeof receiver === "function") receiver({ event, payload, source: source ?? label });
    },
  };
  const ok = (value: unknown) => JSON.stringify({ ok: true, value: value === undefined ? null : value });
  const err = (error: string) => JSON.stringify({ ok: false, error });
  const fileOf: Record<string, "config" | "memory" | "history"> = {
    load_frontend_config_file: "config",
    save_frontend_config_file: "config",
    load_frontend_memory_file: "memory",
    save_frontend_memory_file: "memory",
    load_frontend_history_file: "history",
    save_frontend_history_file: "history",
  };
  const windowCommands = [
    "show_main_window", "hide_main_window", "show_chat_window", "hide_chat_window",
    "show_settings_window", "hide_settings_window", "show_model_window", "hide_model_window",
  ];
  const allowedOps = [
    "show", "setFocus", "setSize", "setPosition", "startDragging", "listWindows", "scaleFactor",
    "innerPosition", "outerPosition", "innerSize", "outerSize", "isFocused", "isVisible", "cursorPosition",
    "currentMonitor", "primaryMonitor", "availableMonitors", "title", "theme",
  ];

  function invoke(cmd: string, args: Record<string, unknown>): string {
    if (state.fail.indexOf(cmd) >= 0) return err(`${cmd} failed: simulated failure`);
    if (windowCommands.indexOf(cmd) >= 0 || cmd === "quit_app" || cmd === "character_ready") return ok(null);
    if (cmd === "get_backend_base_url") return ok(state.backendBaseUrl);
    if (cmd === "get_backend_token") return ok(state.backendToken);
    if (cmd === "get_backend_status") return ok(state.backendStatus);
    if (cmd === "get_autostart_enabled") return ok(state.autostart);
    if (cmd === "set_autostart_enabled") {
      if (typeof args.enabled !== "boolean") return err("invalid argument `enabled` of command set_autostart_enabled: expected a boolean");
      state.autostart = args.enabled;
      return ok(state.autostart);
    }
    if (cmd === "set_character_input_shape") {
      return Array.isArray(args.rects) ? ok(null) : err("invalid argument `rects` of command set_character_input_shape");
    }
    const kind = fileOf[cmd];
    if (kind && cmd.startsWith("load_")) return ok(state.files[kind]);
    if (kind && cmd.startsWith("save_")) {
      const payload = args ? args.payload : undefined;
      if (typeof payload !== "string") return err("invalid args `payload` for command `" + cmd + "`: expected a string");
      try {
        JSON.parse(payload);
      } catch (e) {
        return err(`invalid frontend ${kind} payload: ${String(e)}`);
      }
      state.files[kind] = payload;
      return ok(payload); // the text as stored
    }
    return err(`unknown command ${cmd}`);
  }

  function windowOp(op: string, args: Record<string, unknown> | undefined): string {
    if (state.fail.indexOf(`window:${op}`) >= 0) return err(`${op} failed: simulated failure`);
    if (allowedOps.indexOf(op) < 0) return err(`window.${op} not allowed. Permissions associated with this command: core:window:allow-${op}`);
    switch (op) {
      case "scaleFactor": return ok(1);
      case "outerPosition": case "innerPosition": return ok({ x: 100, y: 100 });
      case "outerSize": case "innerSize": return ok({ width: 400, height: 600 });
      case "cursorPosition": return ok({ x: 0, y: 0 });
      case "listWindows": return ok(["main", "chat", "settings", "model"]);
      case "isFocused": case "isVisible": return ok(true);
      case "theme": return ok("light");
      case "title": return ok("Nuvolet");
      case "currentMonitor": case "primaryMonitor":
        return ok({ name: "fake", position: { x: 0, y: 0 }, size: { width: 1920, height: 1080 }, scaleFactor: 1 });
      case "availableMonitors":
        return ok([{ name: "fake", position: { x: 0, y: 0 }, size: { width: 1920, height: 1080 }, scaleFactor: 1 }]);
      default: void args; return ok(null);
    }
  }

  const handler = {
    postMessage(message: unknown): Promise<string> {
      const m = (message ?? {}) as Record<string, unknown>;
      const type = String(m.type);
      if (type === "log") {
        state.logs.push({ level: String(m.level), text: String(m.text) });
        return Promise.resolve(ok(null));
      }
      state.calls.push(JSON.parse(JSON.stringify(m)) as FakeShellCall);
      let reply: string;
      if (type === "invoke") {
        reply = invoke(String(m.cmd), (m.args ?? {}) as Record<string, unknown>);
      } else if (type === "window") {
        reply = windowOp(String(m.op), m.args as Record<string, unknown> | undefined);
      } else if (type === "emit") {
        const event = String(m.event);
        if (state.fail.indexOf(`emit:${event}`) >= 0) {
          reply = err(`emit ${event} failed: simulated failure`);
        } else {
          if (m.target === null || m.target === label) {
            const payload = m.payload;
            setTimeout(() => state.deliver(event, payload, label), 0);
          }
          reply = ok(null);
        }
      } else if (type === "started") {
        reply = ok(null);
      } else if (type === "dialog") {
        reply = m.op === "confirm" ? err("dialog.confirm not allowed") : ok(null);
      } else {
        reply = err(`unknown message type ${type}`);
      }
      return Promise.resolve(reply);
    },
  };

  const w = target as Window & { webkit?: unknown };
  w.webkit = { messageHandlers: { nuvolet: handler } };
  w.__NUVOLET_LABEL__ = label;
  w.__fakeShell = state;
  return state;
}

/** The fake as an init script for a browser page. */
export function fakeShellBridgeScript(options: FakeShellOptions): string {
  const withSecret = { backendToken: TEST_BACKEND_TOKEN, ...options };
  return `(${installFakeShellBridge.toString()})(${JSON.stringify(withSecret)}, window);`;
}

/** The calls of one kind, e.g. every "invoke" of a command. */
export function invokedCommands(state: FakeShellState): string[] {
  return state.calls.filter((c) => c.type === "invoke").map((c) => String(c.cmd));
}
