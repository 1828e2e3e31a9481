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
  // Why the tracks ended early (a read or decode error), empty when they did not.
  virtual std::string endError() const { return {}; }
};

class JobFactory {
public:
  virtual ~JobFactory() = default;
  // result: 0, E_FAIL (the input cannot be used), -3 (the output cannot be
  // created) or another failure.  A job object is returned only with 0.
  virtual std::unique_ptr<ConversionJob> create(HWND owner, const JobParams& params,
                                                HRESULT* result, int* hasVideo,
                                                int* hasAudio) = 0;
};

}  // namespace kobalt
