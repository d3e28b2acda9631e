// The document's side of the shell bridge. Every call to the native shell
// (commands, window operations, inter-window events, dialogs, console lines)
// goes through this module; tests replace the bridge object on `window`
// (see tests/support/fake-shell-bridge.ts) and exercise this code unchanged.

import type { EventName, EventPayloads, WindowLabel } from "./events";

export type JsonValue = null | boolean | number | string | JsonValue[] | { [key: string]: JsonValue };

export interface ShellMessageHandler {
  postMessage(message: unknown): Promise<unknown>;
}

export interface ShellEventEnvelope {
  event: string;
  payload: unknown;
  source?: string;
}

export type ShellEventHandler = (payload: unknown, source: string | undefined) => void;

declare global {
  interface Window {
    __NUVOLET_LABEL__?: string;
    __nuvoletShellEvent?: (envelope: ShellEventEnvelope) => void;
    webkit?: { messageHandlers?: { nuvolet?: ShellMessageHandler } };
  }
}

function handler(): ShellMessageHandler {
  const found = typeof window !== "undefined" ? window.webkit?.messageHandlers?.nuvolet : undefined;
  if (!found) throw new Error("shell bridge unavailable");
  return found;
}

// Sends one message and unwraps the shell's `{"ok":..}` reply text.
async function post(message: Record<string, unknown>): Promise<unknown> {
  const raw = await handler().postMessage(message);
  let reply: unknown = raw;
  if (typeof raw === "string") {
    try {
      reply = JSON.parse(raw);
    } catch {
      throw new Error(`malformed shell reply: ${raw.slice(0, 120)}`);
    }
  }
  if (reply && typeof reply === "object") {
    const r = reply as { ok?: unknown; value?: unknown; error?: unknown };
    if (r.ok === true) return r.value ?? null;
    if (r.ok === false) throw new Error(typeof r.error === "string" ? r.error : "shell call failed");
  }
  throw new Error("malformed shell reply");
}

/** Runs a shell command with named arguments and answers its result. */
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return post({ type: "invoke", cmd, args }) as Promise<T>;
}

/** The label of the window this document lives in; `main` until the shell says otherwise. */
export function currentLabel(): string {
  const label = typeof window !== "undefined" ? window.__NUVOLET_LABEL__ : undefined;
  return typeof label === "string" && label !== "" ? label : "main";
}

/** A window operation on the given window (default: this one). */
export function windowOp<T = unknown>(op: string, args?: Record<string, unknown>, label?: string): Promise<T> {
  const message: Record<string, unknown> = { type: "window", op };
  if (label !== undefined) message.label = label;
  if (args !== undefined) message.args = args;
  return post(message) as Promise<T>;
}

export const showWindow = (label?: string) => windowOp<null>("show", undefined, label);
export const setFocus = (label?: string) => windowOp<null>("setFocus", undefined, label);
export const startDragging = () => windowOp<null>("startDragging");
export const setWindowSize = (width: number, height: number, label?: string) =>
  windowOp<null>("setSize", { width, height }, label);
export const setWindowPosition = (x: number, y: number, label?: string) =>
  windowOp<null>("setPosition", { x, y }, label);
export const scaleFactor = () => windowOp<number>("scaleFactor");
export const outerPosition = () => windowOp<{ x: number; y: number }>("outerPosition");
export const outerSize = () => windowOp<{ width: number; height: number }>("outerSize");
export const cursorPosition = () => windowOp<{ x: number; y: number }>("cursorPosition");

interface MonitorAnswer {
  scaleFactor?: unknown;
  workArea?: { size?: { width?: unknown; height?: unknown } };
}

/**
 * The size of the work area (the monitor without its panels) of the monitor this window is on,
 * in logical pixels; null when the shell cannot tell.
 */
export async function workAreaSize(): Promise<{ width: number; height: number } | null> {
  const monitor = await windowOp<MonitorAnswer | null>("currentMonitor");
  const size = monitor?.workArea?.size;
  const factor = typeof monitor?.scaleFactor === "number" && monitor.scaleFactor > 0 ? monitor.scaleFactor : 1;
  const width = size?.width, height = size?.height;
  if (typeof width !== "number" || typeof height !== "number" || !(width > 0) || !(height > 0)) return null;
  return { width: width / factor, height: height / factor };
}

/** Sends an inter-window event of the catalogue to one window by label. */
export async function emitTo<E extends EventName>(target: WindowLabel, event: E, payload: EventPayloads[E]): Promise<void> {
  await post({ type: "emit", event, payload: payload === undefined ? null : payload, target });
}

/** Sends an inter-window event of the catalogue to every window, this one included. */
export async function emitAll<E extends EventName>(event: E, payload: EventPayloads[E]): Promise<void> {
  await post({ type: "emit", event, payload: payload === undefined ? null : payload, target: null });
}

