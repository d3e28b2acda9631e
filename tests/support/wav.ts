// WAV files for tests: a 16-bit mono test tone made of silent and sounding stretches.

export interface ToneSegment {
  ms: number;
  /** Peak amplitude from 0 to 1 (0: silence). */
  amplitude: number;
  hz?: number;
}

/** A 16-bit PCM mono RIFF/WAVE file of the segments, one after another. */
export function toneWav(segments: readonly ToneSegment[], sampleRate = 16000): ArrayBuffer {
  const counts = segments.map((s) => Math.round((s.ms * sampleRate) / 1000));
  const total = counts.reduce((a, b) => a + b, 0);
  const buffer = new ArrayBuffer(44 + 2 * total);
  const view = new DataView(buffer);
  const text = (at: number, s: string) => [...s].forEach((c, i) => view.setUint8(at + i, c.charCodeAt(0)));
  text(0, "RIFF");
  view.setUint32(4, 36 + 2 * total, true);
  text(8, "WAVE");
  text(12, "fmt ");
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true);
  view.setUint16(22, 1, true);
  view.setUint32(24, sampleRate, true);
  view.setUint32(28, 2 * sampleRate, true);
  view.setUint16(32, 2, true);
  view.setUint16(34, 16, true);
  text(36, "data");
  view.setUint32(40, 2 * total, true);
  let at = 44;
  let n = 0;
  segments.forEach((s, k) => {
    for (let i = 0; i < counts[k]!; i++, n++) {
      const v = s.amplitude * Math.sin((2 * Math.PI * (s.hz ?? 440) * n) / sampleRate);
      view.setInt16(at, Math.round(v * 32767), true);
      at += 2;
    }
  });
  return buffer;
}
