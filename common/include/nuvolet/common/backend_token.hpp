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
  std::string notice;  // what the caller should log about how it was had (a leaked file replaced)
};

// The secret by the rule above.
BackendToken load_backend_token();
// The same rule with the variable's value given (nullptr: it was not set), for a program that took
// the variable out of its environment at start.
BackendToken load_backend_token(const char* variable_value);

// The secret kept in `file`: read when it exists, else created atomically (32 random bytes as 64
// hexadecimal digits, rw-------, its folder rwx------ when missing). When two programs create it at
// once, both end up with the one that was linked in first. A file of another user (or not a plain
// file) is refused; one of ours that others may read is taken as leaked and replaced by a fresh
// secret (said in `notice`).
BackendToken load_or_create_token_file(const std::filesystem::path& file);

// The secret written to descriptor `fd` by the program that started this one (read to its end,
// then closed; a trailing newline is dropped), so it need not travel in the environment.
BackendToken read_token_from_descriptor(int fd);

// Whether a text can be a secret: 16 to 512 visible ASCII characters (it travels in a header).
bool valid_token_text(std::string_view token);

// Compares a presented secret with the expected one in time that does not depend on where they
// first differ.
bool tokens_equal(std::string_view presented, std::string_view expected);

}  // namespace nuvolet::common
