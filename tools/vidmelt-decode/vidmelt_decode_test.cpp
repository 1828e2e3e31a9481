// vidmelt-decode on a stream made by ffmpeg: every picture, at its size,
// close to ffmpeg's own decode.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::vector<unsigned char> readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<unsigned char>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

TEST(VidmeltDecodeTool, DecodesEveryPictureOfAStream) {
  char tmpl[] = "/tmp/vidmelt-decode-test-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string in = dir + "/in.m4v", out = dir + "/out.yuv", ref = dir + "/ref.yuv";
  ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=120x90:rate=15 -c:v mpeg4 "
                         "-threads 1 -g 10 -q:v 4 -frames:v 25 -f m4v " + in).c_str()), 0);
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
  EXPECT_NE(std::system((std::string(VY_BIN_DIR) + "/vidmelt-decode " + dir + "/junk.m4v " + out + " 2>/dev/null").c_str()), 0);
  std::system(("rm -rf " + dir).c_str());
}

}  // namespace
