/*
 * Tells whether a host text means this machine itself: localhost in any letter case, or a loopback
 * IPv4 or IPv6 address, with or without square brackets; other names are not resolved.
 */
#include "nuvolet/common/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

namespace nuvolet::common {

bool is_loopback_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.size() == 9) {
    std::string lower(host);
    for (auto& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lower == "localhost") return true;
  }
  const std::string text(host);
  in_addr v4{};
  // The first byte alone decides for IPv4.
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace nuvolet::common
