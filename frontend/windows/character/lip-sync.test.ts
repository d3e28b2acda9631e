import { describe, expect, it } from "vitest";
import { toneWav } from "../../../tests/support/wav";
import { LIP_FRAME_MS, mouthFromPcm, mouthFromText, parseWav } from "./lip-sync";

/** A WAV header and data in any format, for the formats the tone helper does not make. */
function wav(format: number, channels: number, bits: number, data: number[], dataSize = data.length): ArrayBuffer {
  const buffer = new ArrayBuffer(44 + data.length);
  const view = new DataView(buffer);
  const text = (at: number, s: string) => [...s].forEach((c, i) => view.setUint8(at + i, c.charCodeAt(0)));
  text(0, "RIFF");
  text(8, "WAVE");
  text(12, "fmt ");
  view.setUint32(16, 16, true);
  view.setUint16(20, format, true);
  view.setUint16(22, channels, true);
  view.setUint32(24, 8000, true);
  view.setUint16(34, bits, true);
  text(36, "data");
  view.setUint32(40, dataSize, true);
  data.forEach((b, i) => view.setUint8(44 + i, b));
  return buffer;
}

describe("reading WAV files", () => {
  it("gives every sample of a test tone: its duration is the file's", () => {
    const audio = parseWav(toneWav([{ ms: 250, amplitude: 0 }, { ms: 500, amplitude: 0.5 }], 22050));
    expect(audio?.sampleRate).toBe(22050);
    expect((audio!.samples.length / audio!.sampleRate) * 1000).toBeCloseTo(750, 0);
    expect(Math.max(...audio!.samples)).toBeCloseTo(0.5, 2);
  });

  it.each([
    ["8-bit unsigned", wav(1, 1, 8, [128, 255, 0]), [0, 127 / 128, -1]],
    ["16-bit stereo, mixed to one", wav(1, 2, 16, [0x00, 0x40, 0x00, 0xc0, 0x00, 0x40, 0x00, 0x40]), [0, 0.5]],
    ["24-bit", wav(1, 1, 24, [0x00, 0x00, 0xc0]), [-0.5]],
    ["32-bit float", wav(3, 1, 32, [0x00, 0x00, 0x00, 0x3f]), [0.5]],
    ["a streamed file whose data size is unknown", wav(1, 1, 16, [0x00, 0x40], 0xffffffff), [0.5]],
  ])("reads %s", (_name, bytes, expected) => {
    const samples = [...(parseWav(bytes)?.samples ?? [])];
    expect(samples.length).toBe(expected.length);
    samples.forEach((s, i) => expect(s).toBeCloseTo(expected[i]!, 4));
  });

  it.each([
    ["not RIFF", new TextEncoder().encode("ID3\u0004 mp3 data here ....").buffer as ArrayBuffer],
    ["compressed samples", wav(2, 1, 4, [1, 2, 3, 4])],
    ["no format chunk", new Uint8Array([...new TextEncoder().encode("RIFF\0\0\0\0WAVEdata"), 2, 0, 0, 0, 1, 2]).buffer as ArrayBuffer],
    ["a cut header", new TextEncoder().encode("RIFF").buffer as ArrayBuffer],
  ])("answers null for %s", (_name, bytes) => {
    expect(parseWav(bytes)).toBeNull();
  });
});

describe("the mouth follows the loudness of what plays", () => {
  // 200 ms silence, 400 ms loud tone, 200 ms silence, 400 ms quiet tone, 200 ms silence.
  const tone = parseWav(
    toneWav([
      { ms: 200, amplitude: 0 },
      { ms: 400, amplitude: 0.6 },
      { ms: 200, amplitude: 0 },
      { ms: 400, amplitude: 0.03 },
      { ms: 200, amplitude: 0 },
    ]),
  )!;
  const mouth = mouthFromPcm(tone);
  const frame = (ms: number) => mouth[ms / LIP_FRAME_MS]!;

  it("has one value per 20 ms frame", () => {
    expect(mouth.length).toBe(1400 / LIP_FRAME_MS);
  });

  it("is shut in silence, opens with the tone within two frames and closes after it", () => {
    expect(frame(0)).toBe(0);
    expect(frame(180)).toBe(0);
    expect(frame(240)).toBeGreaterThan(0.8);
    for (let ms = 260; ms < 600; ms += 20) expect(frame(ms)).toBeGreaterThan(0.9);
    expect(frame(700)).toBeLessThan(0.1); // 100 ms after the tone
    expect(frame(780)).toBeLessThan(0.02);
  });

  it("opens less for a quieter tone, and every value lies in 0..1", () => {
    expect(frame(1000)).toBeGreaterThan(0.1);
    expect(frame(1000)).toBeLessThan(frame(400) * 0.7);
    for (const v of mouth) expect(v >= 0 && v <= 1).toBe(true);
  });

  it("is smoothed: no jump from shut to open in one frame", () => {
    const i = 200 / LIP_FRAME_MS;
    expect(mouth[i]!).toBeLessThan(0.75);
    expect(mouth[i + 1]!).toBeGreaterThan(mouth[i]!);
  });
});

describe("the mouth paced by text", () => {
  it.each([
    ["你好。", 660],
    ["hi", 160],
    ["好，好", 540],
    ["😀", 0],
  ])("%s lasts %i ms and opens for each character", (text, ms) => {
    const mouth = mouthFromText(text);
    expect(mouth.length * LIP_FRAME_MS).toBe(ms);
    if (ms > 0) expect(Math.max(...mouth)).toBeGreaterThan(0.5);
  });
});
