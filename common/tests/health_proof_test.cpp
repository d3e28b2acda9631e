// The proof of the secret in the backend's health answer: the figure itself (checked against an
// independent HMAC-SHA256), what it is bound to, and the nonces it is given.
#include <gtest/gtest.h>

#include <set>

#include "nuvolet/common/health_proof.hpp"

namespace nuvolet::common {
namespace {

constexpr std::string_view kSecret = "0123456789abcdef-secret";
const std::string kNonce(32, 'a');

TEST(HealthProof, IsTheHmacOfPortAndNonceUnderTheSecret) {
  const std::string nonce = std::string(16, 'a') + std::string(16, 'b');
  const std::string abab = [] {
    std::string s;
    for (int i = 0; i < 16; ++i) s += "ab";
    return s;
  }();
  // python3: hmac.new(secret, b"nuvolet-health:8080:" + b"ab" * 16, sha256).hexdigest()
  EXPECT_EQ(health_proof(kSecret, 8080, abab), "a19777a044c5f2e8e5e0ef467517298668bc641c40675b36e96e5e7ab1465b0c");
  EXPECT_EQ(health_proof(kSecret, 8081, abab), "9cd7769f21d7b5e4278d58d58e65c625e2909bdf36cafb327d46725bffa6cacc");
  EXPECT_TRUE(health_proof_matches(health_proof(kSecret, 8080, nonce), kSecret, 8080, nonce));
}

TEST(HealthProof, ProvesNothingForAnotherSecretPortOrNonce) {
  const std::string proof = health_proof(kSecret, 8080, kNonce);
  EXPECT_FALSE(health_proof_matches(proof, "another-secret-0123456", 8080, kNonce));
  EXPECT_FALSE(health_proof_matches(proof, kSecret, 18080, kNonce));  // relayed from our service elsewhere
  EXPECT_FALSE(health_proof_matches(proof, kSecret, 8080, std::string(32, 'b')));
  EXPECT_FALSE(health_proof_matches("", kSecret, 8080, kNonce));
  EXPECT_FALSE(health_proof_matches(proof.substr(0, 63), kSecret, 8080, kNonce));
}

TEST(HealthProof, NoncesAreFreshAndOnlyLowercaseHexOfAFairLength) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    const std::string n = fresh_health_nonce();
    EXPECT_TRUE(valid_health_nonce(n)) << n;
    EXPECT_EQ(n.size(), 64u);
    seen.insert(n);
  }
  EXPECT_EQ(seen.size(), 8u);
  for (const std::string bad : {std::string(), std::string(31, 'a'), std::string(129, 'a'), std::string(32, 'A'),
                                std::string(31, 'a') + "g", std::string(31, 'a') + "&"}) {
    EXPECT_FALSE(valid_health_nonce(bad)) << bad;
    EXPECT_FALSE(health_proof_matches(health_proof(kSecret, 8080, bad), kSecret, 8080, bad)) << bad;
  }
}

}  // namespace
}  // namespace nuvolet::common
