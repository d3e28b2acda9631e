// The mouth's openness while the character speaks, as one value from 0 to 1
// per 20 ms frame: from the loudness of the samples being played, or, for a
// sentence without voice, paced by its characters. Values are smoothed so the
// mouth opens quickly and closes a little slower.

export const LIP_FRAME_MS = 20;

export interface PcmAudio {
  sampleRate: number;
  /** The channels mixed to one, from -1 to 1. */
  samples: Float32Array;
}

function ascii(view: DataView, at: number, length: number): string {
  let s = "";
  for (let i = 0; i < length; i++) s += String.fromCharCode(view.getUint8(at + i));
  return s;
}

/**
 * The samples of a RIFF/WAVE file (integer PCM of 8, 16, 24 or 32 bits, or
 * 32-bit float), or null when the bytes are not such a file. A data chunk
 * that claims more than the file holds (as streamed files do) ends at the file's end.
 */
export function parseWav(bytes: ArrayBuffer): PcmAudio | null {
  const view = new DataView(bytes);
  if (bytes.byteLength < 12 || ascii(view, 0, 4) !== "RIFF" || ascii(view, 8, 4) !== "WAVE") return null;
  let format = 0;
  let channels = 0;
  let sampleRate = 0;
  let bits = 0;
  let at = 12;
  while (at + 8 <= bytes.byteLength) {
    const id = ascii(view, at, 4);
    const size = view.getUint32(at + 4, true);
    const body = at + 8;
    if (id === "fmt " && size >= 16 && body + 16 <= bytes.byteLength) {
      format = view.getUint16(body, true);
      channels = view.getUint16(body + 2, true);
      sampleRate = view.getUint32(body + 4, true);
      bits = view.getUint16(body + 14, true);
      if (format === 0xfffe && size >= 26) format = view.getUint16(body + 24, true);
    } else if (id === "data") {
      if (channels < 1 || sampleRate < 1) return null;
      const bytesPer = bits / 8;
      const float = format === 3 && bits === 32;
      if (!float && (format !== 1 || ![1, 2, 3, 4].includes(bytesPer))) return null;
      const end = Math.min(bytes.byteLength, body + size);
      const frames = Math.floor((end - body) / (bytesPer * channels));
      const samples = new Float32Array(frames);
      for (let f = 0; f < frames; f++) {
        let sum = 0;
        for (let c = 0; c < channels; c++) {
          const p = body + (f * channels + c) * bytesPer;
          if (float) sum += view.getFloat32(p, true);
          else if (bytesPer === 1) sum += (view.getUint8(p) - 128) / 128;
          else if (bytesPer === 2) sum += view.getInt16(p, true) / 32768;
          else if (bytesPer === 3) sum += ((view.getUint8(p) | (view.getUint8(p + 1) << 8) | (view.getInt8(p + 2) << 16)) / 8388608);
          else sum += view.getInt32(p, true) / 2147483648;
        }
        samples[f] = sum / channels;
      }
      return { sampleRate, samples };
    }
    at = body + size + (size & 1);
  }
  return null;
}

/** Loudness below this (dBFS) keeps the mouth shut; at LOUD_DB it is fully open. */
const QUIET_DB = -50;
const LOUD_DB = -14;
/** How far the mouth goes toward a new value in one frame, opening and closing. */
const OPEN_RATE = 0.7;
const CLOSE_RATE = 0.35;

/** Smooths raw openness values frame by frame, from a shut mouth. */
export function smoothMouth(raw: ArrayLike<number>): Float32Array {
  const out = new Float32Array(raw.length);
  let y = 0;
  for (let i = 0; i < raw.length; i++) {
    const x = raw[i]!;
    y += (x - y) * (x > y ? OPEN_RATE : CLOSE_RATE);
    out[i] = y;
  }
  return out;
}

/** The mouth for each 20 ms frame of the audio, from its loudness (RMS). */
export function mouthFromPcm(audio: PcmAudio): Float32Array {
  const per = Math.max(1, Math.round((audio.sampleRate * LIP_FRAME_MS) / 1000));
  const count = Math.ceil(audio.samples.length / per);
  const raw = new Float32Array(count);
  for (let f = 0; f < count; f++) {
    const from = f * per;
    const to = Math.min(audio.samples.length, from + per);
    let sum = 0;
    for (let i = from; i < to; i++) sum += audio.samples[i]! * audio.samples[i]!;
    const rms = Math.sqrt(sum / Math.max(1, to - from));
    const db = rms > 0 ? 20 * Math.log10(rms) : -Infinity;
    raw[f] = Math.min(1, Math.max(0, (db - QUIET_DB) / (LOUD_DB - QUIET_DB)));
  }
  return smoothMouth(raw);
}

/** Milliseconds a character takes when the mouth is paced by text. */
export function characterMs(ch: string): number {
  if (/[\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}\p{Script=Hangul}]/u.test(ch)) return 200;
  if (/[\p{L}\p{N}]/u.test(ch)) return 80;
  if (/[。！？!?…；;.\n]/u.test(ch)) return 260;
  if (/[，,、：:]/u.test(ch)) return 140;
  return 0;
}

/** The mouth for each 20 ms frame of a sentence spoken without voice: each character opens and closes it once. */
export function mouthFromText(text: string): Float32Array {
  const raw: number[] = [];
  for (const ch of text) {
    const frames = Math.round(characterMs(ch) / LIP_FRAME_MS);
    const open = /[\p{L}\p{N}]/u.test(ch);
    for (let i = 0; i < frames; i++) raw.push(open ? 0.15 + 0.75 * Math.sin((Math.PI * (i + 0.5)) / frames) : 0);
  }
  return smoothMouth(raw);
}
