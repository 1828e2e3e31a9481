#include "platform/thread.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace {

TEST(Thread, StartsOnlyOnResumeAndRunsOnce) {
  std::atomic<int> runs{0};
  {
    vy::Thread never([&] { ++runs; });
  }  // destroyed without Resume: nothing runs, nothing hangs
  vy::Thread t([&] { ++runs; });
  vy::Sleep(20);
  EXPECT_EQ(runs, 0);
  EXPECT_FALSE(t.started());
  t.Resume();
  t.Resume();
  t.join();
  EXPECT_TRUE(t.finished());
  EXPECT_EQ(runs, 1);
  EXPECT_NE(t.id(), std::thread::id());
}

TEST(Thread, JoinForTimesOutUntilBodyEnds) {
  vy::Event go;
  vy::Thread t([&] { go.wait(); });
  EXPECT_TRUE(t.joinFor(0)) << "a thread never started counts as ended";
  t.Resume();
  EXPECT_FALSE(t.joinFor(20));
  EXPECT_FALSE(t.finished());
  go.set();
  EXPECT_TRUE(t.joinFor(INFINITE));
  EXPECT_TRUE(t.finished());
}

TEST(Thread, BelowNormalLowersTheThreadsOwnPriority) {
  int base = getpriority(PRIO_PROCESS, 0);
  int seen = base;
  vy::Thread t([&] { seen = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid))); },
               vy::ThreadPriority::BelowNormal);
  t.Resume();
  t.join();
  EXPECT_GT(seen, base);
  EXPECT_EQ(getpriority(PRIO_PROCESS, 0), base) << "the caller keeps its priority";
}

TEST(Event, AutoResetKeepsSignalForOneWaiter) {
  vy::Event e;
  EXPECT_EQ(e.wait(0), WAIT_TIMEOUT);
  e.set();
  e.set();
  EXPECT_TRUE(e.isSet());
  EXPECT_EQ(e.wait(0), WAIT_OBJECT_0);
  EXPECT_EQ(e.wait(10), WAIT_TIMEOUT);
  vy::Event initially(false, true);
  EXPECT_EQ(initially.wait(0), WAIT_OBJECT_0);
  EXPECT_FALSE(initially.isSet());
}

TEST(Event, ManualResetReleasesEveryWaiterUntilReset) {
  vy::Event e(true);
  std::atomic<int> woke{0};
  vy::Thread a([&] { woke += e.wait() == WAIT_OBJECT_0; });
  vy::Thread b([&] { woke += e.wait() == WAIT_OBJECT_0; });
  a.Resume();
  b.Resume();
  e.set();
  a.join();
  b.join();
  EXPECT_EQ(woke, 2);
  EXPECT_EQ(e.wait(0), WAIT_OBJECT_0);
  e.reset();
  EXPECT_EQ(e.wait(0), WAIT_TIMEOUT);
}

TEST(Event, AutoResetWakesOneWaiterPerSignal) {
  // The waits are bounded only against a hang: the second signal ends them.
  vy::Event e;
  std::atomic<int> woke{0};
  vy::Thread a([&] { woke += e.wait(30000) == WAIT_OBJECT_0; });
  vy::Thread b([&] { woke += e.wait(30000) == WAIT_OBJECT_0; });
  a.Resume();
  b.Resume();
  e.set();
  for (int i = 0; i < 30000 && woke == 0; ++i) vy::Sleep(1);
  vy::Sleep(100);
  EXPECT_EQ(woke, 1);  // the other one still waits
  e.set();
  a.join();
  b.join();
  EXPECT_EQ(woke, 2);
}

TEST(Event, HandleFormsIgnoreNull) {
  vy::Event e(true);
  HANDLE h = vy::toHandle(&e);
  vy::SetEvent(h);
  EXPECT_EQ(vy::WaitForSingleObject(h, 0), WAIT_OBJECT_0);
  vy::ResetEvent(h);
  EXPECT_EQ(vy::WaitForSingleObject(h, 0), WAIT_TIMEOUT);
  vy::SetEvent(nullptr);
  vy::ResetEvent(nullptr);
  EXPECT_EQ(vy::WaitForSingleObject(nullptr, 0), WAIT_TIMEOUT);
}

TEST(Clock, TickAdvancesAcrossSleep) {
  DWORD t0 = vy::GetTickCount();
  vy::Sleep(20);
  DWORD d = vy::GetTickCount() - t0;  // unsigned difference survives the wrap
  EXPECT_GE(d, 20u);
  EXPECT_LT(d, 60000u);
}

}  // namespace
