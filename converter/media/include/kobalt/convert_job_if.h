// What the media source needs of the conversion job, and the frame format it
// hands over with each picture.
#pragma once

#include <cstdint>

#include <platform/types.h>

#ifndef VY_REFERENCE_TIME_DEFINED
#define VY_REFERENCE_TIME_DEFINED
using REFERENCE_TIME = std::int64_t;  // 100 ns units
#endif

#ifndef VY_BITMAPINFOHEADER_DEFINED
#define VY_BITMAPINFOHEADER_DEFINED
// A DIB picture's header: a positive height is a bottom-up picture.
struct BITMAPINFOHEADER {
  DWORD biSize = 40;
  LONG biWidth = 0;
  LONG biHeight = 0;
  WORD biPlanes = 1;
  WORD biBitCount = 24;
  DWORD biCompression = 0;  // BI_RGB
  DWORD biSizeImage = 0;
  LONG biXPelsPerMeter = 0;
  LONG biYPelsPerMeter = 0;
  DWORD biClrUsed = 0;
  DWORD biClrImportant = 0;
};
#endif

#ifndef VY_VIDEOINFOHEADER_DEFINED
#define VY_VIDEOINFOHEADER_DEFINED
// The format of a video stream's pictures.
struct VIDEOINFOHEADER {
  RECT rcSource;
  RECT rcTarget;
  DWORD dwBitRate = 0;
  DWORD dwBitErrorRate = 0;
  REFERENCE_TIME AvgTimePerFrame = 0;
  BITMAPINFOHEADER bmiHeader;
};
#endif

// The conversion job as the media source drives it, from the source's
// streaming threads.
class IConvertJob {
public:
  virtual ~IConvertJob() = default;
  // One 24-bit bottom-up picture of the encoding size; start and end in 100 ns,
  // gap = start - the previous picture's start.  1 accepted (the source then
  // waits until SetNextDue releases it), 0 refused (dropped), -1 no frame buffer.
  virtual int FeedVideoFrame(BYTE* frame, VIDEOINFOHEADER* format, REFERENCE_TIME start,
                             REFERENCE_TIME end, REFERENCE_TIME gap) = 0;
  // 8000 Hz, 16-bit, mono PCM (length may be 0).
  virtual int PutAudio(BYTE* pcm, long length) = 0;
  // A track has ended; endMs is its end time in milliseconds (0 for sound):
  // for a video cut at the limit or stopped, where it was cut; for one the
  // source ended, the end of its last picture.
  virtual void TrackEnded(int isVideo, DWORD endMs) = 0;
};
