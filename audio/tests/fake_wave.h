// Wave devices for tests: an output device that plays its blocks only when
// the test moves its clock, and records every block written to it.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <tonmere/wave_device.h>

struct FakeOutState {
  std::mutex m;
  int opened = 0;
  int closed = 0;
  bool paused = false;
  bool failWrite = false;
  int bytesPerSecond = 16000;
  int playedMs = 0;  // clock position inside the block at the front
  std::vector<WAVEHDR*> queue;
  std::vector<std::vector<char>> written;  // every block written, in order
  tonmere::BlockDone done;
  // Plays `ms` of sound, finishing blocks in order (nothing while paused).
  void advance(int ms) {
    std::lock_guard<std::mutex> lk(m);
    if (paused) return;
    playedMs += ms;
    while (!queue.empty()) {
      int len = static_cast<int>(queue.front()->dwBufferLength) * 1000 / bytesPerSecond;
      if (playedMs < len) break;
      playedMs -= len;
      WAVEHDR* b = queue.front();
      queue.erase(queue.begin());
      done(b);
    }
    if (queue.empty()) playedMs = 0;
  }
  // Plays the block at the front to its end; false when paused or empty.
  bool finishFront() {
    std::lock_guard<std::mutex> lk(m);
    if (paused || queue.empty()) return false;
    WAVEHDR* b = queue.front();
    queue.erase(queue.begin());
    playedMs = 0;
    done(b);
    return true;
  }
  int inQueue() {
    std::lock_guard<std::mutex> lk(m);
    return static_cast<int>(queue.size());
  }
  bool isPaused() {
    std::lock_guard<std::mutex> lk(m);
    return paused;
  }
};

class FakeOut : public tonmere::WaveOutDevice {
public:
  explicit FakeOut(std::shared_ptr<FakeOutState> s) : s_(std::move(s)) {}
  ~FakeOut() override {
    std::lock_guard<std::mutex> lk(s_->m);
    ++s_->closed;
    s_->queue.clear();
  }
  bool write(WAVEHDR* b) override {
    std::lock_guard<std::mutex> lk(s_->m);
    if (s_->failWrite) return false;
    s_->queue.push_back(b);
    s_->written.emplace_back(b->lpData, b->lpData + b->dwBufferLength);
    return true;
  }
  bool pause() override {
    std::lock_guard<std::mutex> lk(s_->m);
    s_->paused = true;
    return true;
  }
  bool restart() override {
    std::lock_guard<std::mutex> lk(s_->m);
    s_->paused = false;
    return true;
  }
  bool reset() override {
    std::lock_guard<std::mutex> lk(s_->m);
    for (WAVEHDR* b : s_->queue) s_->done(b);
    s_->queue.clear();
    s_->playedMs = 0;
    return true;
  }
  std::string lastError() const override { return "fake device error"; }

private:
  std::shared_ptr<FakeOutState> s_;
};

class FakeWaveSystem : public tonmere::WaveSystem {
public:
  std::shared_ptr<FakeOutState> out = std::make_shared<FakeOutState>();
  // Per listed device: -1 capabilities unreadable, else its format bits.
  std::vector<long long> devices;
  bool mapperOpens = true;
  std::vector<int> openedDevices;

  int outDeviceCount() override { return static_cast<int>(devices.size()); }
  bool outFormats(int d, DWORD* bits, std::string* err) override {
    if (devices[static_cast<size_t>(d)] < 0) {
      *err = "caps of device " + std::to_string(d) + " unreadable";
      return false;
    }
    *bits = static_cast<DWORD>(devices[static_cast<size_t>(d)]);
    return true;
  }
  std::unique_ptr<tonmere::WaveOutDevice> openOut(int d, const WAVEFORMATEX& f, tonmere::BlockDone done,
                                                  std::string* err) override {
    if (d == kMapper && !mapperOpens) {
      *err = "mapper refused";
      return nullptr;
    }
    openedDevices.push_back(d);
    std::lock_guard<std::mutex> lk(out->m);
    ++out->opened;
    out->paused = false;
    out->bytesPerSecond = static_cast<int>(f.nAvgBytesPerSec);
    out->done = std::move(done);
    return std::make_unique<FakeOut>(out);
  }
  int inDeviceCount() override { return 0; }
  bool inFormats(int, DWORD*, std::string*) override { return false; }
  std::unique_ptr<tonmere::WaveInDevice> openIn(int, const WAVEFORMATEX&, tonmere::BlockDone,
                                                std::string* err) override {
    *err = "no input";
    return nullptr;
  }
};
