// vidmelt-decode IN OUT.yuv: decodes every picture of an MPEG-4 elementary
// stream (or the video track of a .qvz movie) to raw I420 at its own size,
// through the decoder's picture-by-picture mode.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "corvane/ring_buffer.h"
#include "platform/message.h"
#include "vidmelt/vdec_thread.h"
#ifdef VIDMELT_DECODE_QVZ
#include "boxwell/mp4_read.h"
#endif

namespace {

std::vector<char> readAll(FILE* f) {
  std::vector<char> d;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) d.insert(d.end(), buf, buf + n);
  return d;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s IN.m4v|IN.qvz OUT.yuv\n", argv[0]);
    return 2;
  }
  FILE* in = std::fopen(argv[1], "rb");
  if (!in) {
    std::fprintf(stderr, "cannot open %s\n", argv[1]);
    return 1;
  }
  std::vector<char> file = readAll(in);
  std::fclose(in);

  // The coded bytes, piece by piece: next(buf, room) gives up to room bytes,
  // 0 when the next movie sample needs more room than that, -1 at the end.
  std::function<int(char*, int)> next;
  size_t at = 0;
  // Room for the largest piece next() may give at once.
  int largest = 65536;
  const bool movie = file.size() >= 8 && std::memcmp(file.data() + 4, "ftyp", 4) == 0;
#ifdef VIDMELT_DECODE_QVZ
  FMP4Read reader(nullptr);
  std::vector<char> headers;
  size_t headerAt = 0;
  bool readerEnded = false;
  if (movie) {
    if (reader.ReadFileOpen(argv[1]) != 0 || reader.SearchMOOV() != 1 || reader.ReadMOOV() != 0 ||
        !(reader.GetWriteTrak() & 2)) {
      std::fprintf(stderr, "%s: not a movie with a video track\n", argv[1]);
      return 1;
    }
    int size = reader.GetVideoDecoderInfo(nullptr, 0);
    if (size > 0) {
      headers.resize(size_t(size));
      reader.GetVideoDecoderInfo(reinterpret_cast<unsigned char*>(headers.data()), size);
    }
    // Every sample must fit into the decoder's input at once.
    const int maxSample = reader.GetMaxVideoBufferSize();
    if (maxSample > TVDecThread::kRingSize) {
      std::fprintf(stderr, "%s: a video sample of %d bytes is larger than the decoder's input (%d bytes)\n", argv[1],
                   maxSample, TVDecThread::kRingSize);
      return 1;
    }
    largest = std::max(largest, maxSample);
    next = [&](char* buf, int room) -> int {
      if (headerAt < headers.size()) {
        int n = int(std::min(headers.size() - headerAt, size_t(room)));
        std::memcpy(buf, headers.data() + headerAt, size_t(n));
        headerAt += size_t(n);
        return n;
      }
      if (readerEnded) return -1;
      int n = reader.GetVideoBuf(buf, room);
      if (n < 0) readerEnded = true;
      return n < 0 ? -1 : n;
    };
  }
#else
  if (movie) {
    std::fprintf(stderr, "%s: movie files need the container library in the build\n", argv[1]);
    return 1;
  }
#endif
  if (!movie) {
    next = [&](char* buf, int room) -> int {
      int n = int(std::min(file.size() - at, size_t(room)));
      if (n == 0) return -1;
      std::memcpy(buf, file.data() + at, size_t(n));
      at += size_t(n);
      return n;
    };
  }

  FILE* out = std::fopen(argv[2], "wb");
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", argv[2]);
    return 1;
  }
  bool ended = false;
  vy::MessageWindow win([&](UINT msg, WPARAM, LPARAM) -> LRESULT {
    if (msg == WM_VDEC_ENDOFSTREAM) ended = true;
    return 0;
  });
  TVDecThread dec(&win, nullptr, 4, 0, 1);
  dec.SetNotify(1);
  dec.Resume();
  TRingBuffer* ring = dec.GetBitBuffer();
  std::vector<char> piece(static_cast<size_t>(largest));
  bool fedAll = false, endPut = false, stuck = false;
  int pictures = 0, idle = 0, width = 0, height = 0;
  std::vector<unsigned char> frame;
  while (!ended && !stuck && idle < 5000) {
    while (!fedAll) {
      int room = std::min(ring->getFreeSize(), int(piece.size()));
      if (room <= 0) break;
      int n = next(piece.data(), room);
      if (n < 0) {
        fedAll = true;
        break;
      }
      if (n == 0) {
        // The next sample waits until the decoder has made room for it;
        // with all the room it can have, it would wait for ever.
        if (room < int(piece.size())) break;
        std::fprintf(stderr, "%s: a video sample does not fit into %d bytes\n", argv[1], room);
        stuck = true;
        break;
      }
      ring->put(piece.data(), n);
    }
    if (fedAll && !endPut && ring->getFreeSize() >= 12) {
      // Zero bytes and the sequence end code finish the last picture.
      char end[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, char(0xB1)};
      ring->put(end, 12);
      endPut = true;
    }
    if (dec.WaitForOneFrame(20) == WAIT_OBJECT_0) {
      TPSize* s = dec.GetPSize();
      width = s->width;
      height = s->height;
      const size_t luma = size_t(width) * height, chroma = size_t(width / 2) * (height / 2);
      frame.resize(luma + 2 * chroma);
      dec.GetFrame(frame.data(), frame.data() + luma, frame.data() + luma + chroma);
      std::fwrite(frame.data(), 1, frame.size(), out);
      ++pictures;
      dec.SetDCFlag();
      idle = 0;
    } else if (endPut) {
      idle += 20;
    }
    win.pump();
  }
  dec.term();
  std::fclose(out);
  std::string err = dec.lastError();
  std::fprintf(stderr, "%d pictures, %dx%d%s%s\n", pictures, width, height,
               err.empty() ? "" : "; last decode error: ", err.c_str());
  return pictures > 0 && !stuck ? 0 : 1;
}
