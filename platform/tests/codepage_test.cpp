#include "platform/codepage.h"

#include <gtest/gtest.h>

#include <cstdio>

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

namespace {

// Every two-byte sequence decoded by Python's cp932 codec (undecodable bytes
// as U+DC00+b, the escapes our decoder writes), as hex UTF-8, one a line.
// Python gives five single bytes characters of Microsoft's private mapping
// (0x80 -> U+0080, 0xA0 -> U+F8F0, 0xFD..0xFF -> U+F8F1..U+F8F3); iconv's
// CP932 has none, so we keep those bytes as they are, and so does the table.
std::string pythonCp932Table() {
  const char* script =
      "import sys\n"
      "for a in range(256):\n"
      "  for b in range(256):\n"
      "    u = bytes([a, b]).decode('cp932', 'surrogateescape')\n"
      "    u = u.translate({0x80: 0xDC80, 0xF8F0: 0xDCA0, 0xF8F1: 0xDCFD, 0xF8F2: 0xDCFE, 0xF8F3: 0xDCFF})\n"
      "    sys.stdout.write(u.encode('utf-8', 'surrogatepass').hex() + '\\n')\n";
  std::string cmd = std::string("python3 -c \"") + script + "\" 2>/dev/null";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

TEST(Codepage, WalkerAndDecodeAgreeWithPythonsCp932) {
  std::string table = pythonCp932Table();
  if (table.empty()) GTEST_SKIP() << "python3 is not installed";
  size_t at = 0;
  int compared = 0;
  for (int a = 0; a < 256; ++a)
    for (int b = 0; b < 256; ++b) {
      size_t nl = table.find('\n', at);
      ASSERT_NE(nl, std::string::npos);
      std::string want = table.substr(at, nl - at);
      at = nl + 1;
      std::string s{static_cast<char>(a), static_cast<char>(b)};
      // Where Python reads one character from both bytes, so does the walker.
      int codePoints = 0;
      for (size_t k = 0; k + 1 < want.size(); k += 2)
        codePoints += (std::stoi(want.substr(k, 2), nullptr, 16) & 0xC0) != 0x80;
      if (codePoints == 1) {
        EXPECT_EQ(vy::cp932CharLength(s, 0), 2u) << std::hex << a << " " << b;
      }
      std::string got;
      for (unsigned char c : vy::cp932ToUtf8(s)) {
        static const char* hex = "0123456789abcdef";
        got += hex[c >> 4];
        got += hex[c & 15];
      }
      ASSERT_EQ(got, want) << std::hex << a << " " << b;
      ++compared;
    }
  EXPECT_EQ(compared, 65536);
}

}  // namespace
