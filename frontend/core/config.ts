// The persisted settings record. Each window holds its own copy; a save
// re-reads the file and writes the fields this window changed over what is
// there, so another window's saved change survives (see file-sync.ts).

import { Listeners } from "./listeners";
import type { CompanionProfile } from "./api-client";
import { appState } from "./app-state";
import { readModifyWrite, saveFile, shellFileHost, SerialQueue, type FileHost, type WriteOutcome } from "./file-sync";
import { isModelKeyKnown } from "./catalog";
import { DEFAULT_MODEL_KEY } from "./defaults";
import companionModes from "../../common/companion-modes.json";

export interface FrontendConfig {
  user_nickname: string;
  user_display_name: string;
  character_type: string;
  character_name: string;
  personality: string[];
  interaction_mode: string;
  proactive_mode: string;
  window_x: number;
  window_y: number;
  window_scale: number;
  character_scales: Record<string, number>;
  /** Clicks on the transparent parts of the character window reach the window below. */
  click_through: boolean;
  /** Replies are spoken aloud ("语音回复"). */
  voice_enabled: boolean;
  /** The voice replies are spoken with; "" lets the backend choose. */
  voice_id: string;
  /** Loudness of the voice, 0 to 1. */
  voice_volume: number;
  /**
   * Optional: seconds a chat reply may go without any data before it is given
   * up. Kept only when the file has a positive number; written back as read.
   */
  reply_timeout_seconds?: number;
  /**
   * Optional: the companion whose values the record holds. The record's own
   * values (the user's edits) win over that companion's stored profile.
   */
  companion_id?: number | string;
  /** Optional: the chat has greeted the user once (its first opening ever). */
  chat_greeted?: boolean;
  /** Optional: the hint on bringing a hidden character back has been shown once. */
  hide_hint_shown?: boolean;
}

/** Once-only moments of the first hour; kept only when true. */
const ONCE_FLAGS = ["chat_greeted", "hide_hint_shown"] as const;
export type OnceFlag = (typeof ONCE_FLAGS)[number];

/** Members written only when the record has them. */
const OPTIONAL_FIELDS = ["reply_timeout_seconds", "companion_id", ...ONCE_FLAGS] as const;

/** Seconds a chat reply may go without data when the record does not say. */
export const DEFAULT_REPLY_TIMEOUT_SECONDS = 60;

export type ConfigField = keyof FrontendConfig;

export const CONFIG_FIELDS: ConfigField[] = [
  "user_nickname",
  "user_display_name",
  "character_type",
  "character_name",
  "personality",
  "interaction_mode",
  "proactive_mode",
  "window_x",
  "window_y",
  "window_scale",
  "character_scales",
  "click_through",
  "voice_enabled",
  "voice_id",
  "voice_volume",
];

export const DEFAULT_VOICE_VOLUME = 0.8;

/** The record's voice volume as a number from 0 to 1 (the default when it is not a number). */
export function voiceVolume(record: FrontendConfig): number {
  const v = record.voice_volume;
  return typeof v === "number" && Number.isFinite(v) ? Math.min(1, Math.max(0, v)) : DEFAULT_VOICE_VOLUME;
}

export function defaultConfig(): FrontendConfig {
  return {
    user_nickname: "小伙伴",
    user_display_name: EMPTY_EDIT_VALUES.user_display_name,
    character_type: DEFAULT_MODEL_KEY,
    character_name: "Mao",
    personality: [...DEFAULT_PERSONALITY],
    interaction_mode: "work",
    proactive_mode: "greet",
    window_x: 100,
    window_y: 100,
    window_scale: 1,
    character_scales: {},
    click_through: false,
    voice_enabled: false,
    voice_id: "",
    voice_volume: DEFAULT_VOICE_VOLUME,
  };
}

/**
 * What an edit in the settings form stores when the field is left empty
 * (the record's defaults are those of `defaultConfig`).
 */
export const EMPTY_EDIT_VALUES = { character_name: "小艾", user_display_name: "你" } as const;

/** The personality tags of a record or profile that has none. */
export const DEFAULT_PERSONALITY: readonly string[] = ["温柔"];

// The modes and their texts are one table with the backend's (it builds its labels from the same file).
export const INTERACTION_MODES: ReadonlyArray<{ value: string; label: string }> = companionModes.interaction_modes;