/**
 * Tells the shell that this document has started and its listeners are in place: the events the
 * other windows sent it before (while it loaded, or before it was loaded at all) arrive now.
 */
export async function announceStarted(): Promise<void> {
  await post({ type: "started" });
}

const listeners = new Map<string, Set<ShellEventHandler>>();

function deliver(envelope: ShellEventEnvelope): void {
  if (!envelope || typeof envelope.event !== "string") return;
  const set = listeners.get(envelope.event);
  if (!set) return;
  for (const fn of [...set]) {
    try {
      fn(envelope.payload ?? null, envelope.source);
    } catch (error) {
      console.error(`Event handler for ${envelope.event} failed:`, error);
    }
  }
}

/**
 * Registers a listener for an event of the catalogue on this window; returns
 * the operation that removes it. The payload arrives unchecked: each listener
 * reads it through the catalogue's checks.
 */
export function listen(event: EventName, fn: ShellEventHandler): () => void {
  installEventReceiver();
  let set = listeners.get(event);
  if (!set) {
    set = new Set();
    listeners.set(event, set);
  }
  set.add(fn);
  return () => {
    listeners.get(event)?.delete(fn);
  };
}

/** How many listeners this window holds for an event (debugging and tests). */
export function listenerCount(event: string): number {
  return listeners.get(event)?.size ?? 0;
}

export function registeredEvents(): string[] {
  return [...listeners.entries()].filter(([, s]) => s.size > 0).map(([name]) => name);
}

/** Installs the global entry point through which the shell delivers events. */
export function installEventReceiver(): void {
  if (typeof window === "undefined") return;
  if (window.__nuvoletShellEvent === deliver) return;
  window.__nuvoletShellEvent = deliver;
}

// Diagnostics: the receiver tells which events this window listens for.
(deliver as typeof deliver & { events?: () => string[] }).events = () => registeredEvents();

export interface OpenDialogOptions {
  directory?: boolean;
  multiple?: boolean;
  title?: string;
  defaultPath?: string;
  /** File kinds offered by the chooser, by name and shell-style patterns ("*.zip"). */
  filters?: Array<{ name: string; patterns: string[] }>;
  /** A button with this label answers the folder the chooser shows (files stay choosable). */
  folderButton?: string;
}

/** File or folder selection: a path, a list of paths, or null when cancelled. */
export function openDialog(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  return post({
    type: "dialog",
    op: "open",
    args: {
      directory: options.directory ?? false,
      multiple: options.multiple ?? false,
      title: options.title ?? null,
      defaultPath: options.defaultPath ?? null,
      ...(options.filters ? { filters: options.filters } : {}),
      ...(options.folderButton ? { folderButton: options.folderButton } : {}),
    },
  }) as Promise<string | string[] | null>;
}

/** A message box; the shell answers at once without waiting for the box to close. */
export async function message(text: string, options: { title?: string; kind?: "info" | "warning" | "error" } = {}): Promise<void> {
  await post({
    type: "dialog",
    op: "message",
    args: { message: text, title: options.title ?? null, kind: options.kind ?? "info" },
  });
}

type ConsoleLevel = "log" | "info" | "warn" | "error" | "debug";
const LEVELS: ConsoleLevel[] = ["log", "info", "warn", "error", "debug"];
let consoleForwarded = false;

function formatArg(arg: unknown): string {
  if (typeof arg === "string") return arg;
  if (arg instanceof Error) return `${arg.name}: ${arg.message}`;
  try {
    const text = JSON.stringify(arg);
    return text === undefined ? String(arg) : text;
  } catch {
    return String(arg);
  }
}

/** Forwards console lines to the shell (after the original console call). */
export function installConsoleForwarding(): void {
  if (consoleForwarded || typeof console === "undefined") return;
  consoleForwarded = true;
  for (const level of LEVELS) {
    const original = console[level].bind(console);
    console[level] = (...args: unknown[]) => {
      original(...args);
      let bridge: ShellMessageHandler | undefined;
      try {
        bridge = window.webkit?.messageHandlers?.nuvolet;
      } catch {
        bridge = undefined;
      }
      if (!bridge) return;
      try {
        const sent = bridge.postMessage({ type: "log", level, text: args.map(formatArg).join(" ") });
        Promise.resolve(sent).catch(() => undefined);
      } catch {
        // console forwarding never disturbs the caller
      }
    };
  }
}

/** Replaces window.alert by a shell message box that returns at once. */
export function installAlertReplacement(): void {
  if (typeof window === "undefined") return;
  window.alert = (text?: unknown) => {
    message(text === undefined ? "" : String(text)).catch(() => undefined);
  };
}
