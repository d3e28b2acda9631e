// Hands the reply being streamed in this window to the character window, one
// sentence at a time with its feeling, and tells it to stop speaking when a
// new message is sent or the chat is closed. The character window speaks.
import { COMPANION_SENTENCE, COMPANION_SPEECH_STOP, isFeeling, type SpokenSentence } from "../../core/events";
import { emitTo } from "../../core/shell-client";
import { SentenceSplitter, type Sentence } from "./sentence-splitter";

type Send = (sentence: SpokenSentence) => void;
type Stop = (reason: string) => void;

const carry: { send: Send; stop: Stop } = {
  send: (sentence) =>
    void emitTo("main", COMPANION_SENTENCE, sentence).catch((error: unknown) =>
      console.debug("Could not hand a sentence to the character window.", error),
    ),
  stop: (reason) =>
    void emitTo("main", COMPANION_SPEECH_STOP, { reason }).catch((error: unknown) =>
      console.debug("Could not stop the character's speech.", error),
    ),
};

export class SpeechRelay {
  /** Reply numbers start from the clock, so a reloaded chat window never repeats one the character saw. */
  private reply = Date.now();
  private index = 0;
  private splitter: SentenceSplitter | null = null;

  constructor(
    private readonly send: Send = carry.send,
    private readonly stopSpeech: Stop = carry.stop,
    private readonly now: () => number = Date.now,
  ) {}

  /** A new reply begins: whatever is still spoken stops. */
  begin(): void {
    this.stopSpeech("new-message");
    this.reply++;
    this.index = 0;
    this.splitter = new SentenceSplitter();
  }

  /** A feeling of the reply, from the next character on; unknown names are ignored. */
  feeling(name: string): void {
    if (isFeeling(name)) this.splitter?.feeling(name);
  }

  piece(text: string): void {
    if (this.splitter) this.hand(this.splitter.push(text));
  }

  /** The reply is complete: its last sentence is handed on. */
  end(): void {
    if (this.splitter) this.hand(this.splitter.end());
    this.splitter = null;
  }

  /** Speaking stops; the rest of a reply still arriving is not spoken. */
  stop(reason: string): void {
    this.splitter = null;
    this.stopSpeech(reason);
  }

  private hand(sentences: Sentence[]): void {
    for (const s of sentences) this.send({ reply: this.reply, index: this.index++, text: s.text, feeling: s.feeling, at: this.now() });
  }
}

/** The chat window's relay. */
export const speechRelay = new SpeechRelay();
