/*
 * Writes JSON and error answers into an httplib response and logs failed requests to stderr.
 */
#include "http/http_answers.hpp"

#include <iostream>

namespace nuvolet::backend {

using nlohmann::json;

void send_json(httplib::Response& res, const json& body, int status) {
  res.status = status;
  // Invalid UTF-8 becomes U+FFFD here; with the default handler dump would throw instead.
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json; charset=utf-8");
}

void send_error(httplib::Response& res, int status, const std::string& detail) {
  res.headers.erase("Content-Type");
  send_json(res, {{"detail", detail}}, status);
}

void log_request_failure(const std::exception& e) {
  std::cerr << "nuvolet-backend: request failed: " << e.what() << "\n";
}

}  // namespace nuvolet::backend
