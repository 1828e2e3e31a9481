// The caption-sync thread's calls race nothing: SetSyncPoint from another
// thread while the GUI thread shows, pauses, stops and plays.
#include "brimlet/brimlet.h"

#include <gtest/gtest.h>

#include <atomic>

#include "brimlet_fixture.h"
#include "platform/thread.h"

namespace brimlet::testing {
namespace {

TEST(BrimletThreads, SyncPointsFromTheCaptionSyncThread) {
  Window w;
  std::vector<std::unique_ptr<scriblet::CCaptionText>> captions;
  captions.push_back(Caption(0, 1000, "one"));
  captions.push_back(Caption(1000, 2000, "two"));
  w.B().SetCUML(Markup(std::move(captions)).c_str());
  w.B().Play();

  // Until the GUI thread runs its events nothing changes.
  std::atomic<bool> called{false};
  vy::Thread once([&] {
    w.B().SetSyncPoint(500, false);
    called = true;
  });
  once.Resume();
  once.join();
  EXPECT_TRUE(called.load());
  EXPECT_EQ(w.B().ShownText(), "");
  ASSERT_TRUE(ProcessUntil([&] { return w.B().ShownText() == "one"; }));

  std::atomic<bool> done{false};
  vy::Thread sync([&] {
    for (std::uint32_t t = 0; t <= 1500; t += 3) w.B().SetSyncPoint(t, t == 0);
    done = true;
  });
  sync.Resume();
  int round = 0;
  ASSERT_TRUE(ProcessUntil([&] {
    // The interface thread's own calls meanwhile.
    switch (++round % 5) {
      case 1: w.B().Pause(); break;
      case 2: w.B().Pause(); break;
      case 3: w.B().OnPaint(); break;
      case 4:
        w.B().Stop();
        w.B().Play();
        break;
      default: break;
    }
    return done.load();
  }));
  sync.join();
  Pump();
  w.B().Stop();
  w.B().Play();
  w.B().OnPaint();
  EXPECT_EQ(w.B().ShownText(), "two") << "the last time given wins";
}

}  // namespace
}  // namespace brimlet::testing
