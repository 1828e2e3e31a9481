/*
 * Tests the skin picture code on images made in memory: makeBmp writes BMP files of each depth,
 * DecodeBmp reads them back, and the pixels are compared as 0xRRGGBB values with the top row
 * first. The small picture from colours() serves both as true-colour pixels and as a palette.
 * Further tests turn pictures by a quarter, trace outlines from text drawings made by fromRows,
 * and check the plain skin. One test writes temporary files and runs ImageMagick as a second
 * opinion.
 */
#include <plyra/skin_image.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using plyra::SkinImage;
using Bytes = std::vector<std::uint8_t>;

// BMP numbers are stored low byte first; writing them byte by byte makes that independent of the
// machine. The caller sees to it that the bytes at this offset exist.
void put16(Bytes& b, size_t at, std::uint32_t v) {
  b[at] = v & 0xFF;
  b[at + 1] = (v >> 8) & 0xFF;
}
void put32(Bytes& b, size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = (v >> (8 * i)) & 0xFF;
}

// A BMP with a 40-byte info header of `bpp` bits whose pixels are palette
// indices (up to 8 bits) or colours, rows from the top.
Bytes makeBmp(int w, int h, int bpp, const std::vector<std::uint32_t>& px,
              const std::vector<std::uint32_t>& palette = {}, bool topDown = false) {
  // Rows are padded to a multiple of 4 bytes: 5 pixels of 24 bits are 120 bits, (120 + 31) / 32 =
  // 4 units, so 16 bytes.
  const size_t stride = ((static_cast<size_t>(w) * bpp + 31) / 32) * 4;
  const size_t off = 14 + 40 + palette.size() * 4;
  // The zeros matter: the 1- and 4-bit pixels are only OR-ed in below, and header fields that are
  // not set, such as the compression at 30, must read as 0.
  Bytes b(off + stride * h, 0);
  b[0] = 'B', b[1] = 'M';
  put32(b, 2, static_cast<std::uint32_t>(b.size()));
  put32(b, 10, static_cast<std::uint32_t>(off));
  put32(b, 14, 40);
  put32(b, 18, static_cast<std::uint32_t>(w));
  // A negative height marks rows stored from the top; the cast keeps its two's complement bits.
  put32(b, 22, static_cast<std::uint32_t>(topDown ? -h : h));
  put16(b, 26, 1);
  put16(b, 28, static_cast<std::uint32_t>(bpp));
  // The palette may be shorter than the depth allows, 15 colours for 8 bits for example, so the
  // count is written; for a palette picture 0 would mean a full table.
  put32(b, 46, static_cast<std::uint32_t>(palette.size()));
  for (size_t i = 0; i < palette.size(); ++i) put32(b, 54 + 4 * i, palette[i]);
  for (int y = 0; y < h; ++y) {
    // Without topDown the file starts with the bottom row: of 3 rows, row 0 goes to place 2.
    std::uint8_t* row = &b[off + stride * (topDown ? y : h - 1 - y)];
    for (int x = 0; x < w; ++x) {
      std::uint32_t v = px[static_cast<size_t>(y) * w + x];
      switch (bpp) {
        // The leftmost pixel takes the highest bit, and in the 4-bit case the high half of the
        // byte: x = 2 sets bit 5 of byte 0.
        case 1: row[x >> 3] |= static_cast<std::uint8_t>(v << (7 - (x & 7))); break;
        case 4: row[x >> 1] |= static_cast<std::uint8_t>(v << ((x & 1) ? 0 : 4)); break;
        case 8: row[x] = static_cast<std::uint8_t>(v); break;
        case 16: row[2 * x] = v & 0xFF, row[2 * x + 1] = (v >> 8) & 0xFF; break;
        case 24: row[3 * x] = v & 0xFF, row[3 * x + 1] = (v >> 8) & 0xFF, row[3 * x + 2] = (v >> 16) & 0xFF; break;
        case 32:
          for (int i = 0; i < 4; ++i) row[4 * x + i] = (v >> (8 * i)) & 0xFF;
          break;
      }
    }
  }
  return b;
}

