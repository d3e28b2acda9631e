// How route handlers answer: JSON bodies, error answers with a `detail`, and the guard that
// turns exceptions into those answers.
#pragma once
#include <httplib.h>

#include <exception>
#include <nlohmann/json.hpp>
#include <string>

#include "http/validation.hpp"

namespace nuvolet::backend {

void send_json(httplib::Response& res, const nlohmann::json& body, int status = 200);
void send_error(httplib::Response& res, int status, const std::string& detail);
void log_request_failure(const std::exception& e);

// Runs a handler; outside-input errors become their 4xx answer, anything else a 500.
template <typename F>
void guarded(httplib::Response& res, F&& f) {
  try {
    f();
  } catch (const ApiError& e) {
    send_error(res, e.status, e.what());
  } catch (const std::exception& e) {
    log_request_failure(e);
    send_error(res, 500, "The backend could not complete the request.");
  }
}

}  // namespace nuvolet::backend
