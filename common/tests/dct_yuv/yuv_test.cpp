#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "corvane/yuv_convert.h"
#include "platform/cpu.h"
#include "yuv_reference.h"

namespace {

using yuvtest::Picture;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kUnwritten = 0xA5;
constexpr size_t kGuard = 64;

using RgbFn = void (*)(uchar*, uchar*, uchar*, uchar*, int, int, int);
using UyvyFn = void (*)(uchar*, uchar*, uchar*, uchar*, int, int);

// Converts into a buffer with a guard area behind it; checks the guard.
Bytes runRgb(RgbFn fn, Picture& p, int bpp, size_t size) {
  Bytes out(size + kGuard, kUnwritten);
  fn(p.y.data(), p.u.data(), p.v.data(), out.data(), p.width, p.height, bpp);
  for (size_t i = size; i < out.size(); ++i) EXPECT_EQ(out[i], kUnwritten) << "written past the picture at " << i;
  out.resize(size);
  return out;
}

Bytes runUyvy(UyvyFn fn, Picture& p, size_t size) {
  Bytes out(size + kGuard, kUnwritten);
  fn(p.y.data(), p.u.data(), p.v.data(), out.data(), p.width, p.height);
  for (size_t i = size; i < out.size(); ++i) EXPECT_EQ(out[i], kUnwritten) << "written past the picture at " << i;
  out.resize(size);
  return out;
}

Picture flatPicture(int width, int height, int y, int u, int v) {
  Picture p;
  p.width = width;
  p.height = height;
  p.chromaHeight = height / 2;
  p.y.assign(static_cast<size_t>(width) * height, static_cast<std::uint8_t>(y));
  p.u.assign(static_cast<size_t>(width / 2) * (height / 2) + 1, static_cast<std::uint8_t>(u));
  p.v.assign(p.u.size(), static_cast<std::uint8_t>(v));
  return p;
}

TEST(YuvToRgb, EdgeCases) {
  struct Case {
    int y, u, v, bpp;
    Bytes pixel;
  } cases[] = {
      {16, 128, 128, 32, {1, 0, 1, 0}},  // black, with the +1/-1 adjustment
      {235, 128, 128, 32, {255, 254, 255, 0}}, {235, 128, 128, 24, {255, 254, 255}},
      {15, 255, 64, 16, {0x1F, 0x00}},  // B 255, G 0, R 1
      {235, 128, 128, 16, {0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    Picture p = flatPicture(2, 2, c.y, c.u, c.v);
    Bytes out = runRgb(&YUV420toRGB, p, c.bpp, 4 * c.pixel.size());
    for (size_t i = 0; i < out.size(); ++i)
      EXPECT_EQ(out[i], c.pixel[i % c.pixel.size()]) << "yuv " << c.y << "," << c.u << "," << c.v << " bpp " << c.bpp;
  }
  // Bottom-up: input row 0 lands in bytes 8-15 of a 2x2 picture.
  Picture p = flatPicture(2, 2, 16, 128, 128);
  p.y[0] = p.y[1] = 235;
  Bytes out = runRgb(&YUV420toRGB, p, 32, 16);
  EXPECT_EQ(out, (Bytes{1, 0, 1, 0, 1, 0, 1, 0, 255, 254, 255, 0, 255, 254, 255, 0}));
}

TEST(YuvToRgb, NothingWrittenForBadDepthOrTinyPicture) {
  std::mt19937 g(1);
  struct Case {
    int width, height, bpp;
    bool is420;
  } cases[] = {{4, 4, 8, true},  {4, 4, 15, true},  {4, 4, 0, false}, {4, 1, 32, true},
               {1, 4, 32, true}, {1, 4, 24, false}, {0, 0, 32, true}};
  for (const Case& c : cases) {
    Picture p = yuvtest::randomPicture(g, c.width, c.height, c.is420);
    Bytes out(256, kUnwritten);
    (c.is420 ? YUV420toRGB : YUV422toRGB)(p.y.data(), p.u.data(), p.v.data(), out.data(), c.width, c.height, c.bpp);
    EXPECT_EQ(out, Bytes(256, kUnwritten)) << c.width << "x" << c.height << " bpp " << c.bpp;
  }
}

// The levels at which the RGB conversions change form.
const std::initializer_list<vy::CpuLevel> kRgbForms = {vy::CpuLevel::Sse2, vy::CpuLevel::Avx2};

// Every size, with odd widths and heights and widths off the vector steps:
// at every processor level each output byte equals the arithmetic, nothing
// is left unwritten.
TEST(YuvToRgb, RandomPicturesMatchTheArithmetic) {
  std::mt19937 g(2);
  const int sizes[][2] = {{2, 2},   {3, 3},   {2, 1},  {5, 2},  {16, 2}, {17, 5},    {31, 7},
                          {33, 34}, {35, 17}, {48, 3}, {63, 4}, {65, 3}, {176, 144}, {177, 145}};
  for (bool is420 : {true, false}) {
    for (auto& s : sizes) {
      if (is420 && s[1] < 2) continue;
      Picture p = yuvtest::randomPicture(g, s[0], s[1], is420);
      for (int bpp : {16, 24, 32}) {
        Bytes expect = yuvtest::referenceRgb(p, bpp, is420);
        SCOPED_TRACE(std::string(is420 ? "4:2:0 " : "4:2:2 ") + std::to_string(s[0]) + "x" + std::to_string(s[1]) +
                     " bpp " + std::to_string(bpp));
        vy::forEachCpuLevel([&](vy::CpuLevel level) {
          ASSERT_EQ(runRgb(is420 ? &YUV420toRGB : &YUV422toRGB, p, bpp, expect.size()), expect)
              << vy::cpuLevelName(level);
        });
      }
    }
  }
}

// All 65536 chroma pairs, each with four random luma samples.
TEST(YuvToRgb, EveryChromaPairMatchesTheArithmetic) {
  std::mt19937 g(3);
  Picture p = yuvtest::randomPicture(g, 512, 512, true);
  for (int i = 0; i < 256 * 256; ++i) {
    p.u[i] = static_cast<std::uint8_t>(i & 0xFF);
    p.v[i] = static_cast<std::uint8_t>(i >> 8);
  }
  for (int bpp : {16, 24, 32}) {
    Bytes expect = yuvtest::referenceRgb(p, bpp, true);
    vy::forEachCpuLevel([&](vy::CpuLevel level) {
      ASSERT_EQ(runRgb(&YUV420toRGB, p, bpp, expect.size()), expect) << vy::cpuLevelName(level) << " bpp " << bpp;
    });
  }
}

// Every (y, u, v): per v one 256x256 picture whose 16384 chroma samples take
// each u 64 times, the four luma samples of those 64 running through 0..255.
TEST(YuvToRgb, EveryPixelValueMatchesTheArithmetic) {
  Picture p;
  p.width = p.height = 256;
  p.chromaHeight = 128;
  p.y.resize(256 * 256);
  p.u.resize(128 * 128);
  p.v.resize(p.u.size());
  for (int i = 0; i < 128 * 128; ++i) {
    p.u[i] = static_cast<std::uint8_t>(i / 64);
    const int row = 2 * (i / 128), col = 2 * (i % 128), y = 4 * (i % 64);
    p.y[row * 256 + col] = static_cast<std::uint8_t>(y);
    p.y[row * 256 + col + 1] = static_cast<std::uint8_t>(y + 1);
    p.y[(row + 1) * 256 + col] = static_cast<std::uint8_t>(y + 2);
    p.y[(row + 1) * 256 + col + 1] = static_cast<std::uint8_t>(y + 3);
  }
  for (int v = 0; v < 256; ++v) {
    std::fill(p.v.begin(), p.v.end(), static_cast<std::uint8_t>(v));
    Bytes expect = yuvtest::referenceRgb(p, 32, true);
    // The vector forms; the plain one is held to every chroma pair above.
    for (vy::CpuLevel level : kRgbForms) {
      if (level > vy::highestCpuLevel()) continue;
      vy::ScopedCpuLevel at(level);
      ASSERT_EQ(runRgb(&YUV420toRGB, p, 32, expect.size()), expect) << vy::cpuLevelName(level) << " v " << v;
    }
  }
}

TEST(YuvToUyvy, EdgeAndRandomPictures) {
  // 4x2, 4:2:0: 16 bytes, both rows with the same chroma.
  Picture p = flatPicture(4, 2, 0, 0, 0);
  p.y = {1, 2, 3, 4, 5, 6, 7, 8};
  p.u = {10, 11};
  p.v = {20, 21};
  EXPECT_EQ(runUyvy(&YUV420toUYVY422, p, 16), (Bytes{10, 1, 20, 2, 11, 3, 21, 4, 10, 5, 20, 6, 11, 7, 21, 8}));

  std::mt19937 g(4);
  const int sizes[][2] = {{4, 2}, {3, 3}, {5, 1}, {32, 4}, {36, 5}, {176, 144}, {33, 35}};
  for (bool is420 : {true, false}) {
    for (auto& s : sizes) {
      if (is420 && s[1] < 2) continue;
      Picture q = yuvtest::randomPicture(g, s[0], s[1], is420);
      Bytes expect = yuvtest::referenceUyvy(q, is420);
      vy::forEachCpuLevel([&](vy::CpuLevel level) {
        ASSERT_EQ(runUyvy(is420 ? &YUV420toUYVY422 : &YUV422toUYVY422, q, expect.size()), expect)
            << vy::cpuLevelName(level) << (is420 ? " 4:2:0 " : " 4:2:2 ") << s[0] << "x" << s[1];
      });
    }
  }
  // Too small: nothing written.
  Picture tiny = yuvtest::randomPicture(g, 4, 1, true);
  Bytes out(64, kUnwritten);
  YUV420toUYVY422(tiny.y.data(), tiny.u.data(), tiny.v.data(), out.data(), 4, 1);
  EXPECT_EQ(out, Bytes(64, kUnwritten));
}

}  // namespace
