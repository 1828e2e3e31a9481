// The decoded stores: pictures with their times, PCM in four-second blocks,
// and the colour conversion with its area-averaging scaler.
#include "scriblet/movie_store.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "boxwell/mp4_read.h"
#include "scriblet/caption_model.h"
#include "tonmere/audio_codec.h"
#include "vidmelt/vdec_thread.h"

namespace scriblet {

namespace {

// 16.16 fixed point, index = the 8-bit sample.
struct ColourTables {
  int luma[256], crRed[256], crGreen[256], cbGreen[256], cbBlue[256];
};
ColourTables gTables;
bool gTablesBuilt = false;

// Sums do leave the byte range: luma 255 with neutral chroma comes to 278 before clamping.
inline std::uint8_t clampByte(int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

// For each destination index, the source indexes it covers and how much of
// each (in units of 1/src of a destination pixel, so the weights of one
// destination pixel add up to src exactly).
struct Taps {
  std::vector<int> first, count, weights;
  std::vector<size_t> at;
};
// Shrinking 3 pixels to 2 gives the weights 2, 1 for the first pixel and 1, 2 for the second, each
// pair adding up to 3.
Taps makeTaps(int src, int dst) {
  Taps t;
  t.first.resize(size_t(dst));
  t.count.resize(size_t(dst));
  t.at.resize(size_t(dst));
  for (int j = 0; j < dst; ++j) {
    const std::int64_t lo = std::int64_t(j) * src, hi = std::int64_t(j + 1) * src;  // in 1/dst source pixels
    // Subtracting 1 leaves out a source pixel that only touches the end of the span and would
    // weigh nothing.
    const int i0 = int(lo / dst), i1 = int((hi - 1) / dst);
    t.first[size_t(j)] = i0;
    t.count[size_t(j)] = i1 - i0 + 1;
    t.at[size_t(j)] = t.weights.size();
    for (int i = i0; i <= i1; ++i) {
      const std::int64_t a = std::max<std::int64_t>(lo, std::int64_t(i) * dst);
      const std::int64_t b = std::min<std::int64_t>(hi, std::int64_t(i + 1) * dst);
      t.weights.push_back(int(b - a));
    }
  }
  return t;
}

}  // namespace

void BuildColourTables() {
  for (int i = 0; i < 256; ++i) {
    // Luma 16 is black and chroma 128 is neutral: Y 126 with U and V at 128 comes out as 128 in
    // all three colours.
    gTables.luma[i] = 76309 * (i - 16);
    gTables.crRed[i] = 104597 * (i - 128);
    gTables.crGreen[i] = 53279 * (i - 128);
    gTables.cbGreen[i] = 25675 * (i - 128);
    gTables.cbBlue[i] = 132201 * (i - 128);
  }
  gTablesBuilt = true;
}

// Averages Y, U and V over the source area under each destination pixel, then converts the
// averages once. The destination must hold dh rows of RgbRowBytes(dw) bytes; a source without size
// fills it with zeros.
void ConvertPicture(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v, int sw, int sh,
                    std::uint8_t* dst, int dw, int dh) {
  if (!gTablesBuilt) BuildColourTables();
  if (dw <= 0 || dh <= 0) return;
  const int pitch = RgbRowBytes(dw);
  if (sw <= 0 || sh <= 0) {
    std::memset(dst, 0, size_t(pitch) * size_t(dh));
    return;
  }
  const int cw = sw / 2, ch = sh / 2;
  const Taps tx = makeTaps(sw, dw), ty = makeTaps(sh, dh);
  // Weights add up to sw across and sh down, so dividing by their product gives a true average,
  // and the results stay valid table indexes.
  const std::int64_t denom = std::int64_t(sw) * sh;
  for (int r = 0; r < dh; ++r) {
    std::uint8_t* row = dst + size_t(dh - 1 - r) * size_t(pitch);  // bottom-up
    for (int c = 0; c < dw; ++c) {
      std::int64_t sy = 0, su = 0, sv = 0;
      for (int a = 0; a < ty.count[size_t(r)]; ++a) {
        const int i = ty.first[size_t(r)] + a;
        const std::int64_t wy = ty.weights[ty.at[size_t(r)] + size_t(a)];
        // Odd sizes have fewer chroma rows than halving suggests: with 5 rows ch is 2, and row 4
        // would give 2, so it is held at 1.
        const int ci = ch > 0 ? std::min(i / 2, ch - 1) : 0;
        const std::uint8_t* yr = y + size_t(i) * size_t(sw);
        for (int b = 0; b < tx.count[size_t(c)]; ++b) {
          const int k = tx.first[size_t(c)] + b;
          const std::int64_t w = wy * tx.weights[tx.at[size_t(c)] + size_t(b)];
          sy += w * yr[k];
          if (cw > 0 && ch > 0) {
            const size_t ck = size_t(ci) * size_t(cw) + size_t(std::min(k / 2, cw - 1));
            su += w * u[ck];
            sv += w * v[ck];
          } else {
            su += w * 128;
            sv += w * 128;
          }
        }
      }
      // Adding half the divisor rounds to nearest instead of down.
      const int Y = int((sy + denom / 2) / denom), U = int((su + denom / 2) / denom), V = int((sv + denom / 2) / denom);
      const int yl = gTables.luma[Y];
      // Bytes are stored in the order blue, green, red.
      row[3 * c + 0] = clampByte((yl + gTables.cbBlue[U]) >> 16);
      row[3 * c + 1] = clampByte((yl - gTables.crGreen[V] - gTables.cbGreen[U]) >> 16);
      row[3 * c + 2] = clampByte((yl + gTables.crRed[V]) >> 16);
    }
    std::memset(row + 3 * dw, 0, size_t(pitch - 3 * dw));
  }
}

// ---- pictures -------------------------------------------------------------

void CDecodedVideo::SetSize(int width, int height, int format) {
  width_ = std::max(width, 0);
  height_ = std::max(height, 0);
  format_ = format;
  if (format == 0) {
    planeSize_ = width_ * height_;
    chromaSize_ = (width_ / 2) * (height_ / 2);
    rowBytes_ = width_;
  } else {
    rowBytes_ = RgbRowBytes(width_);
    planeSize_ = rowBytes_ * height_;
    chromaSize_ = 0;
  }
}

bool CDecodedVideo::Append(const std::uint8_t* picture, int time) {
  if (width_ <= 0 || height_ <= 0 || format_ != 0) return false;
  std::unique_ptr<std::uint8_t[]> data(new (std::nothrow) std::uint8_t[size_t(PictureBytes())]);
  if (!data) return false;
  std::memcpy(data.get(), picture, size_t(PictureBytes()));
  // A negative time means unknown: the picture goes one frame after the last, or to 0 if it is the
  // first.
  if (time < 0) time = pictures_.empty() ? 0 : pictures_.back().time + 1;
  try {
    pictures_.push_back({time, std::move(data)});
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// Copies the decoder's current frame into a new picture. False means nothing was stored; the
// import loop then just moves on to the next frame.
bool CDecodedVideo::TakePicture(TVDecThread& dec) {
  if (width_ <= 0 || height_ <= 0 || format_ != 0) return false;
  // A picture of another size than the stream said would not fit the buffer.
  const TPSize* s = dec.GetPSize();
  if (!s || s->width != width_ || s->height != height_) return false;
  std::unique_ptr<std::uint8_t[]> data(new (std::nothrow) std::uint8_t[size_t(PictureBytes())]);
  if (!data) return false;
  std::memset(data.get(), 0, size_t(PictureBytes()));
  dec.GetFrame(data.get(), data.get() + planeSize_, data.get() + planeSize_ + chromaSize_);
  unsigned long ticks = 0, resolution = 0;
  dec.GetVOPIncr(&ticks, &resolution);
  // Ticks over resolution are seconds, so 45000 at 90000 is half a second of frames. A zero
  // resolution or a value too large for int becomes -1 and takes the fallback below.
  long long t = resolution ? MulDiv64((long long)ticks, kFramesPerSecond, (long long)resolution) : -1;
  if (t > 0x7FFFFFFF) t = -1;
  int time = int(t);
  if (time < 0) time = pictures_.empty() ? 0 : pictures_.back().time + 1;
  try {
    pictures_.push_back({time, std::move(data)});
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// Finds the last picture at or before t, or the first one if t lies before it. The cursor makes
// forward playback cheap; going back restarts from 0. Needs a non-empty list with times in rising
// order.
int CDecodedVideo::find(int t) {
  if (cursor_ >= pictures_.size() || pictures_[cursor_].time > t) cursor_ = 0;
  while (cursor_ + 1 < pictures_.size() && pictures_[cursor_ + 1].time <= t) ++cursor_;
  return int(cursor_);
}

int CDecodedVideo::GetPictureTime(int t) {
  if (pictures_.empty()) return 0;
  return pictures_[size_t(find(t))].time;
}

int CDecodedVideo::GetPicture(int t, std::uint8_t* dst, int w, int h) {
  if (pictures_.empty() || !dst) return -1;
  const Picture& p = pictures_[size_t(find(t))];
  if (format_ == 0) {
    ConvertPicture(p.data.get(), p.data.get() + planeSize_, p.data.get() + planeSize_ + chromaSize_, width_, height_,
                   dst, w, h);
  } else if (w == width_ && h == height_) {
    std::memcpy(dst, p.data.get(), size_t(planeSize_));
  } else {
    return -1;  // the program stores only 4:2:0 pictures
  }
  // The time returned is the picture's own, which may be earlier than t.
  return p.time;
}

// ---- sound ----------------------------------------------------------------

bool CDecodedAudio::newBlock(CProgressSink* progress, bool* stopped) {
  if (!blocks_.empty() && progress) {
    // The factor 500 is 1000 ms over 2 bytes per sample: 64000 bytes of 8000 Hz mono give 4000 ms.
    const int ms = int(MulDiv64(total_, 500, std::max(1, rate_ * channels_)));
    if (!progress->SetPos(ms)) {
      *stopped = true;
      return false;
    }
  }
  std::unique_ptr<char[]> data(new (std::nothrow) char[size_t(blockSize_)]);
  if (!data) return false;
  try {
    // Each block records the running total as its start, so total_ must be up to date before a
    // block is added; Read relies on it.
    blocks_.push_back({total_, 0, std::move(data)});
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool CDecodedAudio::Append(const char* bytes, int length) {
  bool stopped = false;
  return copyIn(bytes, length, nullptr, &stopped);
}

// Splits the data over as many blocks as it needs. After a failure the part already copied stays
// counted; stopped tells a halt by the progress sink from lack of memory.
bool CDecodedAudio::copyIn(const char* bytes, int length, CProgressSink* progress, bool* stopped) {
  while (length > 0) {
    if (blocks_.empty() || blocks_.back().used == blockSize_) {
      if (!newBlock(progress, stopped)) return false;
    }
    Block& b = blocks_.back();
    const int n = std::min(length, blockSize_ - b.used);
    std::memcpy(b.data.get() + b.used, bytes, size_t(n));
    b.used += n;
    total_ += n;
    bytes += n;
    length -= n;
  }
  return true;
}

// A decoder error ends the loop but still returns true, keeping the sound decoded so far. False
// comes from a stop, lack of memory or an oversized frame.
bool CDecodedAudio::DecodeAll(FMP4Read& reader, TAudioCodec& codec, CProgressSink* progress) {
  bool stopped = false;
  // The first block is made up front because the loop calls back() on the list.
  if (!newBlock(progress, &stopped)) return false;
  // The packet buffer holds eight of the largest frames (the reader hands
  // out whole frames only), within a sane bound.
  const int frame = std::max(reader.GetAudioFrameSize(), 1);
  constexpr int kMaxPacketBuffer = 8 << 20;
  const std::int64_t want = std::max<std::int64_t>(std::int64_t(frame) * 8, 64 * 1024);
  if (want > kMaxPacketBuffer) return false;
  std::vector<char> packets(size_t(want) + 16);
  std::vector<char> scratch(size_t(std::max(rate_ * channels_ * 6, 4096)));
  // Copies decoded PCM across the end of the last block.
  auto keep = [&](const char* at, int left) { return copyIn(at, left, progress, &stopped); };
  for (;;) {
    const int n = reader.GetAudioBuf(packets.data(), 8);
    if (n <= 0) break;
    if (blocks_.back().used == blockSize_ && !newBlock(progress, &stopped)) return false;
    // Taken only after a block may have been added, since growing the list can move its elements.
    Block& b = blocks_.back();
    int r;
    // Decodes straight into the block while a full scratch buffer's worth of room is left; nearer
    // the end it goes through scratch, so output can be split between two blocks.
    if (blockSize_ - b.used >= int(scratch.size())) {
      r = codec.decodeAudio(packets.data(), n, b.data.get() + b.used, blockSize_ - b.used);
      if (r > 0) {
        b.used += r;
        total_ += r;
      }
    } else {
      r = codec.decodeAudio(packets.data(), n, scratch.data(), int(scratch.size()));
      if (r > 0 && !keep(scratch.data(), r)) return false;
    }
    if (r < 0) return true;
  }
  // What the decoder still holds (an MP3 decoder keeps the last frames).
  for (int guard = 0; guard < 1000; ++guard) {
    const int r = codec.decodeAudio(nullptr, 0, scratch.data(), int(scratch.size()));
    if (r <= 0) break;
    if (!keep(scratch.data(), r)) return false;
  }
  return true;
}

// Returns -1 when there is no sound, 0 for a position or length out of range, and otherwise the
// bytes copied, which are fewer than asked for at the end.
int CDecodedAudio::Read(std::int64_t pos, char* dst, int length) {
  if (blocks_.empty() || total_ == 0) return -1;
  if (pos < 0 || pos >= total_ || length <= 0) return 0;
  if (cursor_ >= blocks_.size() || blocks_[cursor_].start > pos) cursor_ = 0;
  while (cursor_ + 1 < blocks_.size() && blocks_[cursor_ + 1].start <= pos) ++cursor_;
  int copied = 0;
  size_t i = cursor_;
  while (copied < length && i < blocks_.size()) {
    const Block& b = blocks_[i];
    const std::int64_t off = pos - b.start;
    if (off >= b.used) {
      ++i;
      continue;
    }
    const int n = int(std::min<std::int64_t>(length - copied, b.used - off));
    std::memcpy(dst + copied, b.data.get() + off, size_t(n));
    copied += n;
    pos += n;
    // Either this block is used up or the request is met, so moving on is right in both cases.
    ++i;
  }
  return copied;
}

int CDecodedAudio::Duration(int scale) const {
  const int bps = BytesPerSecond();
  // The scale is in units per second: 1000 gives milliseconds.
  return bps > 0 ? int(MulDiv64(total_, scale, bps)) : 0;
}

}  // namespace scriblet