// A 5x3 picture of distinct colours (odd width: rows need padding).
const int kW = 5, kH = 3;
std::vector<std::uint32_t> colours() {
  std::vector<std::uint32_t> c;
  // Runs from 0x102030 to 0xF1E2D0 without leaving 24 bits. That makes 15 distinct colours, few
  // enough for the palette of a 4-bit picture.
  for (int i = 0; i < kW * kH; ++i) c.push_back(static_cast<std::uint32_t>(0x102030 * (i + 1)) & 0xFFFFFF);
  return c;
}

TEST(SkinBmp, EveryDepthDecodesToTheSameColours) {
  const auto want = colours();
  std::vector<std::uint32_t> indices;
  for (int i = 0; i < kW * kH; ++i) indices.push_back(static_cast<std::uint32_t>(i));
  std::vector<std::uint32_t> rgb565;  // 16 bits as 5-5-5
  std::vector<std::uint32_t> want555;
  for (auto c : want) {
    std::uint32_t r = (c >> 19) & 31, g = (c >> 11) & 31, b = (c >> 3) & 31;
    rgb565.push_back((r << 10) | (g << 5) | b);
    // Repeats the top bits at the bottom, so that 31 becomes 255 and not 248. The first colour
    // 0x102030 has the parts 2, 4 and 6, which widen to 16, 33 and 49: 0x102131.
    auto wide = [](std::uint32_t v) { return (v << 3) | (v >> 2); };
    want555.push_back((wide(r) << 16) | (wide(g) << 8) | wide(b));
  }
  std::vector<std::uint32_t> twoPal = {0x000000, 0xFFFFFF};
  std::vector<std::uint32_t> bits;
  // Sets every third pixel. As the width is 5 the three rows differ (10010, 01001, 00100), so
  // swapped rows or reversed bits would show.
  for (int i = 0; i < kW * kH; ++i) bits.push_back(static_cast<std::uint32_t>((i * 7) % 3 == 0));
  std::vector<std::uint32_t> wantBits;
  for (auto v : bits) wantBits.push_back(twoPal[v]);

  struct {
    const char* what;
    Bytes file;
    std::vector<std::uint32_t> expected;
  } cases[] = {
      {"24 bits", makeBmp(kW, kH, 24, want), want},
      {"24 bits top-down", makeBmp(kW, kH, 24, want, {}, true), want},
      {"32 bits", makeBmp(kW, kH, 32, want), want},
      {"16 bits", makeBmp(kW, kH, 16, rgb565), want555},
      {"8 bits", makeBmp(kW, kH, 8, indices, want), want},
      {"8 bits top-down", makeBmp(kW, kH, 8, indices, want, true), want},
      {"4 bits", makeBmp(kW, kH, 4, indices, want), want},
      {"1 bit", makeBmp(kW, kH, 1, bits, twoPal), wantBits},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    auto img = plyra::DecodeBmp(c.file, &error);
    ASSERT_TRUE(img) << error;
    EXPECT_EQ(img->width, kW);
    EXPECT_EQ(img->height, kH);
    EXPECT_EQ(img->pixels, c.expected);
  }
}

