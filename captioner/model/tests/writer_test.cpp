/*
 * Runs the caption writer on small hand-built caption lists and compares its markup with exact
 * strings or counted tags. Most tests fill a list through Add and call Document, which keeps a
 * copy of any non-empty result in the list behind Written(). When a test ends, the fixture hands
 * the kept documents to an XML check and empties the list, so a test can fail there although its
 * own comparisons passed. WriteCaptionBody gives a fragment that may hold several telop elements
 * side by side; it is compared directly and not kept.
 */
#include <gtest/gtest.h>

#include <functional>

#include "caption_fixtures.h"
#include "scriblet/markup.h"

namespace scriblet {
namespace {

using testing::MakeCaption;
using testing::WellFormed;

// Every document the writer tests make, checked with xmllint at the end.
std::vector<std::string>& Written() {
  static std::vector<std::string> all;
  return all;
}

std::string Document(const CaptionList& l, int flags, Colour font, Colour background = 0xFFFFFF,
                     std::vector<int>* messages = nullptr) {
  std::string s = WriteCaptionDocument(l, background, flags, font, [&](int id) {
    if (messages) messages->push_back(id);
  });
  // An empty result is no XML document and would fail the check in TearDown, so it is not kept.
  if (!s.empty()) Written().push_back(s);
  return s;
}

// Every test checks that each document it wrote is well-formed.
class Writer : public ::testing::Test {
protected:
  void TearDown() override {
    if (!Written().empty()) {
      EXPECT_TRUE(WellFormed(Written())) << Written().size() << " documents";
    }
    Written().clear();
  }
};

const std::string kHead = "<cuml><head><layout><region background-color=\"#ffffff\"></region>";
const std::string kOpen = "</layout></head><body>";
const std::string kClose = "</body></cuml>";

// Takes the caption over and passes it on: Insert must return a non-negative value and leave the
// pointer null, which shows that the list holds it now. A failed ASSERT returns from Add alone;
// the calling test goes on.
void Add(CaptionList& l, std::unique_ptr<CCaptionText> c) {
  if (l.Count() == 0) l.Repair();
  ASSERT_GE(l.Insert(c), 0);
  ASSERT_EQ(c, nullptr);
}

// Times are in frames at 30 a second, so frame 300 becomes 300 * 1000 / 30 = 10000 ms. Colours
// keep red in the lowest byte, so 0x0000FF is written as #ff0000. With kNoColour the plain form
// picks a head colour from the captions, while the document form writes no head font element.
TEST_F(Writer, GoldenDocuments) {
  struct Case {
    const char* name;
    std::function<void(CaptionList&)> build;
    int flags;
    Colour font;
    std::string want;
  };
  auto text = [](int b, int e, const std::string& t) { return MakeCaption(b, e, t); };
  const Case cases[] = {
      {"empty project", [](CaptionList&) {}, 0, kNoColour, ""},
      {"empty project, document form", [](CaptionList&) {}, kWriteDocument, kNoColour, kHead + kOpen + kClose},
      {"text escaping, end only before the movie end",
       [&](CaptionList& l) {
         Add(l, text(30, 60, "a b\"&<>"));
         Add(l, text(300, 900, "z"));
       },
       0, 0x0000FF,
       kHead + "<font color=\"#ff0000\"></font>" + kOpen +
           "<telop begin=\"1000\" end=\"2000\">a&nbsp;b\"&amp;&lt;&gt;</telop><telop begin=\"10000\">z</telop>" +
           kClose},
      {"document form always writes end", [&](CaptionList& l) { Add(l, text(300, 900, "z")); }, kWriteDocument,
       kNoColour, kHead + kOpen + "<telop begin=\"10000\" end=\"30000\">z</telop>" + kClose},
      {"href escaping differs from text escaping",
       [&](CaptionList& l) {
         auto c = text(0, 30, "a b");
         for (auto* n = c->head; n; n = n->next) n->flags |= CA_LINK;
         // The double quote makes the difference: it would end the attribute value here, so it is
         // written as an entity, while the text case above leaves it as it is.
         c->InsertBefore(new CLinkElement("http://x/?q=\"1 2\"&r=<>"), c->head);
         Add(l, std::move(c));
       },
       0, 0x000000,
       kHead + "<font color=\"#000000\"></font>" + kOpen +
           "<telop begin=\"0\" end=\"1000\"><a href=\"http://x/?q=&quot;1&nbsp;2&quot;&amp;r=&lt;&gt;\">"
           "a&nbsp;b</a></telop>" +
           kClose},
      {"defaults left out, a wipe always with its colour",
       [&](CaptionList& l) {
         auto c = text(0, 90, "abcd");
         c->head->flags |= CA_BLINK;
         c->head->next->flags |= CA_BLINK;
         c->head->next->next->flags |= CA_WIPE;
         c->head->next->next->next->flags |= CA_WIPE | CA_WAIT;
         // The flags were set by position first, because this insert makes the blink element the
         // new head. The list is now blink, a, b, c, d, so three steps from the head reach c, and
         // the wipe goes in front of it.
         c->InsertBefore(new CBlinkElement, c->head);
         auto* w = new CWipeElement(0x00FF00);
         c->InsertBefore(w, c->head->next->next->next);
         auto* wait = new CWaitElement(500);
         c->InsertBefore(wait, c->tail);
         Add(l, std::move(c));
       },
       0, 0x000000,
       kHead + "<font color=\"#000000\"></font>" + kOpen +
           "<telop begin=\"0\" end=\"3000\"><blink>ab</blink><wipe color=\"#00ff00\">c<wait dur=\"500\"/>d</wipe>"
           "</telop>" +
           kClose},
      {"every blink attribute, scroll attributes, wrap",
       [&](CaptionList& l) {
         auto c = text(0, 90, "ab");
         for (auto* n = c->head; n; n = n->next) n->flags |= CA_BLINK;
         auto* b = new CBlinkElement;
         b->rBegin = 100;
         b->rEnd = 2000;
         b->displayDur = 300;
         b->hideDur = 400;
         b->initiallyShown = false;
         c->InsertBefore(b, c->head);
         c->wrap = true;
         c->scroll = true;
         c->scrollDelay = 0;
         c->scrollSpeed = 500;
         c->scrollDirection = 3;
         Add(l, std::move(c));
       },
       0, 0x000000,
       kHead + "<font color=\"#000000\"></font>" + kOpen +
           "<scroll delay=\"0\" speed=\"500\" direction=\"down\"><telop begin=\"0\" end=\"3000\" wrap=\"true\">"
           "<blink r-begin=\"100\" r-end=\"2000\" display-dur=\"300\" hide-dur=\"400\" initial-state=\"hide\">ab"
           "</blink></telop></scroll>" +
           kClose},
      {"automatic head colour: the most frequent font colour",
       [&](CaptionList& l) {
         auto c = text(0, 30, "abcd");
         c->head->colour = 0x00FF00;
         c->head->next->colour = 0x00FF00;
         c->head->next->next->colour = 0x0000FF;
         c->tail->colour = 0x00FF00;
         c->head->flags |= CA_UNDERLINE;
         Add(l, std::move(c));
       },
       0, kNoColour,
       kHead + "<font color=\"#00ff00\"></font>" + kOpen +
           "<telop begin=\"0\" end=\"1000\"><u>a</u>b<font color=\"#ff0000\">c</font>d</telop>" + kClose},
      {"document form: a font element for every coloured character",
       [&](CaptionList& l) {
         // There is no head colour to fall back on, so the green is written in the body. The two
         // neighbours share one element because their colour is the same.
         auto c = text(0, 30, "ab");
         c->head->colour = 0x00FF00;
         c->tail->colour = 0x00FF00;
         Add(l, std::move(c));
       },
       kWriteDocument, kNoColour,
       kHead + kOpen + "<telop begin=\"0\" end=\"1000\"><font color=\"#00ff00\">ab</font></telop>" + kClose},
      {"a byte that is no character is dropped",
       [&](CaptionList& l) {
         auto c = text(0, 30, "a");
         c->Append(new CCaptionElement(0x81, 0, 1));  // a lone lead byte
         c->Append(new CCaptionElement('<', 0, 1));
         // The lead byte is dropped and the quote stays as a character of its own; the valid pair
         // after it passes unchanged.
         c->Append(new CCaptionElement(0x82, 0x22, 2));  // a "pair" ending in a quote
         c->Append(new CCaptionElement(0x82, 0xa0, 2));
         Add(l, std::move(c));
       },
       0, 0x000000,
       kHead + "<font color=\"#000000\"></font>" + kOpen + "<telop begin=\"0\" end=\"1000\">a&lt;\"\x82\xa0</telop>" +
           kClose},
  };
  for (const Case& c : cases) {
    CaptionList l;
    l.SetLength(900);
    l.Repair();
    c.build(l);
    EXPECT_EQ(Document(l, c.flags, c.font), c.want) << c.name;
  }
}

// The caption is added while the movie has 900 frames, so that frame 880 lies inside it, and the
// movie is then cut to 800. The plain form leaves the caption out, and with no other caption the
// whole result is empty. The document form keeps it: 880 * 1000 / 30 is 29333 with the fraction
// dropped.
TEST_F(Writer, BeginAtOrAfterTheMovieEndIsNotWritten) {
  CaptionList l;
  l.SetLength(900);
  l.Repair();
  Add(l, MakeCaption(880, 960, "x"));
  l.SetLength(800);
  EXPECT_EQ(Document(l, 0, 0), "");
  EXPECT_NE(Document(l, kWriteDocument, kNoColour).find("<telop begin=\"29333\" end=\"32000\">x</telop>"),
            std::string::npos);
}

TEST_F(Writer, BlinkExpandsIntoThreePieces) {
  CaptionList l;
  l.SetLength(900);
  l.Repair();
  auto c = MakeCaption(0, 90, "ab", CA_BLINK);
  c->InsertBefore(new CBlinkElement, c->head);
  Add(l, std::move(c));
  std::string body = WriteCaptionBody(l, 0, kWriteExpand, {});
  EXPECT_EQ(body,
            "<telop begin=\"0\" end=\"1000\">ab</telop><telop begin=\"1000\" end=\"2000\">&nbsp;&nbsp;</telop>"
            "<telop begin=\"2000\" end=\"3000\">ab</telop>");
  // Pieces are never shorter than the minimum piece: a 300 ms blink too.
  CaptionList fast;
  fast.SetLength(900);
  fast.Repair();
  auto f = MakeCaption(0, 90, "ab", CA_BLINK);
  auto* b = new CBlinkElement;
  b->displayDur = b->hideDur = 300;
  f->InsertBefore(b, f->head);
  Add(fast, std::move(f));
  std::string pieces = Document(fast, kWriteExpand, 0);
  int count = 0, last = -1;
  // Steps over the 14 characters of the opening text to the number, where atoi stops at the
  // closing quote. Three pieces of at least 1000 ms that do not overlap and end at 3000 must fill
  // the caption without a gap.
  for (size_t at = 0; (at = pieces.find("<telop begin=\"", at)) != std::string::npos; ++count) {
    at += 14;
    int begin = std::atoi(pieces.c_str() + at);
    size_t e = pieces.find("end=\"", at);
    int end = std::atoi(pieces.c_str() + e + 5);
    EXPECT_GE(end - begin, 1000);
    EXPECT_GE(begin, last);
    last = end;
  }
  EXPECT_EQ(count, 3);
  EXPECT_EQ(last, 3000);
}

// The caption lasts 3600 frames, or 120 seconds, and the default blink changes once a second, so
// it expands into 120 pieces that each repeat the link. The limit takes the tag from pieces 51 to
// 120 but keeps their text. The message comes once, not once for each dropped tag.
TEST_F(Writer, TheFiftyFirstLinkLosesItsTag) {
  CaptionList l;
  l.SetLength(30 * 120);
  l.Repair();
  auto c = MakeCaption(0, 30 * 120, "ab", CA_LINK | CA_BLINK);
  c->InsertBefore(new CBlinkElement, c->head);
  c->InsertBefore(new CLinkElement("tel:117"), c->head);
  Add(l, std::move(c));
  std::vector<int> messages;
  std::string doc = Document(l, kWriteExpand | kWriteLinkLimit, 0, 0xFFFFFF, &messages);
  int links = 0, telops = 0;
  for (size_t at = 0; (at = doc.find("<a href=\"tel:117\">", at)) != std::string::npos; ++at) ++links;
  for (size_t at = 0; (at = doc.find("<telop", at)) != std::string::npos; ++at) ++telops;
  EXPECT_EQ(telops, 120);
  EXPECT_EQ(links, 50);
  EXPECT_EQ(messages, (std::vector<int>{kMsgLinkLimit}));
  // Without the limit flag every link stays; with 0x100 none is written.
  std::string all = WriteCaptionBody(l, 0, kWriteExpand, {});
  links = 0;
  for (size_t at = 0; (at = all.find("<a href=", at)) != std::string::npos; ++at) ++links;
  EXPECT_EQ(links, 120);
  EXPECT_EQ(WriteCaptionBody(l, 0, kWriteExpand | kWriteNoLinks, {}).find("<a "), std::string::npos);
}

TEST_F(Writer, LongCaptionsAreCutWholeAndBalanced) {
  // 3,000 bytes of text under an underline and a colour: letters, blanks,
  // double-byte characters.
  CaptionList l;
  l.SetLength(900);
  l.Repair();
  auto c = std::make_unique<CCaptionText>();
  c->begin = 0;
  c->end = 300;
  // Gives 750 double-byte characters, 750 blanks and 750 letters: 1500 + 750 + 750 bytes. A blank
  // takes six bytes once written, so the markup is far longer.
  for (int i = 0; i < 2250; ++i) {
    if (i % 3 == 0) c->Append(new CCaptionElement(0x82, 0xa0, 2, CA_UNDERLINE, 0xFF));
    else c->Append(new CCaptionElement(i % 3 == 1 ? ' ' : 'a', 0, 1, CA_UNDERLINE, 0xFF));
  }
  Add(l, std::move(c));
  std::vector<int> messages;
  std::string doc = Document(l, 0, 0, 0xFFFFFF, &messages);
  EXPECT_EQ(messages, (std::vector<int>{kMsgTelopTooLong}));
  size_t b = doc.find("<telop"), e = doc.find("</telop>") + 8;
  std::string telop = doc.substr(b, e - b);
  EXPECT_LE(telop.size(), 2000u);
  EXPECT_GT(telop.size(), 1950u);
  EXPECT_EQ(telop.substr(telop.size() - 19), "</font></u></telop>");
  // The closing tags take 19 bytes, so the search starts at the last byte of kept text; a lead
  // byte there would have lost its second half.
  EXPECT_EQ(telop.find('\x82', telop.size() - 20), std::string::npos) << "no half character before the tags";
  // With flag 32 nothing is cut.
  messages.clear();
  std::string whole = Document(l, kWriteNoLimit, 0, 0xFFFFFF, &messages);
  EXPECT_TRUE(messages.empty());
  EXPECT_GT(whole.size(), 3000u);
}

TEST_F(Writer, TruncateMarkupKeepsEntitiesAndCharactersWhole) {
  std::string s = "<telop begin=\"0\">";
  for (int i = 0; i < 50; ++i) s += "&nbsp;\x82\xa0";
  s += "</telop>";
  // A unit is 6 + 2 = 8 bytes and the tags take 17 + 8 = 25. At limit 30 five bytes are left, too
  // few for the first blank, so the body is empty; at 31 one blank fits. The range covers each
  // remainder of 8 and stays below the full 425 bytes, so a cut is always needed.
  for (int limit = 30; limit < 120; ++limit) {
    std::string t = s;
    ASSERT_TRUE(TruncateMarkup(t, limit)) << limit;
    EXPECT_LE(t.size(), static_cast<size_t>(limit));
    std::string body = t.substr(17, t.size() - 17 - 8);
    // The kept text is whole units only.
    size_t unit = std::string("&nbsp;\x82\xa0").size();
    EXPECT_TRUE(body.size() % unit == 0 || (body.size() % unit == 6 && body.substr(body.size() - 6) == "&nbsp;"))
        << limit << ": " << body;
    EXPECT_EQ(t.substr(t.size() - 8), "</telop>");
  }
  std::string tiny = s;
  EXPECT_FALSE(TruncateMarkup(tiny, 20)) << "no room for the tags themselves";
  EXPECT_EQ(tiny, s);
}

TEST_F(Writer, OddBytesStillGiveWellFormedMarkup) {
  CaptionList l;
  l.SetLength(900);
  l.Repair();
  // Lead bytes stand before another lead byte, before a quote and at the end of a string. The real
  // check is the one in TearDown; the test itself asks for a non-empty result so that there is a
  // document to check.
  auto c = MakeCaption(0, 30, "\x81\x81&\"<>' \x81");
  c->InsertBefore(new CLinkElement("x:\"\x81\x22<\x81"), c->head);
  for (auto* n = c->head; n; n = n->next) n->flags |= CA_LINK;
  Add(l, std::move(c));
  EXPECT_NE(Document(l, 0, kNoColour), "");
}

}  // namespace
}  // namespace scriblet
