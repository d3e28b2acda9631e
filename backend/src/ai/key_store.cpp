/*
 * Keeps one API key per service, either in the Secret Service through libsecret or in a JSON file
 * of the data folder. The public methods of KeyStore lock mutex_ and then ask
 * secret_service_available(), whose first answer holds for the life of the object. get and put
 * fall back to the file, and remove clears both places. In the Secret Service a key is found by
 * `ref` and service name, in the file by service name alone.
 */
#include "ai/key_store.hpp"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "nuvolet/common/atomic_file.hpp"
#include "nuvolet/common/data_folder.hpp"

namespace nuvolet::backend {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Static, so the returned pointer stays valid. The attribute names must match those passed to the
// lookup, store and clear calls, and the null entry ends the list.
const SecretSchema* schema() {
  static const SecretSchema s = {"com.nuvolet.desktop.ApiKey",
                                 SECRET_SCHEMA_NONE,
                                 {{"ref", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Takes ownership of the error and frees it, so callers must not use it afterwards; null is
// accepted.
std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

json read_key_file(const fs::path& data_dir) {
  std::ifstream in(key_file(data_dir), std::ios::binary);
  if (!in) return json::object();
  std::stringstream buf;
  buf << in.rdbuf();
  // With exceptions off, malformed text yields a discarded value, which the is_object() check
  // turns away just like an array or a number.
  json doc = json::parse(buf.str(), nullptr, false);
  if (!doc.is_object()) {
    std::cerr << "nuvolet-backend: ignoring an unreadable key file in the data folder\n";
    return json::object();
  }
  return doc;
}

void write_key_file(const fs::path& data_dir, const json& doc) {
  fs::path file = key_file(data_dir);
  if (auto ec = common::create_private_folders(file.parent_path()))
    throw std::runtime_error("cannot create the key folder: " + ec.message());
  // Once the last key is erased the file itself goes; one that is already absent is no error.
  if (doc.empty()) {
    std::error_code ec;
    fs::remove(file, ec);
    return;
  }
  if (std::string why = common::write_file_atomically(file, doc.dump()); !why.empty())
    throw std::runtime_error("cannot write the key file: " + why);
  // A replaced file keeps its mode; this one stays the user's alone whatever it had.
  ::chmod(file.c_str(), 0600);
}

std::string service_attr(AiService service) { return std::string(service_name(service)); }

}  // namespace

std::string_view key_place_name(KeyPlace place) { return place == KeyPlace::secret_service ? "secret-service" : "file"; }

fs::path key_file(const fs::path& data_dir) { return data_dir / "keys" / "ai-keys.json"; }

KeyStore::KeyStore(bool use_secret_service) : use_secret_service_(use_secret_service) {}

// The caller must hold mutex_, because available_ is read and written here without a lock of its
// own.
bool KeyStore::secret_service_available() {
  if (available_) return *available_;
  // Set before the checks, so each early return leaves a remembered "no" and the probe is not
  // repeated; only the end of the method turns it into true.
  available_ = false;
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!use_secret_service_ || !bus || !*bus) return false;
  GError* error = nullptr;
  SecretService* service =
      secret_service_get_sync(static_cast<SecretServiceFlags>(SECRET_SERVICE_OPEN_SESSION), nullptr, &error);
  if (!service) {
    std::cerr << "nuvolet-backend: no Secret Service on the session bus (" << take_error(error)
              << "); API keys are kept in the data folder\n";
    return false;
  }
  g_object_unref(service);
  available_ = true;
  return true;
}

KeyPlace KeyStore::place() {
  std::lock_guard lock(mutex_);
  return secret_service_available() ? KeyPlace::secret_service : KeyPlace::file;
}

std::optional<StoredKey> KeyStore::get(const fs::path& data_dir, const std::string& ref, AiService service) {
  std::lock_guard lock(mutex_);
  if (secret_service_available()) {
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "ref", ref.c_str(), "service",
                                                service_attr(service).c_str(), nullptr);
    // A null secret without an error means that no such key is stored. Both that and a failed
    // lookup go on to the file, where a key may have been put while the service was unavailable.
    if (secret) {
      // The text is copied into the result before libsecret's buffer is freed.
      StoredKey out{secret, KeyPlace::secret_service};
      secret_password_free(secret);
      return out;
    }
    if (error) std::cerr << "nuvolet-backend: reading a key from the Secret Service failed (" << take_error(error) << ")\n";
  }
  json doc = read_key_file(data_dir);
  // An empty string or a value of another type counts as no key.
  if (auto k = doc.find(service_attr(service)); k != doc.end() && k->is_string() && !k->get_ref<const std::string&>().empty())
    return StoredKey{k->get<std::string>(), KeyPlace::file};
  return std::nullopt;
}

KeyPlace KeyStore::put(const fs::path& data_dir, const std::string& ref, AiService service, const std::string& key) {
  std::lock_guard lock(mutex_);
  std::string name = service_attr(service);
  if (secret_service_available()) {
    GError* error = nullptr;
    std::string label = "Nuvolet API key (" + name + ")";
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), key.c_str(), nullptr,
                                             &error, "ref", ref.c_str(), "service", name.c_str(), nullptr);
    // The file copy is erased only after the store succeeded, so a refusal never loses the key
    // that was there. The file is rewritten only if it held this service's key.
    if (ok) {
      json doc = read_key_file(data_dir);
      if (doc.erase(name)) write_key_file(data_dir, doc);
      return KeyPlace::secret_service;
    }
    std::cerr << "nuvolet-backend: the Secret Service did not keep the key (" << take_error(error)
              << "); it is kept in the data folder\n";
    // An older key there would otherwise be found first.
    secret_password_clear_sync(schema(), nullptr, nullptr, "ref", ref.c_str(), "service", name.c_str(), nullptr);
  }
  // Read, change and write under the lock keeps the other services' entries and stops two calls on
  // this object from overwriting each other's change.
  json doc = read_key_file(data_dir);
  doc[name] = key;
  write_key_file(data_dir, doc);
  return KeyPlace::file;
}

void KeyStore::remove(const fs::path& data_dir, const std::string& ref, AiService service) {
  std::lock_guard lock(mutex_);
  std::string name = service_attr(service);
  if (secret_service_available()) {
    GError* error = nullptr;
    secret_password_clear_sync(schema(), nullptr, &error, "ref", ref.c_str(), "service", name.c_str(), nullptr);
    if (error) std::cerr << "nuvolet-backend: removing a key from the Secret Service failed (" << take_error(error) << ")\n";
  }
  // The file is handled even after the Secret Service was cleared, since get would otherwise find
  // a copy left there.
  json doc = read_key_file(data_dir);
  if (doc.erase(name)) write_key_file(data_dir, doc);
}

}  // namespace nuvolet::backend
