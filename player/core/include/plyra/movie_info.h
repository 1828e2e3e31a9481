// Looking into a movie file before it plays: the structure check, the
// caption markup, the first picture as a still, the audio parameters and the
// file's properties for the information panel and the property dialog.
//
// Everything read here comes from outside: boxes are walked by their sizes
// inside their parents, every fixed offset is checked against its box, and
// sample places against the file's size.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace plyra {

using Bytes = std::vector<std::uint8_t>;

// The file's properties (filled by ReadFileInfo).
struct MovieFileInfo {
  std::uint32_t videoAvgBitrate = 0;  // bits per second
  std::int32_t durationMs = 0;        // the longer of the two tracks
  std::int32_t width = 0, height = 0;
  std::string title, author, copyright, memo;  // CP932 bytes as stored
  std::uint64_t fileSize = 0;
  std::string created, accessed, modified;  // "%d/%d/%d %02d:%02d:%02d", local time
  std::string fileName;                     // the path's part after the last '/' (native bytes)
  std::int32_t audioMode = -1;
};

// True when the file is built the way the suite's writer builds it: an ftyp
// box, no initial object descriptor in the moov, no 0x80-padded descriptor
// lengths, and boxes that fit inside their parents.
bool CheckMovieStructure(const std::string& path);

// The caption box's markup (its payload, without the terminating NUL the
// renderer gets), or nothing.  Only top-level boxes before the moov count.
std::optional<std::string> ReadCaptionBox(const std::string& path);

// The whole moov box (header included), or empty.
Bytes ReadMoovBox(const std::string& path);

// The index-th child (0 first) of `type` inside `box` (whose header is its
// first 8 bytes), copied whole; empty when there is none or the children do
// not fit inside the box.
Bytes FindChildBox(const Bytes& box, const char* type, int index);

// The bytes of the first video sample (checked against the file), or empty.
Bytes ReadFirstVideoSample(const std::string& path);

// The first video sample decoded: a bottom-up 24-bit picture (B, G, R) whose
// rows are `stride` bytes (a multiple of 4).
struct StillPicture {
  int width = 0, height = 0, stride = 0;
  Bytes pixels;
  bool empty() const { return pixels.empty(); }
};
StillPicture DecodeFirstFrame(const std::string& path);

// The audio parameters: type -1 unreadable, 0 none (or an MP3 header the
// player cannot take), 1 QCELP (rate = the mode 0..3), 2 MP3 (kbit/s, Hz,
// channels).
struct AudioProbe {
  int type = 0;
  int bitRate = 0;
  int rate = 0;
  int channels = 0;
};
AudioProbe ProbeAudioMode(const std::string& path);
// The same for a known audio mode (FMP4Read::GetAudioMode).
AudioProbe ProbeAudioModeValue(int audioMode);

// Fills `info`; false (after the message box of string 78 where the reader
// refuses the file) when the file cannot be read.
bool ReadFileInfo(const std::string& path, MovieFileInfo* info);

// The property dialog's mode line: "V:%2dkbit/s, A:%s" and its forms.
std::string ModeLine(std::uint32_t videoAvgBitrate, int audioMode, bool english);
// The audio part of the mode line alone.
std::string AudioModeText(int audioMode, bool english);

// The property dialog's rows (label, text), top to bottom, CP932; the
// dialog's caption and its button are dialogCaption / closeLabel.
struct PropertyRow {
  int control;
  std::string label;
  std::string text;
};
std::vector<PropertyRow> PropertyLines(const MovieFileInfo& info, bool english);
std::string PropertyDialogCaption(bool english);
std::string PropertyCloseLabel(bool english);

}  // namespace plyra
