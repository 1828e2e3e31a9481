// A stand-in QCELP codec object: packets are "rate byte, tag byte, filler",
// decoding fills the frame with tag x 100 + packet size, so a test can tell
// which packet gave which frame.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include <qpl/qpl.h>

template <typename Iface>
class FakeQpl : public Iface {
public:
  // packet: the size GetInfo reports; variable: encoding picks the size from
  // the frame's first sample (0..4 as rate index).
  FakeQpl(int packet, bool variable) : packet_(packet), variable_(variable) {}

  HRESULT QueryInterface(const GUID&, void** o) override {
    *o = nullptr;
    return E_NOINTERFACE;
  }
  DWORD AddRef() override { return ++refs; }
  DWORD Release() override { return --refs; }
  HRESULT Init(int direction) override {
    initDirection = direction;
    ++initCalls;
    return S_OK;
  }
  HRESULT GetInfo(QPLCodecInfo* info) override {
    info->packet = 0x7F3B0000u | static_cast<DWORD>(packet_);  // only the low 16 bits count
    info->frameBytes = 320;
    return S_OK;
  }
  HRESULT Process(int, const void* in, void* out) override {
    static const int sizes[5] = {1, 4, 8, 17, 35};
    if (initDirection == 1) {
      int16_t s0;
      std::memcpy(&s0, in, 2);
      int rate = variable_ ? (s0 & 7) % 5 : (packet_ == 35 ? 4 : 3);
      int len = sizes[rate];
      auto* o = static_cast<unsigned char*>(out);
      std::memset(o, 0x55, static_cast<size_t>(len));
      o[0] = static_cast<unsigned char>(rate);
      if (len > 1) o[1] = static_cast<unsigned char>(s0 >> 8);
      ++frames;
      return len;
    }
    auto* p = static_cast<const unsigned char*>(in);
    int size = p[0] <= 4 ? sizes[p[0]] : 0;
    int tag = size > 1 ? p[1] : 0;
    int16_t v = static_cast<int16_t>(tag * 100 + size);
    auto* o = static_cast<int16_t*>(out);
    for (int i = 0; i < 160; ++i) o[i] = v;
    {
      std::lock_guard<std::mutex> lk(m_);
      tags_.push_back(tag);
    }
    ++frames;
    return 320;
  }

  std::vector<int> tags() {
    std::lock_guard<std::mutex> lk(m_);
    return tags_;
  }

  std::atomic<int> frames{0};
  std::atomic<int> initCalls{0};
  std::atomic<int> initDirection{0};
  std::atomic<int> refs{1};

private:
  int packet_;
  bool variable_;
  std::mutex m_;
  std::vector<int> tags_;
};

// The value every sample of a frame decoded from a packet of this tag and size has.
inline int16_t fakeFrameValue(int tag, int size) { return static_cast<int16_t>(tag * 100 + size); }

// A packet of the fake's layout.
inline std::vector<char> fakePacket(int rate, int tag) {
  static const int sizes[5] = {1, 4, 8, 17, 35};
  std::vector<char> p(static_cast<size_t>(sizes[rate]), 0x55);
  p[0] = static_cast<char>(rate);
  if (p.size() > 1) p[1] = static_cast<char>(tag);
  return p;
}
