// Keeping the windows' copies of the three front-end files from undoing each
// other's saved changes.
//
// Every window holds its own copy of each file, and several windows write the
// same file (memory: chat adds, settings deletes; config: settings edits,
// character window saves scales and models). A plain "write my whole copy"
// would let a window with an older copy erase another window's change. So:
//
// 1. A window records each change as an operation (add this memory, delete
//    that id, append this history entry, set these config fields) and applies
//    it to its own copy at once.
// 2. Writing is one exclusive step per file: re-read the file, apply the
//    window's unwritten operations to what is there, write the result, adopt
//    it as the window's copy. Steps of one window run one after another in the
//    order started (a promise chain); steps of different windows exclude each
//    other through a Web Lock named after the file where the engine offers
//    one (all windows share one origin), so no read-modify-write interleaves.
//    Where there is no such lock, the write is read back, and when another
//    window wrote in between, the operations are applied again on top of
//    what that window wrote (at most three rounds).
// 3. After a successful write the window tells every window (event
//    "frontend-file-changed", carrying the text as stored); the others take
//    that text over without reading the file, and re-apply their own
//    unwritten operations, so e.g. a memory deleted in the settings window
//    stops being sent as chat context at once. A window that already holds
//    that text does nothing.
//
// Operations are idempotent (add skips an id already present, delete by id),
// so applying one again to a list that already holds it changes nothing.
// A failed write keeps the operations for the next write, as the copy does.

import { Listeners } from "./listeners";
import { emitAll, currentLabel, invoke } from "./shell-client";
import { FRONTEND_FILE_CHANGED, type FrontendFileKind } from "./events";

/** What a store needs from the shell: commands, broadcast and this window's label. */
export interface FileHost {
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  /** Tells the other windows that `kind` now holds `text`. */
  notifyChanged(kind: FrontendFileKind, text: string): void;
}

export const shellFileHost: FileHost = {
  invoke: (cmd, args) => invoke(cmd, args ?? {}),
  notifyChanged(kind, text) {
    emitAll(FRONTEND_FILE_CHANGED, { file: kind, writer: currentLabel(), text }).catch((error) =>
      console.warn(`Failed to announce the ${kind} file change.`, error),
    );
  },
};

interface LockManagerLike {
  request<T>(name: string, callback: () => Promise<T>): Promise<T>;
}

function lockManager(): LockManagerLike | null {
  const nav = (globalThis as { navigator?: { locks?: LockManagerLike } }).navigator;
  return nav?.locks && typeof nav.locks.request === "function" ? nav.locks : null;
}

/** True when the windows can exclude each other while they rewrite a file. */
export function hasCrossWindowLock(): boolean {
  return lockManager() !== null;
}

/** What one read-modify-write left on file. */
export interface WriteOutcome {
  /** The file's text as stored (the shell may add to what was sent). */
  text: string;
  /** False when nothing was written. */
  wrote: boolean;
}

/**
 * One read-modify-write of a file: `modify` turns the current text (null when
 * it could not be read) into the text to write; `write` answers the text as
 * stored. Without a cross-window lock the write is read back and redone on top
 * of another window's write (see above). A failed write throws.
 */
export async function readModifyWrite(
  read: () => Promise<string>,
  write: (text: string) => Promise<string>,
  modify: (current: string | null) => string,
): Promise<WriteOutcome> {
  const verify = !hasCrossWindowLock();
  let current: string | null;
  try {
    current = await read();
  } catch {
    current = null;
  }
  let outcome: WriteOutcome | null = null;
  for (let round = 0; ; round++) {
    const next = modify(current);
    if (round > 0 && next === current) return outcome ?? { text: next, wrote: false };
    const stored = await write(next);
    outcome = { text: stored, wrote: true };
    if (!verify || round >= 2) return outcome;
    let check: string;
    try {
      check = await read();
    } catch {
      return outcome;
    }
    if (check === next || check === stored) return outcome;
    current = check;
  }
}

/** Saves `payload` with `command`; answers the text as stored (the shell's answer, else the payload). */
export async function saveFile(host: FileHost, command: string, payload: string): Promise<string> {
  const stored = await host.invoke<unknown>(command, { payload });
  return typeof stored === "string" ? stored : payload;
}

/** Runs steps one at a time, in the order they were started. */
export class SerialQueue {
  private tail: Promise<unknown> = Promise.resolve();

