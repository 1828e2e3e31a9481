/*
 * Decodes BMP bytes into 32-bit pictures with the top row first, turns them by a quarter, traces
 * their outline and makes a plain substitute. LoadBmpFile just fetches the bytes. DecodeBmp checks
 * sizes and offsets from the headers against the file before it reads through them, so the order
 * of its checks matters. Turning and tracing expect a picture whose pixels hold width times height
 * entries.
 */
#include "plyra/skin_image.h"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace plyra {

namespace {

std::uint32_t le16(const std::uint8_t* p) { return p[0] | (p[1] << 8); }
std::uint32_t le32(const std::uint8_t* p) {
  // The cast keeps the top byte from being shifted into the sign bit of an int.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

bool fail(std::string* error, const char* why) {
  if (error) *error = why;
  return false;
}

// One colour channel of a masked pixel, widened to 8 bits.
std::uint32_t channel(std::uint32_t v, std::uint32_t mask) {
  if (!mask) return 0;
  int shift = 0;
  while (!((mask >> shift) & 1)) ++shift;
  std::uint32_t m = mask >> shift, c = (v & mask) >> shift;
  int bits = 0;
  while (bits < 32 && ((m >> bits) & 1)) ++bits;
  if (bits >= 8) return c >> (bits - 8);
  // Repeat the high bits into the low ones, so full scale stays 255.
  std::uint32_t out = 0;
  // The five bits 10000 become 1000010000, whose top eight are 10000100, or 132; 11111 gives 255.
  for (int have = 0; have < 8; have += bits) out = (out << bits) | c;
  int total = ((8 + bits - 1) / bits) * bits;
  return (out >> (total - 8)) & 0xFF;
}

}  // namespace

std::optional<SkinImage> DecodeBmp(const std::vector<std::uint8_t>& f, std::string* error) {
  const size_t size = f.size();
  // These 26 bytes are the file header and the smallest info header; they cover the reads for that
  // header and keep size - 14 from wrapping.
  if (size < 14 + 12 || f[0] != 'B' || f[1] != 'M') return fail(error, "not a BMP file"), std::nullopt;
  const std::uint32_t offBits = le32(&f[10]);
  const std::uint32_t headerSize = le32(&f[14]);
  if (headerSize < 12 || headerSize > size - 14) return fail(error, "info header beyond the file"), std::nullopt;
  long width, height;
  int bpp;
  std::uint32_t compression = 0, colours = 0;
  bool core = headerSize == 12;
  if (core) {
    width = static_cast<std::int16_t>(le16(&f[18]));
    height = static_cast<std::int16_t>(le16(&f[20]));
    bpp = static_cast<int>(le16(&f[24]));
  } else {
    if (headerSize < 40) return fail(error, "unknown info header"), std::nullopt;
    width = static_cast<std::int32_t>(le32(&f[18]));
    height = static_cast<std::int32_t>(le32(&f[22]));
    bpp = static_cast<int>(le16(&f[28]));
    compression = le32(&f[30]);
    colours = le32(&f[46]);
  }
  const bool topDown = height < 0;
  if (topDown) height = -height;
  if (width < 1 || height < 1 || width > kSkinMaxSide || height > kSkinMaxSide)
    return fail(error, "picture size out of range"), std::nullopt;

  std::uint32_t masks[3] = {0x00FF0000, 0x0000FF00, 0x000000FF};
  if (bpp == 16) masks[0] = 0x7C00, masks[1] = 0x03E0, masks[2] = 0x001F;
  if (compression == 3 && (bpp == 16 || bpp == 32)) {
    // The masks follow a 40-byte header, or lie inside a larger one.
    if (14 + 40 + 12 > size) return fail(error, "bit-field masks beyond the file"), std::nullopt;
    for (int i = 0; i < 3; ++i) masks[i] = le32(&f[54 + 4 * i]);
  } else if (compression != 0) {
    return fail(error, "compressed BMP files are not taken"), std::nullopt;
  }
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32)
    return fail(error, "unknown pixel depth"), std::nullopt;