/** Each proactive mode with its option text (`label`) and the words the derived memory entry uses. */
export const PROACTIVE_MODES: ReadonlyArray<{ value: string; label: string; words: string }> = companionModes.proactive_modes;

export const PERSONALITY_VALUES: ReadonlyArray<string> = ["温柔", "安静", "元气", "理性", "治愈"];

export function interactionModeLabel(mode: string): string {
  return INTERACTION_MODES.find((m) => m.value === mode)?.label ?? mode;
}

/** The words of the derived memory entry for a proactive mode; any mode but quiet and greet reads as remind. */
export function proactiveModeWords(mode: string): string {
  const row = PROACTIVE_MODES.find((m) => m.value === mode) ?? PROACTIVE_MODES.find((m) => m.value === "remind");
  return row?.words ?? mode;
}

/** Builds a record from a parsed file: each field from its member unless absent or null. */
export function recordFrom(parsed: unknown): FrontendConfig {
  const source = typeof parsed === "object" && parsed !== null ? (parsed as Record<string, unknown>) : {};
  const record = defaultConfig() as unknown as Record<string, unknown>;
  for (const field of CONFIG_FIELDS) {
    const value = source[field];
    if (value !== undefined && value !== null) record[field] = value;
  }
  const timeout = source.reply_timeout_seconds;
  if (typeof timeout === "number" && Number.isFinite(timeout) && timeout > 0) record.reply_timeout_seconds = timeout;
  const companion = source.companion_id;
  if ((typeof companion === "number" && Number.isFinite(companion)) || (typeof companion === "string" && companion !== "")) {
    record.companion_id = companion;
  }
  for (const flag of ONCE_FLAGS) if (source[flag] === true) record[flag] = true;
  return record as unknown as FrontendConfig;
}

function parseConfigText(text: unknown): unknown {
  const raw = typeof text === "string" && text !== "" ? text : "{}";
  return JSON.parse(raw);
}

const sameValue = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);

const clone = <T>(value: T): T => (value === undefined ? value : (JSON.parse(JSON.stringify(value)) as T));

/** Compact JSON in field order. */
export function serializeConfig(record: FrontendConfig): string {
  const ordered: Record<string, unknown> = {};
  for (const field of CONFIG_FIELDS) ordered[field] = record[field];
  for (const field of OPTIONAL_FIELDS) if (record[field] !== undefined) ordered[field] = record[field];
  return JSON.stringify(ordered);
}

export interface LoadConfigOptions {
  activeCompanionOverride?: CompanionProfile;
  preserveBootstrapCompanion?: boolean;
}

/** What the record needs from the rest of its window. */
export interface ConfigWindow {
  currentModelKey(): string;
  setCurrentModelKey(key: string): void;
  currentScale(): number;
  isKnownModelKey(key: string): boolean;
  bootstrapCompanion(): CompanionProfile | null;
  /**
   * True where the model key follows the record on file after another
   * window's save; the character window, whose stage shows the current model,
   * changes its key only by loading a model.
   */
  followsSavedModelKey?(): boolean;
}

export const appConfigWindow: ConfigWindow = {
  currentModelKey: () => appState.currentModelKey,
  setCurrentModelKey: (key) => {
    appState.currentModelKey = key;
  },
  currentScale: () => appState.currentScale,
  isKnownModelKey: (key) => isModelKeyKnown(key),
  bootstrapCompanion: () => appState.bootstrapCompanion,
  followsSavedModelKey: () => ["chat", "settings", "model"].includes(appState.windowLabel),
};

/** One window's copy of the settings record. */
export class ConfigStore {
  /** The record; its identity never changes, so other modules may keep it. */
  readonly record: FrontendConfig = defaultConfig();
  /** The record as this window last read or wrote the file; changes are measured against it. */
  private synced: FrontendConfig = defaultConfig();
  /** The file's text as this window last read or wrote it. */
  private syncedText: string | null = null;
  private readonly queue = new SerialQueue();
  private readonly reloadListeners = new Listeners();

  constructor(
    private readonly host: FileHost,
    private readonly win: ConfigWindow,
  ) {}

