// The chat's first opening ever: one greeting in the companion's voice, with a few things to try.
// The settings record keeps that it was said (`chat_greeted`), so it is said once.
import { configRecord, EMPTY_EDIT_VALUES, takeOnce, type FrontendConfig } from "../../core/config";
import { getLocalHistory, recordHistory } from "../../core/memory";

/** The opening line per first personality tag (温柔 where the record has none of these). */
const OPENINGS: Record<string, (hello: string, name: string) => string> = {
  温柔: (hello, name) => `${hello}，我是${name}。以后我就在桌面上陪着你啦。`,
  安静: (hello, name) => `${hello}，我是${name}。我会安安静静地待在桌面一角，需要我的时候叫我就好。`,
  元气: (hello, name) => `${hello}！我是${name}，从今天起我就住在你的桌面上啦！`,
  理性: (hello, name) => `${hello}，我是${name}。有什么想聊的、想记的，都可以交给我。`,
  治愈: (hello, name) => `${hello}，我是${name}。累了的时候，记得来找我说说话。`,
};

export const THINGS_TO_TRY = [
  "跟我说说你今天在忙什么",
  "说“记住我喜欢喝拿铁”，我就会记在心里",
  "双击我能随时打开聊天，右键我可以换形象、打开设置",
];

/** The greeting for a record: its companion's name and tone, the user's address, and things to try. */
export function greetingText(record: FrontendConfig): string {
  const name = String(record.character_name || EMPTY_EDIT_VALUES.character_name);
  const address = String(record.user_display_name ?? "").trim();
  // "你" is the neutral address: "你好" says it already.
  const hello = address !== "" && address !== EMPTY_EDIT_VALUES.user_display_name ? `${address}，你好` : "你好";
  const tag = (Array.isArray(record.personality) ? record.personality : []).find((t) => t in OPENINGS) ?? "温柔";
  const opening = OPENINGS[tag]!(hello, name);
  return `${opening}\n你可以试试：\n${THINGS_TO_TRY.map((thing) => `· ${thing}`).join("\n")}`;
}

/**
 * At the chat's first opening ever, the companion greets: the greeting is shown by `show` and
 * kept in the history like a reply. A user who has talked before is not greeted. Answers
 * whether it greeted.
 */
export function greetOnce(show: (text: string) => void): boolean {
  if (!takeOnce("chat_greeted")) return false;
  if (getLocalHistory().length > 0) return false;
  const text = greetingText(configRecord());
  show(text);
  recordHistory("assistant", text);
  return true;
}
