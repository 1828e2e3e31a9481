// Movies made at test time for the caption editor's core: pictures from
// ffmpeg's test source and real QCELP packets coded by our own coder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "test_util.h"

namespace coretest {

using bwtest::Bytes;

// Full-rate fixed QCELP packets of `frames` 20 ms frames of a 440 Hz tone.
std::vector<Bytes> tonePackets(int frames);
// A movie with video of the given size and length, and optionally sound.
std::string makeMovie(const bwtest::TempDir& dir, const std::string& name, int w, int h, double seconds, bool withAudio,
                      const std::string& caption = {});

// The offset of the first box of that type (its size field), npos if none.
size_t findType(const Bytes& b, const char* type);
void putBe32(Bytes& b, size_t at, std::uint32_t v);
// The markup in a movie's caption box (empty without one).
std::string captionBox(const Bytes& file);

}  // namespace coretest