  /** The record on file; throws when the command fails or the text is not JSON. */
  private async readRecord(): Promise<FrontendConfig> {
    const text = await this.host.invoke<string>("load_frontend_config_file");
    const record = recordFrom(parseConfigText(text));
    this.syncedText = typeof text === "string" ? text : null;
    return record;
  }

  /**
   * The key becomes current when it is known. An unknown key gives the
   * packaged default in the window that draws the model; the other windows
   * keep it (a model installed since their table was read), so they never
   * store a scale under the wrong key or write the default over it.
   */
  private adoptModelKey(key: unknown): void {
    const text = typeof key === "string" ? key : String(key);
    if (this.win.isKnownModelKey(text)) this.win.setCurrentModelKey(text);
    else if (this.win.followsSavedModelKey?.() && typeof key === "string" && key !== "") this.win.setCurrentModelKey(key);
    else this.win.setCurrentModelKey(DEFAULT_MODEL_KEY);
  }

  async loadConfig(options: LoadConfigOptions = {}): Promise<void> {
    let loaded: FrontendConfig;
    try {
      loaded = await this.readRecord();
    } catch (error) {
      console.warn("Failed to load config, using defaults.", error);
      return;
    }
    for (const field of OPTIONAL_FIELDS) delete this.record[field];
    Object.assign(this.record, loaded);
    this.synced = clone(loaded);
    const companion =
      options.activeCompanionOverride ?? (options.preserveBootstrapCompanion ? this.win.bootstrapCompanion() : null);
    if (companion) this.applyCompanionToConfig(companion);
    this.adoptModelKey(this.record.character_type);
  }

  /**
   * Takes a companion's values into the record, unless the record already holds
   * that companion: then its own values (what the user edited since) stay, since
   * the backend's copy of the companion is not renamed by those edits.
   * Answers whether the record changed.
   */
  applyCompanionToConfig(profile: CompanionProfile): boolean {
    const held = this.record.companion_id;
    if (held !== undefined && String(held) === String(profile.id)) {
      this.adoptModelKey(this.record.character_type);
      return false;
    }
    this.record.companion_id = profile.id;
    this.record.character_name = profile.name;
    this.record.character_type = profile.character_type;
    this.record.personality =
      Array.isArray(profile.personality_tags) && profile.personality_tags.length > 0 ? [...profile.personality_tags] : [...DEFAULT_PERSONALITY];
    this.record.interaction_mode = profile.interaction_mode;
    this.adoptModelKey(profile.character_type);
    return true;
  }

  /** Saves the fields this window changed over the file's current record. Never fails. */
  saveConfig(): Promise<void> {
    this.record.character_type = this.win.currentModelKey();
    this.record.window_scale = this.win.currentScale();
    const changes = this.changesSinceSync();
    return this.queue.run(() => this.write(changes), "nuvolet-file-config");
  }

  /**
   * Takes over the file's values (`announced`, as another window stored them,
   * else read from the file) for every field this window has not changed.
   * A field that this window changed without writing it and that another
   * window has since saved takes the saved value: the later save wins, and
   * this window's next save cannot undo it.
   */
  reload(announced?: string): Promise<void> {
    return this.queue.run(async () => {
      if (announced !== undefined && announced === this.syncedText) return;
      let onFile: FrontendConfig;
      try {
        if (announced === undefined) {
          onFile = await this.readRecord();
        } else {
          onFile = recordFrom(parseConfigText(announced));
          this.syncedText = announced;
        }
      } catch (error) {
        console.warn("Failed to reload config.", error);
        return;
      }
      const mine = this.changesSinceSync(onFile);
      const merged = mine(clone(onFile));
      Object.assign(this.record, merged);
      this.synced = onFile;
      if (this.win.followsSavedModelKey?.()) this.adoptModelKey(this.record.character_type);
      this.reloadListeners.each((fn) => fn());
    }, "nuvolet-file-config");
  }

  /** Calls `fn` after each reload that took over another window's save; returns its removal. */
  onReload(fn: () => void): () => void {
    return this.reloadListeners.add(fn);
  }

  idle(): Promise<void> {
    return this.queue.idle();
  }

