/*
 * Produces two unprompted lines: a question about something the user wrote in the last 72 hours,
 * and a remark on today's weather. Proactive reads the messages and the form of address from the
 * store and hands them to followup_line, which itself touches neither store nor network. For the
 * weather it turns a place name into coordinates, fetches a forecast as JSON and lets weather_line
 * phrase it, keeping the finished line per location under cache_mutex_. A failed lookup or fetch
 * ends in nullopt or an empty string, meaning there is nothing to say.
 */
#include "conversation/proactive.hpp"

#include <httplib.h>

#include <cmath>
#include <cstdio>

#include "ai/openai_provider.hpp"
#include "base/utf8.hpp"

namespace nuvolet::backend {

using nlohmann::json;

namespace {

// Plain byte search without case folding: "ddl" is found in "明天ddl" but not in "明天DDL".
bool has_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (text.find(w) != std::string_view::npos) return true;
  return false;
}

// Parses the ISO text written by iso_time.
std::optional<TimePoint> parse_iso(const std::string& s) {
  std::tm tm{};
  int ms = 0;
  // Six converted fields reach as far as the seconds, so text without milliseconds still parses
  // with ms left at 0, while an empty string is rejected.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &ms) < 6)
    return std::nullopt;
  // std::tm counts years from 1900 and months from 0, so 2026-12 becomes 126 and 11. timegm reads
  // the fields as UTC, as the Z demands; mktime would shift the result by the local zone.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(ms);
}

int local_day_number(TimePoint t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return (tm.tm_year + 1900) * 400 + tm.tm_yday;
}

std::optional<json> fetch_json(const std::string& url) {
  std::string shp, path;
  auto q = url.find('?');
  // Without a query q is npos and substr takes the whole URL; otherwise the query is cut off here
  // and put back behind the path for the request.
  if (!split_base_url(url.substr(0, q), &shp, &path)) return std::nullopt;
  auto client = service_client(shp, {5, 8, 8});
  auto res = client->Get((path.empty() ? "/" : path) + (q == std::string::npos ? "" : url.substr(q)));
  if (!res || res->status != 200) return std::nullopt;
  // With exceptions switched off, malformed JSON comes back as a discarded value and is refused
  // along with answers that are not objects.
  json j = json::parse(res->body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// Reads obj[group][field], or its first element when the field is a list. A missing key, a wrong
// type, a null or an empty list gives nullopt instead of an exception, so weather_line can simply
// leave that part out.
std::optional<double> number_at(const json& obj, const char* group, const char* field, bool first_of_list = false) {
  auto g = obj.find(group);
  if (g == obj.end() || !g->is_object()) return std::nullopt;
  auto f = g->find(field);
  if (f == g->end()) return std::nullopt;
  if (first_of_list) {
    if (!f->is_array() || f->empty() || !(*f)[0].is_number()) return std::nullopt;
    return (*f)[0].get<double>();
  }
  if (!f->is_number()) return std::nullopt;
  return f->get<double>();
}

// A code outside the listed values gives "", and weather_line then names no condition: 66 counts
// as 有大雨, 4 yields nothing.
std::string condition_words(int code) {
  if (code == 0) return "晴";
  if (code == 1) return "晴间多云";
  if (code == 2) return "多云";
  if (code == 3) return "阴天";
  if (code == 45 || code == 48) return "有雾";
  if (code >= 51 && code <= 57) return "有毛毛雨";
  if (code == 61 || code == 80) return "有小雨";
  if (code == 63 || code == 81) return "有中雨";
  if (code == 65 || code == 82 || code == 66 || code == 67) return "有大雨";
  if ((code >= 71 && code <= 77) || code == 85 || code == 86) return "有雪";
  if (code >= 95 && code <= 99) return "有雷雨";
  return "";
}

// lround rounds halves away from zero, so 12.5 shows as 13°C; going through int turns -0.4 into
// 0°C, not -0°C.
std::string degrees(double v) { return std::to_string(static_cast<int>(std::lround(v))) + "°C"; }

}  // namespace

// Encodes the UTF-8 bytes one at a time, so one Chinese character becomes three escapes: 合 (E5 90
// 88) gives %E5%90%88. A space becomes %20, not a plus sign.
std::string percent_encode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // unsigned char keeps bytes above 127 non-negative, which both std::isalnum and the index c >> 4
  // require.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
    else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The first message in the given order that matches a topic decides the line, so the caller must
// pass the newest first. The default address 你 gets no prefix, since the sentences already say 你.
std::string followup_line(const std::vector<ChatMessage>& messages, TimePoint now, const std::string& address) {
  std::string who = address.empty() || address == "你" ? "" : address + "，";
  for (auto& m : messages) {
    auto when = parse_iso(m.timestamp.value_or(""));
    // Messages exactly 1 or 72 hours old still count. Unparsable or missing timestamps are
    // skipped.
    if (!when || *when > now - std::chrono::hours(1) || *when < now - std::chrono::hours(72)) continue;
    int days = local_day_number(now) - local_day_number(*when);
    std::string day = days == 0 ? "早些时候" : days == 1 ? "昨天" : "前两天";
    const std::string& t = m.content;
    // The order of the groups settles messages that touch several: one with both 感冒 and 加班 gets
    // the question about health, not the one about tiredness.
    if (has_any(t, {"生病", "感冒", "发烧", "头疼", "头痛", "不舒服", "咳嗽"}))
      return who + day + "你说身体不太舒服，今天好点了吗？记得多喝热水、早点休息。";
    if (has_any(t, {"累", "疲惫", "困", "没睡好", "失眠", "加班"}))
      return who + day + "你说有点累，今天休息得怎么样？别太勉强自己哦。";
    if (has_any(t, {"难过", "伤心", "不开心", "郁闷", "焦虑", "压力", "烦", "委屈", "崩溃"}))
      return who + day + "你心情不太好，现在好些了吗？想聊聊的话我一直在。";
    if (has_any(t, {"考试", "面试", "答辩", "比赛", "截止", "deadline", "ddl", "项目", "论文", "最近在做", "最近在准备",
                    "这周在做"})) {
      std::string snippet = utf8::truncate(utf8::trim(t), 18);
      return who + day + "你提到「" + snippet + "」，进展还顺利吗？需要的话我陪你一起理一理。";
    }
  }
  return {};
}

std::optional<Coordinates> known_city(const std::string& name) {
  static const std::map<std::string, Coordinates> cities = {
      {"合肥", {31.82, 117.23}}, {"北京", {39.90, 116.41}}, {"上海", {31.23, 121.47}}, {"广州", {23.13, 113.26}},
      {"深圳", {22.54, 114.06}}, {"杭州", {30.27, 120.16}}, {"南京", {32.06, 118.80}}, {"成都", {30.57, 104.07}},
      {"武汉", {30.59, 114.31}}, {"西安", {34.34, 108.94}}, {"重庆", {29.56, 106.55}}, {"天津", {39.34, 117.36}},
      {"苏州", {31.30, 120.58}}, {"长沙", {28.23, 112.94}}, {"郑州", {34.75, 113.63}}, {"青岛", {36.07, 120.38}},
      {"厦门", {24.48, 118.09}}, {"昆明", {25.04, 102.71}}, {"沈阳", {41.81, 123.43}}, {"哈尔滨", {45.80, 126.53}},
      {"济南", {36.65, 117.12}}, {"福州", {26.07, 119.30}}, {"南昌", {28.68, 115.86}}, {"大连", {38.91, 121.61}},
      {"宁波", {29.87, 121.54}}, {"无锡", {31.49, 120.31}}, {"香港", {22.32, 114.17}}, {"台北", {25.03, 121.57}}};
  std::string key = name;
  // 市 takes three bytes in UTF-8, so 合肥市 is looked up as 合肥.
  if (key.ends_with("市")) key.erase(key.size() - 3);
  auto it = cities.find(key);
  if (it == cities.end()) return std::nullopt;
  return it->second;
}

// Only the current temperature is required; the other values add to the line when present. With
// code 61, 18.4 now, 22.6 high and 15.2 low, 合肥 gives 今天合肥有小雨，现在18°C，最高23°C、最低15°C。 followed by
// the umbrella advice.
std::string weather_line(const std::string& location, const json& f) {
  auto temp = number_at(f, "current", "temperature_2m");
  auto code = number_at(f, "current", "weather_code");
  // Temperature and code fall back separately to the current_weather group, so an answer in either
  // layout can be read.
  if (!temp) temp = number_at(f, "current_weather", "temperature");
  if (!code) code = number_at(f, "current_weather", "weathercode");
  if (!temp) return {};
  auto high = number_at(f, "daily", "temperature_2m_max", true);
  auto low = number_at(f, "daily", "temperature_2m_min", true);
  auto rain = number_at(f, "daily", "precipitation_probability_max", true);
  std::string cond = code ? condition_words(static_cast<int>(*code)) : "";
  std::string line = "今天" + location + (cond.empty() ? "" : cond) + "，现在" + degrees(*temp);
  if (high && low) line += "，最高" + degrees(*high) + "、最低" + degrees(*low);
  line += "。";
  bool wet = (code && ((*code >= 51 && *code <= 67) || (*code >= 80 && *code <= 82) || *code >= 95)) ||
             (rain && *rain >= 50);
  // The first advice that applies wins: at 33 degrees with a rain chance of 60 the umbrella comes
  // before the heat. A dry day at 12 with a high of 18 and a low of 6 differs by 12 and gets the
  // jacket.
  if (wet) line += "可能会下雨，出门记得带伞。";
  else if (*temp >= 30 || (high && *high >= 32)) line += "有点热，记得多喝水、注意防晒。";
  else if (*temp <= 5) line += "外面挺冷的，多穿一点再出门。";
  else if (high && low && *high - *low >= 10) line += "早晚温差大，带件外套吧。";
  else line += "是个不错的天气，适合出去走走。";
  return line;
}

std::string Proactive::followup() {
  TimePoint now = clock_();
  std::vector<ChatMessage> messages;
  std::string address;
  // Copies what is needed out of the store, so the text matching runs after with_store has
  // returned.
  workspace_.with_store([&](Store& store, const std::filesystem::path&) {
    messages = store.user_messages_since(iso_time(now - std::chrono::hours(72)));
    address = store.setting("user_address").value_or("");
    return 0;
  });
  return followup_line(messages, now, address);
}

std::optional<Coordinates> Proactive::locate(const std::string& location) {
  // The built-in table comes first, so its cities need no geocoding request and work without a
  // geocoding URL.
  if (auto c = known_city(location)) return c;
  if (weather_.geocoding_url.empty()) return std::nullopt;
  auto j = fetch_json(weather_.geocoding_url + "?count=1&language=zh&name=" + percent_encode(location));
  if (!j) return std::nullopt;
  auto r = j->find("results");
  if (r == j->end() || !r->is_array() || r->empty() || !(*r)[0].is_object()) return std::nullopt;
  auto& first = (*r)[0];
  if (!first.contains("latitude") || !first["latitude"].is_number() || !first.contains("longitude") ||
      !first["longitude"].is_number())
    return std::nullopt;
  return Coordinates{first["latitude"].get<double>(), first["longitude"].get<double>()};
}

std::string Proactive::weather(const std::string& location) {
  if (weather_.forecast_url.empty() || location.empty()) return {};
  TimePoint now = clock_();
  {
    // The lock covers just the lookup and is released before the requests, so a slow service does
    // not hold up callers for other places. Two callers missing the same place may both fetch; the
    // later store wins.
    std::lock_guard lock(cache_mutex_);
    auto it = cache_.find(location);
    if (it != cache_.end() && now - it->second.first < std::chrono::seconds(weather_.cache_seconds))
      return it->second.second;
  }
  auto where = locate(location);
  if (!where) return {};
  char query[256];
  // One forecast day makes element 0 of the daily lists today, which weather_line relies on. The
  // query begins with '?', so the configured URL must not carry one of its own.
  std::snprintf(query, sizeof query,
                "?latitude=%.4f&longitude=%.4f&current=temperature_2m,weather_code"
                "&daily=temperature_2m_max,temperature_2m_min,precipitation_probability_max&timezone=auto&forecast_days=1",
                where->latitude, where->longitude);
  auto forecast = fetch_json(weather_.forecast_url + query);
  if (!forecast) return {};
  std::string line = weather_line(location, *forecast);
  // Empty lines are not cached, so the next call tries again. The entry's age counts from before
  // the requests, as now was taken at the start.
  if (!line.empty()) {
    std::lock_guard lock(cache_mutex_);
    cache_[location] = {now, line};
  }
  return line;
}

}  // namespace nuvolet::backend
