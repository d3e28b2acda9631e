/*
 * Moves the start secrets out of the process environment and decides whether a page may receive
 * the backend token. The variables are taken once, the token is loaded from what was taken, and
 * the decision then rests on that token and the backend's status.
 */
#include "nuvolet/start_secrets.hpp"

#include <cstdlib>

#include "nuvolet/common/loopback.hpp"

namespace nuvolet {

// Keep the result: the variables are gone afterwards, so later child processes do not inherit them
// and a second call finds nothing. No other thread may use the environment meanwhile.
StartSecrets take_start_secrets() {
  StartSecrets secrets;
  for (const char* name : kSecretVariables) {
    const char* value = std::getenv(name);
    if (value == nullptr) continue;
    if (std::string_view(name) == common::kBackendTokenVariable) {
      secrets.backend_token = value;
    } else {
      secrets.backend_environment.emplace_back(name, value);
    }
    ::unsetenv(name);
  }
  return secrets;
}

common::BackendToken start_backend_token(const StartSecrets& secrets) {
  return common::load_backend_token(secrets.backend_token ? secrets.backend_token->c_str() : nullptr);
}

PageSecret backend_secret_for_page(const BackendStatus& status, const common::BackendToken& token) {
  if (!token.ok) return {false, {}, "failed to read the backend secret: " + token.error};
  const std::string_view url = status.url;
  auto starts_with_nocase = [&](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      const char c = url[i] >= 'A' && url[i] <= 'Z' ? static_cast<char>(url[i] - 'A' + 'a') : url[i];
      if (c != prefix[i]) return false;
    }
    return true;
  };
  if (status.proven) return {true, token.token, {}};
  // A service elsewhere reached over TLS: its certificate vouches for it.
  if (starts_with_nocase("https://")) return {true, token.token, {}};
  const auto address = parse_backend_address(url);
  if (address && !address->local) {
    return {false, {}, "the backend at " + status.url +
                           " is reached over plain http:// from another machine: the secret is not sent in clear text "
                           "(use https:// for a remote backend)"};
  }
  if (!address) return {false, {}, "the backend address " + status.url + " is neither http:// nor https://"};
  return {false, {}, "the service at " + status.url + " has not proved that it holds the secret (yet)"};
}

}  // namespace nuvolet
