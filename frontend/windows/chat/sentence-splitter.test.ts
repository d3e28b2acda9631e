import { describe, expect, it } from "vitest";
import { SentenceSplitter, SENTENCE_MAX } from "./sentence-splitter";
import { SpeechRelay } from "./speech-relay";

/** Feeds pieces (a "[name]" piece is a feeling) and lists each sentence with the piece that completed it. */
function split(pieces: string[]): Array<[string, number, string | null]> {
  const splitter = new SentenceSplitter();
  const out: Array<[string, number, string | null]> = [];
  pieces.forEach((piece, i) => {
    const feeling = /^\[(\w+)\]$/.exec(piece);
    if (feeling) splitter.feeling(feeling[1] as "joy");
    else for (const s of splitter.push(piece)) out.push([s.text, i, s.feeling]);
  });
  for (const s of splitter.end()) out.push([s.text, -1, s.feeling]);
  return out;
}

describe("cutting a streamed reply into sentences", () => {
  it.each<[string, string[], Array<[string, number, string | null]>]>([
    ["each sentence as soon as its mark arrives", ["你好", "！今天", "怎么样？", "我很好"], [["你好！", 1, null], ["今天怎么样？", 2, null], ["我很好", -1, null]]],
    ["marks and closing quotes that follow stay with their sentence", ["真的吗？！", "」好。"], [["真的吗？！", 0, null], ["好。", 1, null]]],
    ["an ellipsis and a line break end sentences", ["嗯……", "让我想想\n", "好"], [["嗯……", 0, null], ["让我想想", 1, null], ["好", -1, null]]],
    ["a full stop ends an English sentence only before a space", ["Pi is 3.14. It ", "is fine."], [["Pi is 3.14.", 0, null], ["It is fine.", -1, null]]],
    ["a long first sentence is cut at its first comma", ["今天天气很好，我们一起去公园散步吧", "，好不好？"], [["今天天气很好，", 0, null], ["我们一起去公园散步吧，好不好？", 1, null]]],
    ["a short first sentence is not cut at a comma", ["好，走吧。"], [["好，走吧。", 0, null]]],
    ["later sentences are not cut at a comma", ["好。", "今天天气很好，我们一起去公园散步吧，好不好？"], [["好。", 0, null], ["今天天气很好，我们一起去公园散步吧，好不好？", 1, null]]],
    ["nothing but marks or emoji is not spoken", ["😀。", "……", "好！"], [["好！", 2, null]]],
    ["a sentence takes the feeling in effect when it is complete", ["[joy]", "太好了！", "[sad]", "可是", "[thinking]", "嗯。"], [["太好了！", 1, "joy"], ["可是嗯。", 5, "thinking"]]],
    ["a feeling right after a mark belongs to the next sentence", ["[joy]", "好！", "[sad]", "唉。"], [["好！", 1, "joy"], ["唉。", 3, "sad"]]],
  ])("%s", (_name, pieces, expected) => {
    expect(split(pieces)).toEqual(expected);
  });

  it("cuts a sentence without marks at its last comma before it grows too long", () => {
    const long = "好。" + "字".repeat(70) + "，" + "字".repeat(80);
    const out = split([long]).map(([text]) => [...text].length);
    expect(out[1]).toBe(71);
    expect(Math.max(...out)).toBeLessThanOrEqual(SENTENCE_MAX);
  });
});

describe("handing sentences to the character", () => {
  it("numbers replies and sentences, stops speech at each new reply and at a stop, and drops a stopped reply's rest", () => {
    const sent: unknown[] = [];
    const stops: string[] = [];
    const relay = new SpeechRelay((s) => sent.push(s), (r) => stops.push(r), () => 42);
    relay.begin();
    relay.feeling("joy");
    relay.feeling("bogus");
    relay.piece("你好！再");
    relay.piece("见。");
    relay.end();
    relay.begin();
    relay.piece("一。二");
    relay.stop("chat-closed");
    relay.piece("三。");
    relay.end();
    const first = (sent[0] as { reply: number }).reply;
    expect(sent).toEqual([
      { reply: first, index: 0, text: "你好！", feeling: "joy", at: 42 },
      { reply: first, index: 1, text: "再见。", feeling: "joy", at: 42 },
      { reply: first + 1, index: 0, text: "一。", feeling: null, at: 42 },
    ]);
    expect(stops).toEqual(["new-message", "new-message", "chat-closed"]);
  });
});
