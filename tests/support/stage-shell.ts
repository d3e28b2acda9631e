// A shell for stage tests: its commands are recorded (window sizes, events
// sent, records saved) and its settings file is `stageShell.configText`. A test
// file installs it with
//   vi.mock(".../core/shell-client", async (orig) => (await import(".../stage-shell")).withStageShell(orig));
// This module imports nothing of the document, so the mock can load it.

export const stageShell = {
  sizes: [] as Array<[number, number]>,
  emits: [] as Array<[string, string, unknown]>,
  saves: [] as string[],
  /** Every command invoked, by name, in order. */
  commands: [] as string[],
  configText: "",
  /** The work area the shell reports for the character window's monitor; null: it cannot tell. */
  workArea: null as { width: number; height: number } | null,
};

/** The shell client with its commands answered by `stageShell`. */
export async function withStageShell<T extends object>(orig: () => Promise<T>): Promise<T> {
  return {
    ...(await orig()),
    invoke: async (cmd: string, args: { payload?: string } = {}) => {
      stageShell.commands.push(cmd);
      if (cmd === "load_frontend_config_file") return stageShell.configText;
      if (cmd === "save_frontend_config_file") stageShell.saves.push(args.payload ?? "");
      return null;
    },
    workAreaSize: async () => stageShell.workArea,
    setWindowSize: async (w: number, h: number) => {
      stageShell.sizes.push([w, h]);
      return null;
    },
    emitTo: async (target: string, event: string, payload: unknown) => {
      stageShell.emits.push([target, event, payload]);
    },
    emitAll: async () => undefined,
    listen: () => () => undefined,
  };
}

/** The record saved last, parsed ({} before any save). */
export function lastSavedRecord(): Record<string, unknown> {
  return JSON.parse(stageShell.saves.at(-1) ?? "{}") as Record<string, unknown>;
}
