// Bytes as lowercase hexadecimal text (secrets, nonces, proofs).
#pragma once
#include <cstddef>
#include <string>

namespace nuvolet::common {

inline std::string hex(const unsigned char* bytes, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

}  // namespace nuvolet::common
