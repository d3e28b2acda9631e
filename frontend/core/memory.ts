// Local memory (facts about the user taken from chat messages) and local chat
// history (the last seven days), each a window's copy of one file kept in step
// with the other windows by SyncedList (see file-sync.ts).

import type { ChatMessage, ChatProfile, MemoryRecord, RememberedItem } from "./api-client";
import { now, nowIso, random } from "./clock";
import { configRecord, interactionModeLabel, proactiveModeWords, type FrontendConfig } from "./config";
import { parseArray, shellFileHost, SyncedList, type FileHost } from "./file-sync";

export type MemoryScope = "long_term" | "preference" | "short_term";

export interface MemoryItem {
  id: string;
  content: string;
  scope: string;
  created_at: string;
  [extra: string]: unknown;
}

export interface HistoryEntry {
  id: string;
  role: "user" | "assistant";
  content: string;
  timestamp: string;
  [extra: string]: unknown;
}

export interface MemoryCandidate {
  content: string;
  scope: MemoryScope;
  explicit: boolean;
}

export const MEMORY_LIMIT = 30;
export const HISTORY_LIMIT = 300;
export const HISTORY_MAX_AGE_MS = 604_800_000;
const DISPLAY_LIMIT = 12;
const HISTORY_CONTEXT_LIMIT = 12;

