// The clock seam and the time texts the API uses (ISO 8601, UTC, milliseconds, "Z").
#pragma once
#include <chrono>
#include <ctime>
#include <functional>
#include <string>

namespace nuvolet::backend {

using TimePoint = std::chrono::system_clock::time_point;
using Clock = std::function<TimePoint()>;

inline Clock system_clock() {
  return [] { return std::chrono::system_clock::now(); };
}

inline std::string iso_time(TimePoint t) {
  // Whole milliseconds are taken first and then split, so seconds and fraction come from the same
  // value: 1500 ms gives second 1 and 500, printed as 1970-01-01T00:00:01.500Z.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return buf;
}

// The hour from 0 to 23 in the process's local time zone, unlike iso_time, which is UTC.
inline int local_hour(TimePoint t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm.tm_hour;
}

}  // namespace nuvolet::backend
