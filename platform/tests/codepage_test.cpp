#include "platform/codepage.h"

#include <gtest/gtest.h>

namespace {

TEST(Codepage, LeadAndTrailByteRanges) {
  for (int c = 0; c < 256; ++c) {
    bool lead = (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC);
    bool trail = (c >= 0x40 && c <= 0x7E) || (c >= 0x80 && c <= 0xFC);
    EXPECT_EQ(vy::isCp932LeadByte(static_cast<unsigned char>(c)), lead) << c;
    EXPECT_EQ(vy::isCp932TrailByte(static_cast<unsigned char>(c)), trail) << c;
  }
}

TEST(Codepage, ConvertsBothWays) {
  struct {
    const char* cp932;
    const char* utf8;
  } cases[] = {
      {"abc\\~", "abc\\~"},
      {"\x93\xfa\x96\x7b\x8c\xea", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e"},  // 日本語
      {"\x95\x5c", "\xe8\xa1\xa8"},                                          // 表: trail byte '\'
      {"\xb1\xdd", "\xef\xbd\xb1\xef\xbe\x9d"},                              // half-width ｱﾝ
      {"\x87\x40", "\xe2\x91\xa0"},                                          // ① (NEC row 13)
  };
  for (auto& c : cases) {
    EXPECT_EQ(vy::cp932ToUtf8(c.cp932), c.utf8) << c.cp932;
    EXPECT_EQ(vy::utf8ToCp932(c.utf8), c.cp932) << c.cp932;
  }
}

TEST(Codepage, UnconvertibleBytesSurviveRoundTrip) {
  // 0x80 and 0xFD-0xFF have no character, 0x85 0x40 is unassigned, a lead byte
  // may end the text or stand before a byte that is not a trail byte.
  const std::string odd[] = {"\x80", "\xfd\xfe\xff", "a\x85\x40z", "\x93", "\x93\x0a", "\x93\xfa\x81"};
  for (const auto& s : odd) {
    std::string u = vy::cp932ToUtf8(s);
    EXPECT_EQ(vy::utf8ToCp932(u), s);
  }
  EXPECT_EQ(vy::cp932ToUtf8("\x80"), "\xed\xb2\x80");  // U+DC80
  EXPECT_EQ(vy::cp932ToUtf8("a\x85\x40z"), "a\xed\xb2\x85@z");
  // Every two-byte sequence comes back as it was, unless it maps to a
  // character that CP932 spells another way too (NEC/IBM duplicates).
  int changed = 0;
  for (int a = 0x80; a < 0x100; ++a)
    for (int b = 0; b < 0x100; ++b) {
      std::string s{static_cast<char>(a), static_cast<char>(b)};
      std::string back = vy::utf8ToCp932(vy::cp932ToUtf8(s));
      if (back != s) {
        ++changed;
        EXPECT_EQ(vy::cp932ToUtf8(back), vy::cp932ToUtf8(s)) << a << " " << b;
      }
    }
  EXPECT_LT(changed, 500);
}

TEST(Codepage, Utf8WithoutCp932FormBecomesQuestionMark) {
  EXPECT_EQ(vy::utf8ToCp932("x\xf0\x9f\x98\x80y"), "x?y");  // emoji
  EXPECT_EQ(vy::utf8ToCp932("\xc3\xa9"), "?");              // é
  EXPECT_EQ(vy::utf8ToCp932("\xff\xc3"), "??");             // malformed
  EXPECT_EQ(vy::utf8ToCp932("\xed\xa0\x80"), "?");          // surrogate outside the escapes
}

}  // namespace
