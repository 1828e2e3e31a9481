#include "wav_file.h"

#include <cstdio>
#include <cstring>

namespace qpl {

namespace {
std::uint32_t get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put16(std::vector<std::uint8_t>& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
}  // namespace

bool readWavFile(const std::string& path, WavAudio& out, std::string* error) {
  auto fail = [&](const std::string& m) {
    if (error) *error = m;
    return false;
  };
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return fail("cannot open " + path);
  std::vector<std::uint8_t> b;
  std::uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) b.insert(b.end(), buf, buf + n);
  std::fclose(f);
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) || std::memcmp(b.data() + 8, "WAVE", 4))
    return fail(path + ": not a WAV file");
  size_t pos = 12;
  int channels = 0, bits = 0, format = 0;
  bool haveFmt = false;
  while (pos + 8 <= b.size()) {
    const std::uint8_t* c = b.data() + pos;
    std::uint32_t size = get32(c + 4);
    const std::uint8_t* body = c + 8;
    const size_t avail = b.size() - pos - 8;
    if (!std::memcmp(c, "fmt ", 4)) {
      if (size < 16 || size > avail) return fail(path + ": bad fmt chunk");
      format = get16(body);
      channels = get16(body + 2);
      out.sampleRate = static_cast<int>(get32(body + 4));
      bits = get16(body + 14);
      if (format == 0xFFFE && size >= 26) format = get16(body + 24);
      haveFmt = true;
    } else if (!std::memcmp(c, "data", 4)) {
      if (!haveFmt) return fail(path + ": data before fmt");
      if (format != 1 || bits != 16 || channels < 1 || out.sampleRate <= 0)
        return fail(path + ": only 16-bit PCM WAV is supported");
      if (size > avail) size = static_cast<std::uint32_t>(avail);  // truncated file: keep what is there
      const size_t frames = size / (2u * static_cast<unsigned>(channels));
      out.samples.resize(frames);
      for (size_t i = 0; i < frames; ++i) {
        int sum = 0;
        for (int ch = 0; ch < channels; ++ch)
          sum += static_cast<std::int16_t>(
              get16(body + 2 * (i * static_cast<size_t>(channels) + static_cast<size_t>(ch))));
        out.samples[i] = static_cast<std::int16_t>(sum / channels);
      }
      return true;
    }
    pos += 8 + static_cast<size_t>(size) + (size & 1);
  }
  return fail(path + ": no audio data");
}

bool writeWavFile(const std::string& path, const WavAudio& in, std::string* error) {
  std::vector<std::uint8_t> b;
  const std::uint32_t data = static_cast<std::uint32_t>(in.samples.size() * 2);
  b.insert(b.end(), {'R', 'I', 'F', 'F'});
  put32(b, 36 + data);
  b.insert(b.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put32(b, 16);
  put16(b, 1);
  put16(b, 1);
  put32(b, static_cast<std::uint32_t>(in.sampleRate));
  put32(b, static_cast<std::uint32_t>(in.sampleRate) * 2);
  put16(b, 2);
  put16(b, 16);
  b.insert(b.end(), {'d', 'a', 't', 'a'});
  put32(b, data);
  for (std::int16_t s : in.samples) put16(b, static_cast<std::uint16_t>(s));
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    if (error) *error = "cannot create " + path;
    return false;
  }
  const bool ok = std::fwrite(b.data(), 1, b.size(), f) == b.size();
  if (std::fclose(f) != 0 || !ok) {
    if (error) *error = "cannot write " + path;
    return false;
  }
  return true;
}

}  // namespace qpl
