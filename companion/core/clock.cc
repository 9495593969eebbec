/*
 * Formats a clock instant as the catalog's UTC text, working in whole microseconds since the
 * epoch.
 */
#include "companion/core/clock.h"

#include <cstdio>
#include <ctime>

namespace companion {

std::string timestamp(std::chrono::system_clock::time_point instant) {
  using namespace std::chrono;
  auto micros = duration_cast<microseconds>(instant.time_since_epoch()).count();
  auto seconds = micros / 1'000'000;
  auto fraction = micros % 1'000'000;
  // Division truncates toward zero, so an instant before 1970 can leave a negative remainder: -1
  // microsecond gives second 0 and fraction -1, which becomes second -1 and fraction 999999.
  if (fraction < 0) {
    fraction += 1'000'000;
    seconds -= 1;
  }
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[48];
  int n = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", utc.tm_year + 1900,
                        utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  // Leaving out a zero fraction keeps text order equal to time order, because "+" sorts before
  // ".".
  if (fraction != 0) {
    n += std::snprintf(text + n, sizeof text - n, ".%06lld", static_cast<long long>(fraction));
  }
  std::snprintf(text + n, sizeof text - n, "+00:00");
  return text;
}

std::string now() { return timestamp(std::chrono::system_clock::now()); }

}  // namespace companion
