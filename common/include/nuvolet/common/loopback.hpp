// Whether a host names this machine's loopback interface: the one rule the shell (may it start a
// backend for an address?) and the backend (may it listen there, is a request addressed to it?)
// share. The document's copy of the rule (frontend/core/loopback.ts) is checked against the same
// table of hosts (common/tests/loopback-hosts.json).
#pragma once

#include <string_view>

namespace nuvolet::common {

// "localhost" (any case), an IPv4 address in 127.0.0.0/8 written as a dotted quad, or the IPv6
// loopback address, with or without brackets.
bool is_loopback_host(std::string_view host);

}  // namespace nuvolet::common
