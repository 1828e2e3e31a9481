// TVideoCapture without a camera (no devices) and on GStreamer's test source.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "corvane/direct_draw.h"
#include "platform/child_surface.h"
#include "platform/tempfile.h"
#include "vidraft/video_capture.h"

namespace {

constexpr DWORD kHangGuardMs = 20000;

struct Frame {
  std::vector<unsigned char> bytes;
  DWORD time;
};

// The message window that takes the frame notices.
struct Owner {
  std::vector<Frame> frames;
  vy::MessageWindow win{[this](UINT msg, WPARAM w, LPARAM l) -> LRESULT {
    if (msg != WM_VCAP_FRAME) return 0;
    EXPECT_EQ(w, 0u);
    const auto* h = reinterpret_cast<const VIDEOHDR*>(l);
    frames.push_back({std::vector<unsigned char>(h->lpData, h->lpData + h->dwBufferLength), h->dwTimeCaptured});
    return 0;
  }};
};

struct ConfigGuard {
  explicit ConfigGuard(const TVideoCaptureConfig& c) : old(TVideoCapture::GetConfig()) { TVideoCapture::SetConfig(c); }
  ~ConfigGuard() { TVideoCapture::SetConfig(old); }
  TVideoCaptureConfig old;
};

// GStreamer's own rendering of the test picture in the given caps.
std::vector<unsigned char> reference(const std::string& caps, const std::string& after = "") {
  const std::string out = vy::makeTempFile("capture-ref-", ".raw");
  const std::string cmd =
      "gst-launch-1.0 -q videotestsrc pattern=smpte75 num-buffers=1 ! videoconvert ! videoscale ! " + caps + " ! " +
      after + "filesink location='" + out + "' >/dev/null 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream f(out, std::ios::binary);
  std::vector<unsigned char> v((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::remove(out.c_str());
  return v;
}

TEST(VideoCapture, FrameIntervalTable) {
  for (auto [fps, us] : {std::pair{29, 33366u}, {30, 33333u}, {15, 66666u}, {59, 16683u}, {10, 100000u}, {0, 0u}})
    EXPECT_EQ(vidraft::captureFrameInterval(fps), us) << fps;
  vy::MessageWindow win;
  TVideoCapture cap(&win, &win, 1);
  cap.setFrameRate(29);
  EXPECT_EQ(cap.GetCaptureParms().dwRequestMicroSecPerFrame, 33366u);
  cap.setFrameRate(-3);  // ignored
  EXPECT_EQ(cap.GetCaptureParms().dwRequestMicroSecPerFrame, 33366u);
}

TEST(VideoCapture, WithoutDevicesEverythingFailsCleanly) {
  ConfigGuard cfg({});
  vy::MessageWindow win;
  std::unique_ptr<TVideoCapture, void (*)(TVideoCapture*)> cap(TVideoCaptureCreate(&win, &win, 1),
                                                               TVideoCaptureDestroy);
  if (cap->GetDeviceName(0)[0]) GTEST_SKIP() << "this machine has a capture device: " << cap->GetDeviceName(0);
  for (int i : {-1, 0, 9, 10}) EXPECT_STREQ(cap->GetDeviceName(i), "");
  EXPECT_EQ(cap->Connect(-1), 0);
  EXPECT_EQ(cap->GetCurrentIndex(), -1);
  EXPECT_EQ(cap->GetEnabled(), 0);
  EXPECT_EQ(cap->Connect(3), 0);
  cap->startCapture();
  EXPECT_EQ(cap->GetStarted(), 0);
  cap->stopCapture();
  EXPECT_EQ(cap->setPictureSize(176, 144), 0);
  EXPECT_EQ(cap->GetWidth(), 0);
  cap->execVideoFormat();
  cap->Disconnect();
  TVideoCaptureDestroy(nullptr);
}

// A source that tells no video formats, or none at all, leaves nothing
// connected.
TEST(VideoCapture, SourcesWithoutCapabilitiesDoNotConnect) {
  for (const char* source : {"fakesrc", "no-such-element-here"}) {
    SCOPED_TRACE(source);
    ConfigGuard cfg({source, false});
    vy::MessageWindow win;
    TVideoCapture cap(&win, &win, 0);
    EXPECT_EQ(cap.Connect(0), 0);
    EXPECT_EQ(cap.GetEnabled(), 0);
    EXPECT_TRUE(cap.GetFormats().empty());
    EXPECT_EQ(cap.GetWidth(), 0);
    cap.startCapture();
    EXPECT_EQ(cap.GetStarted(), 0);
  }
}

TEST(VideoCapture, TestSourceGivesI420AtTheChosenSizeAndRate) {
  ConfigGuard cfg({"videotestsrc pattern=smpte75", false});
  Owner o;
  vy::MessageWindow parent;
  TVideoCapture cap(&o.win, &parent, 1);
  EXPECT_NE(std::string(cap.GetDeviceName(0)).find("videotestsrc"), std::string::npos);
  EXPECT_STREQ(cap.GetDeviceName(1), "");
  ASSERT_EQ(cap.Connect(-1), 1);
  EXPECT_EQ(cap.GetCurrentIndex(), 0);
  EXPECT_EQ(cap.GetOverLay(), 0);  // no overlay here
  EXPECT_GT(cap.GetWidth(), 0);
  EXPECT_EQ(cap.GetBitsPerPixel(), 12);
  bool has176 = false;
  for (const auto& f : cap.GetFormats()) has176 = has176 || (f.width == 176 && f.height == 144);
  EXPECT_TRUE(has176);

  ASSERT_EQ(cap.setPictureSize(176, 144), 1);
  EXPECT_EQ(cap.setPictureSize(0, 144), 0);  // refused: the size stays
  EXPECT_EQ(cap.GetWidth(), 176);
  EXPECT_EQ(cap.GetHeight(), 144);
  cap.setFrameRate(15);
  EXPECT_TRUE(o.frames.empty());  // no notices before the capture starts
  cap.startCapture();
  EXPECT_EQ(cap.GetStarted(), 1);
  ASSERT_TRUE(o.win.pumpUntil([&] { return o.frames.size() >= 8; }, kHangGuardMs));
  cap.stopCapture();
  EXPECT_EQ(cap.GetStarted(), 0);
  const std::size_t seen = o.frames.size();
  o.win.pumpUntil([] { return false; }, 100);
  EXPECT_EQ(o.frames.size(), seen);

  for (std::size_t k = 0; k < o.frames.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(o.frames[k].bytes.size(), 176u * 144u * 3u / 2u);
    // Frame times follow the rate asked for (66,666 us apart).
    const double want = static_cast<double>(o.frames[0].time) + static_cast<double>(k) * 66.666;
    EXPECT_NEAR(static_cast<double>(o.frames[k].time), want, 1.0);
  }
  EXPECT_EQ(o.frames[0].bytes, reference("video/x-raw,format=I420,width=176,height=144"));

  // The preview went into the capture window, sized to the picture.
  auto* surface = dynamic_cast<vy::MemoryChildSurface*>(vy::PictureSinkOf(cap.GetCapWndHandle()));
  ASSERT_NE(surface, nullptr);
  EXPECT_GT(surface->pictures().count(), 0);
  EXPECT_EQ(surface->geometry().right, 176);
  EXPECT_EQ(surface->geometry().bottom, 144);
  EXPECT_TRUE(surface->visible());
  cap.Disconnect();
  EXPECT_EQ(cap.GetEnabled(), 0);
}

TEST(VideoCapture, TestSourceAsBottomUpBgr24) {
  ConfigGuard cfg({"videotestsrc pattern=smpte75", true});
  Owner o;
  TVideoCapture cap(&o.win, &o.win, 0);
  ASSERT_EQ(cap.Connect(0), 1);
  ASSERT_EQ(cap.setPictureSize(176, 144), 1);
  EXPECT_EQ(cap.GetBitsPerPixel(), 24);
  cap.startCapture();
  ASSERT_TRUE(o.win.pumpUntil([&] { return o.frames.size() >= 2; }, kHangGuardMs));
  cap.stopCapture();
  EXPECT_EQ(o.frames[0].bytes.size(), 176u * 144u * 3u);
  EXPECT_EQ(o.frames[0].bytes,
            reference("video/x-raw,format=BGR,width=176,height=144", "videoflip method=vertical-flip ! "));
}

}  // namespace