TEST(SkinBmp, HeadersThatLieAboutTheFileAreRefused) {
  std::vector<std::uint32_t> indices(kW * kH, 1);
  // This file has 138 bytes: 54 of headers, 15 palette colours of 4 bytes and 3 rows of 8. The
  // false values below are meant against that size; a width of 300, for instance, would need 900
  // bytes of pixels.
  const Bytes good = makeBmp(kW, kH, 8, indices, colours());
  struct {
    const char* what;
    size_t at;
    std::uint32_t value;  // written as 32 bits
  } lies[] = {
      {"height larger than the pixel data", 22, 4000},    {"width larger than the pixel data", 18, 300},
      {"pixel data offset beyond the file", 10, 0x10000}, {"colour table beyond the file", 46, 256},
      {"info header beyond the file", 14, 0x7FFFFFF0},    {"no width", 18, 0},
      {"side beyond the largest skin", 18, 5000},         {"run-length compressed", 30, 1},
  };
  // The untouched file must decode, or the refusals below would prove nothing about the changed
  // field.
  EXPECT_TRUE(plyra::DecodeBmp(good));
  for (const auto& l : lies) {
    Bytes bad = good;
    put32(bad, l.at, l.value);
    std::string error;
    EXPECT_FALSE(plyra::DecodeBmp(bad, &error)) << l.what;
    EXPECT_FALSE(error.empty()) << l.what;
  }
  // The cuts end in the file header, in the info header and one byte before the end. That last
  // byte is only row padding, yet the file is refused without it.
  for (size_t cut : {size_t{0}, size_t{10}, size_t{30}, good.size() - 1}) {
    Bytes shortFile(good.begin(), good.begin() + static_cast<long>(cut));
    EXPECT_FALSE(plyra::DecodeBmp(shortFile)) << cut;
  }
  // A wide palette picture: its rows are read as 8-bit rows.
  const Bytes big = makeBmp(301, 7, 8, std::vector<std::uint32_t>(301 * 7, 2), colours());
  auto img = plyra::DecodeBmp(big);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->at(300, 6), colours()[2]);
}

// Damaged files of every depth decode or are refused, never read astray
// (the sanitizer build watches the reads).
TEST(SkinBmp, DamagedFilesNeverReadOutside) {
  std::vector<std::uint32_t> indices;
  for (int i = 0; i < kW * kH; ++i) indices.push_back(static_cast<std::uint32_t>(i));
  const Bytes files[] = {makeBmp(kW, kH, 1, std::vector<std::uint32_t>(kW * kH, 1), {0, 0xFFFFFF}),
                         makeBmp(kW, kH, 4, indices, colours()),
                         makeBmp(kW, kH, 8, indices, colours()),
                         makeBmp(kW, kH, 16, indices),
                         makeBmp(kW, kH, 24, colours()),
                         makeBmp(kW, kH, 32, colours(), {}, true)};
  // A fixed seed makes each run damage the same bytes, so a failure can be repeated.
  std::uint32_t seed = 12345;
  // The low bits of such a generator repeat after few steps, so they are shifted out; the tests
  // for % 3 and % 5 below would otherwise follow a pattern.
  auto next = [&] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
  int decoded = 0;
  for (const Bytes& good : files)
    for (int round = 0; round < 400; ++round) {
      Bytes bad = good;
      // Changes one to four bytes. The first 58 cover both headers and 4 bytes after them, and
      // they exist in every file here: the smallest, with 1 bit, has 74.
      const int changes = 1 + static_cast<int>(next() % 4);
      for (int i = 0; i < changes; ++i) {
        // Mostly the headers, sometimes anywhere.
        const size_t at = next() % 3 ? next() % 58 : next() % bad.size();
        bad[at] = static_cast<std::uint8_t>(next());
      }
      // One round in five also cuts the file, possibly down to nothing.
      if (next() % 5 == 0) bad.resize(next() % bad.size());
      if (auto img = plyra::DecodeBmp(bad)) {
        ++decoded;
        // Damage may well give another valid picture, so only the agreement of size and pixel
        // count is checked.
        EXPECT_EQ(img->pixels.size(), static_cast<size_t>(img->width) * img->height);
      }
    }
  EXPECT_GT(decoded, 0);
}

TEST(SkinTurn, QuarterTurnsMoveEveryPixel) {
  SkinImage img{kW, kH, colours()};
  SkinImage cw = plyra::TurnSkin(img, 1), ccw = plyra::TurnSkin(img, 2);
  ASSERT_EQ(cw.width, kH);
  ASSERT_EQ(cw.height, kW);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      // In the 5x3 picture the pixel (0, 0) goes to (2, 0) clockwise and to (0, 4)
      // counter-clockwise.
      EXPECT_EQ(cw.at(kH - 1 - y, x), img.at(x, y));
      EXPECT_EQ(ccw.at(y, kW - 1 - x), img.at(x, y));
    }
  // A rotation of -1 turns counter-clockwise like 2 does, so it takes back the clockwise turn.
  EXPECT_EQ(plyra::TurnSkin(plyra::TurnSkin(img, 1), -1).pixels, img.pixels);
}

