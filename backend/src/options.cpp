/*
 * Builds the backend's settings from defaults, then environment variables, then command-line
 * arguments, each later source replacing or adding to the earlier. Small helpers parse numbers,
 * origins and service addresses; a bad value ends parsing with a message. Checks that depend on
 * the whole command line come after the loop: the data folder, the request token and the rule
 * against listening beyond loopback. No options are returned unless all of them pass.
 */
#include "options.hpp"

#include <cstdio>
#include <algorithm>
#include <cstdlib>

#include "ai/service_client.hpp"
#include "store/data_dir.hpp"
#include "nuvolet/common/backend_token.hpp"
#include "nuvolet/common/loopback.hpp"

namespace nuvolet::backend {

namespace {

// An unset variable and an empty one look the same to the callers.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::optional<int> parse_int(const std::string& s, int min, int max) {
  // Nine digits at most keep the sum below from overflowing: 999999999 still fits a 32-bit int.
  // Signs and spaces are refused as non-digits.
  if (s.empty() || s.size() > 9) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v < min || v > max) return std::nullopt;
  return v;
}

// Origins are compared as exact text, and browsers send them without a trailing slash, so slashes
// and outer spaces are stripped. Empty and repeated ones are dropped.
void add_origin(Options& o, std::string origin) {
  while (!origin.empty() && (origin.back() == ' ' || origin.back() == '/')) origin.pop_back();
  while (!origin.empty() && origin.front() == ' ') origin.erase(0, 1);
  if (origin.empty()) return;
  for (auto& existing : o.allowed_origins)
    if (existing == origin) return;
  o.allowed_origins.push_back(origin);
}

// "ollama=URL,lmstudio=URL": replaces the addresses of the local services named.
bool set_detect_hosts(Options& o, const std::string& text, std::string* error) {
  // Empty text runs no step and keeps the defaults, so an unset variable is fine. An empty item
  // between two commas names no service and is an error.
  for (size_t start = 0, comma; start < text.size(); start = comma + 1) {
    comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    std::string item = text.substr(start, comma - start);
    auto eq = item.find('=');
    // An item without "=" becomes a name with an empty URL, which the check below refuses.
    std::string name = item.substr(0, eq), url = eq == std::string::npos ? "" : item.substr(eq + 1);
    std::string shp, path;
    auto host = std::find_if(o.detect_hosts.begin(), o.detect_hosts.end(), [&](auto& h) { return h.provider == name; });
    // The split serves only as a test of the URL; its parts are not used, and the address is
    // stored whole.
    if (host == o.detect_hosts.end() || !split_base_url(url, &shp, &path)) {
      *error = "--detect-hosts takes ollama=URL,lmstudio=URL with http(s) URLs";
      return false;
    }
    host->address = url;
  }
  return true;
}

}  // namespace

