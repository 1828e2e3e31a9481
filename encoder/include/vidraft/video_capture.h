// TVideoCapture: the live camera front end of the encoder library.  It lists
// the capture devices, connects one, shows its live picture in a child
// window of the parent (a preview at 100 ms), and while capturing sends every
// frame to the message window as WM_VCAP_FRAME with a VIDEOHDR of the form
// TFrameBuffer::loadFrame takes.
//
// Capture runs through GStreamer: the device's source (V4L2 devices as the
// device monitor lists them, indices 0..9), converted, scaled and re-timed to
// the chosen size and rate, handed over as planar I420 (or, when configured,
// bottom-up BGR24).  There is no overlay hardware here, so the preview is
// always used.  The driver's source, display and compression dialogs have no
// counterpart and do nothing; the format dialog lists the device's formats
// through the dialog the GUI layer installs.
//
// The frame notice is sent from GStreamer's streaming thread; the capture
// waits until the message window has handled each frame.  Call everything
// else on the message window's thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/child_surface.h"
#include "platform/message.h"
#include "vidraft/frame_buffer.h"

constexpr UINT WM_VCAP_FRAME = 2025;  // 0x7E9: lParam the VIDEOHDR of the frame

// The capture configuration of the process.
struct TVideoCaptureConfig {
  // A GStreamer source description used as device 0 in place of the V4L2
  // devices ("videotestsrc pattern=smpte", say); empty for the devices.
  std::string source;
  // Frames as bottom-up BGR24 (24 bits per pixel) instead of I420 (12).
  bool bgr24 = false;
};

// One format a device offers.
struct TVideoCaptureFormat {
  std::string name;  // "I420", "YUY2", "MJPG", ...
  int width = 0;
  int height = 0;
};

// The capture parameters in force.
struct TVideoCaptureParms {
  DWORD dwRequestMicroSecPerFrame = 100000;
  int wNumVideoRequested = 15;
  int fCaptureAudio = 0;
  int fYield = 1;
};

class TVideoCapture {
public:
  TVideoCapture(HWND msgWnd, HWND parent, int overlay);
  ~TVideoCapture();
  TVideoCapture(const TVideoCapture&) = delete;
  TVideoCapture& operator=(const TVideoCapture&) = delete;

  // Connects device index (0..9), or the first that connects for any other
  // index.  1 done, 0 failed (nothing stays connected).
  int Connect(int index);
  void Disconnect();
  void startCapture();
  void stopCapture();
  // Frames per second; 29 and 59 mean 29.97 and 59.94.  A rate of 0 or less
  // changes nothing.
  void setFrameRate(int fps);
  void execVideoFormat();
  void execVideoSource() {}
  void execVideoDisplay() {}
  void execVideoCompression() {}
  // 1 when the device now gives w x h frames; width and height change only
  // then.
  int setPictureSize(int w, int h);
  void setOverlaySize(int w, int h);
  void setPreviewSize(int w, int h);
  void MoveMsgProc(void* msg);

  int GetWidth() const { return width_; }
  int GetHeight() const { return height_; }
  int GetEnabled() const { return connected_; }
  int GetStarted() const { return started_; }
  HWND GetCapWndHandle() const;
  int GetOverLay() const { return overlay_; }
  int GetCurrentIndex() const { return current_; }
  // The name of device i (0..9); "" for an empty slot or any other index.
  const char* GetDeviceName(int i) const;
  // The formats of the connected device (empty when none is connected).
  std::vector<TVideoCaptureFormat> GetFormats() const;
  const TVideoCaptureParms& GetCaptureParms() const { return parms_; }
  // Bits per pixel of the frames handed over.
  int GetBitsPerPixel() const;

  static void SetConfig(const TVideoCaptureConfig& config);
  static TVideoCaptureConfig GetConfig();
  // The format dialog: shows the formats and returns the index chosen, or -1
  // when cancelled.  Installed by the GUI layer; without one
  // execVideoFormat keeps the format.
  using FormatDialog = std::function<int(HWND parent, const std::vector<TVideoCaptureFormat>& formats, int current)>;
  static void SetFormatDialog(FormatDialog dialog);

  struct Impl;

private:
  int width_ = 0, height_ = 0;
  int connected_ = 0;
  std::atomic<int> started_{0};
  int overlay_ = 0;
  TVideoCaptureParms parms_;
  HWND parent_;
  int current_ = -1;
  char names_[10][256] = {};
  std::unique_ptr<Impl> impl_;
};

namespace vidraft {
// The frame interval asked for at a rate: 33,366 us for 29, 16,683 for 59,
// else 1,000,000 / fps.
DWORD captureFrameInterval(int fps);
}  // namespace vidraft

TVideoCapture* TVideoCaptureCreate(HWND msgWnd, HWND parent, int overlay);
void TVideoCaptureDestroy(TVideoCapture* c);
