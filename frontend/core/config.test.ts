import { afterEach, describe, expect, it, vi } from "vitest";
import type { CompanionProfile } from "./api-client";
import { ConfigStore, defaultConfig, interactionModeLabel } from "./config";
import { fakeConfigWindow as fakeWindow } from "../../tests/support/fake-config-window";
import { FakeFileWorld } from "../../tests/support/fake-files";

const companion = (over: Partial<CompanionProfile> = {}): CompanionProfile => ({
  id: 1,
  name: "Hiyo",
  character_type: "hiyori_pro_zh",
  personality_tags: ["元气", "治愈"],
  interaction_mode: "daily",
  is_active: true,
  ...over,
});

function setup(file: string, known?: string[]) {
  const world = new FakeFileWorld({ config: file });
  const { state, win } = fakeWindow(known);
  return { world, state, store: new ConfigStore(world.host("settings"), win) };
}

afterEach(() => vi.restoreAllMocks());

describe("loading the settings record", () => {
  it.each([["{}"], [""]])("%j gives the whole default record", async (text) => {
    const { store, state } = setup(text);
    await store.loadConfig();
    expect(store.record).toEqual(defaultConfig());
    expect(state.key).toBe("mao_pro_zh");
  });

  it("takes present members as they are, defaults missing and null ones, drops others at the next save", async () => {
    const { store, world } = setup(
      JSON.stringify({ character_name: "小白", personality: null, window_scale: 1.5, extra: true, interaction_mode: 5 }),
    );
    await store.loadConfig();
    expect(store.record.character_name).toBe("小白");
    expect(store.record.personality).toEqual(["温柔"]);
    expect(store.record.interaction_mode).toBe(5);
    await store.saveConfig();
    expect(world.files.config).toBe(
      '{"user_nickname":"小伙伴","user_display_name":"你","character_type":"mao_pro_zh","character_name":"小白","personality":["温柔"],"interaction_mode":5,"proactive_mode":"greet","window_x":100,"window_y":100,"window_scale":1,"character_scales":{},"click_through":false,"voice_enabled":false,"voice_id":"","voice_volume":0.8}',
    );
  });

  it("an unknown model key becomes mao_pro_zh and the next save writes it", async () => {
    const { store, state, world } = setup(JSON.stringify({ character_type: "imported:9" }));
    await store.loadConfig();
    expect(state.key).toBe("mao_pro_zh");
    await store.saveConfig();
    expect((world.json("config") as { character_type: string }).character_type).toBe("mao_pro_zh");
  });

  it("a known model key becomes current", async () => {
    const { store, state } = setup(JSON.stringify({ character_type: "imported:9" }), ["mao_pro_zh", "imported:9"]);
    await store.loadConfig();
    expect(state.key).toBe("imported:9");
  });

  it("invalid JSON or a failed command keeps the record and warns", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const { store, world } = setup(JSON.stringify({ character_name: "A" }));
    await store.loadConfig();
    world.files.config = "{oops";
    await store.loadConfig();
    world.failing.add("load_frontend_config_file");
    await store.loadConfig();
    expect(store.record.character_name).toBe("A");
    expect(warn).toHaveBeenCalledTimes(2);
    expect(warn).toHaveBeenCalledWith("Failed to load config, using defaults.", expect.anything());
  });

  it("applies an override companion, or the bootstrap companion when asked to preserve it", async () => {
    const { store, state } = setup(JSON.stringify({ proactive_mode: "quiet", user_display_name: "阿明" }));
    await store.loadConfig({ activeCompanionOverride: companion() });
    expect(store.record).toMatchObject({
      character_name: "Hiyo",
      character_type: "hiyori_pro_zh",
      personality: ["元气", "治愈"],
      interaction_mode: "daily",
      proactive_mode: "quiet",
      user_display_name: "阿明",
    });
    expect(state.key).toBe("hiyori_pro_zh");

    await store.loadConfig({ preserveBootstrapCompanion: true });
    expect(store.record.character_name).toBe("Mao");
    state.bootstrap = companion({ name: "Boot", personality_tags: [] });
    await store.loadConfig({ preserveBootstrapCompanion: true });
    expect(store.record.character_name).toBe("Boot");
    expect(store.record.personality).toEqual(["温柔"]);
  });

  // What the user saw before quitting is what the next start shows: the record
  // names its companion, and its values (the user's edits) win over that
  // companion's stored profile; another companion's profile replaces them.
  const starts: Array<{ name: string; file: Record<string, unknown>; active: CompanionProfile; expected: Record<string, unknown>; changed: boolean }> = [
    {
      name: "a record holding the active companion keeps the user's name, model and mode",
      file: { companion_id: 1, character_name: "小云", character_type: "mao_pro_zh", interaction_mode: "quiet", personality: ["理性"] },
      active: companion(),
      expected: { companion_id: 1, character_name: "小云", character_type: "mao_pro_zh", interaction_mode: "quiet", personality: ["理性"] },
      changed: false,
    },
    {
      name: "the id may come back as text",
      file: { companion_id: "1", character_name: "小云" },
      active: companion(),
      expected: { companion_id: "1", character_name: "小云" },
      changed: false,
    },
    {
      name: "a record of another companion takes the active one",
      file: { companion_id: 5, character_name: "旧的" },
      active: companion(),
      expected: { companion_id: 1, character_name: "Hiyo", character_type: "hiyori_pro_zh", interaction_mode: "daily" },
      changed: true,
    },
    {
      name: "a record without a companion (first start, older file) takes the active one",
      file: { character_name: "旧的" },
      active: companion(),
      expected: { companion_id: 1, character_name: "Hiyo" },
      changed: true,
    },
  ];
  it.each(starts)("$name, and a save writes it for every window", async ({ file, active, expected, changed }) => {
    const { store, world } = setup(JSON.stringify(file));
    await store.loadConfig();
    expect(store.applyCompanionToConfig(active)).toBe(changed);
    expect(store.record).toMatchObject(expected);
    await store.saveConfig();
    expect(world.json("config")).toMatchObject(expected);
  });

  it.each([
    ["the character window, which draws the model", false, "mao_pro_zh"],
    ["a window that follows the record", true, "imported:9"],
  ])("an unknown model key in %s (following the record: %s) gives the current key %s; the file keeps the key", async (_name, follows, key) => {
    const world = new FakeFileWorld({ config: JSON.stringify({ character_type: "imported:9", character_scales: { "imported:9": 1.4 } }) });
    const { state, win } = fakeWindow();
    win.followsSavedModelKey = () => follows;
    const store = new ConfigStore(world.host("settings"), win);
    await store.loadConfig();
    expect(state.key).toBe(key);
    if (!follows) return;
    state.scale = 0.7;
    store.record.character_scales[state.key] = 0.7;
    await store.saveConfig();
    expect(world.json("config")).toMatchObject({ character_type: "imported:9", character_scales: { "imported:9": 0.7 } });
  });

  it("applying a companion with an unknown model makes mao_pro_zh current and saves nothing", () => {
    const { store, state, world } = setup("{}");
    store.applyCompanionToConfig(companion({ character_type: "chitose" }));
    expect(store.record.character_type).toBe("chitose");
    expect(state.key).toBe("mao_pro_zh");
    expect(world.writes).toEqual([]);
  });
});

