// Several windows, each with its own copy of the front-end files, writing the
// same files: no window's saved change may be undone by another's write.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ConfigStore, defaultConfig } from "./config";
import { SerialQueue } from "./file-sync";
import { LocalStores, type MemoryItem } from "./memory";
import { useFakeClock, type FakeClock } from "../../tests/support/fake-clock";
import { fakeConfigWindow } from "../../tests/support/fake-config-window";
import { FakeFileWorld } from "../../tests/support/fake-files";

let clock: FakeClock;
beforeEach(() => {
  clock = useFakeClock("2026-03-14T09:00:00.000Z");
});
afterEach(() => {
  clock.restore();
  vi.restoreAllMocks();
});

const item = (id: string, content: string): MemoryItem => ({ id, content, scope: "long_term", created_at: "2026-03-13T00:00:00.000Z" });

/** A window with memory and history stores; `follow` wires the file-changed announcement. */
async function openWindow(world: FakeFileWorld, label: string, follow = true) {
  const s = new LocalStores(world.host(label), () => defaultConfig());
  await s.loadLocalMemory();
  await s.loadLocalHistory();
  if (follow) {
    world.onChange(label, (file) => {
      if (file === "memory") void s.memory.reload();
      if (file === "history") void s.history.reload();
    });
  }
  return s;
}

const stored = (world: FakeFileWorld) => (world.json("memory") as MemoryItem[]).map((m) => m.content);

describe.each([
  ["with change announcements", true],
  ["when announcements are lost", false],
])("memory across windows %s", (_name, follow) => {
  it("a memory added in the chat window after the settings window started survives a delete there", async () => {
    const world = new FakeFileWorld({ memory: JSON.stringify([item("old-1", "旧的事"), item("old-2", "另一件")]) });
    const settings = await openWindow(world, "settings", follow);
    const chat = await openWindow(world, "chat", follow);

    chat.addMemory("我喜欢猫", "preference");
    await chat.idle();
    settings.forgetMemory("old-1");
    await settings.idle();
    await chat.idle();

    expect(stored(world)).toEqual(["我喜欢猫", "另一件"]);
    expect(settings.localMemory.map((m) => m.content)).toEqual(["我喜欢猫", "另一件"]);
  });

  it("a memory deleted in the settings window does not come back at the chat window's next write", async () => {
    const world = new FakeFileWorld({ memory: JSON.stringify([item("old-1", "旧的事")]) });
    const chat = await openWindow(world, "chat", follow);
    const settings = await openWindow(world, "settings", follow);
    let reloads = 0;
    chat.memory.onReload(() => reloads++);

    settings.forgetMemory("old-1");
    await settings.idle();
    await chat.idle();
    if (follow) expect(chat.buildMemoryContext()[0]!.content).not.toContain("旧的事");
    if (follow) expect(reloads).toBe(1);

    chat.addMemory("最近在准备考试", "short_term");
    await chat.idle();
    expect(stored(world)).toEqual(["最近在准备考试"]);
    expect(chat.localMemory.map((m) => m.content)).toEqual(["最近在准备考试"]);
  });
});

describe("settings record across windows", () => {
  it("a proactive mode chosen in the settings window survives the character window's next scale save", async () => {
    const world = new FakeFileWorld({ config: JSON.stringify({ character_name: "Mao", proactive_mode: "greet" }) });
    const main = fakeConfigWindow();
    main.state.bootstrap = {
      id: 1, name: "小艾", character_type: "hiyori_pro_zh", personality_tags: ["元气"], interaction_mode: "daily", is_active: true,
    };
    const mainStore = new ConfigStore(world.host("main"), main.win);
    await mainStore.loadConfig({ preserveBootstrapCompanion: true });

    const settings = fakeConfigWindow();
    const settingsStore = new ConfigStore(world.host("settings"), settings.win);
    await settingsStore.loadConfig();
    settingsStore.record.proactive_mode = "quiet";
    await settingsStore.saveConfig();

    // the character window saves a scale from its older copy
    main.state.scale = 1.3;
    mainStore.record.character_scales.hiyori_pro_zh = 1.3;
    await mainStore.saveConfig();

    expect(world.json("config")).toMatchObject({
      proactive_mode: "quiet",
      character_name: "小艾",
      character_type: "hiyori_pro_zh",
      window_scale: 1.3,
      character_scales: { hiyori_pro_zh: 1.3 },
    });
    expect(mainStore.record.proactive_mode).toBe("quiet");
  });

  it("scale entries of two windows merge per model", async () => {
    const world = new FakeFileWorld();
    const a = new ConfigStore(world.host("main"), fakeConfigWindow().win);
    const b = new ConfigStore(world.host("settings"), fakeConfigWindow().win);
    await a.loadConfig();
    await b.loadConfig();
    a.record.character_scales.mao_pro_zh = 0.9;
    await a.saveConfig();
    b.record.character_scales.hiyori_pro_zh = 1.1;
    await b.saveConfig();
    expect((world.json("config") as { character_scales: object }).character_scales).toEqual({ mao_pro_zh: 0.9, hiyori_pro_zh: 1.1 });
  });

  it("a window told of a change takes over the fields it did not change itself", async () => {
    const world = new FakeFileWorld();
    const a = new ConfigStore(world.host("main"), fakeConfigWindow().win);
    const b = new ConfigStore(world.host("settings"), fakeConfigWindow().win);
    await a.loadConfig();
    await b.loadConfig();
    a.record.character_name = "本地改动";
    b.record.user_display_name = "阿明";
    await b.saveConfig();
    await a.reload();
    expect(a.record.user_display_name).toBe("阿明");
    expect(a.record.character_name).toBe("本地改动");
  });
});

