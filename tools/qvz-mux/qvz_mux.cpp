// qvz-mux: builds a phone movie from a raw MPEG-4 video elementary stream
// and/or a QCP audio file through FMP4Write, with the converter's settings.
//
//   qvz-mux [--video V.m4v] [--audio A.qcp] [--fps N] OUT.qvz
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "boxwell/mp4_write.h"
#include "platform/message.h"

namespace {

using Bytes = std::vector<unsigned char>;

constexpr UINT kWriterNotice = 1725;

bool readWhole(const std::string& path, Bytes& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return true;
}

// Pictures at VOP start codes; the stream headers go with the first one.
std::vector<Bytes> splitPictures(const Bytes& es, std::vector<bool>& key) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i + 4 <= es.size(); ++i)
    if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1 && es[i + 3] == 0xB6) starts.push_back(i);
  std::vector<Bytes> out;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    const std::size_t from = k == 0 ? 0 : starts[k];
    std::size_t to = k + 1 < starts.size() ? starts[k + 1] : es.size();
    // a trailing end code is the writer's to add
    if (k + 1 == starts.size() && to - starts[k] >= 8 && es[to - 4] == 0 && es[to - 3] == 0 && es[to - 2] == 1 &&
        es[to - 1] == 0xB1)
      to -= 4;
    out.emplace_back(es.begin() + static_cast<long>(from), es.begin() + static_cast<long>(to));
    key.push_back(starts[k] + 4 < es.size() && (es[starts[k] + 4] >> 6) == 0);
  }
  return out;
}

std::uint32_t le32(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24); }
std::uint32_t le16(const unsigned char* p) { return p[0] | (p[1] << 8); }

struct Qcp {
  int mode = 1;  // writer audio mode
  std::vector<Bytes> packets;
};

// RIFF 'QLCM': the 'fmt ' chunk tells the kind, the 'data' chunk holds
// packets of a rate byte and its payload.
bool parseQcp(const Bytes& f, Qcp& q, std::string& err) {
  if (f.size() < 12 || std::memcmp(f.data(), "RIFF", 4) || std::memcmp(&f[8], "QLCM", 4)) {
    err = "not a QCP file (RIFF QLCM)";
    return false;
  }
  bool haveFmt = false, haveData = false;
  std::size_t at = 12;
  while (at + 8 <= f.size()) {
    const std::uint32_t size = le32(&f[at + 4]);
    const std::size_t body = at + 8;
    if (size > f.size() - body) {
      err = "QCP chunk runs past the end of the file";
      return false;
    }
    if (!std::memcmp(&f[at], "fmt ", 4)) {
      if (size < 114) {
        err = "QCP fmt chunk too short";
        return false;
      }
      const std::uint32_t bps = le16(&f[body + 100]);
      const std::uint32_t packet = le16(&f[body + 102]);
      const std::uint32_t rates = le32(&f[body + 110]);
      const bool full = bps == 14000 || (bps != 6800 && packet == 35);
      if (!full && bps != 6800 && packet != 17) {
        err = "QCP fmt chunk: neither 14K nor 6.8K QCELP";
        return false;
      }
      q.mode = (full ? 1 : 0) + (rates > 0 ? 2 : 0);
      haveFmt = true;
    } else if (!std::memcmp(&f[at], "data", 4)) {
      static const int kSize[5] = {1, 4, 8, 17, 35};
      std::size_t p = body;
      while (p < body + size) {
        const unsigned rate = f[p];
        if (rate > 4) {
          err = "QCP data: bad rate byte " + std::to_string(rate) + " at offset " + std::to_string(p);
          return false;
        }
        const std::size_t n = static_cast<std::size_t>(kSize[rate]);
        if (p + n > body + size) {
          err = "QCP data: last packet cut short";
          return false;
        }
        q.packets.emplace_back(f.begin() + static_cast<long>(p), f.begin() + static_cast<long>(p + n));
        p += n;
      }
      haveData = true;
    }
    at = body + size + (size & 1);
  }
  if (!haveFmt || !haveData) {
    err = "QCP file without fmt or data chunk";
    return false;
  }
  return true;
}

