/*
 * Asks a list of local addresses for their models and returns the services that gave a list.
 * detect_local_services runs one probe per host on its own thread and collects the futures in host
 * order, so a fast answer does not change the order. A probe whose attempts all fail yields
 * nullopt and is left out.
 */
#include "ai/detect.hpp"

#include <future>

#include "ai/model_list.hpp"

namespace nuvolet::backend {

std::vector<DetectHost> default_detect_hosts() {
  return {{"ollama", "http://127.0.0.1:11434"}, {"lmstudio", "http://127.0.0.1:1234"}};
}

namespace {

std::optional<LocalService> probe(const DetectHost& host, std::chrono::milliseconds wait) {
  // Rounds up to whole seconds, with one as the minimum: 1500 ms gives (1500 + 999) / 1000 = 2.
  int seconds = std::max<int>(1, static_cast<int>((wait.count() + 999) / 1000));
  ServiceTimeouts timeouts{seconds, seconds, seconds};
  std::string base = host.address;
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto result = fetch_models(base + "/v1", "", timeouts);
  // Ollama before its OpenAI-compatible list: its own.
  if (std::holds_alternative<ServiceFailure>(result) && host.provider == "ollama")
    if (auto native = fetch_models(base, "", timeouts, "/api/tags"); std::holds_alternative<std::vector<std::string>>(native))
      result = native;
  auto* models = std::get_if<std::vector<std::string>>(&result);
  // An empty list still counts as an answer, so a service without models is reported.
  if (!models) return std::nullopt;
  return LocalService{host.provider, base + "/v1", *models};
}

}  // namespace

std::vector<LocalService> detect_local_services(const std::vector<DetectHost>& hosts, std::chrono::milliseconds wait) {
  std::vector<std::future<std::optional<LocalService>>> probes;
  for (auto& h : hosts) probes.push_back(std::async(std::launch::async, probe, h, wait));
  std::vector<LocalService> found;
  for (auto& p : probes)
    if (auto s = p.get()) found.push_back(std::move(*s));
  return found;
}

}  // namespace nuvolet::backend
