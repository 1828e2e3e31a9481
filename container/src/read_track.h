// The reader's per-track state (shared by the reader's source files).
#pragma once

#include <cstdint>
#include <vector>

#include "boxwell/mp4_read.h"

namespace boxwell {
enum Kind { kAudio = 0, kVideo = 1, kOther = 2, kEmpty = 99 };
}

struct FMP4Read::Track {
  struct SttsEntry {
    std::uint32_t count, delta;
  };
  struct StscEntry {
    std::uint32_t firstChunk, samples;
  };
  std::uint32_t id = 0;
  int kind = boxwell::kEmpty;
  std::uint32_t tkhdDuration = 0;
  std::uint32_t timescale = 0;
  std::uint64_t duration = 0;
  bool hasStts = false, hasStsz = false, hasStsc = false, hasStco = false;
  std::vector<SttsEntry> stts;
  std::uint32_t stszConst = 0, stszCount = 0;
  std::vector<std::uint32_t> stsz;
  std::vector<StscEntry> stsc;
  std::vector<std::uint64_t> stco;
  std::vector<std::uint32_t> stss;
  bool tableError = false;
  int objectType = 0;
  std::uint32_t bufferSize = 0, maxBitrate = 0, avgBitrate = 0;
  std::vector<std::uint8_t> dsi;
  std::uint32_t sampleSize(std::uint32_t i) const { return stszConst ? stszConst : stsz[i]; }
  std::uint32_t sampleCount() const { return stszConst ? stszCount : static_cast<std::uint32_t>(stsz.size()); }
};
