// Lookups in one track's sample tables, shared by the reader and the writer.
//
// Both keep the tables as they stand in the file (the writer with chunk
// offsets relative to its media data), in their own entry types: time-to-sample
// entries with `count` and `delta`, sample-to-chunk entries with 1-based
// `firstChunk` and `samples`, chunk offsets `stco`, and sample sizes as
// `stszConst` (every sample) or the `stsz` list.
#pragma once

#include <cstddef>
#include <cstdint>

namespace boxwell {

// The first of `count` samples whose start time reaches `target` (in the
// track's time scale); the last sample when none does.
template <class SttsTable>
std::uint32_t sampleAtTime(const SttsTable& stts, std::uint32_t count, std::uint64_t target) {
  std::uint64_t when = 0;
  std::uint32_t idx = 0;
  bool found = false;
  for (const auto& p : stts) {
    for (std::uint32_t k = 0; k < p.count && idx < count; ++k) {
      if (when >= target) {
        found = true;
        break;
      }
      when += p.delta;
      ++idx;
    }
    if (found) break;
  }
  if (idx >= count) idx = count - 1;
  return idx;
}

// The offset of sample `idx` as the chunk offsets count it: its chunk through
// the sample-to-chunk table, plus the sizes of the samples before it in that
// chunk.  False when the table gives the sample no chunk.
template <class Tables>
bool sampleOffset(const Tables& t, std::uint32_t idx, std::uint64_t* offset) {
  std::uint64_t sample = 0;  // first sample of chunk c
  for (std::size_t e = 0; e < t.stsc.size(); ++e) {
    const std::uint64_t endChunk = e + 1 < t.stsc.size() ? t.stsc[e + 1].firstChunk : t.stco.size() + 1;
    const std::uint32_t per = t.stsc[e].samples;
    for (std::uint64_t c = t.stsc[e].firstChunk; c < endChunk && c <= t.stco.size(); ++c) {
      if (c != 0 && idx < sample + per) {
        std::uint64_t off = t.stco[c - 1];
        for (std::uint64_t s = sample; s < idx; ++s) off += t.stszConst ? t.stszConst : t.stsz[s];
        *offset = off;
        return true;
      }
      sample += per;
    }
  }
  return false;
}

}  // namespace boxwell
