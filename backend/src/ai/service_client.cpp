/*
 * Cuts a base URL into the client's address and a path prefix, and builds from that address an
 * HTTP client that hands redirects back to its caller instead of following them.
 */
#include "ai/service_client.hpp"

#include <filesystem>

namespace nuvolet::backend {

bool split_base_url(const std::string& url, std::string* shp, std::string* path) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return false;
  std::string scheme = url.substr(0, scheme_end);
  if (scheme != "http" && scheme != "https") return false;
  auto path_start = url.find('/', scheme_end + 3);
  *shp = url.substr(0, path_start);
  *path = path_start == std::string::npos ? "" : url.substr(path_start);
  while (!path->empty() && path->back() == '/') path->pop_back();
  return shp->size() > scheme_end + 3;
}

std::unique_ptr<httplib::Client> service_client(const std::string& shp, const ServiceTimeouts& t) {
  auto client = std::make_unique<httplib::Client>(shp);
  client->set_connection_timeout(t.connect_seconds);
  client->set_read_timeout(t.read_seconds);
  client->set_write_timeout(t.write_seconds);
  client->set_follow_location(false);
  client->enable_server_certificate_verification(true);
  // Debian's bundle (ca-certificates); without it OpenSSL's default paths are used.
  static const char* kBundle = "/etc/ssl/certs/ca-certificates.crt";
  if (std::filesystem::exists(kBundle)) client->set_ca_cert_path(kBundle);
  return client;
}

}  // namespace nuvolet::backend
