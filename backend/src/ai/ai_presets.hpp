// The presets of the AI services (common/ai-providers.json, embedded at build time): each
// provider's id, label, base URL and whether it needs a key.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace nuvolet::backend {

// The services the user configures on the AI service page.
enum class AiService { llm, speech };

std::string_view service_name(AiService service);  // "llm", "speech"

struct AiPreset {
  std::string id;
  std::string label;
  std::string base_url;  // "" for a custom or built-in one
  bool needs_key = false;
  bool local = false;
  std::string model_hint;
  std::string voice_hint;
};

const std::vector<AiPreset>& presets(AiService service);
// nullptr when the table has no preset of this id for the service.
const AiPreset* find_preset(AiService service, std::string_view id);

}  // namespace nuvolet::backend
