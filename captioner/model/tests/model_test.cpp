/*
 * Checks the caption model without any markup: rounding between frames and milliseconds, the
 * instants at which a caption's look changes, and the still caption that holds between two such
 * instants. ChangeTimes yields the instants and MaterializeAt turns a caption into its state for
 * one interval, so the tests use the same blink, wipe and scroll timings for both. The rest covers
 * the clean-up of effect elements, parameter blocks, pixel layout and colour counting. Captions
 * run at 30 frames a second, so 90 frames are 3000 ms.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "caption_fixtures.h"
#include "scriblet/caption_model.h"

namespace scriblet {
namespace {

using testing::MakeCaption;
using testing::TextOf;

// 1016*30/1000 is 30.48 and gives 30, while 1017 gives 30.51 and so 31. A zero divisor and a
// result outside int both give -1, which is also a valid result, as for -1*1/2, so the value alone
// does not tell a caller that the call failed.
TEST(MulDiv, RoundsHalvesAwayFromZeroAndRefusesWhatDoesNotFit) {
  struct {
    int a, b, c, want;
  } cases[] = {
      {1, 100, 3, 33},
      {2, 100, 3, 67},
      {1016, 30, 1000, 30},
      {1017, 30, 1000, 31},
      {-1, 100, 3, -33},
      {-2, 100, 3, -67},
      {1, 1, 2, 1},
      {-1, 1, 2, -1},
      {3, 1, -2, -2},
      {5, 7, 0, -1},
      {INT_MAX, 2, 1, -1},
      {INT_MIN, 1, 1, INT_MIN},
      {INT_MAX, INT_MAX, INT_MAX, INT_MAX},
  };
  for (auto& c : cases) EXPECT_EQ(MulDiv(c.a, c.b, c.c), c.want) << c.a << "*" << c.b << "/" << c.c;
}

// A caption of 0..3000 ms (90 frames) with a blink over its text.
std::unique_ptr<CCaptionText> BlinkingCaption(int display, int hide, bool shown = true) {
  auto c = MakeCaption(0, 90, "ab", CA_BLINK);
  auto* b = new CBlinkElement;
  b->displayDur = display;
  b->hideDur = hide;
  b->initiallyShown = shown;
  c->InsertBefore(b, c->head);
  return c;
}

TEST(ChangeTimes, BlinkWaitWipeAndScroll) {
  EXPECT_EQ(BlinkingCaption(1000, 1000)->ChangeTimes(), (std::vector<int>{0, 1000, 2000, 3000}));
  EXPECT_EQ(BlinkingCaption(0, 0)->ChangeTimes(), (std::vector<int>{0, 3000}));
  // Starting hidden, the blink spends its hide time first: hidden to 1000, shown for 500 to 1500,
  // hidden again to 2500, then cut off by the caption's end.
  EXPECT_EQ(BlinkingCaption(500, 1000, false)->ChangeTimes(), (std::vector<int>{0, 1000, 1500, 2500, 3000}));

  // A wipe without its own end runs over the time left after its start.
  auto w = MakeCaption(0, 90, "abcd", CA_WIPE);
  // The wipe has 3000 - 1000 = 2000 ms left for four characters, which makes a step of 500 ms.
  auto* wipe = new CWipeElement(0xFF);
  wipe->rBegin = 1000;
  w->InsertBefore(wipe, w->head);
  EXPECT_EQ(w->ChangeTimes(), (std::vector<int>{0, 1000, 1500, 2000, 2500, 3000}));

  auto wait = MakeCaption(0, 90, "ab");
  // The flag goes on "b" before the insertion, because afterwards head->next is the wait element
  // and no longer the character.
  wait->head->next->flags |= CA_WAIT;
  wait->InsertBefore(new CWaitElement(1200), wait->head->next);
  EXPECT_EQ(wait->ChangeTimes(), (std::vector<int>{0, 1200, 3000}));

  auto s = MakeCaption(0, 90, "abc");
  s->scroll = true;
  s->scrollDelay = 500;
  s->scrollSpeed = 1000;
  // The first shift comes after the 500 ms delay and then one follows per 1000 ms, until the end
  // at 3000.
  EXPECT_EQ(s->ChangeTimes(), (std::vector<int>{0, 500, 1500, 2500, 3000}));
  // A speed of 0 or less means no scroll (it used to loop for ever).
  for (int speed : {0, -5}) {
    s->scrollSpeed = speed;
    EXPECT_EQ(s->ChangeTimes(), (std::vector<int>{0, 3000}));
    // MaterializeAt rewrites the caption it is called on, so it gets a copy and the original
    // serves the next speed.
    auto copy = *s;
    copy.MaterializeAt(0, 3000);
    EXPECT_EQ(TextOf(copy), "abc");
  }
}

TEST(ChangeTimes, TheLastInstantIsTheCaptionsEndInMs) {
  auto c = MakeCaption(1, 2, "a");
  // Frame 1 is 33.3 ms and frame 2 is 66.7 ms, rounded to 33 and 67.
  EXPECT_EQ(c->ChangeTimes(), (std::vector<int>{33, 67}));
}

TEST(ChangeTimes, ListStaysBoundedOnLongFastBlinks) {
  auto c = BlinkingCaption(1, 1);
  // Toggling at each millisecond of a day would make 86,400,000 instants; the list has to stop at
  // its cap and still close with the caption's end.
  c->end = 30 * 3600 * 24;  // a day
  auto t = c->ChangeTimes();
  EXPECT_LE(t.size(), static_cast<size_t>(kMaxChangeTimes) + 2);
  EXPECT_EQ(t.front(), 0);
  EXPECT_EQ(t.back(), FramesToMs(c->end));
}

TEST(MaterializeAt, BlinkHidesAndWipeColoursInStep) {
  auto c = BlinkingCaption(1000, 1000);
  c->Append(new CCaptionElement(0x82, 0xa0, 2, CA_BLINK));  // あ
  auto shown = *c, hidden = *c;
  shown.MaterializeAt(0, 1000);
  hidden.MaterializeAt(1000, 2000);
  EXPECT_EQ(TextOf(shown), "ab\x82\xa0");
  // Hidden characters turn into blanks of their own width, one space per single byte and the CP932
  // full-width space 81 40 for the double-byte one, so the columns do not move.
  EXPECT_EQ(TextOf(hidden), "  \x81\x40");
  EXPECT_EQ(hidden.begin, 30);
  EXPECT_EQ(hidden.end, 60);
  for (auto* cap : {&shown, &hidden})
    for (CCaptionElement* n = cap->head; n; n = n->next) {
      EXPECT_FALSE(n->IsElement()) << "the blink is gone once materialised";
      EXPECT_EQ(n->flags & CA_BLINK, 0u);
    }

  auto w = MakeCaption(0, 90, "abcd", CA_WIPE, 0x00);
  auto* wipe = new CWipeElement(0xFF);
  wipe->rBegin = 1000;
  w->InsertBefore(wipe, w->head);
  auto half = *w;
  // At 2000 ms the wipe has run 1000 ms, two steps of 500, so two of the four characters have its
  // colour.
  half.MaterializeAt(2000, 2500);
  std::vector<Colour> colours;
  for (CCaptionElement* n = half.head; n; n = n->next) colours.push_back(n->colour);
  EXPECT_EQ(colours, (std::vector<Colour>{0xFF, 0xFF, 0, 0}));
  auto last = *w;
  // Only three whole steps fit into the 1999 ms elapsed here, yet all four characters must be
  // coloured.
  last.MaterializeAt(2999, 3000);
  for (CCaptionElement* n = last.head; n; n = n->next) EXPECT_EQ(n->colour, 0xFF) << "the last character shows too";
}

TEST(MaterializeAt, ScrollShifts) {
  // Left by three columns: the double-byte character cut in half leaves one blank.
  auto c = MakeCaption(0, 300, "ab");
  c->Append(new CCaptionElement(0x82, 0xa0, 2));
  c->Append(new CCaptionElement('z', 0, 1));
  c->scroll = true;
  c->scrollDelay = 0;
  c->scrollSpeed = 1000;
  auto left = *c;
  // Three steps of 1000 ms take away "a", "b" and the first half of the double-byte character; its
  // other half stays as one space before "z".
  left.MaterializeAt(3000, 4000);
  EXPECT_EQ(TextOf(left), " z");

  auto right = *c;
  right.scrollDirection = 1;
  right.MaterializeAt(3000, 4000);
  // The three columns put in front are one space and one full-width space. The literal is split
  // because "ab" would otherwise continue the hex escape.
  EXPECT_EQ(TextOf(right),
            " \x81\x40"
            "ab\x82\xa0z");

  auto up = MakeCaption(0, 300, "1\n2\n3\n4");
  up->scroll = true;
  up->scrollSpeed = 1000;
  up->scrollDirection = 2;
  auto u = *up;
  u.MaterializeAt(1000, 2000);
  EXPECT_EQ(TextOf(u), "2\n3");
  up->scrollDirection = 3;
  auto d = *up;
  d.MaterializeAt(1000, 2000);
  EXPECT_EQ(TextOf(d), "\n1");
  EXPECT_FALSE(d.scroll);
}

TEST(Normalize, LinksWithoutTargetAndEffectOrder) {
  auto c = MakeCaption(0, 30, "ab", CA_LINK);
  // A bare "mailto:" has no address after the scheme and counts as no target, so both the element
  // and the link flag go.
  c->InsertBefore(new CLinkElement("mailto:"), c->head);
  c->NormalizeElements(0xFFFF);
  EXPECT_EQ(TextOf(*c), "ab");
  for (CCaptionElement* n = c->head; n; n = n->next) {
    EXPECT_TRUE(n->IsChar());
    EXPECT_EQ(n->flags & CA_LINK, 0u);
  }

  // A blink over "b" only, then a wipe over "abc": the wider wipe opens first.
  auto e = MakeCaption(0, 30, "abc", CA_WIPE);
  e->head->next->flags |= CA_BLINK;
  // The pointer is kept because head->next changes with the first insertion; inserting twice
  // before it leaves the blink ahead of the wipe.
  CCaptionElement* b = e->head->next;
  e->InsertBefore(new CBlinkElement, b);
  e->InsertBefore(new CWipeElement(0xFF), b);
  // chain: a [blink] [wipe] b c; the wipe covers b and c, the blink only b.
  e->NormalizeElements(0xFFFF);
  CCaptionElement* n = e->head->next;
  ASSERT_TRUE(n && n->IsElement());
  EXPECT_EQ(n->Type(), CA_WIPE);
  EXPECT_EQ(n->span, 2);
  EXPECT_EQ(n->next->Type(), CA_BLINK);
  EXPECT_EQ(n->next->span, 1);

  // A line break right after elements moves in front of them.
  auto lb = MakeCaption(0, 30, "a\nb", CA_BLINK);
  lb->InsertBefore(new CBlinkElement, lb->head->next);
  lb->NormalizeElements(0xFFFF);
  EXPECT_TRUE(lb->head->next->IsLineBreak());
  EXPECT_EQ(lb->head->next->next->Type(), CA_BLINK);
}

TEST(Params, TypedBlocksNeverOverrunTheCallersBuffer) {
  CLinkElement link(std::string(5000, 'x'));
  char small[8];
  std::memset(small, 0x55, sizeof small);
  // The return value is the size needed, 5000 bytes and the terminator, even when nothing is
  // written, so a caller can ask first and allocate afterwards.
  EXPECT_EQ(link.GetParams(small, sizeof small), 5001);
  EXPECT_EQ(small[0], 0x55) << "a block that does not fit is not written";
  std::vector<char> big(5001);
  EXPECT_EQ(link.GetParams(big.data(), 5001), 5001);
  EXPECT_EQ(std::string(big.data()), link.Href());
  const char unterminated[4] = {'t', 'e', 'l', ':'};
  // The missing terminator is added and counted, hence 5 for 4 bytes.
  EXPECT_EQ(link.SetParams(unterminated, 4), 5);
  EXPECT_EQ(link.Href(), "tel:");

  CBlinkElement b;
  b.initiallyShown = false;
  b.hideDur = 700;
  // The block is four ints: begin, end, display duration, and the hide duration with the initial
  // state in bit 31.
  int block[4];
  ASSERT_EQ(b.GetParams(block, sizeof block), 16);
  CBlinkElement back;
  back.SetParams(block, sizeof block);
  EXPECT_FALSE(back.initiallyShown);
  EXPECT_EQ(back.hideDur, 700);
  EXPECT_TRUE(back.Equals(&b));
  // A negative hide duration is clamped: it never flips the initial state.
  int odd[4] = {-5, -7, 2 * kMaxEffectMs, -1000};
  back.SetParams(odd, sizeof odd);
  EXPECT_EQ(back.rBegin, 0);
  EXPECT_EQ(back.rEnd, -1);
  EXPECT_EQ(back.displayDur, kMaxEffectMs);
  EXPECT_FALSE(back.initiallyShown);  // bit 31 of -1000 is set
}

TEST(Layout, MetricsLocateAndHitTest) {
  auto c = MakeCaption(0, 30, "abc\nde");
  // A column takes 8 + 1 pixels and the margins 8 together, so the three columns of "abc" need 35.
  EXPECT_EQ(c->SetMetrics(8, 16, 20, 2), 9 * 3 + 8);
  EXPECT_EQ(c->pixelHeight, 22 * 2 + 8);
  EXPECT_EQ(c->CellExtent(20, 2).width, 9 * 20 + 4);
  CCaptionElement* n = nullptr;
  TextPosition p = c->Locate(1, 1, &n, false);
  EXPECT_EQ(p.row, 1);
  EXPECT_EQ(p.column, 1);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->character[0], 'e');
  p = c->Locate(0, 5, &n, true);  // below the text: the last line
  EXPECT_EQ(p.row, 1);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->character[0], 'd');
  // The point lies past the 4 pixel margin and two columns of 9, on the third character of the
  // first row.
  p = c->HitTest(4 + 9 * 2, 4 + 1, &n);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->character[0], 'c');

  c->wrap = true;
  c->SetMetrics(8, 16, 2, 2);
  EXPECT_EQ(c->pixelHeight, 22 * 3 + 8);  // "ab" "c" "de"
}

TEST(ColorCounts, MostFrequentColour) {
  CColorCountArray a;
  EXPECT_EQ(a.MostFrequent(), kNoColour);
  for (Colour c : {5, 9, 9, 300, 9, 5, 1}) a.Add(c);
  // GetCount counts distinct colours, here 5, 9, 300 and 1, not the seven added.
  EXPECT_EQ(a.GetCount(), 4);
  EXPECT_EQ(a.MostFrequent(), 9);
}

}  // namespace
}  // namespace scriblet
