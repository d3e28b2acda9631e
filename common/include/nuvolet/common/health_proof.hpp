// How the backend proves, in its answer to GET /health, that it holds the user's secret, so the
// shell hands the secret only to a service that already has it. The shell asks with a fresh
// random nonce (`/health?nonce=<hex>`); the backend answers
// {"status":"ok","proof":"<hex HMAC-SHA256(secret, message)>"} where the message names the port
// the backend listens on as well as the nonce: an answer relayed from our backend on another port
// proves nothing about this one.
#pragma once

#include <string>
#include <string_view>

namespace nuvolet::common {

// A nonce as the shell makes it: 32 random bytes as 64 lowercase hexadecimal digits.
std::string fresh_health_nonce();

// Whether a text can be a nonce: 32 to 128 lowercase hexadecimal digits.
bool valid_health_nonce(std::string_view nonce);

// The proof for `nonce` asked of the backend listening on `port`: 64 lowercase hexadecimal digits.
std::string health_proof(std::string_view secret, int port, std::string_view nonce);

// Whether `presented` is the proof for `nonce` at `port`, compared in constant time.
bool health_proof_matches(std::string_view presented, std::string_view secret, int port, std::string_view nonce);

}  // namespace nuvolet::common
