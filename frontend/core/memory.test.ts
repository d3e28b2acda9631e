import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { defaultConfig, type FrontendConfig } from "./config";
import {
  chatProfile,
  distinctById,
  extractMemoryCandidates,
  LocalStores,
  memoryAcknowledgement,
  newLocalId,
  type HistoryEntry,
  type MemoryCandidate,
} from "./memory";
import { useFakeClock, type FakeClock } from "../../tests/support/fake-clock";
import { FakeFileWorld } from "../../tests/support/fake-files";

let clock: FakeClock;
let config: FrontendConfig;

beforeEach(() => {
  clock = useFakeClock("2026-03-14T09:00:00.000Z");
  config = defaultConfig();
});
afterEach(() => {
  clock.restore();
  vi.restoreAllMocks();
});

function stores(world = new FakeFileWorld(), label = "chat") {
  return { world, s: new LocalStores(world.host(label), () => config) };
}

describe("newLocalId", () => {
  it.each([
    [0.123456789, "1773478800000-4fzzzx"],
    [0.5, "1773478800000-i"],
    [0, "1773478800000-"],
  ])("random %f gives %s", (r, expected) => {
    clock.queueRandom(r);
    expect(newLocalId()).toBe(expected);
  });
  it("matches the id form", () => {
    clock.queueRandom(Math.random());
    expect(newLocalId()).toMatch(/^\d+-[0-9a-z]{1,6}$/);
  });
});

describe("trigger rules", () => {
  const L = (content: string): MemoryCandidate => ({ content, scope: "long_term", explicit: true });
  const P = (content: string): MemoryCandidate => ({ content, scope: "preference", explicit: false });
  const S = (content: string): MemoryCandidate => ({ content, scope: "short_term", explicit: false });
  const cases: [string, MemoryCandidate[]][] = [
    ["记住我的生日是五月一日", [L("我的生日是五月一日")]],
    ["  请记得  带伞  ", [L("带伞")]],
    ["我记住了", [L("了")]],
    ["帮我记住了", [L("了")]],
    ["记住", []],
    ["记住   ", []],
    ["你好呀", []],
    ["记住\n明天开会", []],
    ["请记住开会\n在三楼", []],
    ["记一下\n请记得带伞", [L("带伞")]],
    ["记住a\r\nb", []],
    ["以后别忘了我怕冷", [L("我怕冷")]],
    ["你要记得叫我小明", [L("叫我小明"), P("你要记得叫我小明")]],
    ["叫我小明，我喜欢猫", [P("叫我小明，我喜欢猫"), P("叫我小明，我喜欢猫")]],
    ["我不喜欢香菜", [P("我不喜欢香菜")]],
    ["我最近在准备考试", [S("我最近在准备考试")]],
    ["这周在做搬家", [S("这周在做搬家")]],
    ["记住叫我小明，我喜欢猫，最近在做项目", [
      L("叫我小明，我喜欢猫，最近在做项目"),
      P("记住叫我小明，我喜欢猫，最近在做项目"),
      P("记住叫我小明，我喜欢猫，最近在做项目"),
      S("记住叫我小明，我喜欢猫，最近在做项目"),
    ]],
  ];
  it.each(cases)("%j", (text, expected) => {
    expect(extractMemoryCandidates(text)).toEqual(expected);
  });

  it.each([
    [[], null],
    [[P("x")], null],
    [[L("了")], "我记住了：了"],
    [[L("a"), P("b"), L("c")], "我记住了这几件事：a；c"],
  ] as [MemoryCandidate[], string | null][])("acknowledges %j as %s", (items, text) => {
    expect(memoryAcknowledgement(items)).toBe(text);
  });
});

