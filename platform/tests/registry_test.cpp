#include "platform/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "platform/tempfile.h"

namespace {

std::string readFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void writeFile(const std::string& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

class RegistryTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = vy::makeTempFolder("vy-reg-");
    ASSERT_FALSE(dir_.empty());
    path_ = dir_ + "/Zelk/Vy Pellwick.ini";
  }
  void TearDown() override { vy::removeTree(dir_); }
  std::string dir_, path_;
};

TEST_F(RegistryTest, TypedValuesRoundTripThroughTheFile) {
  vy::Registry r(path_);
  EXPECT_FALSE(r.getDword("VyConvC", "Size"));  // no file yet
  // Every byte value, CP932 text with '\' and '[' trail bytes, and line breaks.
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  const std::string sjis = "\x95\x5c\x8e\xa6 \x83\x5b [x]=y;\r\n  ";
  const std::vector<std::uint8_t> blob = {0, 1, 0xFE, 0xFF, '\n'};
  ASSERT_TRUE(r.setDword("", "English", 1));
  ASSERT_TRUE(r.setDword("VyConvC", "Size", 0xFFFFFFFFu));
  ASSERT_TRUE(r.setString("VyConvC", "All", all));
  ASSERT_TRUE(r.setString("VyPrev", "Title", sjis));
  ASSERT_TRUE(r.setString("VyPrev", "Empty", ""));
  ASSERT_TRUE(r.setBinary("VyTelop", "Blob", blob));
  ASSERT_TRUE(r.setBinary("VyTelop", "None", {}));
  ASSERT_TRUE(r.setString("VyTelop", "[odd=name;", "v"));

  vy::Registry again(path_);
  EXPECT_EQ(again.getDword("", "English"), 1u);
  EXPECT_EQ(again.getDword("VyConvC", "Size"), 0xFFFFFFFFu);
  EXPECT_EQ(again.getString("VyConvC", "All"), all);
  EXPECT_EQ(again.getString("VyPrev", "Title"), sjis);
  EXPECT_EQ(again.getString("VyPrev", "Empty"), "");
  EXPECT_EQ(again.getBinary("VyTelop", "Blob"), blob);
  EXPECT_EQ(again.getBinary("VyTelop", "None"), std::vector<std::uint8_t>{});
  EXPECT_EQ(again.getString("VyTelop", "[odd=name;"), "v");
  // Names and sections ignore case; types do not convert; sections are separate.
  EXPECT_EQ(again.getDword("vyconvc", "SIZE"), 0xFFFFFFFFu);
  EXPECT_FALSE(again.getString("VyConvC", "Size"));
  EXPECT_FALSE(again.getDword("VyPrev", "Size"));
  EXPECT_FALSE(again.getDword("VyConvC", "English"));

  std::string text = readFile(path_);
  EXPECT_EQ(text.rfind("English=dword:00000001\n", 0), 0u) << "root values come first:\n" << text;
  for (unsigned char c : text) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F)) << int(c);
}

TEST_F(RegistryTest, OverwriteAndRemoveKeepTheRest) {
  vy::Registry r(path_);
  ASSERT_TRUE(r.setDword("VyPrev", "A", 1));
  ASSERT_TRUE(r.setDword("VyPrev", "B", 2));
  ASSERT_TRUE(r.setDword("VyPrev", "a", 3));  // same value, other case
  ASSERT_TRUE(r.setString("VyPrev", "B", "two"));
  EXPECT_EQ(r.getDword("VyPrev", "A"), 3u);
  EXPECT_EQ(r.getString("VyPrev", "B"), "two");
  ASSERT_TRUE(r.remove("VyPrev", "A"));
  ASSERT_TRUE(r.remove("VyPrev", "Nothing"));
  EXPECT_FALSE(r.getDword("VyPrev", "A"));
  EXPECT_EQ(r.getString("VyPrev", "B"), "two");
}

