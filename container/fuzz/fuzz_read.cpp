// libFuzzer target: a movie reader over arbitrary bytes, through the box
// search, the parse, every getter and the sample reads.
#include <sys/mman.h>
#include <unistd.h>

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
  {
    FMP4Read r(nullptr);
    r.SetMovieFileHandle(fd);
    r.SearchUUID();
    char text[32];
    r.GetUdatTITL(text, sizeof text);
    r.GetUdatMEMO(text, sizeof text);
    if (r.SearchMOOV() == 1 && r.ReadMOOV() == 0) {
      r.GetAudioMode();
      r.GetWriteTrak();
      MP4VideoESInfo es{};
      r.GetVideoESInfo(&es);
      unsigned a, b, c;
      r.GetDecoderConfigDes(0, &a, &b, &c);
      r.GetVideoDuration();
      r.GetAudioDuration();
      r.GetVideoOffset(1000);
      QCelpHeader q{};
      r.GetQClepHeader(&q);
      unsigned char dsi[64];
      r.GetVideoDecoderInfo(dsi, sizeof dsi);
      const unsigned n = r.GetVideoSttsSampleCount();
      if (n < (1u << 20)) {
        std::vector<unsigned> d(n + 1);
        r.GetVideoSttsSampleDelta(d.data());
      }
      std::vector<char> buf(1 << 16);
      for (int i = 0; i < 4096 && r.GetVideoBuf(buf.data(), static_cast<int>(buf.size())) > 0; ++i) {
      }
      const int fs = r.GetAudioFrameSize();
      if (fs > 0 && fs <= 4096)
        for (int i = 0; i < 4096 && r.GetAudioBuf(buf.data(), 8) > 0; ++i) {
        }
    }
  }
  close(fd);
  return 0;
}
