// The chat's first opening ever: one greeting in the companion's voice, with things to try.
import { beforeEach, describe, expect, it } from "vitest";
import { config, configStore, defaultConfig } from "../../core/config";
import { localStores } from "../../core/memory";
import { listeningWindow, settle } from "../../../tests/support/window-fixture";
import { greetingText, THINGS_TO_TRY } from "./greeting";
import { handleChatOpenRequested } from "./start";

const shell = listeningWindow("chat", () => () => undefined);
const assistantLines = () => [...document.querySelectorAll(".message.assistant .message-content")].map((e) => e.textContent ?? "");

beforeEach(() => {
  delete config.chat_greeted;
  localStores.history.items = [];
});

describe("greetingText", () => {
  it.each([
    [{ character_name: "小艾", user_display_name: "你", personality: ["温柔"] }, "你好，我是小艾。以后我就在桌面上陪着你啦。"],
    [{ character_name: "小艾", user_display_name: "", personality: [] }, "你好，我是小艾。以后我就在桌面上陪着你啦。"],
    [{ character_name: "阿团", user_display_name: "阿明", personality: ["元气", "温柔"] }, "阿明，你好！我是阿团，从今天起我就住在你的桌面上啦！"],
    [{ character_name: "小云", user_display_name: "你", personality: ["傲娇", "治愈"] }, "你好，我是小云。累了的时候，记得来找我说说话。"],
  ])("for %j opens with %j", (fields, opening) => {
    const text = greetingText({ ...defaultConfig(), ...fields });
    expect(text.split("\n")[0]).toBe(opening);
    expect(text).toContain("你可以试试：");
    for (const thing of THINGS_TO_TRY) expect(text).toContain(`· ${thing}`);
    // Chinese text, Chinese punctuation.
    expect(text).not.toMatch(/[?!,:;]/);
  });
});

describe("the first opening of the chat", () => {
  it("greets once, keeps the greeting in the history and the flag in the settings record", async () => {
    config.character_name = "小艾";
    await handleChatOpenRequested(null);
    await handleChatOpenRequested({ seed: "早上好。" });
    expect(assistantLines()).toHaveLength(2);
    expect(assistantLines()[0]).toMatch(/^你好，我是小艾。/);
    expect(assistantLines()[1]).toBe("早上好。");
    await configStore.idle();
    await localStores.idle();
    expect(JSON.parse(shell().files.config)).toMatchObject({ chat_greeted: true });
    expect((JSON.parse(shell().files.history) as { content: string }[]).map((e) => e.content)).toEqual([assistantLines()[0]]);
  });

  it("a record that says so is never greeted again (another start)", async () => {
    config.chat_greeted = true;
    await handleChatOpenRequested(null);
    await settle();
    expect(assistantLines()).toEqual([]);
  });

  it("a user who has talked before is not greeted, and the flag is kept", async () => {
    localStores.history.items = [{ id: "1", role: "user", content: "在吗", timestamp: new Date().toISOString() }];
    await handleChatOpenRequested(null);
    expect(assistantLines()).toEqual([]);
    expect(config.chat_greeted).toBe(true);
  });
});
