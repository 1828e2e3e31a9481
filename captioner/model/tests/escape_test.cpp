#include <gtest/gtest.h>

#include "scriblet/escape.h"

namespace scriblet {
namespace {

TEST(Escape, Entities) {
  EXPECT_EQ(EscapeEntities("a \"b"), "a&nbsp;&quot;b");
  EXPECT_EQ(UnescapeEntities("a&nbsp;&quot;b"), "a \"b");
  EXPECT_EQ(EscapeEntities("x&y<z>"), "x&amp;y&lt;z&gt;");
  EXPECT_EQ(UnescapeEntities("&amp;&lt;&gt;&copy;&"), "&<>&copy;&");
  // A double-byte character whose trail byte looks like markup stays whole.
  EXPECT_EQ(EscapeEntities("\x95\x5c"), "\x95\x5c");
  EXPECT_EQ(UnescapeEntities("\x83\x41&amp;"), "\x83\x41&");
  // A lead byte is paired only with a trail byte: before a quote or at the
  // end it is left out, so an href can never leave its attribute.
  EXPECT_EQ(EscapeEntities("\x81\"onclick"), "&quot;onclick");
  EXPECT_EQ(EscapeEntities("\x81 "), "&nbsp;");
  EXPECT_EQ(EscapeEntities("ab\x93"), "ab");
  EXPECT_EQ(UnescapeEntities("ab\x93"), "ab");
  EXPECT_EQ(UnescapeEntities("\x81&quot;"), "\x81\"");
}

TEST(Escape, Url) {
  EXPECT_EQ(EscapeUrl("me@x.jp a?b", 0xF0), "me@x.jp%20a%3fb");
  EXPECT_EQ(EscapeUrl("%41%", 0x10000), "%41%25");
  EXPECT_EQ(EscapeUrl("%41", 0), "%2541");
  EXPECT_EQ(EscapeUrl("\x81\xef", 0), "%81%ef");
  // '?' switches to the query set: '+' is then escaped, and so is a later '?'.
  EXPECT_EQ(EscapeUrl("a+b?c+d?e", 0), "a+b?c%2bd%3fe");
  EXPECT_EQ(EscapeUrl("a+b?c+d?e", 2), "a%2bb?c%2bd?e");
  EXPECT_EQ(EscapeUrl("a#b?c", 0), "a#b%3fc");
  EXPECT_EQ(EscapeUrl("a#b?c", 1), "a#b?c");
  EXPECT_EQ(EscapeUrl("a,b&c", 0xC0), "a%2cb%26c");
  EXPECT_EQ(UnescapeUrl("%2A123%4"), "*123%4");
  EXPECT_EQ(UnescapeUrl("%e3%81%82%zz"), "\xe3\x81\x82%zz");
  EXPECT_EQ(HexValue('f'), 15);
  EXPECT_EQ(HexValue('G'), -1);
}

}  // namespace
}  // namespace scriblet