describe("memory", () => {
  it("stores candidates newest first, skips same content and scope, keeps another scope", async () => {
    const { world, s } = stores();
    const found = s.rememberFromMessage("叫我小明，我喜欢猫");
    expect(found).toHaveLength(2);
    expect(s.localMemory).toHaveLength(1);
    s.addMemory("叫我小明，我喜欢猫", "long_term");
    s.addMemory("  ", "long_term");
    expect(s.localMemory.map((m) => m.scope)).toEqual(["long_term", "preference"]);
    await s.idle();
    expect(world.json("memory")).toEqual(s.localMemory);
  });

  it("answers each remembered item with the id it is stored under, the same entry's id for a repeat", () => {
    const { s } = stores();
    const first = s.rememberFromMessage("记住周五考试");
    expect(first).toEqual([{ id: s.localMemory[0]!.id, content: "周五考试", scope: "long_term", explicit: true }]);
    const both = s.rememberFromMessage("叫我小明，我喜欢猫");
    expect(both.map((r) => r.id)).toEqual([s.localMemory[0]!.id, s.localMemory[0]!.id]);
    expect(distinctById(both)).toEqual([both[0]]);
    expect(s.rememberFromMessage("你要记得周五考试")[0]!.id).toBe(first[0]!.id);
    expect(s.addMemory("   ", "long_term")).toBeNull();
  });

  it("sends the stored memories that the context lists, newest first, and the record as the profile", () => {
    const { s } = stores();
    for (let i = 0; i < 11; i++) s.addMemory(`fact ${i}`, "long_term");
    const sent = s.storedMemoriesForContext();
    expect(sent.map((m) => m.content)).toEqual(Array.from({ length: 10 }, (_, i) => `fact ${10 - i}`));
    expect(sent[0]).toEqual({ id: s.localMemory[0]!.id, content: "fact 10", scope: "long_term" });
    const record = { ...defaultConfig(), character_name: "小云", user_display_name: "小明", interaction_mode: "daily" };
    expect(chatProfile(record, 3)).toEqual({
      companion_id: 3,
      name: "小云",
      user_display_name: "小明",
      personality_tags: ["温柔"],
      interaction_mode: "daily",
      proactive_mode: "greet",
    });
  });

  it("writes compact JSON with members in order", async () => {
    const { world, s } = stores();
    clock.queueRandom(0.5);
    s.addMemory(" 喜欢猫 ", "preference");
    await s.idle();
    expect(world.files.memory).toBe(
      '[{"id":"1773478800000-i","content":"喜欢猫","scope":"preference","created_at":"2026-03-14T09:00:00.000Z"}]',
    );
  });

  it("keeps at most 30 entries, dropping the oldest", () => {
    const { s } = stores();
    for (let i = 0; i < 31; i++) s.addMemory(`fact ${i}`, "long_term");
    expect(s.localMemory).toHaveLength(30);
    expect(s.localMemory[0]!.content).toBe("fact 30");
    expect(s.localMemory.at(-1)!.content).toBe("fact 1");
  });

  it("forgetting writes the file even when nothing was removed", async () => {
    const { world, s } = stores();
    s.forgetMemory("derived-interaction-mode");
    await s.idle();
    expect(world.writes.map((w) => w.payload)).toEqual(["[]"]);
  });

  it("loads only entries with text content and scope, keeping extra members", async () => {
    const world = new FakeFileWorld({
      memory: JSON.stringify([
        { id: "a", content: "x", scope: "preference", created_at: "t", extra: 1 },
        { id: "b", content: 3, scope: "preference" },
        { id: "c", content: "y" },
        "junk",
      ]),
    });
    const { s } = stores(world);
    await s.loadLocalMemory();
    expect(s.localMemory).toEqual([{ id: "a", content: "x", scope: "preference", created_at: "t", extra: 1 }]);
  });

  it.each([["not json"], [""], ['{"a":1}']])("a file holding %j gives empty memory without a warning", async (text) => {
    const warn = vi.spyOn(console, "warn");
    const { s } = stores(new FakeFileWorld({ memory: text }));
    await s.loadLocalMemory();
    expect(s.localMemory).toEqual([]);
    expect(warn).not.toHaveBeenCalled();
  });

  it("a failed read warns and starts empty; a failed write warns and the next write carries the change", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const { world, s } = stores();
    world.failing.add("load_frontend_memory_file");
    await s.loadLocalMemory();
    expect(warn).toHaveBeenCalledWith("Failed to load frontend memory file, using empty memory cache.", expect.any(Error));
    world.failing.clear();
    world.failing.add("save_frontend_memory_file");
    s.addMemory("first", "long_term");
    await s.idle();
    expect(warn).toHaveBeenCalledWith("Failed to save frontend memory file.", expect.any(Error));
    expect(s.localMemory).toHaveLength(1);
    world.failing.clear();
    s.addMemory("second", "long_term");
    await s.idle();
    expect((world.json("memory") as { content: string }[]).map((m) => m.content)).toEqual(["second", "first"]);
  });

  it("lists the two derived entries first and at most ten stored ones", () => {
    const { s } = stores();
    for (let i = 0; i < 11; i++) s.addMemory(`f${i}`, "long_term");
    const shown = s.listMemoriesForDisplay();
    expect(shown).toHaveLength(12);
    expect(shown.slice(0, 2).map((m) => m.id)).toEqual(["derived-interaction-mode", "derived-proactive-mode"]);
    expect(shown[2]!.content).toBe("f10");
    expect(shown.at(-1)!.content).toBe("f1");
    expect(shown[0]).toEqual({ id: "derived-interaction-mode", content: "当前陪伴模式是工作搭子", scope: "preference", created_at: "1970-01-01T00:00:00.000Z" });
  });

  it.each([
    // The address is a setting: never listed among the memories, whatever it is.
    [{ user_display_name: "", interaction_mode: "sleep", proactive_mode: "quiet" }, ["当前陪伴模式是睡前聊天伙伴", "当前主动模式是尽量安静"]],
    [{ user_display_name: "阿明", interaction_mode: "custom", proactive_mode: "remind" }, ["当前陪伴模式是custom", "当前主动模式是可以主动提醒"]],
    [{ proactive_mode: "greet" }, ["当前陪伴模式是工作搭子", "当前主动模式是偶尔打招呼"]],
  ])("derives entries from %j", (fields, contents) => {
    Object.assign(config, fields);
    const { s } = stores();
    expect(s.listMemoriesForDisplay().map((m) => m.content)).toEqual(contents);
  });

  it("sends one memory context message even when nothing is stored", () => {
    const { s } = stores();
    expect(s.buildMemoryContext()).toEqual([
      {
        role: "assistant",
        content:
          "以下是你已经记住的陪伴信息，请自然地在回答里参考，不要生硬复述：\n- 当前陪伴模式是工作搭子\n- 当前主动模式是偶尔打招呼",
        kind: "memory",
      },
    ]);
  });
});

