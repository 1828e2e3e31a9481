// What the media source needs of the conversion job, and the frame format it
// hands over with each picture.
#pragma once

#include <cstdint>

#include <platform/media_types.h>
#include <platform/types.h>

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
