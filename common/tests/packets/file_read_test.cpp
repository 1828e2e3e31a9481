// TFileRead replaying dump files that the Python peer writes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "corvane/file_read.h"
#include "peer_process.h"
#include "platform/message.h"
#include "platform/tempfile.h"

using namespace packet_test;

namespace {

using RingPtr = std::unique_ptr<TRingBuffer, void (*)(TRingBuffer*)>;
RingPtr ring(int size) { return RingPtr(TRingBufferCreate(size), TRingBufferDestroy); }
constexpr DWORD kHangGuardMs = 10000;

class FileRead : public testing::Test {
protected:
  void SetUp() override { dir_ = vy::makeTempFolder("fileread-test-"); }
  void TearDown() override { vy::removeTree(dir_); }
  std::string make(const std::string& kind) {
    const std::string path = dir_ + "/" + kind + ".dump";
    EXPECT_EQ(PeerProcess("file " + kind + " '" + path + "'").wait(), 0);
    return path;
  }
  std::string dir_;
};

// A clock that moves only when the reader sleeps or the test says so.
class FakeClock : public TFileReadClock {
public:
  DWORD now() override { return t.load(); }
  void sleep(DWORD ms, vy::Event&) override { t += ms; }
  std::atomic<DWORD> t{1000};
};

// A fake clock whose sleeps pass only as often as the test lets them, so the
// reader stops before a packet the test has not allowed yet.
class GatedClock : public FakeClock {
public:
  void sleep(DWORD ms, vy::Event& wake) override {
    for (;;) {
      int n = gate.load();
      if (n > 0 && gate.compare_exchange_weak(n, n - 1)) {
        t += ms;
        return;
      }
      if (wake.wait(1) == WAIT_OBJECT_0) return;  // Close or Rewind
    }
  }
  std::atomic<int> gate{0};
};

struct Notice {
  UINT msg;
  int serial, v, a, kind;
  DWORD at;
};

// Owner window that answers every packet with Recv into its rings and
// records the notices.
struct Owner {
  std::vector<Notice> notices;
  TRingBuffer* video = nullptr;
  TRingBuffer* audio = nullptr;
  TRingBuffer* third = nullptr;
  FakeClock* clock = nullptr;
  bool answer = true;
  vy::MessageWindow win{[this](UINT msg, WPARAM w, LPARAM) -> LRESULT {
    auto* r = reinterpret_cast<TFileRead*>(w);
    notices.push_back({msg, r->GetSerial(), r->GetVLen(), r->GetALen(), r->GetAFlag(), clock ? clock->now() : 0});
    if (msg == WM_FILEREAD_PACKET && answer) {
      if (clock) clock->t += 2;  // the owner takes a little time over each packet
      if (third)
        r->Recv(video, audio, third);
      else
        r->Recv(video, audio);
    }
    return 0;
  }};
  bool waitEnd() {
    return win.pumpUntil([&] { return !notices.empty() && notices.back().msg == WM_FILEREAD_END; }, kHangGuardMs);
  }
};

TEST_F(FileRead, ThreePacketsThenTheEnd) {
  const std::string path = make("three");
  Owner o;
  auto v1 = ring(1000), a = ring(1000), v3 = ring(1000);
  o.video = v1.get(), o.audio = a.get(), o.third = v3.get();
  FakeClock clock;
  TFileRead r(&o.win);
  ASSERT_TRUE(r.Open(path.c_str()));
  r.SetClock(&clock);
  r.Resume();
  ASSERT_TRUE(o.waitEnd());
  ASSERT_EQ(o.notices.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(o.notices[static_cast<std::size_t>(i)].msg, WM_FILEREAD_PACKET);
    EXPECT_EQ(o.notices[static_cast<std::size_t>(i)].serial, i + 1);
    EXPECT_EQ(o.notices[static_cast<std::size_t>(i)].v, 10 * (i + 1));
    EXPECT_EQ(o.notices[static_cast<std::size_t>(i)].kind, 1);
  }
  std::vector<char> first = bytes(10, 0), third = bytes(30, 2);
  first.insert(first.end(), third.begin(), third.end());
  EXPECT_EQ(drain(v1.get()), first);
  EXPECT_EQ(drain(v3.get()), bytes(20, 1));  // bit 31 of its user word
  EXPECT_EQ(a->getDataSize(), 3 * 36);
  EXPECT_EQ(r.GetRecvBytes(), static_cast<long long>(readFile(path).size()));

  // Rewind at the end plays the file again.
  o.notices.clear();
  r.Rewind();
  ASSERT_TRUE(o.waitEnd());
  EXPECT_EQ(o.notices.size(), 4u);
  EXPECT_EQ(o.notices[0].serial, 1);
  r.Close();
}

TEST_F(FileRead, CutOffAudiolessAndDamagedFiles) {
  struct Case {
    const char* kind;
    std::vector<std::vector<int>> packets;  // serial, V, A, kind
  };
  const Case cases[] = {
      {"truncated", {{1, 20, 36, 1}}},                              // the cut-off second packet ends it
      {"audioless", {{1, 8, 36, 1}, {2, 5, 0, 0}, {3, 8, 20, 0}}},  // the multiplexer's gap field
      {"garbage", {{1, 4, 0, 0}, {2, 6, 0, 0}}},                    // found again past the junk
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::string path = make(c.kind);
    Owner o;
    auto v = ring(1000), a = ring(1000);
    o.video = v.get(), o.audio = a.get();
    FakeClock clock;
    TFileRead r(&o.win);
    ASSERT_TRUE(r.Open(path.c_str()));
    r.SetClock(&clock);
    r.Resume();
    ASSERT_TRUE(o.waitEnd());
    ASSERT_EQ(o.notices.size(), c.packets.size() + 1);
    int videoBytes = 0;
    for (std::size_t i = 0; i < c.packets.size(); ++i) {
      const Notice& n = o.notices[i];
      EXPECT_EQ(n.msg, WM_FILEREAD_PACKET);
      EXPECT_EQ((std::vector<int>{n.serial, n.v, n.a, n.kind}), c.packets[i]);
      videoBytes += n.v;
    }
    EXPECT_EQ(v->getDataSize(), videoBytes);
    EXPECT_EQ(r.GetRecvBytes(), static_cast<long long>(readFile(path).size()));
    r.Close();
  }
}

// The pace of 50 packets of mixed kinds and sizes on the fake clock: each is
// due when the durations of those before it have passed.
TEST_F(FileRead, PaceFollowsEachPacketsOwnDuration) {
  const std::string path = make("pace");
  Owner o;
  auto v = ring(10000), a = ring(10000);
  o.video = v.get(), o.audio = a.get();
  FakeClock clock;
  o.clock = &clock;
  TFileRead r(&o.win);
  ASSERT_TRUE(r.Open(path.c_str()));
  r.SetClock(&clock);
  const DWORD t0 = clock.now();
  r.Resume();
  ASSERT_TRUE(o.waitEnd());
  ASSERT_EQ(o.notices.size(), 51u);  // serial 65,535 does not end the file
  EXPECT_EQ(o.notices[20].serial, 65535);
  DWORD due = t0;
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE(i);
    const int kind = i % 3 ? 1 : 0;
    const int audio = kind == 1 ? std::vector{36, 72, 0, 108}[static_cast<std::size_t>(i % 4)]
                                : std::vector{20, 40, 0, 60}[static_cast<std::size_t>(i % 4)];
    const Notice& n = o.notices[static_cast<std::size_t>(i)];
    EXPECT_EQ(n.a, audio);
    EXPECT_NEAR(static_cast<double>(n.at - t0), static_cast<double>(due - t0), 5.0);
    due += static_cast<DWORD>(kind == 1 ? audio * 20 / 36 : audio * 30 / 20);
  }
  r.Close();
}

