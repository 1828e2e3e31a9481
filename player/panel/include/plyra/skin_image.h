// Phone skins: BMP files decoded to 32-bit pictures, turned for the
// landscape view, and traced along their outline for the window's shape.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <platform/types.h>

namespace plyra {

// A picture of 0x00RRGGBB pixels, rows from the top.
struct SkinImage {
  int width = 0, height = 0;
  std::vector<std::uint32_t> pixels;
  bool empty() const { return pixels.empty(); }
  std::uint32_t at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
  std::uint32_t& at(int x, int y) { return pixels[static_cast<size_t>(y) * width + x]; }
};

// The largest skin side taken, in pixels.
constexpr int kSkinMaxSide = 4096;

// Decodes an uncompressed BMP of 1, 4, 8, 16, 24 or 32 bits per pixel (bottom-up
// or top-down, with any of the usual info headers; 16 and 32 bits with or
// without bit-field masks).  Every size the headers give is checked against
// the file; a file that does not hold what its headers say gives nothing and,
// when `error` is given, the reason.
std::optional<SkinImage> DecodeBmp(const std::vector<std::uint8_t>& file, std::string* error = nullptr);
std::optional<SkinImage> LoadBmpFile(const std::string& path, std::string* error = nullptr);

// The picture turned by 90 degrees: clockwise for rotation 1, else
// counter-clockwise.
SkinImage TurnSkin(const SkinImage& image, int rotation);

// The outline of the part of the picture that differs from its key colour
// (the bottom-left pixel), as pixel corners from the top-left, walking with
// the shape on the left; empty when there is no such part, the outline
// would exceed kMaxOutlinePoints, or the walk gets stuck.
constexpr int kMaxOutlinePoints = 8190;
std::vector<POINT> TraceSkinContour(const SkinImage& image);

// The plain look without a skin file: grey with the screen in yellow.
constexpr std::uint32_t kPlainSkinGrey = 0xC0C0C0;
constexpr std::uint32_t kPlainLcdColour = 0xF0F060;  // RGB(240,240,96)
SkinImage PlainSkin(int width, int height, const RECT& lcd);

}  // namespace plyra
