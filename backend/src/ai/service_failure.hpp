// What went wrong with an outside AI service (chat, speech, transcription), as one kind and a
// sentence in Chinese for the user. The chat stream, the plain reply, the connection test and
// the model list all report failures in these terms.
#pragma once
#include <httplib.h>

#include <optional>
#include <string>
#include <string_view>

namespace nuvolet::backend {

enum class FailureKind {
  auth,          // 401 / 403: the key was refused
  not_found,     // 404, or the service says the model does not exist
  rate_limited,  // 429: too many requests, or no credit left
  unreachable,   // connection refused, name not found, no route
  timeout,       // no answer in time
  certificate,   // TLS verification failed
  server,        // 5xx, or an error object from the service
  bad_response,  // not an OpenAI-compatible answer (HTML, another body)
  cut_off,       // a stream that broke off before the reply was finished
};

struct ServiceFailure {
  FailureKind kind = FailureKind::server;
  std::string detail;  // Chinese, for the user; never holds a key
};

std::string_view kind_name(FailureKind kind);
std::optional<FailureKind> kind_from_name(std::string_view name);

// The service's own message in an error body ({"error": {"message": ...}}, {"error": "..."},
// {"message": ...}, {"detail": ...}), cut to a readable length; "" when there is none.
std::string service_message(std::string_view body);

// A non-2xx answer: the kind by status (and by the body where a service reports a missing model
// with another status), the detail naming the status and the service's own message.
ServiceFailure failure_from_status(int status, std::string_view body);

// A request that got no answer: refused, unresolved, timed out, TLS refused.
ServiceFailure failure_from_transport(httplib::Error error);

// An error object inside an otherwise successful (200) stream or body.
ServiceFailure failure_from_error_object(std::string_view body);

// The answer was not what an OpenAI-compatible service sends (`what` says what was expected).
ServiceFailure bad_response(std::string_view what);

// `text` with every occurrence of the key masked: some services quote a refused key back in
// their error message, and a detail goes to the page, the history and the log.
std::string without_key(std::string text, const std::string& key);

// The stream ended, or broke, before the reply was finished.
ServiceFailure cut_off(std::string_view cause);

}  // namespace nuvolet::backend
