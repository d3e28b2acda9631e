// Several windows' views of the shell's file store, for tests of how the
// windows' copies stay in step. Each window gets a FileHost; a write by one
// announces the change to the others, as the shell's broadcast event would.
import type { FileHost } from "../../frontend/core/file-sync";
import type { FrontendFileKind } from "../../frontend/core/events";

export type FileName = FrontendFileKind;

const COMMAND_FILE: Record<string, FileName> = {
  load_frontend_config_file: "config",
  save_frontend_config_file: "config",
  load_frontend_memory_file: "memory",
  save_frontend_memory_file: "memory",
  load_frontend_history_file: "history",
  save_frontend_history_file: "history",
};

export class FakeFileWorld {
  files: Record<FileName, string>;
  readonly writes: { label: string; file: FileName; payload: string }[] = [];
  /** Commands that fail until removed from the set. */
  readonly failing = new Set<string>();
  private readonly subscribers = new Map<string, (file: FileName, text: string) => void>();
  /** Reads of each file per window label. */
  readonly loads: { label: string; file: FileName }[] = [];
  /** Extra latency of every command, to let writes of two windows overlap. */
  latencyMs = 0;

  constructor(files: Partial<Record<FileName, string>> = {}) {
    this.files = { config: files.config ?? "{}", memory: files.memory ?? "[]", history: files.history ?? "[]" };
  }

  json(file: FileName): unknown {
    return JSON.parse(this.files[file]);
  }

  /** The FileHost of the window with this label. */
  host(label: string): FileHost {
    return {
      invoke: async <T>(cmd: string, args?: Record<string, unknown>): Promise<T> => {
        if (this.latencyMs > 0) await new Promise((r) => setTimeout(r, this.latencyMs));
        if (this.failing.has(cmd)) throw new Error(`${cmd} failed: simulated`);
        const file = COMMAND_FILE[cmd];
        if (!file) throw new Error(`unknown command ${cmd}`);
        if (cmd.startsWith("load_")) {
          this.loads.push({ label, file });
          return this.files[file] as T;
        }
        const payload = args?.payload;
        if (typeof payload !== "string") throw new Error("payload must be text");
        JSON.parse(payload);
        this.files[file] = payload;
        this.writes.push({ label, file, payload });
        return payload as T; // the text as stored
      },
      notifyChanged: (kind, text) => {
        for (const [other, fn] of this.subscribers) if (other !== label) fn(kind, text);
      },
    };
  }

  /** What a window does when told that a file changed. */
  onChange(label: string, fn: (file: FileName, text: string) => void): void {
    this.subscribers.set(label, fn);
  }
}
