// Importing a phone movie: the whole movie is decoded once into the two
// stores (every picture and the whole sound track), on the calling thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "scriblet/movie_store.h"

class TVDecThread;
class FMP4Read;

namespace scriblet {

// Result codes of ImportMovie.
constexpr int kImportOk = 0;
constexpr int kImportOpenFailed = 1;   // 61209
constexpr int kImportInvalid = 2;      // 61210
constexpr int kImportCodecFailed = 3;  // 61211
constexpr int kImportUnsupported = 4;  // 61212
constexpr int kImportReadFailed = 5;   // 61213

constexpr int kMsgOpenFailed = 61209;
constexpr int kMsgCodecFailed = 61211;
constexpr int kMsgUnsupportedAudio = 61212;
constexpr int kMsgReadFailed = 61213;
constexpr int kMsgSaveFailed = 61220;  // the outputs

// The message id an import result shows (0 for success); a success that
// made no store shows 61213 too.
int ImportMessage(int code, bool madeStore);
// Text of an import or output message (CP932 bytes); empty for others.
std::string CoreMessageText(int id, bool japanese);

// One box of a file held in memory, for the pre-check.
class CBoxNode {
public:
  // The box at `at` of `data` (the whole box must lie inside); null if not.
  static std::unique_ptr<CBoxNode> FromBytes(const std::uint8_t* data, size_t len);
  std::uint32_t Size() const { return size_; }
  std::string Type() const { return std::string(reinterpret_cast<const char*>(type_), 4); }
  const std::vector<std::uint8_t>& Bytes() const { return bytes_; }
  // The index-th direct child of that type; children whose size is below 8
  // or reaches past this box end the walk.
  std::unique_ptr<CBoxNode> FindSubBox(const char* type, int index = 0) const;

private:
  std::uint32_t size_ = 0;
  std::uint8_t sizeWord_[4] = {}, type_[4] = {};
  std::vector<std::uint8_t> bytes_;
};

// 1 when the file looks like one of the suite's movies (an ftyp box, no
// initial object descriptor, ES descriptor lengths without 0x80 bytes).
int CheckMovieFile(const std::string& path);

// How long the import waits for each picture, and how often in a row.
struct ImportWaits {
  unsigned waitMs = 1000;
  int retries = 30;
};

// Imports a movie into fresh stores.  A store is set as soon as it is made;
// on code 5 the video store stays set for the caller to drop.  Everything
// else the import made is freed by it.
int ImportMovie(const std::string& path, std::unique_ptr<CDecodedVideo>& video, std::unique_ptr<CDecodedAudio>& audio,
                CProgressSink* progress, const ImportWaits& waits = {});

// The sound format of an MP3 movie from its first frame header word: 0, or
// kImportUnsupported for a format the editor does not take.
int Mp3AudioFormat(std::uint32_t header, int* rate, int* channels, int* codecMode);

// Tops up the decoder's input ring with whole samples; false when the
// reader gave nothing (its last result in *lastRead: 0 the next sample does
// not fit, below 0 the stream has ended).
bool FeedVideoRing(TVDecThread& dec, FMP4Read& reader, std::vector<char>& piece, int* lastRead = nullptr);

}  // namespace scriblet
