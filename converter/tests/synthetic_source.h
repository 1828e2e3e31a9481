// A media source that makes its own pictures and sound (a moving pattern
// and a tone), paced against the job the way the real one is.
#pragma once

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "kobalt/convert_job.h"
#include "kobalt/ids.h"
#include "platform/thread.h"
#include "platform/time_units.h"

namespace kobalt::test {

class SyntheticSource : public JobSource {
public:
  struct Clip {
    bool video = true, audio = true;
    DWORD lengthMs = 4000;
    int fps = 30;
    bool noisy = false;    // pictures that are hard to code
    int frameDelayMs = 0;  // slows the source down
    std::shared_ptr<std::atomic<int>> accepted = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> refused = std::make_shared<std::atomic<int>>(0);
  };
  SyntheticSource(HWND owner, IConvertJob* job, Clip clip)
      : owner_(owner), job_(job), clip_(clip) {}
  ~SyntheticSource() override { Stop(); }

  HRESULT Open(const char*, const char*, int w, int h, int, int* vf, int* af, DWORD* vl,
               DWORD* al) override {
    w_ = w;
    h_ = h;
    *vf = clip_.video;
    *af = clip_.audio;
    *vl = clip_.video ? std::min(*vl, clip_.lengthMs) : 0;
    *al = clip_.audio ? std::min(*al, clip_.lengthMs) : 0;
    vlimit_ = *vl;
    alimit_ = *al;
    return 0;
  }
  HRESULT Run(int videoOff, int audioOff) override {
    videoOff_ = videoOff;
    audioOff_ = audioOff;
    thread_ = std::make_unique<vy::Thread>([this] { body(); });
    thread_->Resume();
    return 0;
  }
  void Stop() override {
    stop_ = true;
    due_.set();
    if (thread_) thread_->join();
    thread_.reset();
  }
  int HandleGraphEvent(LPARAM) override { return ended_ ? 1 : 0; }
  void StopNow() override { stopNow_ = true; }
  void SetNextDue(DWORD ms) override {
    nextDue_ = static_cast<std::int64_t>(ms) * 10000;
    due_.set();
  }
  std::string ErrorText() const override { return {}; }

private:
  void feedAudioUntil(std::int64_t t100ns) {
    if (!clip_.audio) return;
    const std::int64_t limitSamples = static_cast<std::int64_t>(alimit_) * 8;
    std::int64_t want = std::min(t100ns * 8000 / vy::kRefTimePerSecond, limitSamples);
    while (samples_ < want) {
      const std::int64_t n = std::min<std::int64_t>(want - samples_, 500);
      std::vector<std::int16_t> pcm(static_cast<size_t>(n));
      for (std::int64_t i = 0; i < n; ++i)
        pcm[static_cast<size_t>(i)] = static_cast<std::int16_t>(
            8000 * std::sin(2 * M_PI * 440.0 * static_cast<double>(samples_ + i) / 8000.0));
      if (!audioOff_) job_->PutAudio(reinterpret_cast<BYTE*>(pcm.data()), static_cast<long>(n * 2));
      samples_ += n;
    }
  }
  void body() {
    std::vector<BYTE> frame(static_cast<size_t>(w_ * h_ * 3));
    VIDEOINFOHEADER hdr{};
    hdr.bmiHeader.biWidth = w_;
    hdr.bmiHeader.biHeight = h_;
    const std::int64_t dur = vy::kRefTimePerSecond / clip_.fps;
    std::int64_t prev = 0;
    std::uint32_t seed = 1;
    std::int64_t t = 0;
    for (int i = 0; clip_.video && !stop_ && !stopNow_; ++i) {
      t = i * dur;
      if (t / vy::kRefTimePerMs >= vlimit_) break;
      feedAudioUntil(t + dur);
      if (t < nextDue_.load() || videoOff_) continue;
      for (int y = 0; y < h_; ++y)
        for (int x = 0; x < w_; ++x) {
          BYTE* p = &frame[static_cast<size_t>((y * w_ + x) * 3)];
          if (clip_.noisy) {
            seed = seed * 1664525u + 1013904223u;
            p[0] = p[1] = p[2] = static_cast<BYTE>(seed >> 24);
          } else {
            p[0] = static_cast<BYTE>(x * 2 + i * 3);
            p[1] = static_cast<BYTE>(y * 2 + i);
            p[2] = static_cast<BYTE>(((x / 16 + y / 16 + i / 8) & 1) ? 220 : 30);
          }
        }
      if (clip_.frameDelayMs) vy::Sleep(static_cast<DWORD>(clip_.frameDelayMs));
      const int r = job_->FeedVideoFrame(frame.data(), &hdr, t, t + dur, t - prev);
      prev = t;
      PostMessage(owner_, WM_CONV_PROGRESS, static_cast<WPARAM>(t / 10000), 0);
      if (r != 1) clip_.refused->fetch_add(1);
      if (r == 1) {
        clip_.accepted->fetch_add(1);
        while (!stop_ && due_.wait(50) != WAIT_OBJECT_0) {
        }
      }
    }
    if (!clip_.video) {
      for (std::int64_t a = 0; !stop_ && !stopNow_ && a / 10000 < alimit_; a += 200000) {
        feedAudioUntil(a + 200000);
        PostMessage(owner_, WM_CONV_PROGRESS, static_cast<WPARAM>(a / 10000), 0);
      }
    } else if (!stopNow_) {
      feedAudioUntil(static_cast<std::int64_t>(alimit_) * 10000);
    }
    if (stop_) return;
    if (clip_.video) job_->TrackEnded(1, stopNow_ ? static_cast<DWORD>(t / 10000) : vlimit_);
    if (clip_.audio) job_->TrackEnded(0, 0);
    ended_ = true;
    if (stopNow_)
      PostMessage(owner_, WM_CONV_LIMIT, 0, 2);
    else
      PostMessage(owner_, WM_GRAPHNOTIFY, 0, 256);
  }

  HWND owner_;
  IConvertJob* job_;
  Clip clip_;
  int w_ = 0, h_ = 0;
  DWORD vlimit_ = 0, alimit_ = 0;
  int videoOff_ = 0, audioOff_ = 0;
  std::atomic<bool> stop_{false}, stopNow_{false}, ended_{false};
  std::atomic<std::int64_t> nextDue_{0};
  std::int64_t samples_ = 0;
  vy::Event due_;
  std::unique_ptr<vy::Thread> thread_;
};

}  // namespace kobalt::test
