// The models a service offers: GET {base_url}/models, in the OpenAI shape ({"data": [{"id"}]})
// or Ollama's ({"models": [{"name"}]}).
#pragma once
#include <string>
#include <variant>
#include <vector>

#include "ai/service_client.hpp"
#include "ai/service_failure.hpp"

namespace nuvolet::backend {

// The model names of a /models body in any of the shapes services send; nullopt for another body.
std::optional<std::vector<std::string>> parse_model_list(std::string_view body);

using ModelListResult = std::variant<std::vector<std::string>, ServiceFailure>;
// GET {base_url}{path}; the key, when given, as a bearer token.
ModelListResult fetch_models(const std::string& base_url, const std::string& api_key, const ServiceTimeouts& timeouts,
                             const std::string& path = "/models");


}  // namespace nuvolet::backend
