// Helpers shared by the l2d tests: locating the sample models and golden files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace l2d::test {

std::string samples_dir();
std::string golden_dir();

// Whole file, or nullopt when it cannot be read.
std::optional<std::vector<uint8_t>> read_file(const std::string& path);
// Whole gzip-compressed file, decompressed.
std::optional<std::string> read_gzip(const std::string& path);

// moc3 bytes of a sample model ("Mao" -> <samples>/Mao/Mao.moc3).
std::optional<std::vector<uint8_t>> sample_moc(const std::string& model);

}  // namespace l2d::test
