/*
 * Builds the document's Content-Security-Policy and decides which addresses it may navigate to.
 * Both backend URLs pass through url_origin() first, so connect-src gains just a scheme, host and
 * port from them. A URL that yields no origin adds nothing.
 */
#include "nuvolet/document_policy.hpp"

#include <algorithm>

#include "nuvolet/bridge.hpp"

namespace nuvolet {

std::optional<std::string> url_origin(std::string_view url) {
  std::string scheme;
  for (std::string_view s : {"http://", "https://"}) {
    if (url.size() >= s.size() && std::equal(s.begin(), s.end(), url.begin(), [](char a, char b) {
          return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
        })) {
      scheme = std::string(s);
    }
  }
  if (scheme.empty()) return std::nullopt;
  std::string_view rest = url.substr(scheme.size());
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty()) return std::nullopt;
  // The characters are an allow-list because the origin is pasted into the policy text, where a
  // space would start another source and a semicolon another directive. '@' is refused too, so a
  // URL with user info gives nullopt.
  const bool plain = std::all_of(authority.begin(), authority.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == ':' || c == '[' || c == ']';
  });
  if (!plain) return std::nullopt;
  std::string origin = scheme + std::string(authority);
  std::transform(origin.begin(), origin.end(), origin.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return origin;
}

std::string document_content_security_policy(std::string_view backend_base_url, std::string_view fallback_url) {
  std::string connect = "'self'";
  for (const std::string_view url : {backend_base_url, fallback_url}) {
    if (const auto origin = url_origin(url)) connect += " " + *origin;
  }
  return "default-src 'self'; "
         "script-src 'self' 'wasm-unsafe-eval'; "
         "style-src 'self' 'unsafe-inline'; "
         "img-src 'self' blob: data:; "
         "media-src 'self' blob: data:; "
         "font-src 'self' data:; "
         "connect-src " + connect + "; "
         "worker-src 'self' blob:; "
         "object-src 'none'; "
         "frame-src 'none'; "
         "base-uri 'none'; "
         "form-action 'none'";
}

bool navigation_allowed(std::string_view uri) { return is_document_uri(uri); }

}  // namespace nuvolet
