/*
 * Feeds markup to the reader and checks the captions, head colours and messages that come out,
 * then sends them back through the writer. Hand-written inputs cover sloppy, broken and cut-off
 * documents, down to single tokens, attributes, colours and numbers. Random captions are then
 * written, read and written again, and the two outputs must be the same bytes. Most tests read
 * into a CaptionList whose length is set first, since a caption without an end runs to that
 * length. The list also applies the limit on captions with text and refuses overlaps, which the
 * overload with a callback does not do.
 */
#include <gtest/gtest.h>

#include <climits>
#include <random>

#include "caption_fixtures.h"
#include "scriblet/markup.h"

namespace scriblet {
namespace {

using testing::Read;
using testing::TextOf;
using testing::WellFormed;

const std::string kHead = "<cuml><head><layout></layout></head><body>";
const std::string kTail = "</body></cuml>";

// Puts the text of each caption that has any in brackets, so that caption borders show in the
// result while gaps vanish. A failed read gives "(failed)", which cannot be mistaken for a
// document without text. The default 900 frames are 30 seconds.
std::string BodyText(const std::string& body, int length = 900) {
  CaptionList l;
  l.SetLength(length);
  if (!Read(kHead + body + kTail, l)) return "(failed)";
  std::string all;
  for (int i = 0; i < l.Count(); ++i)
    if (l.HasText(i)) all += "[" + TextOf(*l.GetAt(i)) + "]";
  return all;
}

// Blanks fold to one and vanish at the start of a run, but &nbsp; is a character and stays there.
// An entity that cannot be completed leaves its whole run undecoded: in "a&quot;b&am" the good
// &quot; before it stays as written too.
TEST(Reader, Tolerance) {
  struct {
    const char* name;
    std::string body;
    std::string want;
  } cases[] = {
      {"upper-case tags and attributes", "<TELOP BEGIN=\"0\" End=\"1000\">ab</TeLoP>", "[ab]"},
      {"folded blanks", "<telop>  two \t\n  words </telop>", "[two words ]"},
      {"&nbsp; at the start of a run", "<telop>&nbsp;x&amp;&lt;&gt;</telop>", "[ x&<>]"},
      {"unknown tags are passed over", "<telop>a<blah x=1>b</blah><font size=3>c</telop>", "[abc]"},
      {"a failed entity keeps what it read", "<telop end=\"1000\">a&quot;b&am</telop><telop begin=\"2000\">c&</telop>",
       "[a&quot;b&am][c&]"},
      {"an ampersand right before a tag", "<telop end=\"1000\">a&</telop><telop begin=\"2000\">b</telop>", "[a&][b]"},
      {"control bytes are dropped", std::string("<telop>a\x01") + std::string(1, '\0') + "z</telop>", "[az]"},
      {"text outside a caption is lost", "lost<telop>kept</telop>lost", "[kept]"},
      {"a fifth caption with text is dropped",
       "<telop begin=\"0\" end=\"100\">1</telop><telop begin=\"100\" end=\"200\">2</telop>"
       "<telop begin=\"200\" end=\"300\">3</telop><telop begin=\"300\" end=\"400\">4</telop>"
       "<telop begin=\"400\" end=\"500\">5</telop>",
       "[1][2][3][4]"},
      {"overlapping captions: the later is dropped",
       "<telop begin=\"0\" end=\"2000\">1</telop><telop begin=\"1000\" end=\"3000\">2</telop>", "[1]"},
      {"a negative begin counts from the start", "<telop begin=\"-500\" end=\"1000\">x</telop>", "[x]"},
      {"a lead byte at the end of a run makes a one-byte node", "<telop>a\x82</telop>", "[a\x82]"},
      {"a double-byte character with a markup-like trail byte", "<telop>\x95\x5c\x83\x40</telop>",
       "[\x95\x5c\x83\x40]"},
  };
  for (auto& c : cases) EXPECT_EQ(BodyText(c.body), c.want) << c.name;

  CaptionList l;
  l.SetLength(900);
  // The list alone does not show a failure, as captions read before the break may be in it; the
  // return value does.
  EXPECT_FALSE(Read(kHead, l)) << "a file ending after <body>";
  std::vector<int> messages;
  EXPECT_FALSE(Read("<cuml><head>", l, nullptr, nullptr, &messages));
  // Input that ends before any body is reported through the message callback as well as by the
  // result.
  EXPECT_EQ(messages, (std::vector<int>{kMsgInvalidFile}));
  EXPECT_FALSE(Read(kHead + "<telop>open", l));
}

TEST(Reader, AttributesColoursAndEffects) {
  CaptionList l;
  l.SetLength(900);
  MarkupHead head;
  std::string src;
  ASSERT_TRUE(
      Read("<src file=\"C:\\My  Movies\\\tclip.qvz\"/>\n<document mode=\"light\"/>\n"
           "<cuml><head><layout><region background-color=\"#102030\"></region>"
           "<font color=\"#abc\"></font></layout></head><body>"
           "<scroll speed=\"250\" direction=\"UP\"><telop begin=\"1000\" wrap=\"TRUE\">"
           "<a href=\"http://x/?a=1&amp;b=2\"><font color=\"#ff0000\">L</font></a>"
           "<blink r-begin=\"-5\" r-end=\"99999999999\" initial-state=\"Hide\">B</blink>"
           "<wipe r-end=\"200\">W</wipe><wait dur=\"300\"/>T<br/>x"
           "</telop></scroll></body></cuml>",
           l, &head, &src));
  EXPECT_EQ(src, "C:\\My  Movies\\\tclip.qvz") << "the path keeps its own bytes";
  // The first pair of digits is red and lands in the low byte, so #102030 becomes 0x302010.
  EXPECT_EQ(head.background, 0x302010);
  // With no usable font colour the text colour is the inverse of the background, 0x302010 ^
  // 0xFFFFFF = 0xCFDFEF.
  EXPECT_EQ(head.text, 0x302010 ^ 0xFFFFFF) << "a short colour is ignored";
  ASSERT_EQ(l.TextCount(), 1);
  // The caption starts at 1000 ms, so index 0 is the gap before it.
  const CCaptionText& c = *l.GetAt(1);
  EXPECT_EQ(c.begin, 30);
  EXPECT_EQ(c.end, 900) << "no end: the movie's end";
  EXPECT_TRUE(c.wrap);
  EXPECT_TRUE(c.scroll);
  EXPECT_EQ(c.scrollSpeed, 250);
  EXPECT_EQ(c.scrollDirection, 2);
  EXPECT_EQ(TextOf(c), "LBWT\nx");
  std::vector<const CCaptionElement*> nodes;
  for (CCaptionElement* n = c.head; n; n = n->next) nodes.push_back(n);
  // Effects are nodes of their own in front of the text they cover: link, L, blink, B, wipe, W,
  // wait, T, the line break and x.
  ASSERT_EQ(nodes.size(), 10u);
  auto* link = dynamic_cast<const CLinkElement*>(nodes[0]);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->Href(), "http://x/?a=1&b=2");
  // The font colour set inside the link adds CA_LINKCOLOR to the character's link flag.
  EXPECT_EQ(nodes[1]->flags, CA_LINK | CA_LINKCOLOR);
  EXPECT_EQ(nodes[1]->colour, 0x0000FF);
  auto* blink = dynamic_cast<const CBlinkElement*>(nodes[2]);
  ASSERT_TRUE(blink);
  // A negative begin becomes 0, and an end too large for an int is cut to kMaxEffectMs.
  EXPECT_EQ(blink->rBegin, 0);
  EXPECT_EQ(blink->rEnd, kMaxEffectMs);
  EXPECT_FALSE(blink->initiallyShown);
  EXPECT_EQ(nodes[3]->flags, CA_BLINK);
  auto* wipe = dynamic_cast<const CWipeElement*>(nodes[4]);
  ASSERT_TRUE(wipe);
  EXPECT_EQ(wipe->colour, head.text) << "a wipe without colour takes the text colour";
  EXPECT_EQ(wipe->rEnd, 200);
  EXPECT_EQ(dynamic_cast<const CWaitElement*>(nodes[6])->duration, 300);
  EXPECT_EQ(nodes[7]->flags, CA_WAIT);
  EXPECT_TRUE(nodes[8]->IsLineBreak());
  EXPECT_EQ(nodes[9]->flags, 0u) << "the wait bit is on the first character only";
}

TEST(Reader, TokenizerPieces) {
  struct {
    const char* in;
    std::optional<Colour> want;
  } colours[] = {{"#ff0000", 0x0000FF}, {"00ff00", 0x00FF00},      {"#ABCDEF", 0xEFCDAB},       {"#abc", std::nullopt},
                 {"#", std::nullopt},   {"#ff00zz", std::nullopt}, {"#ff00ff00", std::nullopt}, {"", std::nullopt}};
  // Exactly six hex digits count, with or without '#'; too few, too many or a wrong digit give no
  // value instead of a partial colour.
  for (auto& c : colours) EXPECT_EQ(ParseColor(c.in), c.want) << c.in;
  EXPECT_EQ(ParseNumber("  -42x"), -42);
  // Too large a number stops at the greatest int and does not wrap round to a negative time.
  EXPECT_EQ(ParseNumber("99999999999"), 2147483647);
  EXPECT_EQ(ParseNumber("x1"), 0);

  std::string attrs = " A=\"1 2\" b = 3 \"stray c", value;
  // Each call takes one attribute off the front of the string and gives its name in lower case, so
  // callers loop until the string is empty.
  EXPECT_EQ(NextAttribute(attrs, value), "a");
  EXPECT_EQ(value, "1 2");
  EXPECT_EQ(NextAttribute(attrs, value), "b");
  EXPECT_EQ(value, "3");
  // A quote where a name is expected becomes part of the name, so the call still uses up input and
  // such a loop comes to an end.
  EXPECT_EQ(NextAttribute(attrs, value), "\"stray");
  EXPECT_EQ(NextAttribute(attrs, value), "c");
  EXPECT_TRUE(attrs.empty());

  // A file read line by line joins its lines without a blank.
  MarkupLexer lx = MarkupLexer::FromFile("<telop>ab\r\n\r\ncd</tel\nop>");
  std::string out;
  EXPECT_EQ(ReadMarkupToken(lx, out), kTagTelop);
  EXPECT_EQ(ReadMarkupToken(lx, out), kTokenText);
  EXPECT_EQ(out, "abcd");
  // The closing tag is split over two lines in the input and is recognised only because the lines
  // are joined first. A closing tag is its opening token plus kClosingTag.
  EXPECT_EQ(ReadMarkupToken(lx, out), kTagTelop + kClosingTag);
  EXPECT_EQ(ReadMarkupToken(lx, out), kTokenEnd);
  MarkupLexer unknown = MarkupLexer::FromText("</Zap q=1>");
  EXPECT_EQ(ReadMarkupToken(unknown, out), kTokenUnknown);
  // The text of an unknown tag comes back with its slash, case and attributes as written.
  EXPECT_EQ(out, "/Zap q=1");
}

// These inputs stop inside a tag, an entity, a quoted value or a double-byte character, or carry
// zero, negative or huge times. Reaching the end of the loop is the main check, since a reader
// that waits for a missing delimiter or a step of 0 ms would never get there.
TEST(Reader, HangInputsFinish) {
  const std::string inputs[] = {
      "<",
      "<<<<",
      "&&&&",
      "<telop",
      "<telop begin=\"",
      "<body><telop>&nbs",
      "<body><telop><a href=\"",
      "<body><telop>\x82",
      "<body><telop><blink hide-dur=\"0\" display-dur=\"0\">x</blink></telop></body>",
      "<body><scroll speed=\"0\"><telop><wipe r-begin=\"-1\" r-end=\"-1\">x</wipe></telop></scroll></body>",
      "<body><telop begin=\"99999999999\" end=\"99999999999999\">x</telop></body>",
      "<body>" + std::string(5000, '=') + "<telop " + std::string(5000, '"') + ">x</telop></body>",
  };
  for (const auto& in : inputs) {
    CaptionList l;
    l.SetLength(900);
    // The result is ignored because several of these inputs have to fail; what matters is that the
    // list is still usable afterwards.
    Read(in, l);
    // Whatever was read can be written and expanded.
    std::string doc = WriteCaptionDocument(l, 0, kWriteExpand | kWriteLinkLimit, kNoColour, {});
    std::string proj = WriteCaptionDocument(l, 0, kWriteDocument, kNoColour, {});
    EXPECT_TRUE(WellFormed({proj})) << in;
  }
}

TEST(Reader, ExpandedMarkupReadsWholeWithoutTheProjectLimit) {
  // What the player's renderer gets: the phone form of a blinking caption.
  CaptionList project;
  project.SetLength(900);
  project.Repair();
  auto c = testing::MakeCaption(0, 900, "ab", CA_BLINK, 0);
  c->InsertBefore(new CBlinkElement, c->head);
  // Here 0 is the index: the caption covers the single gap that Repair made and replaces it. With
  // four text captions already in the list, 0 would mean refusal.
  ASSERT_EQ(project.Insert(c), 0);
  std::string phone = WriteCaptionDocument(project, 0xFFFFFF, kWriteExpand, kNoColour, {});
  CaptionList shown;
  shown.SetLength(900);
  // Without this the list would stop at its usual four captions with text, as the second read
  // below shows.
  shown.SetTextLimit(INT_MAX);
  ASSERT_TRUE(Read(phone, shown));
  // The 900 frames are 30,000 ms, and a blink of 1000 ms shown and 1000 ms hidden cuts them into
  // 30 captions.
  EXPECT_EQ(shown.TextCount(), 30);
  // The second caption is the first hidden phase. Its characters are blanks, but they are still
  // characters, so it counts as text and not as a gap.
  EXPECT_EQ(TextOf(*shown.GetAt(1)), "  ");
  CaptionList limited;
  limited.SetLength(900);
  ASSERT_TRUE(Read(phone, limited));
  EXPECT_EQ(limited.TextCount(), 4);
}

TEST(Reader, HandsCaptionsOverInFileOrderOverlapsAndAll) {
  std::string m = "<cuml><head><layout><region background-color=\"#102030\"></region></layout></head><body>";
  // The begins run backwards from 3000 to 500 ms, which is 90 down to 15 frames, and all six
  // captions end at 120, so they overlap and are out of time order.
  for (int i = 0; i < 6; ++i) m += "<telop begin=\"" + std::to_string(3000 - i * 500) + "\" end=\"4000\">x</telop>";
  m += "<telop begin=\"1000\" end=\"1000\">empty range</telop><telop begin=\"2000\">open</telop></body></cuml>";
  MarkupLexer lx = MarkupLexer::FromText(m);
  MarkupHead head;
  std::vector<std::pair<int, int>> got;
  // This overload gets the movie length as an argument and gives each finished caption away to the
  // callback, with no list in between to sort or refuse it.
  ASSERT_TRUE(ReadCaptionDocument(lx, 600, head,
                                  [&](std::unique_ptr<CCaptionText> c) {
                                    got.push_back({c->begin, c->end});
                                  },
                                  {}));
  EXPECT_EQ(head.background, 0x302010);
  // The caption from 1000 to 1000 ms is missing because it lasts no time, and the one without an
  // end closes at the length, 600.
  std::vector<std::pair<int, int>> want = {{90, 120}, {75, 120}, {60, 120}, {45, 120}, {30, 120}, {15, 120}, {60, 600}};
  EXPECT_EQ(got, want);
}

// ---- round trip ---------------------------------------------------------

// A random caption as the editor could make it: runs of text with their own
// attributes, colours and effects, line breaks, at most one link.
std::unique_ptr<CCaptionText> RandomCaption(std::mt19937& rng, int begin, int end) {
  // Both bounds are included, so pick(0, 3) == 0 holds one time in four.
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  auto c = std::make_unique<CCaptionText>();
  c->begin = begin;
  c->end = end;
  c->wrap = pick(0, 3) == 0;
  if (pick(0, 4) == 0) {
    c->scroll = true;
    c->scrollDelay = pick(0, 2000);
    c->scrollSpeed = pick(1, 2000);
    c->scrollDirection = pick(0, 3);
  }
  static const Colour kColours[] = {0x000000, 0xFFFFFF, 0x0000FF, 0x00FF00, 0x123456};
  // Once a link has been made, later runs that draw the link case stay plain.
  bool linked = false;
  int runs = pick(1, 6);
  for (int r = 0; r < runs; ++r) {
    std::uint32_t flags = 0;
    if (pick(0, 3) == 0) flags |= CA_UNDERLINE;
    if (pick(0, 3) == 0) flags |= CA_REVERSE;
    // The editor gives every typed character a colour.
    Colour colour = kColours[pick(0, 4)];
    CCaptionElement* effect = nullptr;
    switch (pick(0, 5)) {
      case 0: {
        auto* b = new CBlinkElement;
        // The first factor is 0 half the time, so many effects start with the caption while the
        // others start up to 3000 ms later.
        b->rBegin = pick(0, 1) * pick(0, 3000);
        // An end of -1 means that the effect has no end of its own.
        b->rEnd = pick(0, 1) ? -1 : pick(0, 5000);
        b->displayDur = pick(0, 2) ? 1000 : pick(0, 3000);
        b->hideDur = pick(0, 2) ? 1000 : pick(0, 3000);
        b->initiallyShown = pick(0, 1);
        effect = b;
        flags |= CA_BLINK;
        break;
      }
      case 1: {
        auto* w = new CWipeElement(kColours[pick(0, 4)]);
        w->rBegin = pick(0, 1) * pick(0, 3000);
        w->rEnd = pick(0, 1) ? -1 : pick(0, 5000);
        effect = w;
        flags |= CA_WIPE;
        break;
      }
      case 2:
        if (!linked) {
          // The targets hold blanks, quotes, ampersands and angle brackets, which must be escaped
          // inside an attribute, and double-byte characters whose trail bytes are ASCII letters.
          static const char* const kTargets[] = {"http://example.jp/a b?c=\"d\"&e=<f>", "mailto:me@x.jp?subject=hi",
                                                 "tel:117", "http://\x83\x41\x83\x43/"};
          effect = new CLinkElement(kTargets[pick(0, 3)]);
          flags |= CA_LINK;
          if (pick(0, 1)) flags |= CA_LINKCOLOR;
          linked = true;
        }
        break;
      default: break;
    }
    // The effect goes in before the wait and both before the characters, since an element applies
    // to what follows it in the chain.
    if (effect) c->Append(effect);
    if (pick(0, 4) == 0) c->Append(new CWaitElement(pick(0, 4000)));
    // A run always ends in a character or a line break, so a wait at the tail can only be the one
    // just appended.
    bool wait = c->tail && c->tail->IsElement() && c->tail->Type() == CA_WAIT;
    int chars = pick(1, 8);
    for (int k = 0; k < chars; ++k) {
      // The reader sets the wait bit on the first character after a wait and on no other, so the
      // model has to be built the same way.
      std::uint32_t f = flags | (wait && k == 0 ? CA_WAIT : 0);
      switch (pick(0, 9)) {
        // Lead byte 82 with trail bytes 9F to F1 covers the hiragana of CP932.
        case 0: c->Append(new CCaptionElement(0x82, static_cast<unsigned char>(pick(0x9F, 0xF1)), 2, f, colour)); break;
        case 1: c->Append(new CCaptionElement(0x95, 0x5C, 2, f, colour)); break;  // trail byte '\'
        // The index picks one of six characters: space, ampersand, the two angle brackets, the
        // double quote and the apostrophe.
        case 2: c->Append(new CCaptionElement(" &<>\"'"[pick(0, 5)], 0, 1, f, colour)); break;
        case 3: c->Append(new CCaptionElement(0xB1, 0, 1, f, colour)); break;  // half-width katakana
        default: c->Append(new CCaptionElement(static_cast<unsigned char>(pick('a', 'z')), 0, 1, f, colour));
      }
    }
    // A line break holds no bytes but carries the flags of its run, so an effect can reach across
    // it.
    if (pick(0, 5) == 0) c->Append(new CCaptionElement(10, 0, 0, flags, colour));
  }
  return c;
}

// Comparing bytes needs no comparison of models: whatever the reader loses or changes shows up in
// the second output. The fixed seed lets a failing model number be met again on the next run.
TEST(RoundTrip, RandomModelsWriteReadWriteTheSameBytes) {
  std::mt19937 rng(20261219);
  std::vector<std::string> written;
  for (int model = 0; model < 1000; ++model) {
    CaptionList l;
    l.SetLength(1800);
    l.Repair();
    int at = 0;
    for (int k = std::uniform_int_distribution<int>(0, 4)(rng); k > 0; --k) {
      int b = at + std::uniform_int_distribution<int>(0, 200)(rng);
      int e = b + std::uniform_int_distribution<int>(1, 300)(rng);
      auto c = RandomCaption(rng, b, e);
      l.Insert(c);
      // The next caption begins at or after this end, so captions never overlap, and at most four
      // are made, which is within the list's limit. The last one may run past the 1800 frames.
      at = e;
    }
    Colour background = std::uniform_int_distribution<int>(0, 0xFFFFFF)(rng);
    std::string first = WriteCaptionDocument(l, background, kWriteDocument, kNoColour, {});
    CaptionList back;
    back.SetLength(1800);
    MarkupHead head;
    ASSERT_TRUE(Read(first, back, &head)) << first;
    EXPECT_EQ(head.background, background);
    std::string second = WriteCaptionDocument(back, head.background, kWriteDocument, kNoColour, {});
    // An assertion, so that the run stops at the first model that differs.
    ASSERT_EQ(second, first) << "model " << model;
    written.push_back(first);
    // The phone forms of the same model are well-formed too.
    if (model % 10 == 0) {
      written.push_back(WriteCaptionDocument(l, background, 0, kNoColour, {}));
      written.push_back(WriteCaptionDocument(l, background, kWriteExpand | kWriteLinkLimit, kNoColour, {}));
    }
  }
  // Called once after the loop because it starts a shell pipeline: the 1000 project documents and
  // 200 phone forms are checked in a single run.
  EXPECT_TRUE(WellFormed(written));
}

}  // namespace
}  // namespace scriblet
