/*
 * Feeds the image-font reader bytes made by the fixture's writer, first a small valid font whose
 * pixels are compared with its drawing, then broken variants that must be refused. The writer
 * checks nothing itself, so it can also produce the invalid files.
 */
#include "brimlet/image_font.h"

#include <gtest/gtest.h>

#include "brimlet_fixture.h"

namespace brimlet::testing {
namespace {

// 24 bytes: a 16-byte header, two 2-byte codes and four bitmap rows of one byte each.
std::string Valid() { return ImageFontBytes(2, 2, 1, 0, {{'a', {{"#.", ".#"}}}, {0x82a0, {{"#..#", ".##."}}}}); }

TEST(ImageFont, ReadsGlyphsBitForBit) {
  App();
  auto f = ImageFont::Parse(Valid());
  ASSERT_TRUE(f);
  EXPECT_EQ(f->CellWidth(), 2);
  EXPECT_EQ(f->CellHeight(), 2);
  EXPECT_EQ(f->GlyphCount(), 2);
  // Frame 7 of a one-frame font still gives a glyph.
  QImage a = f->Glyph('a', 0), wide = f->Glyph(0x82a0, 7);
  ASSERT_FALSE(a.isNull());
  ASSERT_EQ(wide.width(), 4);
  // Index 1 is ink and 0 is clear.
  EXPECT_EQ(a.pixelIndex(0, 0), 1);
  EXPECT_EQ(a.pixelIndex(1, 0), 0);
  EXPECT_EQ(a.pixelIndex(1, 1), 1);
  EXPECT_EQ(wide.pixelIndex(3, 0), 1);
  EXPECT_EQ(wide.pixelIndex(1, 1), 1);
  EXPECT_EQ(wide.pixelIndex(3, 1), 0);
  EXPECT_TRUE(f->Glyph('b', 0).isNull());
}

TEST(ImageFont, AnythingElseIsNoFont) {
  const std::string v = Valid();
  // Offsets: 4 version, 6 cell width, 7 cell height, 8 frames, 12 low byte of the glyph count.
  auto with = [&](size_t at, char byte) {
    std::string s = v;
    s[at] = byte;
    return s;
  };
  struct {
    const char* why;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"header only, cut", v.substr(0, 10)},
      {"magic", with(0, 'X')},
      {"version", with(4, 2)},
      {"cell width 0", with(6, 0)},
      {"cell height 65", with(7, 65)},
      {"frames 0", with(8, 0)},
      {"two frames without a frame time", ImageFontBytes(1, 1, 2, 0, {{'a', {{"#"}, {"."}}}})},
      {"no glyph", ImageFontBytes(1, 1, 1, 0, {})},
      {"codes out of order", ImageFontBytes(1, 1, 1, 0, {{'b', {{"#"}}}, {'a', {{"#"}}}})},
      {"a code twice", ImageFontBytes(1, 1, 1, 0, {{'a', {{"#"}}}, {'a', {{"#"}}}})},
      {"a lead byte alone", ImageFontBytes(1, 1, 1, 0, {{0x82, {{"#"}}}})},
      {"a double-byte code without a trail byte", ImageFontBytes(1, 1, 1, 0, {{0x8210, {{"##"}}}})},
      {"bitmaps cut", v.substr(0, v.size() - 1)},
      {"bytes past the bitmaps", v + '\0'},
      {"a glyph count past the file", with(12, 100)},
  };
  for (const auto& c : cases) EXPECT_FALSE(ImageFont::Parse(c.bytes)) << c.why;
  EXPECT_FALSE(ImageFont::Load("/nonexistent/qoimg.imf"));
  // A directory exists but is no font.
  EXPECT_FALSE(ImageFont::Load("/tmp"));
  std::string path = WriteTemp(v);
  // The same bytes load from a file.
  EXPECT_TRUE(ImageFont::Load(path));
  std::remove(path.c_str());
}

}  // namespace
}  // namespace brimlet::testing
