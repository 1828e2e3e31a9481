#include "platform/message.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include "platform/thread.h"

namespace {

using Log = std::vector<std::pair<UINT, WPARAM>>;

TEST(MessageWindow, PostedMessagesRunInOrderOnPump) {
  Log log;
  vy::MessageWindow w([&](UINT m, WPARAM wp, LPARAM) {
    log.push_back({m, wp});
    if (m == WM_USER + 1) w.post(WM_USER + 9, 0, 0);  // posted by a handler: next pump
    return 0;
  });
  for (UINT i = 0; i < 4; ++i) EXPECT_TRUE(PostMessage(&w, WM_USER + i, i, 0));
  EXPECT_EQ(w.pending(), 4);
  EXPECT_EQ(w.pump(), 4);
  EXPECT_EQ(log, (Log{{WM_USER, 0}, {WM_USER + 1, 1}, {WM_USER + 2, 2}, {WM_USER + 3, 3}}));
  EXPECT_EQ(w.pump(), 1);
  EXPECT_EQ(log.back().first, WM_USER + 9);
  EXPECT_EQ(w.pump(), 0);
}

TEST(MessageWindow, NullWindowAndClosedWindowDropMessages) {
  EXPECT_EQ(PostMessage(nullptr, WM_USER, 0, 0), FALSE);
  EXPECT_EQ(SendMessage(nullptr, WM_USER, 0, 0), 0);
  int calls = 0;
  vy::MessageWindow w([&](UINT, WPARAM, LPARAM) { return ++calls, 7; });
  w.post(WM_USER, 0, 0);
  w.close();
  EXPECT_EQ(w.pending(), 0);
  EXPECT_EQ(PostMessage(&w, WM_USER, 0, 0), FALSE);
  EXPECT_EQ(SendMessage(&w, WM_USER, 0, 0), 0);
  EXPECT_EQ(w.pump(), 0);
  EXPECT_EQ(calls, 0);
}

TEST(MessageWindow, SendOnOwnerThreadRunsAtOnce) {
  vy::MessageWindow w([](UINT m, WPARAM wp, LPARAM lp) { return static_cast<LRESULT>(m + wp + lp); });
  EXPECT_EQ(SendMessage(&w, 100, 20, 3), 123);
  EXPECT_EQ(w.pending(), 0);
}

TEST(MessageWindow, RemoveMessagesDropsOnlyRangeOfOneSender) {
  Log log;
  vy::MessageWindow w([&](UINT m, WPARAM wp, LPARAM) { return log.push_back({m, wp}), 0; });
  const WPARAM a = 0xA, b = 0xB;
  w.post(10, a, 0);
  w.post(11, a, 0);
  w.post(11, b, 0);
  w.post(12, a, 0);
  w.post(13, a, 0);
  w.post(9, a, 0);
  w.removeMessages(10, 12, a);
  w.pump();
  EXPECT_EQ(log, (Log{{11, b}, {13, a}, {9, a}}));
}

TEST(MessageWindow, SendFromWorkerRunsOnOwnerWhilePumping) {
  std::thread::id ranOn;
  vy::MessageWindow w([&](UINT, WPARAM wp, LPARAM) {
    ranOn = std::this_thread::get_id();
    return static_cast<LRESULT>(wp * 2);
  });
  std::atomic<LRESULT> got{-1};
  std::thread worker([&] { got = SendMessage(&w, WM_USER, 21, 0); });
  EXPECT_TRUE(w.pumpUntil([&] { return got != -1; }, 10000));
  worker.join();
  EXPECT_EQ(got, 42);
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(MessageWindow, PumpUntilHandlesPostsAndTimesOut) {
  int seen = 0;
  vy::MessageWindow w([&](UINT, WPARAM, LPARAM) { return ++seen, 0; });
  std::thread worker([&] {
    for (int i = 0; i < 100; ++i) w.post(WM_USER, 0, 0);
  });
  EXPECT_TRUE(w.pumpUntil([&] { return seen == 100; }, 10000));
  worker.join();
  EXPECT_FALSE(w.pumpUntil([] { return false; }, 20));
  EXPECT_FALSE(w.pumpUntil([] { return false; }, 0));
}

TEST(MessageWindow, WaitingThreadKeepsHandlingSentMessages) {
  // The owner waits for a thread that sends to the owner's window before it
  // ends; without dispatching while waiting the two would deadlock.
  int handled = 0;
  vy::MessageWindow w([&](UINT, WPARAM, LPARAM) { return ++handled, 5; });
  LRESULT r = 0;
  vy::Thread t([&] { r = SendMessage(&w, WM_USER, 0, 0) + SendMessage(&w, WM_USER, 0, 0); });
  t.Resume();
  EXPECT_TRUE(t.joinDispatching(10000));
  EXPECT_EQ(r, 10);
  EXPECT_EQ(handled, 2);

  std::atomic<bool> done{false};
  std::thread raw([&] {
    SendMessage(&w, WM_USER, 0, 0);
    done = true;
  });
  EXPECT_TRUE(vy::waitDispatching([&] { return done.load(); }, 10000));
  raw.join();
  EXPECT_FALSE(vy::waitDispatching([] { return false; }, 10));
}

TEST(MessageWindow, CrossedSendsBetweenTwoThreadsComplete) {
  // Each thread sends to the other's window at the same time; a sender keeps
  // handling what is sent to it while it waits.
  vy::MessageWindow mine([](UINT, WPARAM, LPARAM) { return 1; });
  vy::MessageWindow* theirs = nullptr;
  vy::Event ready;
  std::atomic<bool> quit{false};
  std::atomic<LRESULT> fromMine{0};
  std::thread other([&] {
    vy::MessageWindow w([](UINT, WPARAM, LPARAM) { return 2; });
    theirs = &w;
    ready.set();
    fromMine = SendMessage(&mine, WM_USER, 0, 0);
    vy::waitDispatching([&] { return quit.load(); }, INFINITE);
  });
  ready.wait();
  EXPECT_EQ(SendMessage(theirs, WM_USER, 0, 0), 2);
  quit = true;
  // mine is handled while we wait inside SendMessage or here.
  vy::waitDispatching([&] { return fromMine != 0; }, 10000);
  other.join();
  EXPECT_EQ(fromMine, 1);
}

TEST(MessageWindow, SendToWindowOfEndedThreadFails) {
  std::unique_ptr<vy::MessageWindow> w;
  std::thread owner([&] { w = std::make_unique<vy::MessageWindow>([](UINT, WPARAM, LPARAM) { return 9; }); });
  owner.join();
  EXPECT_EQ(SendMessage(w.get(), WM_USER, 0, 0), 0);
  // It can be adopted by a live thread.
  w->setOwnerThread(std::this_thread::get_id());
  EXPECT_EQ(SendMessage(w.get(), WM_USER, 0, 0), 9);
}

}  // namespace

namespace {

TEST(MessageWindow, SentNotifierLetsAnotherLoopDispatch) {
  // An owner thread that sleeps on its own event rather than in the waiting
  // helpers learns of sent messages through the notifier.
  vy::Event kick;
  std::atomic<bool> quit{false};
  vy::MessageWindow* w = nullptr;
  vy::Event ready;
  std::thread owner([&] {
    vy::MessageWindow win([](UINT, WPARAM wp, LPARAM) { return static_cast<LRESULT>(wp + 1); });
    vy::setSentNotifier([&] { kick.set(); });
    w = &win;
    ready.set();
    while (!quit) {
      if (kick.wait(5) == WAIT_OBJECT_0) vy::dispatchSent();
    }
    vy::setSentNotifier({});
  });
  ready.wait();
  EXPECT_EQ(SendMessage(w, WM_USER, 41, 0), 42);
  quit = true;
  owner.join();
}

}  // namespace