int usage() {
  std::fprintf(stderr, "usage: qvz-mux [--video V.m4v] [--audio A.qcp] [--fps N] OUT.qvz\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string videoPath, audioPath, out;
  unsigned fps = 15;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if ((a == "--video" || a == "--audio" || a == "--fps") && i + 1 < argc) {
      const std::string v = argv[++i];
      if (a == "--video") videoPath = v;
      if (a == "--audio") audioPath = v;
      if (a == "--fps") {
        char* end = nullptr;
        const unsigned long n = std::strtoul(v.c_str(), &end, 10);
        if (!end || *end || n == 0 || n > 1000) {
          std::fprintf(stderr, "qvz-mux: --fps wants a whole number of pictures per second (1-1000)\n");
          return 2;
        }
        fps = static_cast<unsigned>(n);
      }
    } else if (!a.empty() && a[0] == '-') {
      return usage();
    } else if (out.empty()) {
      out = a;
    } else {
      return usage();
    }
  }
  if (out.empty() || (videoPath.empty() && audioPath.empty())) return usage();

  std::vector<Bytes> pictures;
  std::vector<bool> key;
  if (!videoPath.empty()) {
    Bytes es;
    if (!readWhole(videoPath, es)) {
      std::fprintf(stderr, "qvz-mux: cannot read %s\n", videoPath.c_str());
      return 1;
    }
    pictures = splitPictures(es, key);
    if (pictures.empty()) {
      std::fprintf(stderr, "qvz-mux: %s holds no MPEG-4 picture (no VOP start code)\n", videoPath.c_str());
      return 1;
    }
  }
  Qcp qcp;
  if (!audioPath.empty()) {
    Bytes f;
    std::string err;
    if (!readWhole(audioPath, f)) {
      std::fprintf(stderr, "qvz-mux: cannot read %s\n", audioPath.c_str());
      return 1;
    }
    if (!parseQcp(f, qcp, err) || qcp.packets.empty()) {
      std::fprintf(stderr, "qvz-mux: %s: %s\n", audioPath.c_str(), err.empty() ? "no packets" : err.c_str());
      return 1;
    }
  }

  const bool hasV = !pictures.empty(), hasA = !qcp.packets.empty();
  const bool full = qcp.mode == 1 || qcp.mode == 3;
  std::size_t videoBytes = 0, largest = 0;
  for (const Bytes& p : pictures) videoBytes += p.size(), largest = std::max(largest, p.size());
  const unsigned bitRate =
      hasV ? static_cast<unsigned>(static_cast<unsigned long long>(videoBytes) * 8 * fps / pictures.size()) : 0;
  const unsigned long long vslot =
      std::max<unsigned long long>(static_cast<unsigned long long>(bitRate) * 30 / 8 * 2, 2ull * largest + 1024);
  const int aslot = ((30 * (full ? 14000 : 6800) + 63) / 8) + 8;
  if (vslot > 0x7FFFFFFFull) {
    std::fprintf(stderr, "qvz-mux: the video is too large for one movie\n");
    return 1;
  }

  vy::MessageWindow notices;
  int failure = 0;
  {
    FMP4Write w(&notices);
    if (w.SetMovieFileName(out.c_str()) != 0) return usage();
    w.SetMSG(kWriterNotice);
    const int o = w.Open();
    if (o != 0) {
      std::fprintf(stderr, "qvz-mux: cannot create %s (%d)\n", out.c_str(), o);
      return 1;
    }
    if (hasA) {
      w.SetAudioMode(qcp.mode);
      w.SetDecoderConfigDes(0, full ? 1750 : 850, full ? 14000 : 6800, full ? 14000 : 6800);
    }
    if (hasV) w.SetDecoderConfigDes(1, 20480, bitRate, bitRate);
    w.SetAudioConstValue(hasA ? (full ? 35 : 17) : 0, 20);
    if (hasA) {
      w.SetWriteTrak(hasV ? 3 : 1);
      w.SetFlushConfig(1, 0, 50, 0, static_cast<int>(vslot), aslot);
    } else {
      w.SetWriteTrak(2);
      w.SetFlushConfig(1, 1, 1, 0, static_cast<int>(vslot), aslot);
    }
    if (hasA) w.SetTimeScale(1000, 0);
    if (hasV) w.SetTimeScale(fps, 1);
    std::size_t vi = 0, ai = 0;
    while (!failure && (vi < pictures.size() || ai < qcp.packets.size())) {
      // audio frame ai starts at ai x 20 ms, picture vi at vi / fps s
      const bool audioNext = ai < qcp.packets.size() &&
                             (vi >= pictures.size() || std::uint64_t(ai) * 20 * fps <= std::uint64_t(vi) * 1000);
      int r;
      if (audioNext) {
        r = w.WriteMDAT(0, qcp.packets[ai].data(), static_cast<int>(qcp.packets[ai].size()), 0, 0);
        if (++ai == qcp.packets.size() && r == 0) r = w.WriteMDAT(0, nullptr, 0, 0, 2);
      } else {
        r = w.WriteMDAT(1, pictures[vi].data(), static_cast<int>(pictures[vi].size()), static_cast<unsigned>(vi),
                        key[vi] ? 0 : 1);
        if (++vi == pictures.size() && r == 0)
          r = w.WriteMDAT(1, nullptr, 0, static_cast<unsigned>(pictures.size()), 2);
      }
      if (r != 0) {
        std::fprintf(stderr, "qvz-mux: the writer refused a %s sample (%d)\n", audioNext ? "audio" : "video", r);
        failure = 1;
      }
    }
  }
  notices.setHandler([&](UINT msg, WPARAM place, LPARAM kind) -> LRESULT {
    if (msg == kWriterNotice) {
      std::fprintf(stderr, "qvz-mux: %s (place %lu, kind %ld)\n", kind < 10 ? "MP4 Table Over" : "MP4 Write Error",
                   static_cast<unsigned long>(place), static_cast<long>(kind));
      failure = 1;
    }
    return 0;
  });
  notices.pump();
  if (failure) return 1;
  std::printf("%s: %zu pictures, %zu audio frames\n", out.c_str(), pictures.size(), qcp.packets.size());
  return 0;
}
