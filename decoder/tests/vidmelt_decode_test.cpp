// vidmelt-decode on a stream made by ffmpeg: every picture, at its size,
// close to ffmpeg's own decode.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "vytest/temp_folder.h"

namespace {

std::vector<unsigned char> readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<unsigned char>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

TEST(VidmeltDecodeTool, DecodesEveryPictureOfAStream) {
  const vytest::TempFolder folder("vidmelt-decode-test-");
  const std::string dir = folder.path();
  std::string in = dir + "/in.m4v", out = dir + "/out.yuv", ref = dir + "/ref.yuv";
  ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=120x90:rate=15 -c:v mpeg4 "
                         "-threads 1 -g 10 -q:v 4 -frames:v 25 -f m4v " +
                         in)
                            .c_str()),
            0);
  ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -i " + in + " -f rawvideo -pix_fmt yuv420p " + ref).c_str()), 0);
  ASSERT_EQ(std::system((std::string(VY_BIN_DIR) + "/vidmelt-decode " + in + " " + out + " 2>/dev/null").c_str()), 0);
  auto a = readFile(out), b = readFile(ref);
  ASSERT_EQ(a.size(), b.size());
  ASSERT_EQ(a.size(), 25u * (120 * 90 + 2 * 60 * 45));
  double se = 0;
  for (size_t i = 0; i < a.size(); ++i) se += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  EXPECT_GE(se == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * double(a.size()) / se), 45.0);
  // Not a stream at all: no pictures, a failure exit.
  std::ofstream(dir + "/junk.m4v") << std::string(5000, 'x');
  EXPECT_NE(
      std::system((std::string(VY_BIN_DIR) + "/vidmelt-decode " + dir + "/junk.m4v " + out + " 2>/dev/null").c_str()),
      0);
  // An empty file: no pictures, a failure exit, and nothing copied from nowhere.
  std::ofstream(dir + "/empty.m4v").close();
  EXPECT_NE(std::system(
                (std::string(VY_BIN_DIR) + "/vidmelt-decode " + dir + "/empty.m4v " + out + " 2>" + dir + "/empty.err")
                    .c_str()),
            0);
  std::vector<unsigned char> err = readFile(dir + "/empty.err");
  EXPECT_EQ(std::string(err.begin(), err.end()), "0 pictures, 0x0\n");
}

#ifdef VIDMELT_DECODE_WITH_MUX
// A movie whose pictures are larger than any fixed room: every one of them
// is decoded, none is taken for the end of the movie.
TEST(VidmeltDecodeTool, MoviePicturesOfAnySize) {
  const vytest::TempFolder folder("vidmelt-decode-test-");
  const std::string dir = folder.path();
  std::string in = dir + "/big.m4v", movie = dir + "/big.qvz", out = dir + "/out.yuv", ref = dir + "/ref.yuv";
  ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=352x288:rate=15,noise=alls=80:allf=t "
                         "-c:v mpeg4 -threads 1 -g 4 -q:v 2 -frames:v 4 -f m4v " +
                         in)
                            .c_str()),
            0);
  // the largest picture is well beyond 64 kB
  std::vector<unsigned char> es = readFile(in);
  size_t largest = 0, last = 0;
  for (size_t i = 0; i + 4 <= es.size(); ++i)
    if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1 && es[i + 3] == 0xB6) {
      largest = std::max(largest, i - last);
      last = i;
    }
  largest = std::max(largest, es.size() - last);
  ASSERT_GT(largest, 100000u);
  ASSERT_EQ(std::system((std::string(VY_BIN_DIR) + "/qvz-mux --video " + in + " " + movie + " >/dev/null").c_str()), 0);
  ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -i " + in + " -f rawvideo -pix_fmt yuv420p " + ref).c_str()), 0);
  ASSERT_EQ(std::system((std::string(VY_BIN_DIR) + "/vidmelt-decode " + movie + " " + out + " 2>/dev/null").c_str()),
            0);
  auto a = readFile(out), b = readFile(ref);
  ASSERT_EQ(a.size(), 4u * 352 * 288 * 3 / 2);
  ASSERT_EQ(a.size(), b.size());
  double se = 0;
  for (size_t i = 0; i < a.size(); ++i) se += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  EXPECT_GE(se == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * double(a.size()) / se), 45.0);
}
#endif

}  // namespace