  // The fields (and scale entries) that differ from the synced record, as an
  // operation that sets them on another record. With `saved`, the record on
  // file, fields (and scale entries) that another window saved are left out.
  private changesSinceSync(saved?: FrontendConfig): (base: FrontendConfig) => FrontendConfig {
    const savedElsewhere = (f: ConfigField) => saved !== undefined && !sameValue(saved[f], this.synced[f]);
    const fields = [...CONFIG_FIELDS, ...OPTIONAL_FIELDS].filter(
      (f) => f !== "character_scales" && !sameValue(this.record[f], this.synced[f]) && !savedElsewhere(f),
    );
    const values = fields.map((f) => [f, clone(this.record[f])] as const);
    const scalesNow = this.record.character_scales ?? {};
    const scalesSynced = this.synced.character_scales ?? {};
    const scalesSaved = (saved?.character_scales ?? scalesSynced) as Record<string, number>;
    const scaleKeys = Object.keys(scalesNow).filter(
      (k) => !sameValue(scalesNow[k], scalesSynced[k]) && sameValue(scalesSaved[k], scalesSynced[k]),
    );
    const scaleValues = scaleKeys.map((k) => [k, scalesNow[k]] as const);
    const scalesReplaced = typeof scalesNow !== "object" || Array.isArray(scalesNow);
    return (base) => {
      const next = base as unknown as Record<string, unknown>;
      for (const [f, v] of values) next[f] = clone(v);
      if (scalesReplaced) {
        next.character_scales = clone(scalesNow);
      } else if (scaleValues.length > 0) {
        const scales =
          typeof base.character_scales === "object" && base.character_scales !== null && !Array.isArray(base.character_scales)
            ? { ...base.character_scales }
            : {};
        for (const [k, v] of scaleValues) scales[k] = v as number;
        next.character_scales = scales;
      }
      return base;
    };
  }

  private async write(apply: (base: FrontendConfig) => FrontendConfig): Promise<void> {
    const result = { merged: this.record };
    let outcome: WriteOutcome;
    try {
      outcome = await readModifyWrite(
        () => this.host.invoke<string>("load_frontend_config_file"),
        (payload) => saveFile(this.host, "save_frontend_config_file", payload),
        (text) => {
          let onFile: FrontendConfig | null = null;
          try {
            onFile = text === null ? null : recordFrom(parseConfigText(text));
          } catch {
            onFile = null; // unreadable: write this window's record as it is
          }
          result.merged = onFile ? apply(clone(onFile)) : clone(this.record);
          return serializeConfig(result.merged);
        },
      );
    } catch (error) {
      console.warn("Failed to save config.", error);
      return;
    }
    // Adopt what is on file, keeping changes made while the write ran.
    const later = this.changesSinceSync();
    this.synced = clone(result.merged);
    Object.assign(this.record, later(clone(result.merged)));
    this.syncedText = outcome.text;
    if (outcome.wrote) this.host.notifyChanged("config", outcome.text);
  }
}

/** This window's settings record. */
export const configStore = new ConfigStore(shellFileHost, appConfigWindow);

/** The window's record object. */
export const config: FrontendConfig = configStore.record;
/** The window's record (the same object for the life of the window). */
export const configRecord = (): FrontendConfig => configStore.record;
export const loadConfig = (options: LoadConfigOptions = {}) => configStore.loadConfig(options);
export const saveConfig = () => configStore.saveConfig();
export const applyCompanionToConfig = (profile: CompanionProfile) => configStore.applyCompanionToConfig(profile);
/** Runs `fn` whenever another window's save replaced values of this window's record. */
export const onConfigReloaded = (fn: () => void) => configStore.onReload(fn);

/**
 * Marks a once-only moment as done and saves the record; answers whether it was still to come
 * (so the caller shows it now, and no window shows it again).
 */
export function takeOnce(flag: OnceFlag): boolean {
  const record = configStore.record;
  if (record[flag] === true) return false;
  record[flag] = true;
  void configStore.saveConfig();
  return true;
}

/** How long a chat reply may go without data, in milliseconds (the record's setting, else 60 s). */
export function replyTimeoutMs(record: FrontendConfig = configStore.record): number {
  const seconds = record.reply_timeout_seconds;
  return (typeof seconds === "number" && seconds > 0 ? seconds : DEFAULT_REPLY_TIMEOUT_SECONDS) * 1000;
}