  // The colour table follows the header (and the masks of a 40-byte header).
  std::vector<std::uint32_t> palette;
  if (bpp <= 8) {
    const std::uint32_t most = 1u << bpp;
    const std::uint32_t n = (core || colours == 0) ? most : colours;
    if (n > most) return fail(error, "colour table too large"), std::nullopt;
    const size_t entry = core ? 3 : 4;
    const size_t start = 14 + headerSize;
    if (start + n * entry > size || start + n * entry > offBits)
      return fail(error, "colour table beyond the file"), std::nullopt;
    // Sized for every index the depth can express, so a pixel pointing beyond a shorter table
    // comes out black instead of reading past the end.
    palette.resize(most, 0);
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::uint8_t* e = &f[start + i * entry];
      palette[i] = (e[2] << 16) | (e[1] << 8) | e[0];
    }
  }

  // Rows are padded to four bytes: 3 pixels of 24 bits are 72 bits, rounded up to three words, or
  // 12 bytes.
  const size_t stride = ((static_cast<size_t>(width) * bpp + 31) / 32) * 4;
  // offBits is compared first so that size - offBits cannot wrap.
  if (offBits > size || stride * static_cast<size_t>(height) > size - offBits)
    return fail(error, "pixel data beyond the file"), std::nullopt;

  SkinImage img;
  img.width = static_cast<int>(width);
  img.height = static_cast<int>(height);
  img.pixels.resize(static_cast<size_t>(width) * height);
  for (int row = 0; row < img.height; ++row) {
    const std::uint8_t* src = &f[offBits + stride * row];
    const int y = topDown ? row : img.height - 1 - row;
    for (int x = 0; x < img.width; ++x) {
      std::uint32_t c;
      switch (bpp) {
        // The leftmost pixel sits in the highest bit; with 4 bits per pixel it is the high half of
        // the byte.
        case 1: c = palette[(src[x >> 3] >> (7 - (x & 7))) & 1]; break;
        case 4: c = palette[(src[x >> 1] >> ((x & 1) ? 0 : 4)) & 15]; break;
        case 8: c = palette[src[x]]; break;
        case 24: c = (src[3 * x + 2] << 16) | (src[3 * x + 1] << 8) | src[3 * x]; break;
        default: {
          std::uint32_t v = bpp == 16 ? le16(&src[2 * x]) : le32(&src[4 * x]);
          c = (channel(v, masks[0]) << 16) | (channel(v, masks[1]) << 8) | channel(v, masks[2]);
        }
      }
      img.at(x, y) = c;
    }
  }
  return img;
}

std::optional<SkinImage> LoadBmpFile(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = "cannot open the file";
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return DecodeBmp(bytes, error);
}

// For rotation 1 the pixel at (0, 0) of a picture 400 high lands at (399, 0), the top right. Any
// other rotation, 0 included, turns the other way.
SkinImage TurnSkin(const SkinImage& image, int rotation) {
  SkinImage out;
  out.width = image.height;
  out.height = image.width;
  out.pixels.resize(image.pixels.size());
  const int w = image.width, h = image.height;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      if (rotation == 1)
        out.at(h - 1 - y, x) = image.at(x, y);
      else
        out.at(y, w - 1 - x) = image.at(x, y);
    }
  return out;
}

std::vector<POINT> TraceSkinContour(const SkinImage& image) {
  if (image.empty()) return {};
  const int w = image.width, h = image.height;
  const std::uint32_t key = image.at(0, h - 1);
  // Everything outside counts as key colour, so a shape that touches the border is closed there.
  auto isKey = [&](int x, int y) { return x < 0 || y < 0 || x >= w || y >= h || image.at(x, y) == key; };

  POINT start;
  bool found = false;
  // The scan goes row by row, so the pixel to the left of the start and the row above it are key
  // colour; this makes the first step go down. Only the shape holding this pixel is traced.
  for (int y = 0; y < h && !found; ++y)
    for (int x = 0; x < w && !found; ++x)
      if (!isKey(x, y)) start = POINT{x, y}, found = true;
  if (!found) return {};

  // The pixels around corner (x, y), by index, and the steps by direction.
  static const int around[4][2] = {{-1, -1}, {0, -1}, {0, 0}, {-1, 0}};
  static const int step[4][2] = {{0, -1}, {1, 0}, {0, 1}, {-1, 0}};
  std::vector<POINT> points{start};
  POINT c = start;
  int d = 3;
  for (;;) {
    int i = 0;
    // Checks the pixels ahead left, ahead right and behind right in turn; the first one of key
    // colour means turn left, go straight or turn right. A lone pixel at (0, 0) gives the corners
    // (0, 0), (0, 1), (1, 1), (1, 0).
    for (; i < 3; ++i) {
      const int k = (d + i) % 4;
      if (isKey(c.x + around[k][0], c.y + around[k][1])) break;
    }
    if (i == 3) return {};  // no way on
    d = (d + i + 3) % 4;
    c.x += step[d][0];
    c.y += step[d][1];
    if (c.x == start.x && c.y == start.y) return points;
    // Each step adds a corner, even along a straight edge, so the limit bounds the outline's
    // length in pixels and also ends a walk that does not return to the start.
    if (static_cast<int>(points.size()) >= kMaxOutlinePoints) return {};
    points.push_back(c);
  }
}

SkinImage PlainSkin(int width, int height, const RECT& lcd) {
  SkinImage img;
  img.width = width;
  img.height = height;
  img.pixels.assign(static_cast<size_t>(width) * height, kPlainSkinGrey);
  // The screen may lie partly outside the picture; clipping keeps at() within the pixels.
  for (long y = std::max<long>(lcd.top, 0); y < std::min<long>(lcd.bottom, height); ++y)
    for (long x = std::max<long>(lcd.left, 0); x < std::min<long>(lcd.right, width); ++x)
      img.at(static_cast<int>(x), static_cast<int>(y)) = kPlainLcdColour;
  return img;
}

}  // namespace plyra
