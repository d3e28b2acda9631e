// The per-user secret that the backend asks of every request and the shell hands to its document.
// One rule for both programs: the environment variable NUVOLET_BACKEND_TOKEN when it is set,
// otherwise the file backend.token in the user's data folder, created by whichever program needs
// it first. The secret is never written to a log.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace nuvolet::common {

inline constexpr const char* kBackendTokenVariable = "NUVOLET_BACKEND_TOKEN";
inline constexpr std::string_view kBackendTokenFileName = "backend.token";

struct BackendToken {
  bool ok = false;
  std::string token;  // when ok
  std::string error;  // when not: why there is none (never the secret itself)
};

// The secret by the rule above.
BackendToken load_backend_token();

// The secret kept in `file`: read when it exists, else created atomically (32 random bytes as 64
// hexadecimal digits, rw-------, its folder rwx------ when missing). When two programs create it at
// once, both end up with the one that was linked in first.
BackendToken load_or_create_token_file(const std::filesystem::path& file);

// Whether a text can be a secret: 16 to 512 visible ASCII characters (it travels in a header).
bool valid_token_text(std::string_view token);

// Compares a presented secret with the expected one in time that does not depend on where they
// first differ.
bool tokens_equal(std::string_view presented, std::string_view expected);

}  // namespace nuvolet::common
