// Where the API keys of the AI services are kept: the desktop's Secret Service (libsecret) when
// the session has one, else a file of the data folder that only the user may read
// (keys/ai-keys.json, mode 0600, moved with the data folder). Keys are never logged.
#pragma once
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ai/ai_presets.hpp"

namespace nuvolet::backend {

enum class KeyPlace { secret_service, file };
std::string_view key_place_name(KeyPlace place);  // "secret-service", "file"

// The key file inside a data folder.
std::filesystem::path key_file(const std::filesystem::path& data_dir);

struct StoredKey {
  std::string key;
  KeyPlace place = KeyPlace::file;
};

class KeyStore {
 public:
  // `use_secret_service` false keeps every key in the file (tests, and sessions without a bus).
  explicit KeyStore(bool use_secret_service);

  // Where a key saved now goes: the Secret Service when the session's bus offers one.
  KeyPlace place();
  // `ref` names this data folder's keys in the Secret Service (kept in its database).
  std::optional<StoredKey> get(const std::filesystem::path& data_dir, const std::string& ref, AiService service);
  // Saves the key where place() says (the file when the Secret Service refuses it) and removes
  // any copy from the other place. Returns where it went. Throws std::runtime_error on failure.
  KeyPlace put(const std::filesystem::path& data_dir, const std::string& ref, AiService service, const std::string& key);
  void remove(const std::filesystem::path& data_dir, const std::string& ref, AiService service);

 private:
  bool secret_service_available();
  std::mutex mutex_;
  bool use_secret_service_;
  std::optional<bool> available_;  // probed once, on first use
};

}  // namespace nuvolet::backend
