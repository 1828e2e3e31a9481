/*
 * Reads a bitmap font into memory and hands out its glyphs by character code and animation frame.
 * Load collects the file's bytes and Parse checks them in file order: header, code table, then
 * bitmaps; the first thing that does not fit gives no font at all. Glyph relies on the ascending
 * codes and complete glyph list that Parse has made sure of.
 */
#include "brimlet/image_font.h"

#include <algorithm>
#include <cstdio>

#include "platform/codepage.h"

namespace brimlet {
namespace {

constexpr char kMagic[4] = {'V', 'Y', 'I', 'F'};
constexpr int kVersion = 1;
constexpr std::size_t kHeaderBytes = 16;
constexpr int kMaxCell = 64;
constexpr int kMaxFrames = 16;

unsigned U8(const std::string& b, std::size_t at) { return static_cast<unsigned char>(b[at]); }
// Low byte first: 34 12 reads as 0x1234. Neither reader checks the length, so callers must do so
// before.
unsigned U16(const std::string& b, std::size_t at) { return U8(b, at) | U8(b, at + 1) << 8; }

// Whether a code names a character: a byte that is no lead byte, or a lead
// byte and a trail byte.
bool ValidCode(unsigned code) {
  if (code < 0x100) return !vy::isCp932LeadByte(static_cast<unsigned char>(code));
  return vy::isCp932LeadByte(static_cast<unsigned char>(code >> 8)) &&
         vy::isCp932TrailByte(static_cast<unsigned char>(code & 0xFF));
}

}  // namespace

std::optional<ImageFont> ImageFont::Load(const std::string& path) {
  if (path.empty()) return std::nullopt;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return std::nullopt;
  std::string bytes;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    bytes.append(buf, n);
    // Stops soon after the limit, so a huge file is not read whole; the check below then refuses
    // it.
    if (bytes.size() > kMaxFileBytes) break;
  }
  bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed || bytes.size() > kMaxFileBytes) return std::nullopt;
  return Parse(bytes);
}

std::optional<ImageFont> ImageFont::Parse(const std::string& b) {
  // The length is tested first, as the comparison and the header reads below need those bytes to
  // exist.
  if (b.size() < kHeaderBytes || b.size() > kMaxFileBytes || !std::equal(kMagic, kMagic + 4, b.begin()))
    return std::nullopt;
  ImageFont font;
  if (U16(b, 4) != kVersion) return std::nullopt;
  font.cellWidth_ = static_cast<int>(U8(b, 6));
  font.cellHeight_ = static_cast<int>(U8(b, 7));
  font.frames_ = static_cast<int>(U8(b, 8));
  font.frameMs_ = static_cast<int>(U16(b, 10));
  const std::size_t count = U16(b, 12);
  // A font of several frames needs a frame time of at least 1, because the renderer divides by it.
  if (font.cellWidth_ < 1 || font.cellWidth_ > kMaxCell || font.cellHeight_ < 1 || font.cellHeight_ > kMaxCell ||
      font.frames_ < 1 || font.frames_ > kMaxFrames || (font.frames_ > 1 && font.frameMs_ < 1) || count < 1)
    return std::nullopt;
  std::size_t at = kHeaderBytes;
  if (b.size() < at + 2 * count) return std::nullopt;
  font.codes_.reserve(count);
  for (std::size_t i = 0; i < count; ++i, at += 2) {
    unsigned code = U16(b, at);
    // Strictly ascending, so duplicates are refused too; the binary search in Glyph depends on
    // this order.
    if (!ValidCode(code) || (!font.codes_.empty() && code <= font.codes_.back())) return std::nullopt;
    font.codes_.push_back(static_cast<std::uint16_t>(code));
  }
  font.glyphs_.reserve(count * static_cast<std::size_t>(font.frames_));
  for (unsigned code : font.codes_) {
    const int w = font.cellWidth_ * (code < 0x100 ? 1 : 2), h = font.cellHeight_;
    // Rows are rounded up to whole bytes: 14 pixels take (14 + 7) / 8 = 2.
    const std::size_t rowBytes = static_cast<std::size_t>(w + 7) / 8;
    for (int f = 0; f < font.frames_; ++f) {
      // `at` never passes the end here, so the subtraction cannot wrap.
      if (b.size() - at < rowBytes * static_cast<std::size_t>(h)) return std::nullopt;
      QImage g(w, h, QImage::Format_Mono);
      g.setColorCount(2);
      g.setColor(0, qRgba(0, 0, 0, 0));
      g.setColor(1, qRgba(0, 0, 0, 255));
      g.fill(0);
      // Copied row by row, since QImage pads its scan lines to four bytes and the file does not.
      for (int y = 0; y < h; ++y, at += rowBytes) std::copy_n(b.data() + at, rowBytes, g.scanLine(y));
      font.glyphs_.push_back(g);
    }
  }
  // Bytes left over after the last glyph also make the file invalid.
  if (at != b.size()) return std::nullopt;
  return font;
}

QImage ImageFont::Glyph(unsigned code, int frame) const {
  auto it = std::lower_bound(codes_.begin(), codes_.end(), code);
  if (it == codes_.end() || *it != code) return {};
  // The second modulo brings negative frames into range: with 4 frames, -1 gives 3. Frame 6 gives
  // 2, and for the code at index 3 that is glyph 3 * 4 + 2 = 14.
  int f = ((frame % frames_) + frames_) % frames_;
  return glyphs_[static_cast<std::size_t>(it - codes_.begin()) * static_cast<std::size_t>(frames_) +
                 static_cast<std::size_t>(f)];
}

}  // namespace brimlet
