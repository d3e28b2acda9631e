/*
 * Parses the embedded JSON table once, on first use, and answers lookups from that one copy, so
 * the references and pointers handed out stay valid while the program runs.
 */
#include "ai/ai_presets.hpp"

#include <nlohmann/json.hpp>
#include <stdexcept>

namespace nuvolet::backend {

namespace {

#include "ai_providers.inc"

// A row without an id or label throws, as does a missing list; the other members fall back to
// empty or false.
std::vector<AiPreset> read_list(const nlohmann::json& table, const char* list) {
  std::vector<AiPreset> out;
  for (auto& row : table.at(list)) {
    AiPreset p;
    p.id = row.at("id").get<std::string>();
    p.label = row.at("label").get<std::string>();
    p.base_url = row.value("base_url", "");
    p.needs_key = row.value("needs_key", false);
    p.local = row.value("local", false);
    p.model_hint = row.value("model_hint", "");
    p.voice_hint = row.value("voice_hint", "");
    out.push_back(std::move(p));
  }
  return out;
}

struct Table {
  std::vector<AiPreset> llm, speech;
};

const Table& table() {
  // Initialization of a function-local static is thread-safe, so concurrent first calls still
  // parse once.
  static const Table t = [] {
    auto doc = nlohmann::json::parse(kAiProvidersJson);
    return Table{read_list(doc, "llm"), read_list(doc, "speech")};
  }();
  return t;
}

}  // namespace

std::string_view service_name(AiService service) { return service == AiService::llm ? "llm" : "speech"; }

const std::vector<AiPreset>& presets(AiService service) {
  return service == AiService::llm ? table().llm : table().speech;
}

const AiPreset* find_preset(AiService service, std::string_view id) {
  for (auto& p : presets(service))
    if (p.id == id) return &p;
  return nullptr;
}

}  // namespace nuvolet::backend
