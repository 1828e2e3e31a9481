// 16-bit PCM WAV reading (mono or a downmix) and mono writing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qpl {

struct WavAudio {
  int sampleRate = 8000;
  std::vector<std::int16_t> samples;  // mono
};

bool readWavFile(const std::string& path, WavAudio& out, std::string* error);
bool writeWavFile(const std::string& path, const WavAudio& in, std::string* error);

}  // namespace qpl
