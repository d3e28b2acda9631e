/*
 * Checks the two answers that keep a window inside its own document: the content security policy
 * built from the backend addresses, and whether a URI may be opened. Both are tested through
 * tables of inputs. Policies are searched for whole directives instead of being compared in full,
 * so other directives can change without touching these tests.
 */
#include "nuvolet/document_policy.hpp"

#include <gtest/gtest.h>

namespace nuvolet {
namespace {

TEST(DocumentPolicy, ConnectionsGoToTheDocumentAndTheConfiguredBackendOnly) {
  // Each expected text ends with its semicolon, so a match also proves that no further source
  // follows in connect-src. An address is cut to scheme, host and port, in lower case; one that is
  // refused leaves just 'self'.
  const std::pair<const char*, const char*> cases[] = {
      {"http://127.0.0.1:8080", "connect-src 'self' http://127.0.0.1:8080;"},
      {"http://127.0.0.1:8080/companion/", "connect-src 'self' http://127.0.0.1:8080;"},
      {"HTTPS://Companion.Example.com/api?x=1", "connect-src 'self' https://companion.example.com;"},
      {"http://[::1]:9000", "connect-src 'self' http://[::1]:9000;"},
      // Nothing outside an origin's characters reaches the policy.
      {"http://127.0.0.1:8080; script-src *", "connect-src 'self';"},
      {"http://user@127.0.0.1:8080", "connect-src 'self';"},
      {"ftp://127.0.0.1", "connect-src 'self';"},
      {"not a url", "connect-src 'self';"},
  };
  for (const auto& [url, connect] : cases) {
    SCOPED_TRACE(url);
    const std::string policy = document_content_security_policy(url);
    EXPECT_NE(policy.find(connect), std::string::npos) << policy;
    EXPECT_NE(policy.find("script-src 'self' 'wasm-unsafe-eval';"), std::string::npos) << policy;
    EXPECT_NE(policy.find("frame-src 'none';"), std::string::npos) << policy;
    // "wasm-" is five characters long, so the first "unsafe-eval'" must be the tail of the wasm
    // token. A plain 'unsafe-eval' placed before it would be found first and break the sum.
    EXPECT_EQ(policy.find("unsafe-eval'"), policy.find("wasm-unsafe-eval'") + 5) << "no plain unsafe-eval";
  }
}

TEST(DocumentPolicy, TheFallbackAddressOfTheShellsOwnBackendIsReachableToo) {
  const std::string policy = document_content_security_policy("http://127.0.0.1:8080", "http://127.0.0.1:41234");
  EXPECT_NE(policy.find("connect-src 'self' http://127.0.0.1:8080 http://127.0.0.1:41234;"), std::string::npos) << policy;
  EXPECT_NE(document_content_security_policy("http://127.0.0.1:8080", "").find("connect-src 'self' http://127.0.0.1:8080;"),
            std::string::npos);
}

TEST(DocumentPolicy, WindowsNavigateOnlyWithinTheDocument) {
  // "localhost.evil" begins with the allowed host, so comparing a prefix that stops at "localhost"
  // would let it through.
  const std::pair<const char*, bool> cases[] = {
      {"nuvolet://localhost/index.html", true},
      {"nuvolet://localhost/render-check.html?model=x", true},
      {"nuvolet://localhost.evil/index.html", false},
      {"http://127.0.0.1:8080/live2d/imported/x.html", false},
      {"https://example.com/", false},
      {"about:blank", false},
      {"data:text/html,<script>1</script>", false},
  };
  for (const auto& [uri, allowed] : cases) EXPECT_EQ(navigation_allowed(uri), allowed) << uri;
}

}  // namespace
}  // namespace nuvolet
