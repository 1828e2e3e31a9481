// What an AVI file's header says of its first sound stream, for the sound
// that GStreamer's AVI demuxer hands over without knowing it: Vorbis under
// ffmpeg's own format tag 0x566F, whose three header packets ffmpeg keeps in
// the stream format's extra bytes (Xiph-laced, or each behind a 16-bit
// length).  The file is outside input: every length in it is bounded by what
// was read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr std::uint16_t kAviVorbisTag = 0x566F;

struct AviSound {
  bool present = false;         // the header lists a sound stream
  std::uint16_t formatTag = 0;  // its WAVEFORMATEX format tag
  // The identification, comment and setup packets of a Vorbis stream under
  // kAviVorbisTag; empty for any other sound, or when they are damaged.
  std::vector<std::vector<std::uint8_t>> vorbisHeaders;
};

// The first sound stream of the AVI at `path`; nothing present for a file that
// is not an AVI or cannot be read.
AviSound ReadAviSound(const std::string& path);
// The same from the file's first `n` bytes.
AviSound ParseAviSound(const std::uint8_t* data, std::size_t n);
// The three Vorbis header packets in a stream format's extra bytes; empty when
// they are not three well-formed Vorbis headers that fill exactly `n` bytes.
std::vector<std::vector<std::uint8_t>> SplitVorbisHeaders(const std::uint8_t* data, std::size_t n);