std::string tempDir() {
  char tmpl[] = "/tmp/plyra-skin-XXXXXX";
  const char* d = mkdtemp(tmpl);
  // An empty string reports failure; the caller has to check it before building paths, which would
  // otherwise start at the root.
  return d ? d : "";
}

bool writeFile(const std::string& path, const Bytes& b) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  return static_cast<bool>(out);
}

// ImageMagick's -rotate 90 (clockwise) and -90 against our turning, for the
// skins we ship (24- and 8-bit) and a small odd-sized picture of each depth.
TEST(SkinTurn, MatchesImageMagick) {
  // The test depends on an outside program, so it is skipped and not failed where that is not
  // installed.
  if (std::system("convert -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "ImageMagick is missing";
  const std::string dir = tempDir();
  ASSERT_FALSE(dir.empty());
  std::vector<std::uint32_t> indices;
  for (int i = 0; i < kW * kH; ++i) indices.push_back(static_cast<std::uint32_t>(i));
  std::vector<std::pair<std::string, std::string>> inputs = {
      {"odd 24-bit", dir + "/odd24.bmp"},
      {"odd 8-bit", dir + "/odd8.bmp"},
      {"shipped 24-bit skin", std::string(VY_BIN_DIR) + "/skins/zk201.bmp"},
      {"shipped 8-bit skin", std::string(VY_BIN_DIR) + "/skins/zb90.bmp"},
  };
  ASSERT_TRUE(writeFile(inputs[0].second, makeBmp(kW, kH, 24, colours())));
  ASSERT_TRUE(writeFile(inputs[1].second, makeBmp(kW, kH, 8, indices, colours())));
  for (const auto& [what, path] : inputs) {
    SCOPED_TRACE(what);
    auto img = plyra::LoadBmpFile(path);
    ASSERT_TRUE(img);
    for (int rotation : {1, 2}) {
      const std::string out = dir + "/turned.bmp";
      // BMP3 asks for the 40-byte info header and TrueColor for pixels without a palette, whatever
      // the depth of the input. The quotes keep paths with blanks in one piece.
      const std::string cmd =
          "convert '" + path + "' -rotate " + (rotation == 1 ? "90" : "-90") + " -type TrueColor BMP3:'" + out + "'";
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
      std::string error;
      auto theirs = plyra::LoadBmpFile(out, &error);
      ASSERT_TRUE(theirs) << error;
      SkinImage ours = plyra::TurnSkin(*img, rotation);
      EXPECT_EQ(ours.width, theirs->width);
      EXPECT_EQ(ours.height, theirs->height);
      // Compares inside EXPECT_TRUE so that a mismatch does not print both pixel lists.
      EXPECT_TRUE(ours.pixels == theirs->pixels) << "rotation " << rotation;
      // Both rotations write to the same name; removing the file keeps an old result from being
      // taken for the next one.
      std::remove(out.c_str());
    }
  }
  std::remove(inputs[0].second.c_str());
  std::remove(inputs[1].second.c_str());
  // rmdir only removes an empty folder, so the files have to go first.
  rmdir(dir.c_str());
}

// A picture from rows of text: '.' is the key colour, anything else not.
SkinImage fromRows(const std::vector<std::string>& rows) {
  SkinImage img;
  img.height = static_cast<int>(rows.size());
  // The first row gives the width, so there must be at least one row and all must be equally long.
  img.width = static_cast<int>(rows[0].size());
  for (const auto& r : rows)
    for (char c : r) img.pixels.push_back(c == '.' ? 0xFFFFFF : 0x000000 + static_cast<unsigned char>(c));
  return img;
}

// Pixel centres inside the polygon by the even-odd rule.
bool inside(const std::vector<POINT>& poly, double px, double py) {
  bool in = false;
  for (size_t i = 0, j = poly.size() - 1; i < poly.size(); j = i++) {
    const double xi = poly[i].x, yi = poly[i].y, xj = poly[j].x, yj = poly[j].y;
    // Counts the edges crossed by a ray going right from the point. A horizontal edge fails the
    // first test, so the division never meets yj == yi.
    if ((yi > py) != (yj > py) && px < (xj - xi) * (py - yi) / (yj - yi) + xi) in = !in;
  }
  return in;
}

TEST(SkinOutline, TracesTheShape) {
  struct {
    const char* what;
    std::vector<std::string> rows;
    // The number of unit edges around the shape: a block of 3x2 pixels has 2 * (3 + 2) = 10. A 0
    // leaves the count unchecked.
    size_t points;
  } cases[] = {
      {"one pixel", {"...", ".#.", "..."}, 4},
      {"a block", {".....", ".###.", ".###.", "....."}, 10},
      {"touching the edges", {"##", "##", ".."}, 8},
      {"a phone with rounded corners",
       {"........", "..####..", ".######.", ".##xx##.", ".##xx##.", ".######.", "..####..", "........"},
       0},
      {"an L", {"#...", "#...", "###.", "...."}, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SkinImage img = fromRows(c.rows);
    auto poly = plyra::TraceSkinContour(img);
    ASSERT_GE(poly.size(), 4u);
    if (c.points) {
      EXPECT_EQ(poly.size(), c.points);
    }
    // The outline starts at the leftmost pixel of the topmost row that has any. No drawing here
    // has more than one blank row on top, so looking at two rows is enough.
    EXPECT_EQ(poly.front().x, static_cast<LONG>(c.rows[0].find_first_not_of('.') == std::string::npos
                                                    ? c.rows[1].find_first_not_of('.')
                                                    : c.rows[0].find_first_not_of('.')));
    // Each step is one pixel edge, and the region is exactly the shape.
    for (size_t i = 0; i < poly.size(); ++i) {
      const POINT& a = poly[i];
      // The last point joins the first, so the list is a closed outline that does not repeat its
      // start.
      const POINT& b = poly[(i + 1) % poly.size()];
      EXPECT_EQ(std::abs(a.x - b.x) + std::abs(a.y - b.y), 1);
    }
    // Pixel centres lie half a pixel away from the whole-number corners, so no point falls on an
    // edge.
    for (int y = 0; y < img.height; ++y)
      for (int x = 0; x < img.width; ++x)
        EXPECT_EQ(inside(poly, x + 0.5, y + 0.5), c.rows[y][x] != '.') << x << "," << y;
  }
}

TEST(SkinOutline, NoShapeOrTooLongGivesNone) {
  EXPECT_TRUE(plyra::TraceSkinContour(fromRows({"...", "..."})).empty());
  EXPECT_TRUE(plyra::TraceSkinContour(SkinImage{}).empty());
  // A comb of 2000 teeth needs more than 8190 corners.
  std::vector<std::string> comb = {std::string(4000, '#'), std::string(4000, '.'), std::string(4000, '.')};
  // Each tooth adds two side edges: 4000 on top, 4000 below, 2 at the ends of the bar and 4000
  // along the teeth make 12002.
  for (int x = 0; x < 4000; x += 2) comb[1][x] = '#';
  EXPECT_TRUE(plyra::TraceSkinContour(fromRows(comb)).empty());
  comb[1] = std::string(4000, '.');
  // The bar alone has 8002 edges, which stays under the limit although it is just as wide.
  EXPECT_EQ(plyra::TraceSkinContour(fromRows(comb)).size(), 2u * 4000 + 2);
}

TEST(SkinPlain, GreyWithAYellowScreen) {
  // The right and bottom of the rectangle are exclusive: (3, 3) is the last screen pixel, while x
  // = 4 and y = 4 are grey again.
  SkinImage img = plyra::PlainSkin(6, 5, RECT{1, 2, 4, 4});
  EXPECT_EQ(img.at(0, 0), plyra::kPlainSkinGrey);
  EXPECT_EQ(img.at(1, 2), plyra::kPlainLcdColour);
  EXPECT_EQ(img.at(3, 3), plyra::kPlainLcdColour);
  EXPECT_EQ(img.at(4, 3), plyra::kPlainSkinGrey);
  EXPECT_EQ(img.at(1, 4), plyra::kPlainSkinGrey);
}

}  // namespace
