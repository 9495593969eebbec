// Catalog timestamps.
#ifndef COMPANION_CORE_CLOCK_H_
#define COMPANION_CORE_CLOCK_H_

#include <chrono>
#include <string>

namespace companion {

// The current UTC time as "YYYY-MM-DDTHH:MM:SS.ffffff+00:00"; the fraction and its full stop
// are left out when the microsecond count is zero. Character order is time order.
std::string now();

// The same form for a given instant (tests and imports use it).
std::string timestamp(std::chrono::system_clock::time_point instant);

}  // namespace companion

#endif  // COMPANION_CORE_CLOCK_H_