describe("saving the settings record", () => {
  it("writes the current model key and scale, keeping scale keys in first-set order", async () => {
    const { store, state, world } = setup("{}");
    await store.loadConfig();
    state.key = "hiyori_pro_zh";
    state.scale = 1.25;
    store.record.character_scales.hiyori_pro_zh = 1.25;
    store.record.character_scales.mao_pro_zh = 0.8;
    await store.saveConfig();
    const saved = world.json("config") as Record<string, unknown>;
    expect(saved.character_type).toBe("hiyori_pro_zh");
    expect(saved.window_scale).toBe(1.25);
    expect(Object.keys(saved.character_scales as object)).toEqual(["hiyori_pro_zh", "mao_pro_zh"]);
    expect(Object.keys(saved)).toEqual(Object.keys(defaultConfig()));
  });

  it("a failed save warns, keeps the change and the next save writes it", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const { store, world } = setup("{}");
    await store.loadConfig();
    world.failing.add("save_frontend_config_file");
    store.record.user_display_name = "阿明";
    await store.saveConfig();
    expect(warn).toHaveBeenCalledWith("Failed to save config.", expect.any(Error));
    world.failing.clear();
    store.record.character_name = "小白";
    await store.saveConfig();
    expect(world.json("config")).toMatchObject({ user_display_name: "阿明", character_name: "小白" });
  });
});

describe("interaction mode labels", () => {
  it.each([
    ["work", "工作搭子"],
    ["daily", "日常陪伴"],
    ["quiet", "少打扰助手"],
    ["sleep", "睡前聊天伙伴"],
    ["other", "other"],
  ])("%s reads %s", (mode, label) => {
    expect(interactionModeLabel(mode)).toBe(label);
  });
});