describe("a save in another window wins over a change not yet written", () => {
  it("a name saved in the settings window survives the character window's next scale save", async () => {
    const world = new FakeFileWorld({ config: JSON.stringify({ character_name: "小艾" }) });
    const main = fakeConfigWindow();
    const mainStore = new ConfigStore(world.host("main"), main.win);
    await mainStore.loadConfig();
    // the character window takes up a switched companion without writing it
    mainStore.applyCompanionToConfig({
      id: 2, name: "团子", character_type: "mao_pro_zh", personality_tags: ["元气"], interaction_mode: "daily", is_active: true,
    });
    const settingsStore = new ConfigStore(world.host("settings"), fakeConfigWindow().win);
    await settingsStore.loadConfig();
    settingsStore.record.character_name = "阿福";
    await settingsStore.saveConfig();

    await mainStore.reload();
    expect(mainStore.record.character_name).toBe("阿福");
    expect(mainStore.record.interaction_mode).toBe("daily"); // not saved elsewhere: still this window's change
    main.state.scale = 1.2;
    await mainStore.saveConfig();
    expect(world.json("config")).toMatchObject({ character_name: "阿福", interaction_mode: "daily", window_scale: 1.2 });
  });

  it("a window that follows the saved model key does not write its older key back", async () => {
    const world = new FakeFileWorld({ config: JSON.stringify({ character_type: "mao_pro_zh" }) });
    const main = fakeConfigWindow();
    const mainStore = new ConfigStore(world.host("main"), main.win);
    const settings = fakeConfigWindow();
    const follows = { ...settings.win, followsSavedModelKey: () => true };
    const settingsStore = new ConfigStore(world.host("settings"), follows);
    await mainStore.loadConfig();
    await settingsStore.loadConfig();

    main.state.key = "hiyori_pro_zh";
    await mainStore.saveConfig();
    await settingsStore.reload();
    expect(settings.state.key).toBe("hiyori_pro_zh");
    settingsStore.record.user_display_name = "阿明";
    await settingsStore.saveConfig();
    expect(world.json("config")).toMatchObject({ character_type: "hiyori_pro_zh", user_display_name: "阿明" });
  });

  it("the character window keeps the key of the model it shows", async () => {
    const world = new FakeFileWorld({ config: JSON.stringify({ character_type: "mao_pro_zh" }) });
    const main = fakeConfigWindow();
    const mainStore = new ConfigStore(world.host("main"), main.win);
    await mainStore.loadConfig();
    world.files.config = JSON.stringify({ character_type: "hiyori_pro_zh" });
    await mainStore.reload();
    expect(main.state.key).toBe("mao_pro_zh");
  });
});

describe("write order", () => {
  it("writes of one window reach the file in the order started", async () => {
    const world = new FakeFileWorld();
    world.latencyMs = 3;
    const chat = await openWindow(world, "chat");
    chat.addMemory("fact 0", "long_term");
    const first = chat.localMemory[0]!.id;
    await new Promise((r) => setTimeout(r, 1)); // the first write is under way
    chat.addMemory("fact 1", "long_term");
    chat.forgetMemory(first);
    await chat.idle();
    expect(world.writes.map((w) => (JSON.parse(w.payload) as MemoryItem[]).map((m) => m.content))).toEqual([
      ["fact 0"],
      ["fact 1"],
    ]);
    expect(stored(world)).toEqual(["fact 1"]);
  });

  it("overlapping rewrites of two windows keep both changes even without a cross-window lock", async () => {
    const world = new FakeFileWorld({ memory: JSON.stringify([item("old-1", "旧的事")]) });
    world.latencyMs = 3;
    const chat = await openWindow(world, "chat", false);
    const settings = await openWindow(world, "settings", false);
    chat.addMemory("A", "long_term");
    settings.forgetMemory("old-1");
    chat.addMemory("B", "long_term");
    await Promise.all([chat.idle(), settings.idle()]);
    await Promise.all([chat.idle(), settings.idle()]);
    expect(stored(world).sort()).toEqual(["A", "B"]);
  });

  it("history entries recorded by two windows are all kept", async () => {
    const world = new FakeFileWorld();
    world.latencyMs = 2;
    const a = await openWindow(world, "chat", false);
    const b = await openWindow(world, "main", false);
    a.recordHistory("user", "one");
    b.recordHistory("assistant", "two");
    a.recordHistory("assistant", "three");
    await Promise.all([a.idle(), b.idle()]);
    const contents = (world.json("history") as { content: string }[]).map((e) => e.content);
    expect(contents.sort()).toEqual(["one", "three", "two"]);
  });
});