std::optional<Options> parse_options(int argc, const char* const* argv, std::string* error, bool* help) {
  Options o;
  *help = false;
  int token_fd = -1;
  o.catalog_dir = env("NUVOLET_CATALOG_DIR");
  // The <= gives one pass even for an empty variable, whose empty piece add_origin ignores. The
  // last piece sets comma to the size, so start passes it and the loop ends.
  for (size_t start = 0, comma; start <= env("NUVOLET_ALLOWED_ORIGINS").size(); start = comma + 1) {
    std::string all = env("NUVOLET_ALLOWED_ORIGINS");
    comma = all.find(',', start);
    if (comma == std::string::npos) comma = all.size();
    add_origin(o, all.substr(start, comma - start));
  }
  o.chat.llm.base_url = env("NUVOLET_LLM_BASE_URL");
  o.chat.llm.model = env("NUVOLET_LLM_MODEL");
  o.chat.llm.api_key = env("NUVOLET_LLM_API_KEY");
  o.speech.base_url = env("NUVOLET_TTS_BASE_URL");
  o.speech.model = env("NUVOLET_TTS_MODEL");
  // Assigned only when set, so that an empty variable does not wipe the voice the configuration
  // starts with.
  if (std::string voice = env("NUVOLET_TTS_VOICE"); !voice.empty()) o.speech.voice = voice;
  o.speech.api_key = env("NUVOLET_TTS_API_KEY");
  if (!set_detect_hosts(o, env("NUVOLET_DETECT_HOSTS"), error)) return std::nullopt;
  o.weather.forecast_url = env("NUVOLET_WEATHER_URL");
  o.weather.geocoding_url = env("NUVOLET_GEOCODING_URL");

  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the value from "--port=80" or from the argument after "--port". The second form
    // advances i, so call it at most once per argument, and only for options that take a value.
    auto value = [&]() -> std::optional<std::string> {
      if (auto eq = arg.find('='); eq != std::string::npos && arg.rfind("--", 0) == 0) {
        std::string v = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
        return v;
      }
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    std::string name = arg.substr(0, arg.find('='));
    if (name == "--help" || name == "-h") {
      *help = true;
      return std::nullopt;
    }
    if (name == "--allow-remote") {
      o.allow_remote = true;
      continue;
    }
    // Names are checked before a value is fetched, so an unknown last argument is reported as
    // unknown rather than as lacking a value.
    if (name != "--host" && name != "--port" && name != "--data-dir" && name != "--catalog-dir" &&
        name != "--allow-origin" && name != "--threads" && name != "--pace-ms" && name != "--token-fd" &&
        name != "--detect-hosts") {
      *error = "unknown option " + name;
      return std::nullopt;
    }
    auto v = value();
    if (!v) {
      *error = name + " needs a value";
      return std::nullopt;
    }
    if (name == "--host") o.host = *v;
    else if (name == "--port") {
      auto p = parse_int(*v, 0, 65535);
      if (!p) {
        *error = "--port must be a number from 0 to 65535";
        return std::nullopt;
      }
      o.port = *p;
    } else if (name == "--data-dir") o.home = std::filesystem::absolute(*v);
    else if (name == "--catalog-dir") o.catalog_dir = *v;
    else if (name == "--token-fd") {
      // Descriptors 0 to 2 are the standard streams.
      auto fd = parse_int(*v, 3, 1 << 20);
      if (!fd) {
        *error = "--token-fd must be a descriptor number from 3";
        return std::nullopt;
      }
      // Only remembered here: the descriptor is read after the loop, once the other arguments have
      // proved valid, and the last one given wins.
      token_fd = *fd;
    }
    else if (name == "--allow-origin") add_origin(o, *v);
    else if (name == "--threads") {
      auto t = parse_int(*v, 4, 1024);
      if (!t) {
        *error = "--threads must be a number from 4 to 1024";
        return std::nullopt;
      }
      o.threads = *t;
    } else if (name == "--detect-hosts") {
      // Applied over the environment's choice, service by service: naming one leaves the other's
      // address as it was.
      if (!set_detect_hosts(o, *v, error)) return std::nullopt;
    } else if (name == "--pace-ms") {
      auto t = parse_int(*v, 0, 2000);
      if (!t) {
        *error = "--pace-ms must be a number from 0 to 2000";
        return std::nullopt;
      }
      o.chat.pace_ms = *t;
    }
  }
  // The default home is looked up only without --data-dir, so a failure to find one does not
  // matter when a folder was given.
  if (o.home.empty()) {
    std::string why;
    auto home = default_home(&why);
    if (!home) {
      *error = "cannot name the data folder (" + why + "); pass --data-dir";
      return std::nullopt;
    }
    o.home = *home;
  }
  // Resolves a relative path from either source against the current directory now, so a later
  // change of directory cannot move it.
  if (!o.catalog_dir.empty()) o.catalog_dir = std::filesystem::absolute(o.catalog_dir);
  common::BackendToken token =
      token_fd >= 0 ? common::read_token_from_descriptor(token_fd) : common::load_backend_token();
  if (!token.ok) {
    *error = "no secret for requests (" + token.error + ")";
    return std::nullopt;
  }
  // A notice accompanies a usable token, so it is printed and startup goes on.
  if (!token.notice.empty()) std::fprintf(stderr, "nuvolet-backend: %s\n", token.notice.c_str());
  o.token = std::move(token.token);
  // Tested after the loop so that --allow-remote may come before or after --host.
  if (!common::is_loopback_host(o.host) && !o.allow_remote) {
    *error = "refusing to listen on the non-loopback address " + o.host + " without --allow-remote";
    return std::nullopt;
  }
  return o;
}

}  // namespace nuvolet::backend
