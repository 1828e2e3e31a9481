// The imported movie held decoded in memory: every picture as YUV 4:2:0 with
// its time (CDecodedVideo), the whole sound track as 16-bit PCM
// (CDecodedAudio), and the conversion that turns a stored picture into a
// bottom-up 24-bit screen picture of any size.
//
// Times are frames of 1/30 s.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class TVDecThread;
class FMP4Read;
class TAudioCodec;
namespace tonmere {
class WaveSystem;
}

namespace scriblet {

class CProgressSink {
public:
  virtual ~CProgressSink() = default;
  virtual void SetRange(int lo, int hi) = 0;
  // False asks the sound stage to stop early.
  virtual bool SetPos(int pos) = 0;
};

// Bytes of one row of a 24-bit screen picture: 3 x width rounded up to 4.
inline int RgbRowBytes(int width) { return (3 * width + 3) & ~3; }

// Rebuilds the BT.601 limited-range conversion tables.
void BuildColourTables();

// Converts (and scales by area averaging) one 4:2:0 picture into a bottom-up
// picture of blue, green, red bytes, rows of RgbRowBytes(dw) bytes.  Every
// destination pixel is written.
void ConvertPicture(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v, int sw, int sh,
                    std::uint8_t* dst, int dw, int dh);

class CDecodedVideo {
public:
  CDecodedVideo() = default;
  CDecodedVideo(const CDecodedVideo&) = delete;
  CDecodedVideo& operator=(const CDecodedVideo&) = delete;

  // Format 0: YUV 4:2:0 planar; 1: 24-bit rows (part of the interface only).
  void SetSize(int width, int height, int format);
  int Width() const { return width_; }
  int Height() const { return height_; }
  int Format() const { return format_; }
  int PictureBytes() const { return planeSize_ + 2 * chromaSize_; }

  // Takes the decoder's settled picture; false when no size is set, the
  // format is not 0, the decoder's picture has another size or no memory.
  bool TakePicture(TVDecThread& dec);
  // Appends a picture of PictureBytes() bytes at a time (negative: one
  // after the last picture).
  bool Append(const std::uint8_t* picture, int time);

  int Count() const { return static_cast<int>(pictures_.size()); }
  int TimeAt(int index) const { return pictures_[static_cast<size_t>(index)].time; }
  const std::uint8_t* PictureAt(int index) const { return pictures_[static_cast<size_t>(index)].data.get(); }

  // Time of the picture shown at t (the last one at or before t, the first
  // when t precedes all); 0 when empty.
  int GetPictureTime(int t);
  // Draws the picture shown at t into dst (RgbRowBytes(w) x h, bottom-up);
  // the time of the picture drawn, or -1 when the store is empty.
  int GetPicture(int t, std::uint8_t* dst, int w, int h);

  int Length() const { return length_; }
  void SetLength(int frames) { length_ = frames; }

private:
  struct Picture {
    int time;
    std::unique_ptr<std::uint8_t[]> data;
  };
  int find(int t);

  std::vector<Picture> pictures_;
  size_t cursor_ = 0;
  int width_ = 0, height_ = 0, length_ = 0, format_ = 0;
  int planeSize_ = 0, chromaSize_ = 0, rowBytes_ = 0;
};

class CAudioPlayer;

class CDecodedAudio {
public:
  // blockSize 0: four seconds of PCM per block.
  CDecodedAudio(int rate, int channels, int blockSize = 0);
  ~CDecodedAudio();
  CDecodedAudio(const CDecodedAudio&) = delete;
  CDecodedAudio& operator=(const CDecodedAudio&) = delete;

  int Rate() const { return rate_; }
  int Channels() const { return channels_; }
  int BytesPerSecond() const { return rate_ * channels_ * 2; }
  std::int64_t Total() const { return total_; }

  // Decodes the movie's whole sound track; false when the progress sink
  // asked to stop or memory ran out (the PCM so far is kept).
  bool DecodeAll(FMP4Read& reader, TAudioCodec& codec, CProgressSink* progress);
  bool Append(const char* bytes, int length);
  // Bytes copied from byte position pos; 0 at or past the end, -1 when empty.
  int Read(std::int64_t pos, char* dst, int length);
  // Duration in units of 1/scale s.
  int Duration(int scale) const;

  // Playback through the wave output.  The device opens on the first play;
  // false when no device can be opened.  Times in units of 1/scale s.
  bool PlayFrom(int t, int scale);
  bool PlaySpan(int t, int duration, int scale);
  bool Pause();
  bool Playing() const;
  // The playing time, or -1 before anything played.
  int GetPosition(int scale);
  bool Close();
  // The wave devices to play through (default: SDL2's); before the first play.
  void SetWaveSystem(std::shared_ptr<tonmere::WaveSystem> system);

private:
  friend class CAudioPlayer;
  struct Block {
    std::int64_t start;
    int used;
    std::unique_ptr<char[]> data;
  };
  bool newBlock(CProgressSink* progress, bool* stopped);
  // Copies PCM in behind what is held, adding blocks as they fill.
  bool copyIn(const char* bytes, int length, CProgressSink* progress, bool* stopped);

  std::vector<Block> blocks_;
  size_t cursor_ = 0;
  int rate_, channels_, blockSize_;
  std::int64_t total_ = 0;
  std::shared_ptr<tonmere::WaveSystem> waves_;
  std::unique_ptr<CAudioPlayer> player_;
};

}  // namespace scriblet