describe("cross-window lock", () => {
  afterEach(() => {
    delete (navigator as { locks?: unknown }).locks;
  });

  it("runs each step under the file's lock when the engine offers locks", async () => {
    const held: string[] = [];
    Object.defineProperty(navigator, "locks", {
      configurable: true,
      value: { request: async (name: string, fn: () => Promise<unknown>) => (held.push(name), fn()) },
    });
    const world = new FakeFileWorld();
    const chat = await openWindow(world, "chat", false);
    chat.addMemory("A", "long_term");
    await chat.idle();
    expect(held).toEqual(["nuvolet-file-memory"]);
    // with the lock held no read-back is needed: one read and one write
    expect(world.writes).toHaveLength(1);
  });

  it("a refused lock runs the step unguarded; a failing step still fails", async () => {
    Object.defineProperty(navigator, "locks", {
      configurable: true,
      value: { request: () => Promise.reject(new DOMException("insecure", "SecurityError")) },
    });
    const queue = new SerialQueue();
    expect(await queue.run(async () => 7, "nuvolet-file-config")).toBe(7);
    await expect(queue.run(() => Promise.reject(new Error("step")), "x")).rejects.toThrow("step");
  });
});

describe("announced saves", () => {
  const labels = ["main", "chat", "settings", "model"];

  it("reach the other windows without a read of the file, and a window already holding the text does nothing", async () => {
    const world = new FakeFileWorld({ memory: JSON.stringify([item("old-1", "旧的事")]) });
    const stores = new Map<string, LocalStores>();
    const reloads = new Map<string, number>(labels.map((l) => [l, 0]));
    for (const label of labels) {
      const s = new LocalStores(world.host(label), () => defaultConfig());
      await s.loadLocalMemory();
      s.memory.onReload(() => reloads.set(label, reloads.get(label)! + 1));
      world.onChange(label, (file, text) => {
        if (file === "memory") void s.memory.reload(text);
      });
      stores.set(label, s);
    }
    world.loads.length = 0;

    stores.get("chat")!.addMemory("我喜欢猫", "preference");
    for (const s of stores.values()) await s.idle();
    // Only the writer reads (before it writes, and back where there is no cross-window lock).
    expect(world.loads.filter((l) => l.label !== "chat")).toEqual([]);
    const writerReads = world.loads.length;
    for (const label of ["main", "settings", "model"]) {
      expect(stores.get(label)!.localMemory.map((m) => m.content), label).toEqual(["我喜欢猫", "旧的事"]);
      expect(reloads.get(label), label).toBe(1);
    }
    // The same text announced again (a repeated event) changes nothing anywhere.
    await stores.get("main")!.memory.reload(world.files.memory);
    expect(reloads.get("main")).toBe(1);
    expect(world.loads).toHaveLength(writerReads);
  });

  it("a save that leaves the file as it was makes no other window take anything over", async () => {
    const world = new FakeFileWorld({ config: JSON.stringify({ character_name: "Mao" }) });
    const settings = new ConfigStore(world.host("settings"), fakeConfigWindow().win);
    const main = new ConfigStore(world.host("main"), fakeConfigWindow().win);
    let taken = 0;
    main.onReload(() => taken++);
    world.onChange("main", (file, text) => void (file === "config" && main.reload(text)));
    await settings.loadConfig();
    await main.loadConfig();
    settings.record.user_display_name = "阿明";
    await settings.saveConfig();
    await main.idle();
    expect(taken).toBe(1);
    expect(main.record.user_display_name).toBe("阿明");

    world.loads.length = 0;
    await settings.saveConfig(); // nothing changed since
    await main.idle();
    expect(taken).toBe(1);
    expect(world.loads.filter((l) => l.label === "main")).toEqual([]);
  });
});
