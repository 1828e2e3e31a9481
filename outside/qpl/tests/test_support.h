// Shared helpers of the qpl tests: test signals, real speech clips, running
// the ffmpeg tools, and quality figures.
#pragma once

#include <qpl/qpl.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace qpltest {

using Pcm = std::vector<std::int16_t>;

inline Pcm silence(int n) { return Pcm(static_cast<size_t>(n), 0); }

inline Pcm tone(int n, double hz, double amp) {
  Pcm p(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i)
    p[static_cast<size_t>(i)] = static_cast<std::int16_t>(std::lround(amp * std::sin(2 * M_PI * hz * i / 8000.0)));
  return p;
}

inline Pcm noise(int n, int amp, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(-amp, amp);
  Pcm p(static_cast<size_t>(n));
  for (auto& s : p) s = static_cast<std::int16_t>(d(rng));
  return p;
}

// Runs a shell command; returns its exit status and what it wrote to stdout
// and stderr (merged) in *output.
inline int run(const std::string& cmd, std::string* output = nullptr) {
  FILE* f = popen((cmd + " 2>&1").c_str(), "r");
  if (!f) return -1;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  const int rc = pclose(f);
  if (output) *output = out;
  return rc;
}

// Reads raw s16le samples.
inline bool readRaw(const std::string& path, Pcm& out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  out.clear();
  std::int16_t buf[4096];
  size_t n;
  while ((n = std::fread(buf, 2, 4096, f)) > 0) out.insert(out.end(), buf, buf + n);
  std::fclose(f);
  return true;
}

// The LibriVox clips of pocketsphinx-testdata (empty when not installed).
inline std::vector<std::string> speechClips() {
  std::vector<std::string> v;
  for (const char* id : {"0870", "0880", "0890", "0920", "0930"}) {
    const std::string p =
        std::string("/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-") + id + ".wav";
    if (FILE* f = std::fopen(p.c_str(), "rb")) {
      std::fclose(f);
      v.push_back(p);
    }
  }
  return v;
}

// A clip resampled to 8 kHz mono by ffmpeg, as samples.
inline bool loadSpeech8k(const std::string& clip, const std::string& dir, Pcm& out) {
  const std::string raw = dir + "/speech8k.raw";
  if (run("ffmpeg -v error -y -i '" + clip + "' -ar 8000 -ac 1 -f s16le '" + raw + "'") != 0) return false;
  return readRaw(raw, out);
}

// Delay (0..maxDelay) of `dec` against `ref` with the largest normalised
// correlation; the correlation in *corr.
inline int alignDelay(const Pcm& ref, const Pcm& dec, int maxDelay, double* corr) {
  int best = 0;
  double bestC = -2.0;
  for (int d = 0; d <= maxDelay; ++d) {
    double c = 0, ex = 0, ey = 0;
    for (size_t n = 0; n < ref.size() && n + static_cast<size_t>(d) < dec.size(); ++n) {
      const double x = ref[n], y = dec[n + static_cast<size_t>(d)];
      c += x * y;
      ex += x * x;
      ey += y * y;
    }
    const double r = c / std::sqrt(ex * ey + 1e-9);
    if (r > bestC) {
      bestC = r;
      best = d;
    }
  }
  if (corr) *corr = bestC;
  return best;
}

// Segmental SNR (dB) over 20 ms segments with speech (rms above 100),
// each segment's figure held within -10..35 dB.
inline double segmentalSnr(const Pcm& ref, const Pcm& dec, int delay) {
  double sum = 0;
  int count = 0;
  for (size_t f = 0; (f + 1) * 160 <= ref.size() && (f + 1) * 160 + static_cast<size_t>(delay) <= dec.size(); ++f) {
    double s = 0, e = 0;
    for (size_t i = 0; i < 160; ++i) {
      const double x = ref[f * 160 + i], y = dec[f * 160 + i + static_cast<size_t>(delay)];
      s += x * x;
      e += (x - y) * (x - y);
    }
    if (s / 160 < 100.0 * 100.0) continue;
    sum += std::clamp(10 * std::log10(s / (e + 1e-9)), -10.0, 35.0);
    ++count;
  }
  return count ? sum / count : 0.0;
}

struct Kind {
  const char* name;
  GUID clsid;
  GUID iid;
  int packet;  // largest packet
  bool variable;
};

inline const Kind kKinds[4] = {
    {"half fixed", CLSID_QPLPvHrCodec, IID_IQPLPvHrCodec, 17, false},
    {"half variable", CLSID_QPLPvVrHrCodec, IID_IQPLPvVrHrCodec, 17, true},
    {"full fixed", CLSID_QPLPvFrCodec, IID_IQPLPvFrCodec, 35, false},
    {"full variable", CLSID_QPLPvVrFrCodec, IID_IQPLPvVrFrCodec, 35, true},
};

inline IQPLPvCodec* create(const Kind& k, int direction) {
  void* p = nullptr;
  if (QPLCreateInstance(k.clsid, k.iid, &p) != S_OK || !p) return nullptr;
  auto* c = static_cast<IQPLPvCodec*>(p);
  if (c->Init(direction) != S_OK) {
    c->Release();
    return nullptr;
  }
  return c;
}

// Encodes whole frames; packets keep their own lengths.
inline std::vector<std::vector<std::uint8_t>> encodeAll(IQPLPvCodec* c, const Pcm& pcm) {
  std::vector<std::vector<std::uint8_t>> out;
  for (size_t f = 0; (f + 1) * 160 <= pcm.size(); ++f) {
    std::uint8_t buf[64];
    const HRESULT len = c->Process(1, pcm.data() + f * 160, buf);
    out.emplace_back(buf, buf + (len > 0 && len <= 64 ? len : 0));
  }
  return out;
}

}  // namespace qpltest
