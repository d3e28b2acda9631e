// One way to reach an outside AI service: the base URL split into address and path prefix, an
// HTTP(S) client that verifies certificates against the system's store, and the timeouts.
#pragma once
#include <httplib.h>

#include <memory>
#include <string>

namespace nuvolet::backend {

// Splits "scheme://host[:port][/path]" into the client address and the path prefix (without a
// trailing slash). False for anything but http(s) with a host.
bool split_base_url(const std::string& url, std::string* scheme_host_port, std::string* path);

struct ServiceTimeouts {
  int connect_seconds = 10;
  int read_seconds = 60;   // the longest silence between two reads
  int write_seconds = 30;
};

// A client for "scheme://host[:port]"; https verifies the peer with the system's CA store.
std::unique_ptr<httplib::Client> service_client(const std::string& scheme_host_port, const ServiceTimeouts& timeouts);

}  // namespace nuvolet::backend
