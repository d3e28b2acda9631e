/*
 * Fetches a service's model list and reduces it to plain names. fetch_models sends the GET and
 * turns a bad URL, a transport error, a status outside 2xx or an unknown body into a
 * ServiceFailure; parse_model_list does the reading and can be used alone.
 */
#include "ai/model_list.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/utf8.hpp"

namespace nuvolet::backend {

using nlohmann::json;

std::optional<std::vector<std::string>> parse_model_list(std::string_view body) {
  json doc = json::parse(body, nullptr, false);
  const json* list = nullptr;
  if (doc.is_array()) list = &doc;
  else if (doc.is_object()) {
    // "data" is tried before "models", and a member that is not an array is passed over. An empty
    // array is a valid list with no names, unlike nullopt.
    for (const char* member : {"data", "models"})
      if (auto it = doc.find(member); it != doc.end() && it->is_array()) {
        list = &*it;
        break;
      }
  }
  if (!list) return std::nullopt;
  std::vector<std::string> names;
  for (auto& item : *list) {
    std::string name;
    if (item.is_string()) name = item.get<std::string>();
    else if (item.is_object())
      for (const char* member : {"id", "name", "model"})
        if (auto it = item.find(member); it != item.end() && it->is_string()) {
          // The first member holding a string wins: {"id": 5, "name": "a"} gives "a".
          name = it->get<std::string>();
          break;
        }
    name = utf8::trim(name);
    if (name.empty() || !utf8::valid(name) || name.size() > 256) continue;
    // Duplicates are dropped while the service's order is kept.
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  return names;
}

ModelListResult fetch_models(const std::string& base_url, const std::string& api_key, const ServiceTimeouts& timeouts,
                             const std::string& path) {
  std::string shp, prefix;
  if (!split_base_url(base_url, &shp, &prefix)) return bad_response("服务地址不是 http(s) 地址");
  auto client = service_client(shp, timeouts);
  httplib::Headers headers = {{"Accept", "application/json"}};
  if (!api_key.empty()) headers.emplace("Authorization", "Bearer " + api_key);
  auto res = client->Get(prefix + path, headers);
  if (!res) return failure_from_transport(res.error());
  if (res->status < 200 || res->status >= 300) {
    ServiceFailure f = failure_from_status(res->status, res->body);
    // An error body may repeat the key that was sent.
    f.detail = without_key(f.detail, api_key);
    return f;
  }
  auto names = parse_model_list(res->body);
  if (!names) return bad_response("模型列表不是 JSON 的 data 或 models 列表");
  return *names;
}


}  // namespace nuvolet::backend
