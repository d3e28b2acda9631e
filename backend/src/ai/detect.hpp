// Local AI services that answer on this machine: Ollama (127.0.0.1:11434) and LM Studio
// (127.0.0.1:1234), asked in parallel with a short timeout.
#pragma once
#include <chrono>
#include <string>
#include <vector>

namespace nuvolet::backend {

struct LocalService {
  std::string provider;  // a preset id: "ollama", "lmstudio"
  std::string base_url;  // the service's OpenAI-compatible base, ".../v1"
  std::vector<std::string> models;
};

struct DetectHost {
  std::string provider;
  std::string address;  // "http://127.0.0.1:11434"
};

std::vector<DetectHost> default_detect_hosts();

// The services that answer within `wait`, in the order of `hosts`.
std::vector<LocalService> detect_local_services(const std::vector<DetectHost>& hosts,
                                                std::chrono::milliseconds wait = std::chrono::milliseconds(1500));

}  // namespace nuvolet::backend