describe("history", () => {
  const entry = (i: number, timestamp: string): HistoryEntry => ({ id: `h${i}`, role: "user", content: `m${i}`, timestamp });

  it("keeps an entry exactly seven days old and drops one a millisecond older", async () => {
    const world = new FakeFileWorld({
      history: JSON.stringify([
        entry(1, "2026-03-07T08:59:59.999Z"),
        entry(2, "2026-03-07T09:00:00.000Z"),
        entry(3, "garbage"),
        { id: "x", role: "system", content: "c", timestamp: "2026-03-14T00:00:00.000Z" },
      ]),
    });
    const { s } = stores(world);
    await s.loadLocalHistory();
    expect(s.localHistory.map((e) => e.id)).toEqual(["h2"]);
    expect(world.writes).toEqual([]);
    clock.advance(1);
    expect(s.buildHistoryContext()).toEqual([]);
  });

  it("the 301st entry pushes out the oldest; recording writes compact JSON", async () => {
    const initial = Array.from({ length: 300 }, (_, i) => entry(i, "2026-03-14T08:00:00.000Z"));
    const { world, s } = stores(new FakeFileWorld({ history: JSON.stringify(initial) }));
    await s.loadLocalHistory();
    clock.queueRandom(0.5);
    s.recordHistory("assistant", " reply ");
    await s.idle();
    expect(s.localHistory).toHaveLength(300);
    expect(s.localHistory[0]!.id).toBe("h1");
    const written = world.files.history;
    expect(written.endsWith(',{"id":"1773478800000-i","role":"assistant","content":" reply ","timestamp":"2026-03-14T09:00:00.000Z"}]')).toBe(true);
  });

  it("history context is the last 12 entries without ids", () => {
    const { s } = stores();
    for (let i = 0; i < 14; i++) s.recordHistory(i % 2 ? "assistant" : "user", `m${i}`);
    const ctx = s.buildHistoryContext();
    expect(ctx).toHaveLength(12);
    expect(ctx[0]).toEqual({ role: "user", content: "m2", timestamp: "2026-03-14T09:00:00.000Z" });
  });

  it("a failed read warns and starts empty", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const world = new FakeFileWorld();
    world.failing.add("load_frontend_history_file");
    const { s } = stores(world);
    await s.loadLocalHistory();
    expect(s.localHistory).toEqual([]);
    expect(warn).toHaveBeenCalledWith("Failed to load frontend history file, using empty history cache.", expect.any(Error));
  });
});
