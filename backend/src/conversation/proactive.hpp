// Lines the companion says on its own: a follow-up on something the user said recently, and a
// weather line from an Open-Meteo-style forecast service.
#pragma once
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "store/workspace.hpp"

namespace nuvolet::backend {

struct WeatherConfig {
  std::string forecast_url;   // NUVOLET_WEATHER_URL, e.g. https://api.open-meteo.com/v1/forecast
  std::string geocoding_url;  // NUVOLET_GEOCODING_URL, e.g. https://geocoding-api.open-meteo.com/v1/search
  int cache_seconds = 1800;
};

struct Coordinates {
  double latitude = 0;
  double longitude = 0;
};

// A follow-up on the newest user message of the last three days (older than an hour) that
// touches a care topic; "" when there is none.
std::string followup_line(const std::vector<ChatMessage>& user_messages_newest_first, TimePoint now,
                          const std::string& address);

// The line for a forecast answer ({"current": {...}, "daily": {...}}); "" when it has no temperature.
std::string weather_line(const std::string& location, const nlohmann::json& forecast);
std::optional<Coordinates> known_city(const std::string& name);
std::string percent_encode(std::string_view text);

class Proactive {
 public:
  Proactive(Workspace& workspace, Clock clock, WeatherConfig weather)
      : workspace_(workspace), clock_(std::move(clock)), weather_(std::move(weather)) {}
  std::string followup();
  std::string weather(const std::string& location);

 private:
  std::optional<Coordinates> locate(const std::string& location);
  Workspace& workspace_;
  Clock clock_;
  WeatherConfig weather_;
  std::mutex cache_mutex_;
  std::map<std::string, std::pair<TimePoint, std::string>> cache_;
};

}  // namespace nuvolet::backend
