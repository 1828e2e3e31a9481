// Image fonts: glyph bitmaps of a phone's own font, drawn in place of a
// system font.  The file format is described in README.md beside this
// library.
#pragma once

#include <QImage>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brimlet {

class ImageFont {
public:
  // Largest file read; a longer one is no image font.
  static constexpr std::size_t kMaxFileBytes = 16u << 20;

  // The font in a file; nothing when the file is missing or is not a valid
  // image font.
  static std::optional<ImageFont> Load(const std::string& path);
  // The font in the bytes of a file; nothing when they are not a valid one.
  static std::optional<ImageFont> Parse(const std::string& bytes);

  // Size of a one-byte character's glyph; double-byte glyphs are twice as wide.
  int CellWidth() const { return cellWidth_; }
  int CellHeight() const { return cellHeight_; }
  int Frames() const { return frames_; }
  int FrameMs() const { return frameMs_; }
  int GlyphCount() const { return static_cast<int>(codes_.size()); }
  // The glyph of a character (its byte, or lead byte << 8 | trail byte) in
  // animation frame `frame` (taken modulo the frame count): a one-bit image
  // whose colour 1 is the ink (opaque black until set) and colour 0 clear.
  // A null image when the font has no such glyph.
  QImage Glyph(unsigned code, int frame) const;

private:
  ImageFont() = default;
  int cellWidth_ = 0, cellHeight_ = 0, frames_ = 1, frameMs_ = 0;
  std::vector<std::uint16_t> codes_;  // ascending
  std::vector<QImage> glyphs_;        // frames_ per code, in code order
};

}  // namespace brimlet
