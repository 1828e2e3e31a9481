// The stored volume that means "keep the mixer's volume as it is" (the
// value AOutVolume takes when none was stored).
#pragma once

#include <cstdint>

namespace plyra {

constexpr std::uint32_t kKeepVolume = 0x80000000u;

}  // namespace plyra
