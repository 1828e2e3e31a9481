#include "platform/tempfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace {

mode_t modeOf(const std::string& p) {
  struct stat st{};
  return stat(p.c_str(), &st) == 0 ? st.st_mode : 0;
}

TEST(TempFile, PrivateFolderAndFiles) {
  std::string dir = vy::privateTempFolder();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(vy::privateTempFolder(), dir) << "one folder per process";
  EXPECT_TRUE(S_ISDIR(modeOf(dir)));
  EXPECT_EQ(modeOf(dir) & 0777, 0700u);

  std::string a = vy::makeTempFile("clip", ".qvz");
  std::string b = vy::makeTempFile("clip", ".qvz");
  ASSERT_FALSE(a.empty());
  EXPECT_NE(a, b);
  EXPECT_EQ(a.rfind(dir + "/clip", 0), 0u) << a;
  EXPECT_EQ(a.substr(a.size() - 4), ".qvz");
  EXPECT_EQ(modeOf(a) & 0777, 0600u);
  EXPECT_TRUE(vy::makeTempFile("../x").empty()) << "stays in its folder";
  EXPECT_TRUE(vy::makeTempFile("x", "", "/proc/no-such").empty());
}

TEST(TempFile, FoldersAndRemoval) {
  std::string d = vy::makeTempFolder("vy-test-");
  ASSERT_FALSE(d.empty());
  EXPECT_EQ(modeOf(d) & 0777, 0700u);
  std::string sub = vy::makeTempFolder("sub", d);
  ASSERT_FALSE(sub.empty());
  std::ofstream(sub + "/f") << "x";
  std::string outside = vy::makeTempFolder("vy-keep-");
  std::ofstream(outside + "/kept") << "x";
  ASSERT_EQ(symlink(outside.c_str(), (d + "/link").c_str()), 0);
  EXPECT_TRUE(vy::removeTree(d));
  EXPECT_EQ(modeOf(d), 0u);
  EXPECT_NE(modeOf(outside + "/kept"), 0u) << "links are removed, not followed";
  EXPECT_TRUE(vy::removeTree(d)) << "nothing left to remove";
  EXPECT_TRUE(vy::removeTree(outside));
}

}  // namespace
