// Output of the captions: a copy of the source movie with the markup in a
// caption box in front of its moov (an older caption box dropped, every
// chunk offset moved), or the markup alone.
#pragma once

#include <string>

namespace scriblet {

// Result codes of the movie copy.
constexpr int kOutputOk = 0;
constexpr int kOutputFileError = -1;  // a file could not be opened, read or written; no memory
constexpr int kOutputMoovEmpty = -2;  // the moov could not be read
constexpr int kOutputMoovShort = -3;  // the moov ends inside a box
constexpr int kOutputNoMdat = -4;     // no media data
constexpr int kOutputBadStco = -5;    // a chunk offset table that cannot be moved
constexpr int kOutputCo64 = -6;       // 64-bit chunk offsets are not written
constexpr int kOutputBadBox = -7;     // a box size of 0 or 1, below 8 or past its parent
constexpr int kOutputSameFile = -8;   // the destination is the source
constexpr int kOutputNoMoov = -100;

// 1..12 the 16-byte extended type of the caption box is "cuml" + these.
extern const unsigned char kCaptionBoxTypeTail[12];

// Copies `source` to `dest` with `markup` in a caption box (none when the
// markup is empty).  The destination is replaced whole or not at all.
int WriteMovieWithCaptions(const std::string& source, const std::string& dest, const std::string& markup);

// Copies the moov at the source's position and everything behind it to the
// destination, every chunk offset moved: offsets into the media data behind
// the moov by `behind`, offsets into front boxes by their own shift.
struct FrontMove {
  long long srcStart, srcEnd, dstStart;
};
int InsertCaptionIntoMovie(int srcFd, int dstFd, const FrontMove* front, int frontCount);

// The markup alone; replaced whole or not at all.  0, or -1.
int WriteMarkupText(const std::string& path, const std::string& markup);

}  // namespace scriblet
