#pragma once
// The compact duration notation of the statistics pages: largest unit first ("1h2m3s",
// "1.5s"), under a second one unit with decimals ("250ms", "1.5µs", "12ns"), zero "0s".
#include <chrono>
#include <string>

namespace sqlite::sqlstats {

std::string FormatDuration(std::chrono::nanoseconds d);
// Rounds to the nearest multiple of `m`, halves away from zero; `m` <= 0 leaves d unchanged.
std::chrono::nanoseconds RoundDuration(std::chrono::nanoseconds d, std::chrono::nanoseconds m);

}  // namespace sqlite::sqlstats