/** "{ms since the epoch}-{up to six base-36 characters}". */
export function newLocalId(): string {
  const digits = random().toString(36);
  const fraction = digits.startsWith("0.") ? digits.slice(2) : digits.replace(/^0\.?/, "");
  return `${now()}-${fraction.slice(0, 6)}`;
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

export const isMemoryItem = (v: unknown): v is MemoryItem =>
  isObject(v) && typeof v.content === "string" && typeof v.scope === "string";

export const isHistoryEntry = (v: unknown): v is HistoryEntry =>
  isObject(v) && (v.role === "user" || v.role === "assistant") && typeof v.content === "string" && typeof v.timestamp === "string";

// The trigger expression. `.` excludes line breaks and `$` is the end of the
// text, so a phrase followed by a line break cannot match from that phrase.
const TRIGGER = /(?:记住|记一下|帮我记住|你要记得|以后别忘了|请记得)(.+)$/;

/** The trigger rules alone, in their order, without storing anything. */
export function extractMemoryCandidates(text: string): MemoryCandidate[] {
  const trimmed = text.trim();
  const found: MemoryCandidate[] = [];
  const match = TRIGGER.exec(trimmed);
  const captured = match?.[1]?.trim() ?? "";
  if (captured !== "") found.push({ content: captured, scope: "long_term", explicit: true });
  if (trimmed.includes("叫我")) found.push({ content: trimmed, scope: "preference", explicit: false });
  if (trimmed.includes("我喜欢") || trimmed.includes("我不喜欢")) {
    found.push({ content: trimmed, scope: "preference", explicit: false });
  }
  if (["最近在做", "最近在准备", "这周在做"].some((p) => trimmed.includes(p))) {
    found.push({ content: trimmed, scope: "short_term", explicit: false });
  }
  return found;
}

/** Keeps entries within the last seven days, then the last 300 of them. */
export function pruneEntries(entries: HistoryEntry[], at: number = now()): HistoryEntry[] {
  const cutoff = at - HISTORY_MAX_AGE_MS;
  const recent = entries.filter((e) => {
    const t = Date.parse(e.timestamp);
    return Number.isFinite(t) && t >= cutoff;
  });
  return recent.slice(-HISTORY_LIMIT);
}

const EPOCH_ISO = new Date(0).toISOString();

/**
 * The two entries derived from the settings record's modes; never stored. How the companion
 * addresses the user is a setting shown and edited as one, never a memory: the chat profile
 * carries it (`user_display_name`).
 */
export function derivedMemories(config: FrontendConfig): MemoryItem[] {
  return [
    {
      id: "derived-interaction-mode",
      content: `当前陪伴模式是${interactionModeLabel(String(config.interaction_mode))}`,
      scope: "preference",
      created_at: EPOCH_ISO,
    },
    {
      id: "derived-proactive-mode",
      content: `当前主动模式是${proactiveModeWords(String(config.proactive_mode))}`,
      scope: "preference",
      created_at: EPOCH_ISO,
    },
  ];
}

/** Each remembered item once (two rules can take the same text to the same entry). */
export function distinctById(items: readonly RememberedItem[]): RememberedItem[] {
  const seen = new Set<string>();
  return items.filter((item) => !seen.has(item.id) && seen.add(item.id) !== undefined);
}

/** What the backend is told about the companion: the record's names, personality and modes. */
export function chatProfile(config: FrontendConfig, companionId: number | string | null): ChatProfile {
  return {
    companion_id: companionId,
    name: String(config.character_name ?? ""),
    user_display_name: String(config.user_display_name ?? ""),
    personality_tags: Array.isArray(config.personality) ? config.personality.filter((t) => typeof t === "string") : [],
    interaction_mode: String(config.interaction_mode ?? ""),
    proactive_mode: String(config.proactive_mode ?? ""),
  };
}

/** "我记住了：…" for explicit candidates, or null. */
export function memoryAcknowledgement(items: readonly Pick<MemoryCandidate, "content" | "explicit">[]): string | null {
  const explicit = items.filter((c) => c.explicit);
  if (explicit.length === 0) return null;
  if (explicit.length === 1) return `我记住了：${explicit[0]!.content}`;
  return `我记住了这几件事：${explicit.map((c) => c.content).join("；")}`;
}

export const MEMORY_CONTEXT_HEADER = "以下是你已经记住的陪伴信息，请自然地在回答里参考，不要生硬复述：";

/** One window's local memory and history. */
export class LocalStores {
  readonly memory: SyncedList<MemoryItem>;
  readonly history: SyncedList<HistoryEntry>;

  constructor(
    host: FileHost,
    private readonly config: () => FrontendConfig,
  ) {
    this.memory = new SyncedList<MemoryItem>(host, {
      kind: "memory",
      loadCommand: "load_frontend_memory_file",
      saveCommand: "save_frontend_memory_file",
      parse: (text) => parseArray(text, isMemoryItem),
      saveWarning: "Failed to save frontend memory file.",
    });
    this.history = new SyncedList<HistoryEntry>(host, {
      kind: "history",
      loadCommand: "load_frontend_history_file",
      saveCommand: "save_frontend_history_file",
      parse: (text) => parseArray(text, isHistoryEntry),
      saveWarning: "Failed to save frontend history file.",
    });
  }

  get localMemory(): MemoryItem[] {
    return this.memory.items;
  }

  get localHistory(): HistoryEntry[] {
    return this.history.items;
  }

  async loadLocalMemory(): Promise<void> {
    try {
      await this.memory.load();
    } catch (error) {
      console.warn("Failed to load frontend memory file, using empty memory cache.", error);
      this.memory.items = [];
    }
  }

  async loadLocalHistory(): Promise<void> {
    try {
      await this.history.load();
    } catch (error) {
      console.warn("Failed to load frontend history file, using empty history cache.", error);
      this.history.items = [];
    }
    this.pruneHistory(false);
  }

  /** Writes the memory list as it stands (an empty change). */
  saveLocalMemory(): void {
    this.memory.change((list) => list);
  }

  saveLocalHistory(): void {
    this.history.change((list) => list);
  }

  pruneHistory(save = true): void {
    if (save) this.history.change((list) => pruneEntries(list));
    else this.history.items = pruneEntries(this.history.items);
  }

  /** `extra` members (such as `cut_off`) are stored with the entry. */
  recordHistory(role: "user" | "assistant", content: string, extra: Record<string, unknown> = {}): HistoryEntry {
    const entry: HistoryEntry = { ...extra, id: newLocalId(), role, content, timestamp: nowIso() };
    this.history.change((list) => pruneEntries(list.some((e) => e.id === entry.id) ? list : [...list, entry]));
    return entry;
  }

  /** Stores a memory unless the same one is there; answers the id it is stored under, or null for a blank text. */
  addMemory(content: string, scope: string): string | null {
    const trimmed = content.trim();
    if (trimmed === "") return null;
    const sameAs = (e: MemoryItem) => e.content === trimmed && e.scope === scope;
    const existing = this.memory.items.find(sameAs);
    if (existing) return existing.id;
    const item: MemoryItem = { id: newLocalId(), content: trimmed, scope, created_at: nowIso() };
    this.memory.change((list) =>
      list.some((e) => e.id === item.id || sameAs(e)) ? list : [item, ...list].slice(0, MEMORY_LIMIT),
    );
    return item.id;
  }

  forgetMemory(id: string): void {
    // Ids read from the file may be numbers; the list's buttons carry text.
    this.memory.change((list) => list.filter((e) => String(e.id) !== String(id)));
  }

  /** Stores what the trigger rules take from a message; answers each with the id it is stored under. */
  rememberFromMessage(text: string): RememberedItem[] {
    const remembered: RememberedItem[] = [];
    for (const c of extractMemoryCandidates(text)) {
      const id = this.addMemory(c.content, c.scope);
      if (id !== null) remembered.push({ id, content: c.content.trim(), scope: c.scope, explicit: c.explicit });
    }
    return remembered;
  }

  listMemoriesForDisplay(): MemoryItem[] {
    return [...derivedMemories(this.config()), ...this.memory.items].slice(0, DISPLAY_LIMIT);
  }

  buildMemoryContext(): ChatMessage[] {
    const items = this.listMemoriesForDisplay();
    if (items.length === 0) return [];
    const lines = items.map((item) => `\n- ${item.content}`).join("");
    return [{ role: "assistant", content: `${MEMORY_CONTEXT_HEADER}${lines}`, kind: "memory" }];
  }

  /** The stored memories that the memory context lists, newest first. */
  storedMemoriesForContext(): MemoryRecord[] {
    const stored = new Set(this.memory.items);
    return this.listMemoriesForDisplay()
      .filter((item) => stored.has(item))
      .map((item) => ({ id: item.id, content: item.content, scope: item.scope }));
  }

  buildHistoryContext(): ChatMessage[] {
    this.pruneHistory(false);
    return this.history.items
      .slice(-HISTORY_CONTEXT_LIMIT)
      .map((e) => ({ role: e.role, content: e.content, timestamp: e.timestamp }));
  }

  /** Resolves once every write started so far has ended. */
  async idle(): Promise<void> {
    await Promise.all([this.memory.idle(), this.history.idle()]);
  }
}

/** This window's stores. */
export const localStores = new LocalStores(shellFileHost, () => configRecord());

export const loadLocalMemory = () => localStores.loadLocalMemory();
export const loadLocalHistory = () => localStores.loadLocalHistory();
export const saveLocalMemory = () => localStores.saveLocalMemory();
export const saveLocalHistory = () => localStores.saveLocalHistory();
export const pruneHistory = (save = true) => localStores.pruneHistory(save);
export const recordHistory = (role: "user" | "assistant", content: string, extra?: Record<string, unknown>) =>
  localStores.recordHistory(role, content, extra);
export const addMemory = (content: string, scope: string) => localStores.addMemory(content, scope);
export const forgetMemory = (id: string) => localStores.forgetMemory(id);
export const rememberFromMessage = (text: string) => localStores.rememberFromMessage(text);
export const listMemoriesForDisplay = () => localStores.listMemoriesForDisplay();
export const buildMemoryContext = () => localStores.buildMemoryContext();
export const buildHistoryContext = () => localStores.buildHistoryContext();
export const storedMemoriesForContext = () => localStores.storedMemoriesForContext();
export const getLocalMemory = () => localStores.localMemory;
/** Runs `fn` whenever another window's write replaced this window's memory list. */
export const onLocalMemoryReloaded = (fn: () => void) => localStores.memory.onReload(fn);
export const getLocalHistory = () => localStores.localHistory;
