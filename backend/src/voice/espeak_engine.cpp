/*
 * Speaks text with espeak-ng's one synthesizer per process and hands the samples on through a
 * callback. A request looks up its voice, takes the lock, starts the library if needed, sets voice
 * and parameters, then speaks. The caller's sink travels through espeak_Synth as user data and
 * comes back to on_synth with each chunk. synthesize collects those chunks and wraps them in a WAV
 * file.
 */
#include "voice/espeak_engine.hpp"

#include <espeak-ng/speak_lib.h>

#include <array>
#include <cstring>
#include <string>

#include "voice/wav.hpp"

namespace nuvolet::backend {

namespace {

struct BuiltinVoice {
  const char* id;
  const char* name;
  const char* espeak_name;  // language + variant
  int rate;                 // words per minute
  int pitch;                // 0..100, 50 normal
  int range;                // 0..100, 50 normal
  int volume;               // 0..200, 100 normal
};

// The first is the default: a higher, breathier female variant, a little slower and quieter.
constexpr std::array<BuiltinVoice, 3> kVoices = {{
    {"builtin:cmn-soft", "普通话 · 柔和女声", "cmn-latn-pinyin+f5", 160, 60, 60, 90},
    {"builtin:cmn-bright", "普通话 · 明亮女声", "cmn-latn-pinyin+f4", 175, 55, 55, 100},
    {"builtin:cmn", "普通话 · 标准男声", "cmn-latn-pinyin", 170, 50, 50, 100},
}};

// The result points into the static table, so it stays valid; null means the id is unknown.
const BuiltinVoice* find_voice(const std::string& id) {
  for (auto& v : kVoices)
    if (id == v.id) return &v;
  return nullptr;
}

using SampleSink = std::function<bool(const int16_t*, size_t)>;

// Returning 0 lets espeak-ng go on and 1 stops it, the reverse of the sink's true and false. A
// call without samples, as at the end of the speech, is passed over.
int on_synth(short* samples, int count, espeak_EVENT* events) {
  auto* sink = events ? static_cast<const SampleSink*>(events->user_data) : nullptr;
  if (!sink || !samples || count <= 0) return 0;
  return (*sink)(samples, static_cast<size_t>(count)) ? 0 : 1;
}

}  // namespace

std::mutex EspeakEngine::mutex_;
int EspeakEngine::sample_rate_ = 0;

std::vector<Voice> EspeakEngine::voices() const {
  std::vector<Voice> out;
  for (auto& v : kVoices) out.push_back({v.id, v.name, "builtin"});
  return out;
}

// sample_rate_ doubles as the started flag. It stays 0 when the start fails, so the next call
// tries again.
int EspeakEngine::ensure_started() {
  if (sample_rate_ > 0) return sample_rate_;
  // Synchronous: espeak_Synth returns when the text is spoken, handing out 100 ms chunks.
  int rate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 100, nullptr, espeakINITIALIZE_DONT_EXIT);
  if (rate <= 0) throw SpeechFailure("The built-in speech engine could not start (espeak-ng data missing).");
  espeak_SetSynthCallback(on_synth);
  sample_rate_ = rate;
  return rate;
}

int EspeakEngine::synthesize_samples(std::string_view text, const Voice& voice, const SampleSink& on_samples) {
  const BuiltinVoice* v = find_voice(voice.id);
  if (!v) throw SpeechFailure("The built-in speech engine has no such voice.");
  // Held until the text is spoken, so on_samples runs under this lock and must not call back into
  // the engine: the mutex is not recursive.
  std::lock_guard lock(mutex_);
  int rate = ensure_started();
  if (espeak_SetVoiceByName(v->espeak_name) != EE_OK)
    throw SpeechFailure("The built-in speech engine has no Mandarin voice (espeak-ng data missing).");
  // Set for each request, as the synthesizer is shared and the previous request may have used
  // another voice. The final 0 makes the values absolute, not relative.
  espeak_SetParameter(espeakRATE, v->rate, 0);
  espeak_SetParameter(espeakPITCH, v->pitch, 0);
  espeak_SetParameter(espeakRANGE, v->range, 0);
  espeak_SetParameter(espeakVOLUME, v->volume, 0);
  std::string z(text);  // espeak-ng reads up to the terminating zero
  SampleSink sink = on_samples;
  // The size counts the terminating zero, so "abc" passes 4. The local sink outlives its use
  // because the synchronous call returns only after the last chunk.
  espeak_ERROR e = espeak_Synth(z.c_str(), z.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr, &sink);
  if (e != EE_OK) throw SpeechFailure("The built-in speech engine could not speak this text.");
  return rate;
}

// A failure is dropped here on purpose: the next synthesis tries again and reports it to its
// caller.
void EspeakEngine::warm_up() {
  std::lock_guard lock(mutex_);
  try {
    ensure_started();
    espeak_SetVoiceByName(kVoices[0].espeak_name);
  } catch (const SpeechFailure&) {
  }
}

SpeechAudio EspeakEngine::synthesize(std::string_view text, const Voice& voice) {
  std::vector<int16_t> samples;
  int rate = synthesize_samples(text, voice, [&](const int16_t* s, size_t n) {
    samples.insert(samples.end(), s, s + n);
    return true;
  });
  return {wav::file(samples, static_cast<uint32_t>(rate)), "audio/wav"};
}

}  // namespace nuvolet::backend
