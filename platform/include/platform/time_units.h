// The time units the media interfaces count in.
#pragma once

#include <cstdint>

namespace vy {

// Media times (REFERENCE_TIME) are in 100 ns units.
constexpr std::int64_t kRefTimePerSecond = 10'000'000;
constexpr std::int64_t kRefTimePerMs = 10'000;

}  // namespace vy
