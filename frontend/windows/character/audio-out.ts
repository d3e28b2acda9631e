// The voice's way to the speakers: Web Audio in this web view, which plays
// through the desktop's sound server. Without a sound device (or without Web
// Audio at all) playing is silent and never fails; the caller keeps its own
// time, so the mouth moves either way.
import type { PcmAudio } from "./lip-sync";

export interface Playing {
  stop(): void;
}

const silent: Playing = { stop() {} };

type AudioContextClass = typeof AudioContext;

let context: AudioContext | null | undefined;

function audioContext(): AudioContext | null {
  if (context !== undefined) return context;
  const Ctor = (globalThis as { AudioContext?: AudioContextClass; webkitAudioContext?: AudioContextClass }).AudioContext ??
    (globalThis as { webkitAudioContext?: AudioContextClass }).webkitAudioContext;
  try {
    context = Ctor ? new Ctor() : null;
  } catch (error) {
    console.info("No audio output; the voice stays silent.", error);
    context = null;
  }
  return context;
}

/** Opens the audio output ahead of the first voice (opening it takes a while on some desktops). */
export function prepareAudioOutput(): void {
  audioContext();
}

/** Decodes audio of any type the web view knows (for voices that are not WAV); null when it cannot. */
export async function decodeAudio(bytes: ArrayBuffer): Promise<PcmAudio | null> {
  const ctx = audioContext();
  if (!ctx) return null;
  try {
    const buffer = await ctx.decodeAudioData(bytes.slice(0));
    const samples = new Float32Array(buffer.length);
    for (let c = 0; c < buffer.numberOfChannels; c++) {
      const data = buffer.getChannelData(c);
      for (let i = 0; i < data.length; i++) samples[i]! += data[i]! / buffer.numberOfChannels;
    }
    return { sampleRate: buffer.sampleRate, samples };
  } catch (error) {
    console.info("The voice's audio could not be decoded.", error);
    return null;
  }
}

/** Starts playing samples at a volume from 0 to 1; silent when there is no output. */
export function playPcm(audio: PcmAudio, volume: number): Playing {
  const ctx = audioContext();
  if (!ctx || audio.samples.length === 0) return silent;
  try {
    if (ctx.state === "suspended") void ctx.resume().catch(() => undefined);
    const buffer = ctx.createBuffer(1, audio.samples.length, audio.sampleRate);
    buffer.getChannelData(0).set(audio.samples);
    const source = ctx.createBufferSource();
    source.buffer = buffer;
    const gain = ctx.createGain();
    gain.gain.value = volume;
    source.connect(gain).connect(ctx.destination);
    source.start();
    return {
      stop() {
        try {
          source.stop();
          source.disconnect();
        } catch {
          // already ended
        }
      },
    };
  } catch (error) {
    console.info("The voice could not be played.", error);
    return silent;
  }
}
