#include "platform/picture_sink.h"

#include <gtest/gtest.h>

namespace {

TEST(MemoryPictureSink, KeepsLastPictureTopRowFirst) {
  // 2x3 picture with 4 bytes of row padding; pixel bytes name their row.
  const int w = 2, h = 3, stride = w * 4 + 4;
  std::vector<std::uint8_t> pic(stride * h, 0xEE);
  for (int y = 0; y < h; ++y)
    for (int i = 0; i < w * 4; ++i) pic[y * stride + i] = static_cast<std::uint8_t>(y * 16 + i);
  vy::MemoryPictureSink sink(320, 240);
  EXPECT_EQ(sink.width(), 320);
  EXPECT_EQ(sink.height(), 240);
  RECT dst{10, 20, 110, 170};
  for (bool bottomUp : {false, true}) {
    ASSERT_TRUE(sink.present(pic.data(), w, h, stride, bottomUp, dst));
    auto f = sink.last();
    ASSERT_EQ(f.pixels.size(), size_t(w * h * 4));
    EXPECT_EQ(f.width, w);
    EXPECT_EQ(f.height, h);
    EXPECT_EQ(f.dst.right, 110);
    for (int y = 0; y < h; ++y) {
      int src = bottomUp ? h - 1 - y : y;
      EXPECT_EQ(f.pixels[y * w * 4], src * 16) << bottomUp;
      EXPECT_EQ(f.pixels[y * w * 4 + 7], src * 16 + 7) << bottomUp;
    }
  }
  EXPECT_EQ(sink.count(), 2);
}

TEST(MemoryPictureSink, RefusesBadPicturesAndWhenFailing) {
  vy::MemoryPictureSink sink;
  std::vector<std::uint8_t> pic(64);
  RECT r{};
  EXPECT_FALSE(sink.present(nullptr, 2, 2, 8, false, r));
  EXPECT_FALSE(sink.present(pic.data(), 0, 2, 8, false, r));
  EXPECT_FALSE(sink.present(pic.data(), 4, 2, 8, false, r)) << "stride shorter than a row";
  sink.setFailing(true);
  EXPECT_FALSE(sink.present(pic.data(), 2, 2, 8, false, r));
  sink.setFailing(false);
  EXPECT_TRUE(sink.present(pic.data(), 2, 2, 8, false, r));
  EXPECT_EQ(sink.count(), 1);
}

}  // namespace
