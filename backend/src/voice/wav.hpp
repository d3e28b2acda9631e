// RIFF/WAVE files of 16-bit little-endian PCM.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace nuvolet::backend::wav {

// The 44-byte header of a file whose sample data holds `data_bytes` bytes.
std::string header(uint32_t sample_rate, uint16_t channels, uint32_t data_bytes);
std::string file(const std::vector<int16_t>& mono_samples, uint32_t sample_rate);

}  // namespace nuvolet::backend::wav