  run<T>(step: () => Promise<T>, lockName?: string): Promise<T> {
    const locks = lockName ? lockManager() : null;
    const guarded = async (): Promise<T> => {
      if (!locks || !lockName) return step();
      let ran = false;
      try {
        return await locks.request(lockName, () => {
          ran = true;
          return step();
        });
      } catch (error) {
        if (ran) throw error;
        return step(); // the lock itself was refused: run unguarded
      }
    };
    const result = this.tail.then(guarded, guarded);
    this.tail = result.catch(() => undefined);
    return result;
  }

  /** Resolves once every step started so far has ended. */
  idle(): Promise<void> {
    return this.tail.then(() => undefined);
  }
}

export type ListOp<T> = (list: T[]) => T[];

export interface SyncedListOptions<T> {
  kind: "memory" | "history";
  loadCommand: string;
  saveCommand: string;
  /** Keeps the usable entries of a parsed file; null when the text is no JSON array. */
  parse(text: string): T[] | null;
  saveWarning: string;
}

/** Parses a file text into the entries that pass `keep`; null for anything but a JSON array. */
export function parseArray<T>(text: unknown, keep: (entry: unknown) => entry is T): T[] | null {
  if (typeof text !== "string") return null;
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return null;
  }
  return Array.isArray(parsed) ? parsed.filter(keep) : null;
}

/** A window's copy of one list file with operation-based, serialised writes. */
export class SyncedList<T> {
  items: T[] = [];
  private pending: ListOp<T>[] = [];
  /** The file's text as this window last read or wrote it. */
  private syncedText: string | null = null;
  private readonly reloadListeners = new Listeners();
  private readonly queue = new SerialQueue();

  constructor(
    private readonly host: FileHost,
    private readonly options: SyncedListOptions<T>,
  ) {}

  /** Replaces the copy from the file; a failed command throws. */
  async load(): Promise<boolean> {
    const text = await this.host.invoke<string>(this.options.loadCommand);
    this.items = this.options.parse(text) ?? [];
    this.syncedText = typeof text === "string" ? text : null;
    this.pending = [];
    return true;
  }

  /** Applies a change to this window's copy at once and starts writing it (not awaited). */
  change(op: ListOp<T>): void {
    this.items = op(this.items);
    this.pending.push(op);
    void this.queue.run(() => this.flush(), `nuvolet-file-${this.options.kind}`);
  }

  /**
   * Takes over the file's text (`announced`, as another window stored it, else
   * read from the file) and re-applies this window's unwritten changes.
   */
  reload(announced?: string): Promise<void> {
    return this.queue.run(async () => {
      if (announced !== undefined && announced === this.syncedText) return;
      let text: unknown = announced;
      if (text === undefined) {
        try {
          text = await this.host.invoke<string>(this.options.loadCommand);
        } catch (error) {
          console.warn(`Failed to reload frontend ${this.options.kind} file.`, error);
          return;
        }
      }
      const base = this.options.parse(text as string);
      if (!base) return;
      this.syncedText = text as string;
      this.items = this.pending.reduce((list, op) => op(list), base);
      this.reloadListeners.each((fn) => fn());
    }, `nuvolet-file-${this.options.kind}`);
  }

  /** Calls `fn` after each reload that took over another window's write; returns its removal. */
  onReload(fn: () => void): () => void {
    return this.reloadListeners.add(fn);
  }

  /** Resolves once every write started so far has ended (tests, shutdown). */
  idle(): Promise<void> {
    return this.queue.idle();
  }

  private async flush(): Promise<void> {
    if (this.pending.length === 0) return;
    const ops = this.pending.splice(0);
    const result = { list: this.items };
    let outcome: WriteOutcome;
    try {
      outcome = await readModifyWrite(
        () => this.host.invoke<string>(this.options.loadCommand),
        (payload) => saveFile(this.host, this.options.saveCommand, payload),
        (text) => {
          // Unreadable file: write this window's own copy, which already holds the ops.
          const base = text === null ? null : this.options.parse(text);
          result.list = ops.reduce((list, op) => op(list), base ?? this.items);
          return JSON.stringify(result.list);
        },
      );
    } catch (error) {
      console.warn(this.options.saveWarning, error);
      this.pending.unshift(...ops);
      return;
    }
    this.items = this.pending.reduce((list, op) => op(list), result.list);
    this.syncedText = outcome.text;
    if (outcome.wrote) this.host.notifyChanged(this.options.kind, outcome.text);
  }
}
