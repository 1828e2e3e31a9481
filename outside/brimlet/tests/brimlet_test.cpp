/*
 * Drives a caption window through its public calls and checks the outcome both as text from
 * ShownText and as pixels of the grabbed window. The usual path is that captions built in memory
 * become markup, SetCUML takes the markup, Play starts the showing, and At gives a time, runs the
 * pending events and grabs the picture. A new time takes effect only once events have run, so a
 * look at it goes through At. System-font glyph shapes can vary, so their ink is checked per grid
 * cell against low thresholds, while exact counts are kept for what the grid, the colours or an
 * image font fix.
 */
#include "brimlet/brimlet.h"

#include <gtest/gtest.h>

#include <climits>

#include "brimlet_fixture.h"

namespace brimlet::testing {
namespace {

using namespace scriblet;
using Captions = std::vector<std::unique_ptr<CCaptionText>>;

// Takes the captions by value and moves them in one by one, in argument order. A braced vector
// initialiser would not do, because it copies its elements and unique_ptr cannot be copied.
template <typename... T>
Captions List(T... c) {
  Captions v;
  (v.push_back(std::move(c)), ...);
  return v;
}

TEST(Brimlet, CaptionWindowNeedsAQtParent) {
  // No fixture Window exists yet, and Qt needs its application object before any widget is made.
  App();
  CBrimlet b;
  EXPECT_EQ(b.Create(nullptr), nullptr);
  vy::MessageWindow headless;
  EXPECT_EQ(b.Create(&headless), nullptr);
  vy::QtMessageTarget noWidget;
  EXPECT_EQ(b.Create(&noWidget), nullptr);
  // A refused Create leaves no half-made widget behind.
  EXPECT_EQ(b.Window(), nullptr);

  Window w;
  ASSERT_NE(w.Caption(), nullptr);
  // The returned handle is itself a Qt message target around the caption widget, so the cast must
  // succeed.
  auto* target = dynamic_cast<vy::QtMessageTarget*>(w.Caption());
  ASSERT_NE(target, nullptr);
  EXPECT_EQ(target->widget(), w.B().Window());
  EXPECT_NE(w.B().Window()->parentWidget(), nullptr);
}

TEST(Brimlet, CharactersSitOnTheGridDoubleByteTakingTwoColumns) {
  Window w;
  // "AB", hiragana a (double-byte), "C"; on the second row "D".
  w.B().SetCUML(Markup(List(Caption(0, 5000,
                                    "AB\x82\xa0"
                                    "C\nD",
                                    0, 0x0000FF)),
                       10000, 0x00FFFF)
                    .c_str());
  w.B().Play();
  QImage img = w.At(100);
  Keep(img, "grid");
  EXPECT_EQ(w.B().ShownText(),
            "AB\xe3\x81\x82"
            "C\nD");
  // Caption colours keep red in the low byte while QRgb keeps it in bits 16 to 23, so the 0x0000FF
  // and 0x00FFFF given above are 0xFF0000 and 0xFFFF00 here.
  const QRgb yellow = 0xFFFF00, red = 0xFF0000;
  // The two counts add up to the whole picture only if glyph edges are not smoothed; one blended
  // pixel would belong to neither.
  EXPECT_EQ(Count(img, yellow) + Count(img, red), img.width() * img.height())
      << "the head's background, the characters' own colour, and nothing else";
  EXPECT_GT(Count(Cell(img, 0), red), 5);
  EXPECT_GT(Count(Cell(img, 1), red), 5);
  EXPECT_GT(Count(Cell(img, 2, 0, 2), red), 20) << "the double-byte character fills two columns";
  EXPECT_GT(Count(Cell(img, 4), red), 5) << "C in column 4";
  EXPECT_EQ(Count(Cell(img, 5, 0, 15), red), 0);
  EXPECT_GT(Count(Cell(img, 0, 1), red), 5) << "D on the second row";
  EXPECT_EQ(Count(img.copy(0, 0, 2, img.height()), red), 0) << "the left margin stays clear";
  // A glyph drawn in its cell looks the same wherever its cell lies.
  w.B().SetCUML(Markup(List(Caption(0, 5000, "xC", 0, 0x0000FF)), 10000, 0x00FFFF).c_str());
  w.B().Play();
  // C now lies in column 1, starting at x = 2 + 7 = 9, against x = 2 + 4 * 7 = 30 before.
  EXPECT_EQ(Cell(w.At(100), 1), Cell(img, 4));
}

// A line longer than the screen's 20 columns goes on on the second row, as
// a phone shows it; it is not cut off, whether the caption asks for wrapping
// or not.  Rows past the strip's stay hidden.
TEST(Brimlet, ALineLongerThanTheScreenGoesOnOnTheNextRow) {
  Window w;
  for (bool wrap : {false, true}) {
    // 25 characters: "Hello from the zelk phone".
    auto c = Caption(0, 5000, "Hello from the zelk phone");
    c->wrap = wrap;
    w.B().SetCUML(Markup(List(std::move(c))).c_str());
    w.B().Play();
    const QImage img = w.At(100);
    Keep(img, wrap ? "long-line-wrap" : "long-line");
    // "Hello from the zelk " with its last space fills columns 0 to 19, so "phone" takes columns 0
    // to 4 below. The break falls between words, so both wrap settings must give the same picture.
    EXPECT_GT(Ink(Cell(img, 0, 1)), 5) << "'p' of \"phone\" starts the second row (wrap " << wrap << ")";
    EXPECT_GT(Ink(Cell(img, 4, 1)), 5) << "'e' ends it";
    EXPECT_EQ(Ink(Cell(img, 5, 1, 15)), 0);
  }
  // Three rows' worth in a two-row strip: the third stays off the screen.
  w.B().SetCUML(Markup(List(Caption(0, 5000, std::string(45, 'W')))).c_str());
  w.B().Play();
  const QImage full = w.At(100);
  // 45 characters make rows of 20, 20 and 5; the second row is full to its last column.
  EXPECT_GT(Ink(Cell(full, 19, 1)), 5);
  EXPECT_EQ(full.height(), 2 + 14 * 2 + 2);
}

TEST(Brimlet, ReversedAndUnderlinedText) {
  Window w;
  auto c = Caption(0, 5000, "R", CA_REVERSE, 0x0000FF);
  // Attributes belong to single characters, so one caption can hold a reversed R beside an
  // underlined U.
  c->Append(new CCaptionElement('U', 0, 1, CA_UNDERLINE, 0x0000FF));
  w.B().SetCUML(Markup(List(std::move(c)), 10000, 0x00FFFF).c_str());
  w.B().Play();
  QImage img = w.At(100);
  Keep(img, "reverse-underline");
  const QRgb yellow = 0xFFFF00, red = 0xFF0000;
  QImage r = Cell(img, 0), u = Cell(img, 1);
  EXPECT_GT(Count(r, red), Count(r, yellow)) << "the cells in the text colour";
  EXPECT_GT(Count(r, yellow), 5) << "the glyph in the background colour";
  // Cells are 14 pixels high, so the underline is row 13, and it must span all 7 pixels without a
  // gap.
  EXPECT_EQ(Count(u.copy(0, kForm.FontHeight - 1, kForm.ColPitch, 1), red), kForm.ColPitch)
      << "the underline across the cell's last glyph row";
}

// A caption holds its begin time but not its end time: "one" shows at 1000 and 1999 and is gone at
// 2000.
TEST(Brimlet, ShowsTheCaptionThatHoldsTheTime) {
  Window w;
  w.B().SetCUML(Markup(List(Caption(1000, 2000, "one"), Caption(3000, 4000, "two"))).c_str());
  // Grab is used instead of At so that no time has been given yet either.
  EXPECT_EQ(Ink(w.Grab()), 0) << "nothing before Play";
  w.B().Play();
  w.B().SetSyncPoint(0, true);
  struct {
    std::uint32_t t;
    const char* text;
  } cases[] = {{0, ""}, {999, ""}, {1000, "one"}, {1999, "one"}, {2000, ""}, {3500, "two"}, {4000, ""}};
  for (const auto& c : cases) {
    QImage img = w.At(c.t);
    EXPECT_EQ(w.B().ShownText(), c.text) << c.t;
    EXPECT_EQ(Ink(img) > 0, *c.text != 0) << c.t;
  }
  // Null markup removes the captions, so 3500, which showed "two" above, is now blank.
  w.B().SetCUML(nullptr);
  EXPECT_EQ(w.B().ShownText(), "");
  EXPECT_EQ(Ink(w.At(3500)), 0);
}

TEST(Brimlet, OverlapsAndManyPiecesAreAllKept) {
  Window w;
  // Hand-written markup: a caption inside another one, the inner one later
  // in the file and also one that begins before it in the file.
  w.B().SetCUML(
      "<cuml><head><layout><region background-color=\"#ffffff\"></region></layout></head><body>"
      "<telop begin=\"2000\" end=\"2500\">late</telop>"
      "<telop begin=\"0\" end=\"3000\">outer</telop>"
      "<telop begin=\"1000\" end=\"2000\">inner</telop>"
      "<telop begin=\"5000\">open</telop>"
      "</body></cuml>");
  w.B().Play();
  // Where captions overlap, the one that began last shows, whatever the file order: at 2200 "late"
  // beats "outer" although it stands first in the file. "outer" comes back at 2700, once the inner
  // ones are over. A caption without an end stays on, here still at 600000.
  const std::pair<std::uint32_t, const char*> cases[] = {{500, "outer"},  {1500, "inner"}, {2200, "late"},
                                                         {2700, "outer"}, {4000, ""},      {600000, "open"}};
  for (const auto& [t, text] : cases) {
    w.At(t);
    EXPECT_EQ(w.B().ShownText(), text) << t;
  }
  // The phone form of a blinking caption over 20 s: twenty pieces, all shown.
  auto c = Caption(0, 20000, "zz", CA_BLINK);
  c->InsertBefore(new CBlinkElement, c->head);
  w.B().SetCUML(Markup(List(std::move(c)), 20000, 0xFFFFFF, kWriteExpand).c_str());
  // Play is not called again, since new markup does not stop a playing window. The one-second
  // pieces alternate between shown and hidden: 18500 lies in piece 18, counted from 0, which
  // shows, and 19500 in piece 19, which hides.
  w.At(18500);
  EXPECT_EQ(w.B().ShownText(), "zz");
  w.At(19500);
  // A hidden piece keeps a space for each character, so the text holds its width.
  EXPECT_EQ(w.B().ShownText(), "  ");
}

TEST(Brimlet, BlinkShowsAndHides) {
  Window w;
  auto c = Caption(0, 5000, "ab", CA_BLINK);
  auto* blink = new CBlinkElement;
  blink->displayDur = 1000;
  blink->hideDur = 500;
  c->InsertBefore(blink, c->head);
  // This character lacks CA_BLINK, which ends the blinking run before it.
  c->Append(new CCaptionElement('!', 0, 1));
  w.B().SetCUML(Markup(List(std::move(c))).c_str());
  w.B().Play();
  // One cycle is 1000 + 500 = 1500 ms. 1200 falls in the hidden part, 1600 is 100 ms into the
  // second cycle and shows, and 2700 is 1200 ms into it and hides.
  const std::pair<std::uint32_t, bool> cases[] = {{200, true}, {1200, false}, {1600, true}, {2700, false}};
  for (const auto& [t, shown] : cases) {
    QImage img = w.At(t);
    Keep(img, shown ? "blink-shown" : "blink-hidden");
    EXPECT_EQ(Ink(Cell(img, 0, 0, 2)) > 0, shown) << t;
    EXPECT_GT(Ink(Cell(img, 2)), 0) << "the text after the blink stays, " << t;
  }
}

TEST(Brimlet, WipeHalfWay) {
  Window w;
  auto c = Caption(0, 4000, "WWWW", CA_WIPE, 0x000000);
  auto* wipe = new CWipeElement(0x0000FF);  // red
  // The wipe crosses four columns in 2000 ms, so at 1000 it stands exactly between columns 1 and 2
  // and no cell is mixed.
  wipe->rEnd = 2000;
  c->InsertBefore(wipe, c->head);
  w.B().SetCUML(Markup(List(std::move(c))).c_str());
  w.B().Play();
  QImage img = w.At(1000);
  Keep(img, "wipe-half");
  const QRgb red = 0xFF0000, black = 0x000000;
  for (int col = 0; col < 4; ++col) {
    QImage cell = Cell(img, col);
    bool wiped = col < 2;
    EXPECT_GT(Count(cell, wiped ? red : black), 5) << col;
    EXPECT_EQ(Count(cell, wiped ? black : red), 0) << col;
  }
  QImage done = w.At(2500);
  EXPECT_EQ(Count(done, black), 0) << "the whole run is wiped";
  EXPECT_GT(Count(done, red), 20);
}

TEST(Brimlet, ScrollStepsAndASpeedOfZeroOrLessStandsStill) {
  Window w;
  auto c = Caption(0, 8000, "ABCDEF");
  c->scroll = true;
  c->scrollSpeed = 500;
  c->scrollDirection = 0;  // left
  w.B().SetCUML(Markup(List(std::move(c))).c_str());
  w.B().Play();
  // At 100 ms no step has been taken yet, so this picture also serves below as the one for text
  // that stands still.
  QImage first = w.At(100);
  EXPECT_EQ(w.B().ShownText(), "ABCDEF");
  // 1100 / 500 gives 2 whole steps of one column each; the rest of 100 ms moves nothing.
  QImage step = w.At(1100);  // two steps of 500 ms
  Keep(step, "scroll-step");
  EXPECT_EQ(w.B().ShownText(), "CDEF");
  EXPECT_EQ(Cell(step, 0, 0, 4), Cell(first, 2, 0, 4)) << "CDEF moved two columns left";
  EXPECT_EQ(Ink(Cell(step, 4, 0, 2)), 0);

  // Hand-written speeds of 0 and below: the text stands, nothing divides.
  for (const char* speed : {"0", "-5"}) {
    // This head names no background, so matching the earlier picture also requires white as the
    // default.
    std::string m = std::string("<cuml><head><layout></layout></head><body><scroll speed=\"") + speed +
                    "\"><telop begin=\"0\" end=\"8000\">ABCDEF</telop></scroll></body></cuml>";
    w.B().SetCUML(m.c_str());
    for (std::uint32_t t : {0u, 1100u, 7000u}) {
      EXPECT_EQ(Cell(w.At(t), 0, 0, 6), Cell(first, 0, 0, 6)) << speed << " at " << t;
      EXPECT_EQ(w.B().ShownText(), "ABCDEF");
    }
  }
}

TEST(Brimlet, WaitHoldsBackTheTextAfterIt) {
  Window w;
  auto c = Caption(0, 5000, "ABCD");
  // The wait goes in front of C, making the list A, B, wait, C, D.
  c->InsertBefore(new CWaitElement(1000), c->head->next->next);
  // With the wait inserted, the third step from the head reaches C. D gets no flag and must still
  // be held back along with C.
  c->head->next->next->next->flags |= CA_WAIT;
  w.B().SetCUML(Markup(List(std::move(c))).c_str());
  w.B().Play();
  QImage before = w.At(500);
  Keep(before, "wait-before");
  EXPECT_EQ(w.B().ShownText(), "AB");
  EXPECT_GT(Ink(Cell(before, 0, 0, 2)), 0);
  EXPECT_EQ(Ink(Cell(before, 2, 0, 2)), 0);
  QImage after = w.At(1500);
  Keep(after, "wait-after");
  EXPECT_EQ(w.B().ShownText(), "ABCD");
  EXPECT_GT(Ink(Cell(after, 2, 0, 2)), 0);
  EXPECT_EQ(Count(after, 0xC00000), 0) << "no editor wait mark on the phone";
}

TEST(Brimlet, LinkEnteringAndLeavingIsPostedToTheParent) {
  Window w;
  auto link = Caption(1000, 2000, "go", CA_LINK);
  link->InsertBefore(new CLinkElement("http://x.example/?a=1&b=2"), link->head);
  auto other = Caption(2000, 3000, "to", CA_LINK);
  other->InsertBefore(new CLinkElement("mailto:a@x.example"), other->head);
  // "after" is handed over before the second link although it begins later, so list order and time
  // order differ here.
  w.B().SetCUML(
      Markup(List(Caption(0, 1000, "plain"), std::move(link), Caption(3000, 4000, "after"), std::move(other))).c_str());
  w.B().Play();
  w.B().SetSyncPoint(0, true);
  w.At(500);
  EXPECT_TRUE(w.Notices().empty()) << "no link yet";
  QImage img = w.At(1500);
  Keep(img, "link");
  // The captions were made black, so the blue comes from the link itself. As a QRgb, 0x0000FF is
  // blue.
  EXPECT_GT(Count(img, 0x0000FF), 10) << "link text in blue";
  w.At(1700);
  w.At(2500);
  w.At(3500);
  w.At(3600);
  // Notices are posted, not sent directly, so events run once more before they are counted.
  Pump();
  // A reference, so the notices added after Stop are seen through it too. Of the five times given
  // from 1500 on, only 1500, 2500 and 3500 change the link; 1700 and 3600 repeat the current state
  // and post nothing.
  auto& n = w.Notices();
  ASSERT_EQ(n.size(), 3u);
  EXPECT_EQ(n[0].text, "http://x.example/?a=1&b=2");
  EXPECT_EQ(n[1].text, "mailto:a@x.example") << "one link follows another";
  EXPECT_EQ(n[2].text, "");
  // Leaving a link is told by an empty string, not by a null pointer.
  EXPECT_FALSE(n[2].null);
  for (const Notice& x : n) EXPECT_EQ(x.window, reinterpret_cast<WPARAM>(w.Caption()));
  EXPECT_EQ(w.B().CurrentLink(), "");

  // Stop while a link is current ends it.
  w.At(1500);
  w.B().Stop();
  Pump();
  // Going back to 1500 enters the first link again, which is the fourth notice, and Stop adds the
  // fifth.
  ASSERT_EQ(n.size(), 5u);
  EXPECT_EQ(n[3].text, "http://x.example/?a=1&b=2");
  EXPECT_EQ(n[4].text, "");
  EXPECT_EQ(Ink(w.Grab()), 0) << "stopped: nothing shown";
}

TEST(Brimlet, StopAndPlayResetThePauseToggle) {
  Window w;
  w.B().SetCUML(Markup(List(Caption(0, 1000, "one"), Caption(1000, 2000, "two"))).c_str());
  w.B().Play();
  w.At(500);
  // Pause is a toggle: this call freezes the caption and the next one releases it.
  w.B().Pause();
  w.At(1500);
  EXPECT_EQ(w.B().ShownText(), "one") << "paused: the caption stands";
  // A repaint while paused must not pick up the time 1500 given meanwhile.
  w.B().OnPaint();
  EXPECT_EQ(w.B().ShownText(), "one");
  w.B().Pause();
  w.At(1500);
  EXPECT_EQ(w.B().ShownText(), "two") << "resumed";

  // The movie's end pauses; Stop, then Play again: not frozen.
  w.B().Pause();
  w.B().Stop();
  w.B().Play();
  w.At(500);
  EXPECT_EQ(w.B().ShownText(), "one");
  // Paused, then Play without a Stop: not frozen either.
  w.B().Pause();
  w.B().Play();
  // Were the pause still in force, "one" would stay, as it did above.
  w.At(1500);
  EXPECT_EQ(w.B().ShownText(), "two");
}

TEST(Brimlet, ProfileValuesOutOfRangeAreBounded) {
  Window w;
  // Zero, negative and extreme values in every field; the calls have only to return and leave a
  // window that still works.
  const TEXTFORM hostile = {0, -3, 0, INT_MIN, INT_MAX, INT_MIN, INT_MAX, INT_MAX};
  w.B().SetTextForm(&hostile, nullptr);
  w.B().SetTextForm(nullptr, nullptr);
  // A scroll down of one row a millisecond, an hour in.
  w.B().SetCUML(
      "<cuml><head></head><body><scroll speed=\"1\" direction=\"down\"><telop begin=\"0\" end=\"86400000\">"
      "x<br/>y</telop></scroll></body></cuml>");
  w.B().Play();
  // One row a millisecond for 3600000 ms moves the text 3.6 million rows down a two-row strip.
  w.At(3600000);
  // Empty rows may still yield line breaks, so either an empty string or line breaks alone will
  // pass.
  EXPECT_EQ(w.B().ShownText().find_first_not_of('\n'), std::string::npos) << "scrolled out of sight";
}

TEST(Brimlet, ImageFontWhenItLoadsElseTheSystemFont) {
  Window w;
  // 'A' a hollow box, the double-byte character a filled one, two frames for
  // 'B' (left half, right half).
  std::vector<std::string> box(14, "#.....#"), filled(14, std::string(14, '#'));
  // Only the first and last rows are closed; the twelve between have ink at both edges, which
  // makes the box hollow.
  box.front() = box.back() = "#######";
  std::string path = WriteTemp(
      ImageFontBytes(7, 14, 2, 500,
                     {{'A', {box, box}},
                      {'B', {std::vector<std::string>(14, "###...."), std::vector<std::string>(14, "....###")}},
                      {0x82a0, {filled, filled}}}));
  w.B().SetCUML(Markup(List(Caption(0, 5000,
                                    "AB\x82\xa0"
                                    "C",
                                    0, 0x000000)))
                    .c_str());
  w.B().Play();
  // Taken before any image font is loaded, this is the reference for the system font in the checks
  // below.
  QImage vector = w.At(100);

  // Loading takes effect on the captions already playing; the markup is not given again.
  EXPECT_TRUE(w.B().LoadImageFont(path.c_str(), true));
  QImage img = w.At(100);
  Keep(img, "image-font");
  QImage a = Cell(img, 0);
  for (int y = 0; y < 14; ++y)
    for (int x = 0; x < 7; ++x)
      EXPECT_EQ(a.pixel(x, y) & 0xFFFFFF, box[static_cast<size_t>(y)][static_cast<size_t>(x)] == '#' ? 0u : 0xFFFFFFu)
          << x << "," << y;
  EXPECT_EQ(Count(Cell(img, 2, 0, 2), 0x000000), 14 * 14) << "the double-byte glyph is 14 wide";
  EXPECT_EQ(Cell(img, 4), Cell(vector, 4)) << "a character the font lacks: the system font";
  auto half = [](const QImage& cell, int from) { return Ink(cell.copy(from, 0, 3, 14)); };
  EXPECT_EQ(half(Cell(img, 1), 0), 3 * 14);
  // 600 / 500 gives frame 1, where B has ink only in columns 4 to 6; at 100 it was frame 0, with
  // ink in columns 0 to 2.
  QImage later = w.At(600);  // animated: the second frame
  EXPECT_EQ(half(Cell(later, 1), 0), 0);
  EXPECT_EQ(half(Cell(later, 1), 4), 3 * 14);
  EXPECT_TRUE(w.B().LoadImageFont(path.c_str(), false));
  // By time, 700 would also be frame 1, so the ink on the left shows that the clock is ignored.
  EXPECT_EQ(half(Cell(w.At(700), 1), 0), 3 * 14) << "not animated: the first frame";

  // A missing file and a file that is no image font: the system font, silently.
  std::string bad = WriteTemp("VYIF\x02");
  for (const std::string& p : {std::string("/nonexistent/qoimg.imf"), bad, std::string()}) {
    EXPECT_FALSE(w.B().LoadImageFont(p.c_str(), false)) << p;
    // A failed load also drops the font loaded before it, so the picture equals the one taken at
    // the start.
    EXPECT_EQ(w.At(800), vector) << p;
  }
  EXPECT_FALSE(w.B().LoadImageFont(nullptr, false));
  std::remove(path.c_str());
  std::remove(bad.c_str());
}

}  // namespace
}  // namespace brimlet::testing
