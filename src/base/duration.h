// Duration text: number and unit suffixes, largest unit first ("1m30s",
// "500ms", "1.5s", "2h0m0s", "1.5µs", "0s"), as log attributes show them.
#pragma once

#include <chrono>
#include <string>

namespace halvoran {

using Duration = std::chrono::nanoseconds;

std::string FormatDuration(Duration d);

}  // namespace halvoran
