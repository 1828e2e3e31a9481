// The reader's buffer-control thread and its hand-over with the owner.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <mutex>
#include <thread>

#include "boxwell/mp4_read.h"
#include "platform/thread.h"
#include "test_util.h"

using namespace boxwell;
using namespace bwtest;

namespace {

constexpr UINT kRefill = 1727, kCheck = 1728, kError = 1726;

// One log for the thread's posts and sleeps and the owner's steps, in order.
std::mutex gLogMutex;
std::vector<std::string> gLog;
void note(const std::string& s) {
  std::lock_guard<std::mutex> g(gLogMutex);
  gLog.push_back(s);
}
std::vector<std::string> takeLog() {
  std::lock_guard<std::mutex> g(gLogMutex);
  return std::exchange(gLog, {});
}
// The thread's sleeps are recorded and shortened, so the test runs fast and
// checks the spacing by what the thread asked for, not by a clock.
void fakeSleep(DWORD ms) {
  note("sleep " + std::to_string(ms));
  vy::Sleep(1);
}

class Owner : public vy::MessageTarget {
public:
  bool post(UINT msg, WPARAM, LPARAM) override {
    note(msg == kRefill ? "refill" : msg == kCheck ? "check" : "other");
    if (msg == kRefill) ++refills;
    if (msg == kCheck) ++checks;
    return true;
  }
  LRESULT send(UINT msg, WPARAM w, LPARAM l) override { return post(msg, w, l); }
  void removeMessages(UINT, UINT, WPARAM) override {}
  std::atomic<int> refills{0}, checks{0};
};

std::string makeMovie(const TempDir& dir) {
  MovieInput in;
  for (int i = 0; i < 30; ++i) {
    in.video.push_back(Bytes(400, static_cast<std::uint8_t>(i)));
    in.video.back()[2] = 1;
    in.key.push_back(i == 0);
    in.times.push_back(static_cast<unsigned>(i * 2000));
  }
  in.endTime = 60000;
  in.audio = qcelpPackets(100);
  const std::string path = dir.file("t.qvz");
  EXPECT_EQ(writeMovie(path, in), kWriteOk);
  return path;
}

bool waitFor(const std::function<bool()>& pred) {
  for (int i = 0; i < 5000 && !pred(); ++i) vy::Sleep(2);
  return pred();
}

TEST(ReaderThread, OneRefillAtATimeSpacedAndChecksOnlyAfterTheEnd) {
  TempDir dir;
  const std::string path = makeMovie(dir);
  Owner owner;
  takeLog();
  {
    FMP4Read r(&owner);
    r.SetSleepHook(&fakeSleep);
    ASSERT_EQ(r.ReadFileOpen(path.c_str()), kFileOk);
    r.SetMSG(kRefill, kCheck, kError);
    ASSERT_EQ(r.CreateCtrlThread(), kCtrlOk);
    ASSERT_EQ(r.SearchMOOV(), kMoovFound);
    ASSERT_EQ(r.ReadMOOV(), kReadOk);
    r.StartCtrlThread();
    // unanswered, the first request stays the only one
    ASSERT_TRUE(waitFor([&] { return owner.refills >= 1; }));
    vy::Sleep(300);
    EXPECT_EQ(owner.refills, 1);
    char buf[4096];
    int answered = 0;
    long total = 0;
    const long all = 30 * 400 + 4 + 100 * 35;
    for (;;) {
      const int s = r.StartBufferSet();  // waits for the next request
      if (s == kHandOverDone) break;
      ASSERT_EQ(s, kHandOverHeld);
      ++answered;
      note("answer");
      // a small piece per request, so the movie takes many requests
      const int v = r.GetVideoBuf(buf, 1000);
      const int a = r.GetAudioBuf(buf, 10);
      total += std::max(v, 0) + std::max(a, 0);
      if (total == all) note("ended");
      r.EndedBufferSet();
      ASSERT_LT(answered, 1000);
    }
    EXPECT_EQ(total, all);
    // an unanswered check stays the only one; an answered one comes again
    ASSERT_TRUE(waitFor([&] { return owner.checks >= 1; }));
    vy::Sleep(100);
    EXPECT_EQ(owner.checks, 1);
    ASSERT_EQ(r.StartDecStopCheck(), kHandOverHeld);
    r.EndedDecStopCheck();
    ASSERT_TRUE(waitFor([&] { return owner.checks >= 2; }));
  }
  const std::vector<std::string> log = takeLog();
  int outstanding = 0;
  bool sleptSincePost = true, ended = false, sawCheck = false;
  for (const std::string& e : log) {
    if (e == "refill") {
      EXPECT_FALSE(sawCheck);
      EXPECT_EQ(outstanding, 0) << "a second refill while one is unanswered";
      EXPECT_TRUE(sleptSincePost) << "refills less than 100 ms apart";
      outstanding = 1;
      sleptSincePost = false;
    } else if (e == "answer") {
      outstanding = 0;
    } else if (e == "sleep 100") {
      sleptSincePost = true;
    } else if (e == "ended") {
      ended = true;
    } else if (e == "check") {
      EXPECT_TRUE(ended) << "an end check before both streams ended";
      sawCheck = true;
    }
  }
  EXPECT_TRUE(sawCheck);
  EXPECT_GT(owner.refills, 5);
}

// The destructor returns whether the thread never ran, ran, or belongs to a
// thread that is not the one destroying the reader.
TEST(ReaderThread, DestructorReturnsInEveryState) {
  TempDir dir;
  const std::string path = makeMovie(dir);
  Owner owner;
  { FMP4Read r(&owner); }
  owner.refills = 0;
  {
    FMP4Read r(&owner);
    ASSERT_EQ(r.CreateCtrlThread(), kCtrlOk);  // never started
  }
  {
    FMP4Read r(&owner);
    ASSERT_EQ(r.ReadFileOpen(path.c_str()), kFileOk);
    ASSERT_EQ(r.SearchMOOV(), kMoovFound);
    ASSERT_EQ(r.ReadMOOV(), kReadOk);
    r.SetMSG(kRefill, kCheck, kError);
    ASSERT_EQ(r.CreateCtrlThread(), kCtrlOk);
    r.StartCtrlThread();
    ASSERT_TRUE(waitFor([&] { return owner.refills >= 1; }));
  }
  {
    // created on another thread that still holds the lock
    auto* r = new FMP4Read(&owner);
    std::atomic<bool> created{false}, release{false};
    std::thread other([&] {
      EXPECT_EQ(r->CreateCtrlThread(), kCtrlOk);
      created = true;
      while (!release) vy::Sleep(1);
    });
    ASSERT_TRUE(waitFor([&] { return created.load(); }));
    delete r;
    release = true;
    other.join();
  }
  // without a control thread the hand-over calls do nothing
  FMP4Read r(&owner);
  EXPECT_EQ(r.StartBufferSet(), kHandOverHeld);
  EXPECT_EQ(r.StartDecStopCheck(), kHandOverHeld);
  r.EndedBufferSet();
  r.EndedDecStopCheck();
}

}  // namespace
