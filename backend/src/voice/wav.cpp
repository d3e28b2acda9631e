/*
 * Builds a PCM header byte by byte, low byte first whatever the machine's own order, and appends
 * the samples to it for a complete mono file.
 */
#include "voice/wav.hpp"

namespace nuvolet::backend::wav {

namespace {

void put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}

void put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

std::string header(uint32_t sample_rate, uint16_t channels, uint32_t data_bytes) {
  std::string h;
  h.reserve(44);
  h += "RIFF";
  // Counts what follows this field: the 44 header bytes less the first 8, plus the data.
  put32(h, 36 + data_bytes);
  h += "WAVEfmt ";
  put32(h, 16);  // size of the format chunk
  put16(h, 1);   // PCM
  put16(h, channels);
  put32(h, sample_rate);
  put32(h, sample_rate * channels * 2);  // bytes per second
  put16(h, static_cast<uint16_t>(channels * 2));  // bytes per frame
  put16(h, 16);  // bits per sample
  h += "data";
  put32(h, data_bytes);
  return h;
}

std::string file(const std::vector<int16_t>& samples, uint32_t sample_rate) {
  std::string out = header(sample_rate, 1, static_cast<uint32_t>(samples.size() * 2));
  out.reserve(out.size() + samples.size() * 2);
  // -2 becomes 0xFFFE and is written as FE FF.
  for (int16_t s : samples) put16(out, static_cast<uint16_t>(s));
  return out;
}

}  // namespace nuvolet::backend::wav