TEST_F(FileRead, ReadIntoTooSmallABufferKeepsThePacket) {
  const std::string path = make("three");
  std::vector<Notice> seen;
  vy::MessageWindow win([&](UINT msg, WPARAM, LPARAM) -> LRESULT {
    seen.push_back({msg, 0, 0, 0, 0, 0});
    return 0;
  });
  GatedClock clock;
  clock.gate = 1;  // the second packet may come, the third waits
  TFileRead r(&win);
  ASSERT_TRUE(r.Open(path.c_str()));
  r.SetClock(&clock);
  r.Resume();
  ASSERT_TRUE(win.pumpUntil([&] { return seen.size() == 1; }, kHangGuardMs));
  std::vector<char> buf(16 + 10 + 36);
  EXPECT_EQ(r.Read(buf.data(), static_cast<int>(buf.size()) - 1), -1);
  win.pumpUntil([] { return false; }, 50);
  EXPECT_EQ(seen.size(), 1u);  // still waiting on the same packet
  r.Recv(nullptr, nullptr);    // a second answer form still works on it
  ASSERT_TRUE(win.pumpUntil([&] { return seen.size() == 2; }, kHangGuardMs));
  std::vector<char> second(100);
  EXPECT_EQ(r.Read(second.data(), 100), 16 + 20 + 36);
  EXPECT_EQ(std::vector<char>(second.begin() + 16, second.begin() + 36), bytes(20, 1));
  EXPECT_EQ(r.Read(second.data(), 100), 0);  // nothing waits until the next notice
  r.Close();
}

TEST_F(FileRead, CloseInterruptsTheSleepAndDropsQueuedNotices) {
  const std::string path = make("long");
  Owner o;
  TFileRead r(&o.win);
  ASSERT_TRUE(r.Open(path.c_str()));
  r.Resume();  // the system clock: the first packet's audio lasts 6 s
  ASSERT_TRUE(o.win.pumpUntil([&] { return o.notices.size() == 1; }, kHangGuardMs));
  const auto start = std::chrono::steady_clock::now();
  r.Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));  // a hang guard, not a speed test
  EXPECT_EQ(o.win.pending(), 0);

  // Closed while a notice is still queued and unanswered.
  Owner o2;
  o2.answer = false;
  TFileRead r2(&o2.win);
  ASSERT_TRUE(r2.Open(path.c_str()));
  r2.Resume();
  ASSERT_TRUE(vy::waitDispatching([&] { return o2.win.pending() == 1; }, kHangGuardMs));
  r2.Close();
  EXPECT_EQ(o2.win.pending(), 0);

  TFileRead r3(&o.win);
  EXPECT_FALSE(r3.Open((dir_ + "/missing.dump").c_str()));
  r3.Close();  // never resumed
}

}  // namespace
