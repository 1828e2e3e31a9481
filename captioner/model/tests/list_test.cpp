#include <gtest/gtest.h>

#include <random>

#include "caption_fixtures.h"
#include "scriblet/caption_list.h"

namespace scriblet {
namespace {

using testing::MakeCaption;

// The captions tile [0, length): no holes, no two gaps side by side, at most
// four captions with text, the text count right.
::testing::AssertionResult Tiles(const CaptionList& l) {
  int p = 0, text = 0;
  bool lastGap = false;
  for (int i = 0; i < l.Count(); ++i) {
    const CCaptionText& c = *l.GetAt(i);
    if (c.begin != p)
      return ::testing::AssertionFailure() << "caption " << i << " begins at " << c.begin << ", not " << p;
    if (c.end <= c.begin) return ::testing::AssertionFailure() << "caption " << i << " is empty in time";
    if (!c.HasText() && lastGap) return ::testing::AssertionFailure() << "two gaps at " << i;
    lastGap = !c.HasText();
    text += c.HasText();
    p = c.end;
  }
  if (p < l.Length()) return ::testing::AssertionFailure() << "ends at " << p << " before " << l.Length();
  if (text != l.TextCount() || text > kMaxTextCaptions) return ::testing::AssertionFailure() << "text count " << text;
  return ::testing::AssertionSuccess();
}

int Place(CaptionList& l, int b, int e, const char* text = "x") {
  auto c = MakeCaption(b, e, text);
  return l.Insert(c);
}

TEST(CaptionList, InsertSplitsShortensAndReplacesGaps) {
  CaptionList l;
  l.SetLength(900);
  l.Repair();
  ASSERT_EQ(l.Count(), 1);
  int hints = 0;
  l.onUpdate = [&](int h) { hints += h == kHintCaptionsChanged; };
  EXPECT_EQ(Place(l, 300, 600), 1);  // inside the gap: split in two
  EXPECT_EQ(l.Count(), 3);
  EXPECT_EQ(Place(l, 0, 100), 0);  // at the start of a gap: shortens it
  EXPECT_EQ(l.GetAt(1)->begin, 100);
  EXPECT_EQ(Place(l, 100, 300), 1);   // exactly a whole gap: replaces it
  EXPECT_EQ(Place(l, 800, 1200), 4);  // into the last gap and past the end
  EXPECT_EQ(l.Count(), 5);
  EXPECT_TRUE(Tiles(l));
  EXPECT_EQ(hints, 4);
  EXPECT_TRUE(l.Modified());
  // The fifth caption with text is refused with 0 and stays the caller's.
  auto fifth = MakeCaption(650, 700, "x");
  EXPECT_EQ(l.Insert(fifth), 0);
  EXPECT_NE(fifth, nullptr);
  EXPECT_EQ(l.TextCount(), 4);
  EXPECT_EQ(Place(l, 350, 400), 0);

  // Deleting the only caption with text leaves one gap over the whole movie.
  CaptionList one;
  one.SetLength(300);
  one.Repair();
  EXPECT_EQ(Place(one, 30, 60), 1);
  EXPECT_FALSE(one.Delete(0));
  EXPECT_TRUE(one.Delete(1));
  ASSERT_EQ(one.Count(), 1);
  EXPECT_EQ(one.GetAt(0)->end, 300);
  EXPECT_FALSE(one.HasText(0));
}

TEST(CaptionList, RefusesWhatWouldBreakTheTiling) {
  CaptionList l;
  l.SetLength(900);
  l.Repair();
  EXPECT_EQ(Place(l, 300, 600), 1);
  EXPECT_EQ(Place(l, 500, 700), -1);  // overlaps text
  EXPECT_EQ(Place(l, 200, 400), -1);  // runs into text
  EXPECT_EQ(Place(l, 50, 50), -1);    // empty in time
  EXPECT_EQ(Place(l, -30, 10), -1);   // begins before the movie
  EXPECT_EQ(Place(l, 100, 200, ""), -1) << "an empty caption would split a gap";
  EXPECT_EQ(Place(l, 0, 300, ""), 0) << "an empty caption exactly over a gap replaces it";
  EXPECT_TRUE(Tiles(l));
  EXPECT_TRUE(l.CanInsert(0, 300));
  EXPECT_FALSE(l.CanInsert(0, 301));
  EXPECT_FALSE(l.CanInsert(600, 901));
  EXPECT_TRUE(l.CanPlace(1, 0, 900));
  EXPECT_FALSE(l.CanPlace(3, 0, 10));
  EXPECT_EQ(l.IndexAt(599), 1);
  EXPECT_EQ(l.IndexAt(900), -1);

  // Replace: a caption that cannot take the new place gets its old one back.
  auto moved = MakeCaption(0, 100, "y");
  EXPECT_EQ(l.Replace(1, moved), 0);
  EXPECT_EQ(l.GetAt(0)->end, 100);
  auto bad = MakeCaption(0, 0, "z");
  EXPECT_EQ(l.Replace(0, bad), -1);
  EXPECT_EQ(l.TextCount(), 1);
  EXPECT_TRUE(Tiles(l));
}

TEST(CaptionList, RepairFollowsTheMovieLength) {
  CaptionList l;
  l.SetLength(300);
  l.Repair();
  Place(l, 100, 300);
  l.SetLength(600);
  l.Repair();
  EXPECT_TRUE(Tiles(l));
  EXPECT_EQ(l.Count(), 3);  // a gap appended after the last caption with text
  l.SetLength(900);
  l.Repair();
  EXPECT_EQ(l.Count(), 3);  // the last gap stretched
  EXPECT_EQ(l.GetAt(2)->end, 900);
}

TEST(CaptionList, ClampRange) {
  CaptionList l;
  int p = 280, q = 700;
  EXPECT_FALSE(l.ClampRange(p, q, -1)) << "an empty list has no room";
  l.SetLength(900);
  l.Repair();
  Place(l, 300, 600);
  EXPECT_TRUE(l.ClampRange(p, q, -1));
  EXPECT_EQ(p, 270);
  EXPECT_EQ(q, 300);
  // The caption being edited counts as free room.
  p = 280, q = 700;
  EXPECT_TRUE(l.ClampRange(p, q, 1));
  EXPECT_EQ(p, 280);
  EXPECT_EQ(q, 700);
  // Backwards (out before in): the out point is kept in the room of the in point.
  p = 700, q = 650;
  EXPECT_TRUE(l.ClampRange(p, q, -1));
  EXPECT_EQ(q, 650);
  EXPECT_EQ(p, 700);
  p = 400, q = 350;
  EXPECT_FALSE(l.ClampRange(p, q, -1)) << "inside the caption with text there is no room";
}

TEST(CaptionList, RandomOperationsKeepTheTiling) {
  std::mt19937 rng(1234);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  CaptionList l;
  l.SetLength(900);
  l.Repair();
  for (int step = 0; step < 3000; ++step) {
    switch (pick(0, 5)) {
      case 0:
      case 1: {
        int b = pick(-20, 950), e = b + pick(-5, 300);
        auto c = MakeCaption(b, e, pick(0, 9) ? "t" : "");
        int before = l.TextCount();
        int r = l.Insert(c);
        if (r < 0 || (r == 0 && before == kMaxTextCaptions)) {
          EXPECT_NE(c, nullptr);
        }
        break;
      }
      case 2: l.Delete(pick(-1, l.Count())); break;
      case 3: {
        int b = pick(0, 900), e = b + pick(1, 200);
        auto c = MakeCaption(b, e, "r");
        l.Replace(pick(-1, l.Count()), c);
        break;
      }
      case 4: {
        int p = pick(-10, 950), q = pick(-10, 950), idx = pick(-1, l.Count() - 1);
        if (l.ClampRange(p, q, idx)) {
          EXPECT_GE(p, 0);
          EXPECT_LE(q, l.Length());
        }
        break;
      }
      case 5:
        if (pick(0, 20) == 0) {
          l.SetLength(pick(600, 1200));
          l.Repair();
        }
        break;
    }
    ASSERT_TRUE(Tiles(l)) << "after step " << step;
  }
}

}  // namespace
}  // namespace scriblet
