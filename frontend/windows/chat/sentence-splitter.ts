// Cuts a streamed reply into sentences as soon as each is complete, so each
// can be spoken while the rest still arrives. A sentence ends at a sentence
// mark (。！？!?…；;), a line break, or a full stop followed by a space. The
// reply's first sentence, when long, is cut at its first comma so the voice
// starts early; any sentence that grows past a limit is cut at its last comma
// (or where it stands). Each sentence carries the feeling in effect when it
// was completed.
import type { Feeling } from "../../core/events";

export interface Sentence {
  text: string;
  feeling: Feeling | null;
}

/** Marks that end a sentence wherever they stand. */
const ENDS = new Set(["。", "！", "？", "!", "?", "…", "；", ";", "\n"]);
const COMMAS = new Set(["，", ",", "、", "：", ":"]);
/** Characters that may trail a sentence mark and belong to the sentence before. */
const CLOSERS = new Set(["”", "’", "」", "』", "）", ")", "\"", "'", "】", "～", "~"]);
/** The first sentence is cut at its first comma once it is longer than this (characters). */
export const FIRST_SENTENCE_LONG = 16;
/** No sentence is longer than this (characters). */
export const SENTENCE_MAX = 120;

/** Whether a sentence has anything to say (more than marks and spaces). */
export function speakable(text: string): boolean {
  return /[\p{L}\p{N}]/u.test(text);
}

export class SentenceSplitter {
  /** Characters (code points) of the sentence being collected. */
  private buffer: string[] = [];
  private count = 0;
  private current: Feeling | null = null;

  /** The feeling from here on. */
  feeling(name: Feeling): void {
    this.current = name;
  }

  /** Adds a piece of the reply; answers the sentences it completed. */
  push(piece: string): Sentence[] {
    const done: Sentence[] = [];
    for (const ch of piece) {
      // Marks and closing quotes right after a cut belong to the sentence just cut
      // (or, when that one was handed on with an earlier piece, are not spoken).
      if (this.buffer.length === 0 && (ENDS.has(ch) || CLOSERS.has(ch))) {
        if (done.length > 0 && ch !== "\n") done[done.length - 1]!.text += ch;
        continue;
      }
      this.buffer.push(ch);
      this.cutAfter(ch, done);
    }
    return done.filter((s) => speakable(s.text));
  }

  /** The rest of the reply at its end. */
  end(): Sentence[] {
    const rest: Sentence[] = [];
    if (this.buffer.length > 0) this.cut(this.buffer.length, rest);
    return rest.filter((s) => speakable(s.text));
  }

  private cutAfter(ch: string, done: Sentence[]): void {
    const n = this.buffer.length;
    const prev = n >= 2 ? this.buffer[n - 2] : "";
    if (ENDS.has(ch)) {
      this.cut(n, done);
    } else if (/\s/u.test(ch) && prev === ".") {
      this.cut(n - 1, done);
    } else if (this.count === 0 && n > FIRST_SENTENCE_LONG) {
      const comma = this.buffer.findIndex((c) => COMMAS.has(c));
      if (comma >= 0) this.cut(comma + 1, done);
    } else if (n >= SENTENCE_MAX) {
      let comma = -1;
      for (let i = n - 1; i >= 0; i--) {
        if (COMMAS.has(this.buffer[i]!)) {
          comma = i;
          break;
        }
      }
      this.cut(comma >= 0 ? comma + 1 : n, done);
    }
  }

  /** Hands on the first `length` characters as a sentence. */
  private cut(length: number, into: Sentence[]): void {
    const text = this.buffer.slice(0, length).join("").trim();
    this.buffer = this.buffer.slice(length);
    while (this.buffer.length > 0 && /\s/u.test(this.buffer[0]!)) this.buffer.shift();
    if (text === "") return;
    if (speakable(text)) this.count++;
    into.push({ text, feeling: this.current });
  }
}
