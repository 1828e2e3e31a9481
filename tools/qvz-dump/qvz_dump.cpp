// qvz-dump: prints a movie's box tree, tracks and sample tables through
// FMP4Read.
//
//   qvz-dump FILE
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "boxwell/mp4_read.h"
#include "platform/tempfile.h"

namespace {

const char* searchText(int r) {
  switch (r) {
    case -1: return "no moov box before the end of the file";
    case -2: return "the file is too short or a box header is cut off";
    case -4: return "not an isom/mp41 movie";
    case -5: return "read failure";
    case -7: return "the moov box is malformed or has no audio or video track";
    case -8: return "a top-level box has a size that cannot be walked";
    default: return "cannot use the file";
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: qvz-dump FILE\n");
    return 2;
  }
  const char* path = argv[1];
  // The reader writes its log to a file; ours is gone from the folder as
  // soon as both ends are open, so nothing is left behind however the dump
  // ends.
  const std::string logPath = vy::makeTempFile("qvz-dump-", ".txt");
  const int logFd = logPath.empty() ? -1 : ::open(logPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (logFd < 0) {
    if (!logPath.empty()) ::unlink(logPath.c_str());
    std::fprintf(stderr, "qvz-dump: cannot make a temporary file\n");
    return 1;
  }
  int rc = 0;
  {
    FMP4Read r(nullptr);
    const int logOpen = r.DebugFileOpen(logPath.c_str());
    ::unlink(logPath.c_str());
    if (logOpen != 0) {
      std::fprintf(stderr, "qvz-dump: cannot make a temporary file\n");
      return 1;
    }
    if (r.ReadFileOpen(path) != 0) {
      std::fprintf(stderr, "qvz-dump: cannot open %s\n", path);
      return 1;
    }
    r.SearchUUID();
    const int s = r.SearchMOOV();
    if (s != 1) {
      std::fprintf(stderr, "qvz-dump: %s: %s (%d)\n", path, searchText(s), s);
      rc = 1;
    } else if (r.ReadMOOV() != 0) {
      std::fprintf(stderr, "qvz-dump: %s: a track's sample tables are missing or malformed\n", path);
      rc = 1;
    } else {
      char text[1024];
      std::printf("file: %s\n", path);
      for (auto [name, fn] : {std::pair{"title", &FMP4Read::GetUdatTITL},
                              {"author", &FMP4Read::GetUdatATHR},
                              {"memo", &FMP4Read::GetUdatMEMO}}) {
        (r.*fn)(text, sizeof text);
        std::printf("%s: %s\n", name, text);
      }
      unsigned short lang = 0;
      r.GetUdatCPRT(&lang, text, sizeof text);
      std::printf("copyright: %s\n", text);
      const int tracks = r.GetWriteTrak();
      std::printf("tracks: %s%s\n", tracks & 1 ? "audio " : "", tracks & 2 ? "video" : "");
      if (tracks & 2) {
        MP4VideoESInfo es{};
        r.GetVideoESInfo(&es);
        unsigned b, m, a;
        r.GetDecoderConfigDes(1, &b, &m, &a);
        std::printf("video: %dx%d, %u ms, %u samples, largest %d bytes, buffer %u, max %u, avg %u bit/s\n", es.width,
                    es.height, r.GetVideoDuration(), r.GetVideoSttsSampleCount(), r.GetMaxVideoBufferSize(), b, m, a);
      }
      if (tracks & 1) {
        unsigned b, m, a;
        r.GetDecoderConfigDes(0, &b, &m, &a);
        std::printf("audio: mode %d, %u ms, frame %d bytes, buffer %u, max %u, avg %u bit/s\n", r.GetAudioMode(),
                    r.GetAudioDuration(), r.GetAudioFrameSize(), b, m, a);
      }
      std::printf("\n");
      r.ReadMOOVDebug();
      r.DebugOutMOOV(0);
      if (tracks & 2) r.DebugTBLCheck(1);
      if (tracks & 1) r.DebugTBLCheck(0);
    }
  }
  // The reader has closed its end: copy the log out.
  std::fflush(stdout);
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(logFd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (std::fwrite(buf, 1, static_cast<std::size_t>(n), stdout) != static_cast<std::size_t>(n)) {
      rc = 1;
      break;
    }
  }
  ::close(logFd);
  if (std::fflush(stdout) != 0) rc = 1;
  return rc;
}
