// The secrets the shell is started with, and who gets them. The variables that hold them are read
// once at start and taken out of the shell's environment, so the processes it launches afterwards
// (WebKit's web and network processes, which parse untrusted model data, and the dialogs'
// helpers) never see them; the backend child is handed what it needs explicitly. The page gets
// the backend's secret only for a service that can be trusted with it (backend_secret_for_page).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nuvolet/common/backend_token.hpp"
#include "nuvolet/local_backend.hpp"

namespace nuvolet {

inline constexpr std::array<const char*, 4> kSecretVariables{
    common::kBackendTokenVariable, "NUVOLET_LLM_API_KEY", "NUVOLET_TTS_API_KEY", "NUVOLET_STT_API_KEY"};

struct StartSecrets {
  std::optional<std::string> backend_token;  // NUVOLET_BACKEND_TOKEN as it was set (even when empty)
  // The other secret variables that were set, for the backend child's environment.
  std::vector<std::pair<std::string, std::string>> backend_environment;
};

// Reads the secret variables and removes them from this process's environment. Call it before
// any other thread or process starts.
StartSecrets take_start_secrets();

// The backend's secret by the common rule: the variable's value as it was at start, else the data
// folder's file.
common::BackendToken start_backend_token(const StartSecrets& secrets);

// Whether the page may have the secret for the backend described by `status`: a service on this
// machine that proved it holds it, or one reached over https. Answers the secret or why not
// (never the secret itself in that text).
struct PageSecret {
  bool ok = false;
  std::string token;
  std::string refusal;
};
PageSecret backend_secret_for_page(const BackendStatus& status, const common::BackendToken& token);

}  // namespace nuvolet
