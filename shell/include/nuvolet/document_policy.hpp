// What the document may load and where it may go: the content security policy the shell serves
// the document with, and the navigation rule of its windows.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nuvolet {

// "http://host:port" of an http or https URL; nullopt for another scheme, user information or a
// host of characters that have no place in a policy.
std::optional<std::string> url_origin(std::string_view url);

// The policy for the document talking to the backend at `backend_base_url`: scripts only from the
// document's own origin (its WebAssembly runtime compiled from bytes), connections to its origin
// and the backend's, pictures and sounds from its origin or made in the page (blob:, data:), no
// frames, plugins, forms or base URL. `fallback_url`, when given, is where the shell may start its
// own backend instead (another program holding the default address): connections may go there too.
std::string document_content_security_policy(std::string_view backend_base_url, std::string_view fallback_url = {});

// Whether a window may navigate to `uri`: only to the document's own origin.
bool navigation_allowed(std::string_view uri);

}  // namespace nuvolet
