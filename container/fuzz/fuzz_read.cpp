// libFuzzer target: a movie reader over arbitrary bytes, through the box
// search, the parse, every getter, the sample reads and the debug dump.
//
// The read loops are bounded only by what a reader must guarantee of any
// file: every call that returns data hands out at least one whole sample,
// and no track has more samples than its file has bytes.  A loop that runs
// past that is a fault, not a long movie, and traps.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "boxwell/mp4_read.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = memfd_create("movie", MFD_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t w = write(fd, data + done, size - done);
    if (w <= 0) break;
    done += static_cast<std::size_t>(w);
  }
  const std::uint64_t cap = size + 1;
  for (const bool dump : {false, true}) {
    FMP4Read r(nullptr);
    r.SetMovieFileHandle(fd);
    if (dump) r.DebugFileOpen("/dev/null");
    r.SearchUUID();
    char text[32];
    r.GetUdatTITL(text, sizeof text);
    r.GetUdatMEMO(text, sizeof text);
    if (r.SearchMOOV() != 1 || r.ReadMOOV() != 0) break;
    if (dump) {
      r.ReadMOOVDebug();
      r.DebugOutMOOV(0);
      r.DebugTBLCheck(1);
      r.DebugTBLCheck(0);
      continue;
    }
    r.GetAudioMode();
    r.GetWriteTrak();
    MP4VideoESInfo es{};
    r.GetVideoESInfo(&es);
    unsigned a, b, c;
    r.GetDecoderConfigDes(0, &a, &b, &c);
    r.GetVideoDuration();
    r.GetAudioDuration();
    for (unsigned ms : {0u, 1000u, 0xFFFFFFFFu}) {
      const long long off = r.GetVideoOffset(ms);
      if (off >= static_cast<long long>(size)) __builtin_trap();
    }
    QCelpHeader q{};
    r.GetQClepHeader(&q);
    unsigned char dsi[64];
    r.GetVideoDecoderInfo(dsi, sizeof dsi);
    const unsigned n = r.GetVideoSttsSampleCount();
    if (n > cap) __builtin_trap();
    std::vector<unsigned> d(n + 1);
    r.GetVideoSttsSampleDelta(d.data());
    // The caller's room: the largest sample, as a player sizes it.
    const int largest = r.GetMaxVideoBufferSize();
    if (largest < 0 || static_cast<std::uint64_t>(largest) > size) __builtin_trap();
    std::vector<char> buf(static_cast<std::size_t>(std::max(largest, 1)));
    for (std::uint64_t i = 0;; ++i) {
      if (i > cap) __builtin_trap();
      const int got = r.GetVideoBuf(buf.data(), static_cast<int>(buf.size()));
      if (got == 0 && largest > 0) __builtin_trap();  // "too big" for the largest sample
      if (got <= 0) break;
    }
    const int fs = r.GetAudioFrameSize();
    if (fs > 0) {
      if (static_cast<std::uint64_t>(fs) > size) __builtin_trap();
      std::vector<char> abuf(static_cast<std::size_t>(fs) * 8);
      for (std::uint64_t i = 0;; ++i) {
        if (i > cap) __builtin_trap();
        if (r.GetAudioBuf(abuf.data(), 8) <= 0) break;
      }
    }
  }
  close(fd);
  return 0;
}
