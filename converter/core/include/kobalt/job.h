// What the main dialog needs of a conversion job, so that the dialog logic
// can be driven with a stand-in job in tests.
#pragma once

#include <memory>
#include <string>

#include "kobalt/settings.h"
#include "platform/message.h"
#include "platform/types.h"

namespace kobalt {

struct JobParams {
  const ConvSettings* settings = nullptr;
  std::string input;   // the file the media source opens
  std::string output;  // the movie to write
  DWORD encLogMode = 0;
};

class ConversionJob {
public:
  virtual ~ConversionJob() = default;  // the teardown finishes the movie

  // Milliseconds: the progress range.
  virtual DWORD overallDuration() const = 0;
  // WM_VENC_FRAMECODED: one coded picture into the writer.
  virtual int DrainVideoOutput() = 0;
  // WM_VENC_FRAMELOADED.
  virtual void FrameConverted() = 0;
  // WM_GRAPHNOTIFY: 1 when every track has ended.
  virtual int HandleGraphEvent(LPARAM instance) = 0;
  // Ends both tracks where they stand.
  virtual void StopNow() = 0;
  // True when the media graph runs, so an end notice will come.
  virtual bool graphRunning() const = 0;
  // A warning from the setup for the user (CP932), empty when none.
  virtual std::string setupWarning() const { return {}; }
  // Finishes the movie now (the teardown, which the destructor runs otherwise).
  virtual void finish() = 0;
  // After finish(): a complete movie now carries the output name (when not,
  // a file that had that name before is as it was).
  virtual bool movieWritten() const = 0;
  // After finish(): the source gave less than it announced (a damaged or
  // truncated file), so the movie holds only the part that could be read.
  virtual bool sourceShortened() const { return false; }
  // Why the tracks ended early (a read or decode error, or the demuxer's
  // warning), empty when it did not say.
  virtual std::string endError() const { return {}; }
};

// The job's result when its output cannot be created: the movie writer's
// answer to Open for that case, passed on.
constexpr HRESULT kJobOutputNotCreated = -3;

class JobFactory {
public:
  virtual ~JobFactory() = default;
  // result: 0, E_FAIL (the input cannot be used), kJobOutputNotCreated or
  // another failure.  A job object is returned only with 0.
  virtual std::unique_ptr<ConversionJob> create(HWND owner, const JobParams& params,
                                                HRESULT* result, int* hasVideo, int* hasAudio) = 0;
};

}  // namespace kobalt