TEST_F(RegistryTest, ReadsHandWrittenFileAndSkipsBrokenLines) {
  mkdir((dir_ + "/Zelk").c_str(), 0700);
  writeFile(path_,
            "Root=dword:a\r\n"
            "; comment\n"
            "[VyConvC]\n"
            "Good=sz:ok\\x5c\n"
            "BadEscape=sz:\\q\n"
            "BadHex=hex:abc\n"
            "BadDword=dword:123456789\n"
            "Untyped=plain\n"
            "[broken\n"
            "Lost=dword:1\n"
            "[VyConvC]\n"
            "Later=dword:00000002\n");
  vy::Registry r(path_);
  EXPECT_EQ(r.getDword("", "Root"), 10u);
  EXPECT_EQ(r.getString("VyConvC", "Good"), "ok\\");
  EXPECT_EQ(r.getDword("VyConvC", "Later"), 2u);
  for (const char* n : {"BadEscape", "BadHex", "BadDword", "Untyped"})
    EXPECT_FALSE(r.getString("VyConvC", n) || r.getDword("VyConvC", n) || r.getBinary("VyConvC", n)) << n;
  EXPECT_FALSE(r.getDword("", "Lost"));
  EXPECT_FALSE(r.getDword("broken", "Lost"));
  // A write keeps every good value.
  ASSERT_TRUE(r.setDword("VyConvC", "New", 5));
  EXPECT_EQ(r.getDword("", "Root"), 10u);
  EXPECT_EQ(r.getDword("VyConvC", "Later"), 2u);
}

TEST_F(RegistryTest, WritesAtomicallyAndPrivately) {
  vy::Registry r(path_);
  ASSERT_TRUE(r.setDword("VyPrev", "A", 1));
  struct stat st{};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ino_t before = st.st_ino;
  ASSERT_TRUE(r.setDword("VyPrev", "A", 2));
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_NE(st.st_ino, before) << "replaced by rename, not rewritten in place";
  // No temporary file stays behind.
  EXPECT_EQ(vy::removeTree(path_), true);
  EXPECT_EQ(rmdir((dir_ + "/Zelk").c_str()), 0);
  // A store that cannot be written reports it.
  vy::Registry bad("/proc/no/such/Vy Pellwick.ini");
  EXPECT_FALSE(bad.setDword("VyPrev", "A", 1));
}

TEST_F(RegistryTest, FallbackIsReadOnlyWhenAskedFor) {
  std::string machine = dir_ + "/machine.ini";
  writeFile(machine, "[VyConvC]\nLimit=dword:00000064\nShared=dword:00000001\n");
  vy::Registry r(path_, machine);
  ASSERT_TRUE(r.setDword("VyConvC", "Shared", 7));
  EXPECT_EQ(r.getDwordWithFallback("VyConvC", "Shared"), 7u) << "the user's value wins";
  EXPECT_EQ(r.getDwordWithFallback("VyConvC", "Limit"), 100u);
  EXPECT_FALSE(r.getDword("VyConvC", "Limit"));
  EXPECT_FALSE(vy::Registry(path_).getDwordWithFallback("VyConvC", "Limit"));
}

TEST(RegistryPath, FollowsXdgConfigHome) {
  const char* oldXdg = getenv("XDG_CONFIG_HOME");
  std::string keep = oldXdg ? oldXdg : "";
  setenv("XDG_CONFIG_HOME", "/x/cfg", 1);
  EXPECT_EQ(vy::Registry::userPath(), "/x/cfg/Zelk/Vy Pellwick.ini");
  setenv("XDG_CONFIG_HOME", "relative", 1);  // ignored, as are empty values
  std::string home = getenv("HOME") ? getenv("HOME") : "";
  if (!home.empty()) {
    EXPECT_EQ(vy::Registry::userPath(), home + "/.config/Zelk/Vy Pellwick.ini");
  }
  if (oldXdg)
    setenv("XDG_CONFIG_HOME", keep.c_str(), 1);
  else
    unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(vy::Registry::machinePath(), "/etc/xdg/Zelk/Vy Pellwick.ini");
}

}  // namespace
