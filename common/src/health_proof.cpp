/*
 * Proves knowledge of a secret without showing it, as a hex HMAC-SHA256 over a port and a nonce.
 * health_proof_matches recomputes the proof from its own secret, port and nonce and leaves the
 * comparison to tokens_equal.
 */
#include "nuvolet/common/health_proof.hpp"

#include <array>
#include <cerrno>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>

#include "nuvolet/common/backend_token.hpp"
#include "nuvolet/common/hex.hpp"

namespace nuvolet::common {

std::string fresh_health_nonce() {
  std::array<unsigned char, 32> bytes{};
  std::size_t have = 0;
  while (have < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + have, bytes.size() - have, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("no random bytes for a nonce");
    }
    have += static_cast<std::size_t>(n);
  }
  return hex(bytes.data(), bytes.size());
}

bool valid_health_nonce(std::string_view nonce) {
  // The 64 digits of fresh_health_nonce lie within these inclusive limits.
  if (nonce.size() < 32 || nonce.size() > 128) return false;
  for (char c : nonce)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string health_proof(std::string_view secret, int port, std::string_view nonce) {
  // Port 8080 and nonce "abab" would give "nuvolet-health:8080:abab", so a proof made for one port
  // fails for another.
  const std::string message = "nuvolet-health:" + std::to_string(port) + ":" + std::string(nonce);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length) == nullptr) {
    throw std::runtime_error("HMAC-SHA256 failed");
  }
  return hex(digest, length);
}

bool health_proof_matches(std::string_view presented, std::string_view secret, int port, std::string_view nonce) {
  // A malformed nonce fails even when the proof was computed correctly for it.
  if (!valid_health_nonce(nonce)) return false;
  return tokens_equal(presented, health_proof(secret, port, nonce));
}

}  // namespace nuvolet::common
