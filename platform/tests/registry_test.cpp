#include "platform/registry.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>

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
  struct stat st {};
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

// A save changes only its values' lines: comments, other programs' sections
// and lines the store cannot read stay as they were, in their places.
TEST_F(RegistryTest, SaveKeepsEveryLineItDoesNotOwn) {
  mkdir((dir_ + "/Zelk").c_str(), 0700);
  const std::string before =
      "; written by hand\r\n"
      "English=dword:00000000\n"
      "\n"
      "[VyConvC]\n"
      "# the converter\n"
      "BitRate=dword:00006590\r\n"
      "Broken=sz:\\q\n"
      "[OtherTool]\n"
      "color = blue\n"
      "[broken\n"
      "whatever\n";
  writeFile(path_, before);
  vy::Registry r(path_);
  vy::Registry::Changes c;
  c.setDword("VyConvC", "BitRate", 44000);
  c.setDword("VyConvC", "EncSize", 2);
  c.setString("VyPrev", "Last", "a.qvz");
  c.setDword("", "Lang", 1);
  c.setDword("VyConvC", "EncSize", 1);  // the last change of a value wins
  ASSERT_TRUE(r.apply(c));
  EXPECT_EQ(readFile(path_),
            "; written by hand\r\n"
            "English=dword:00000000\n"
            "Lang=dword:00000001\n"
            "\n"
            "[VyConvC]\n"
            "# the converter\n"
            "BitRate=dword:0000abe0\r\n"
            "EncSize=dword:00000001\n"
            "Broken=sz:\\q\n"
            "[OtherTool]\n"
            "color = blue\n"
            "[broken\n"
            "whatever\n"
            "[VyPrev]\n"
            "Last=sz:a.qvz\n");
  // Nothing to change: the file is not written again.
  struct stat a {
  }, b{};
  ASSERT_EQ(stat(path_.c_str(), &a), 0);
  ASSERT_TRUE(r.setDword("VyConvC", "bitrate", 44000));
  ASSERT_EQ(stat(path_.c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
}

// Files the store refuses (too large, not a plain file) and lines too long to
// be values give the defaults and a message, never a hang; a refused file is
// never overwritten.  A large file of many values is read in one pass.
TEST_F(RegistryTest, SizeLimitsAndOddFiles) {
  mkdir((dir_ + "/Zelk").c_str(), 0700);
  vy::Registry r(path_);
  const std::string huge = "[VyConvC]\nBitRate=dword:00000001\n" + std::string(vy::Registry::kMaxFileBytes, ';');
  writeFile(path_, huge);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(r.read().refused());
  EXPECT_FALSE(r.getDword("VyConvC", "BitRate"));
  EXPECT_FALSE(r.setDword("VyConvC", "BitRate", 2));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("larger than 1 MiB"), std::string::npos) << err;
  EXPECT_NE(err.find("not saved"), std::string::npos) << err;
  EXPECT_EQ(readFile(path_), huge);

  // Just under the limit: 30,000 values, one of them a line too long to read.
  std::string big = "[VyConvC]\n";
  for (int i = 0; i < 30000; ++i) big += "V" + std::to_string(i) + "=dword:" + std::to_string(10000000 + i) + "\n";
  big += "Long=sz:" + std::string(vy::Registry::kMaxLineBytes, 'x') + "\n";
  ASSERT_LT(big.size(), vy::Registry::kMaxFileBytes);
  writeFile(path_, big);
  testing::internal::CaptureStderr();
  const vy::Registry::Snapshot snap = r.read();
  err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(snap.refused());
  EXPECT_EQ(snap.getDword("VyConvC", "V29999"), 0x10029999u);
  EXPECT_FALSE(snap.getString("VyConvC", "Long"));
  EXPECT_NE(err.find("longer than 64 KiB"), std::string::npos) << err;
  ASSERT_TRUE(r.setDword("VyConvC", "V0", 7));
  EXPECT_EQ(readFile(path_).size(), big.size()) << "one value changed, every other line kept";

  // Random bytes: no values, nothing lost, and a save still works.
  std::mt19937 rng(7);
  std::string junk(64 * 1024, '\0');
  for (char& c : junk) c = static_cast<char>(rng());
  junk += "\n";
  writeFile(path_, junk);
  EXPECT_FALSE(r.read().refused());
  EXPECT_FALSE(r.getDword("VyConvC", "V0"));
  ASSERT_TRUE(r.setDword("VyConvC", "V0", 9));
  EXPECT_EQ(r.getDword("VyConvC", "V0"), 9u);
  EXPECT_EQ(readFile(path_).rfind(junk, 0), 0u) << "the unreadable lines stay as they were";

  // A pipe where the file should be.
  ASSERT_EQ(unlink(path_.c_str()), 0);
  ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(r.read().refused());
  EXPECT_FALSE(r.setDword("VyConvC", "V0", 1));
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("not a plain file"), std::string::npos) << err;
}

// Settings saves killed at random moments: the file always holds one whole
// set, old or new, with the lines of others, and the next start leaves no
// temporary file behind.
TEST_F(RegistryTest, KilledSavesLeaveOneWholeSet) {
  mkdir((dir_ + "/Zelk").c_str(), 0700);
  writeFile(path_, "; mine\n[Other]\nkeep=sz:yes\n");
  auto save = [this](DWORD v) {
    vy::Registry r(path_);
    vy::Registry::Changes c;
    for (const char* n :
         {"BitRate", "EncSize", "Quality", "ContentsDuration", "AudioMode", "audioDisable", "FilterIdx"})
      c.setDword("VyConvC", n, v);
    c.setString("VyConvC", "ReadFileDir", "/in/" + std::to_string(v));
    c.setString("VyConvC", "WriteFileDir", "/out/" + std::to_string(v));
    return r.apply(c);
  };
  ASSERT_TRUE(save(0));
  std::mt19937 rng(21);
  int mixes = 0, killed = 0;
  for (int round = 0; round < 40; ++round) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (DWORD v = 1;; v = 3 - v) save(v);  // 1, 2, 1, ... until killed
    }
    usleep(std::uniform_int_distribution<int>(0, 3000)(rng));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    killed += WIFSIGNALED(status);
    const vy::Registry::Snapshot s = vy::Registry(path_).read();
    const auto v = s.getDword("VyConvC", "BitRate");
    ASSERT_TRUE(v);
    bool whole = s.getString("VyConvC", "ReadFileDir") == "/in/" + std::to_string(*v) &&
                 s.getString("VyConvC", "WriteFileDir") == "/out/" + std::to_string(*v) &&
                 s.getString("Other", "keep") == "yes";
    for (const char* n : {"EncSize", "Quality", "ContentsDuration", "AudioMode", "audioDisable", "FilterIdx"})
      whole = whole && s.getDword("VyConvC", n) == v;
    mixes += !whole;
  }
  EXPECT_EQ(killed, 40);
  EXPECT_EQ(mixes, 0);
  // Only the settings file is left in its folder after the next read.
  std::vector<std::string> names;
  if (DIR* d = opendir((dir_ + "/Zelk").c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    closedir(d);
  }
  EXPECT_EQ(names, std::vector<std::string>{"Vy Pellwick.ini"});
  EXPECT_EQ(readFile(path_).rfind("; mine\n[Other]\nkeep=sz:yes\n", 0), 0u);
}

}  // namespace
