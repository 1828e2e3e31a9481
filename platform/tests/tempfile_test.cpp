#include "platform/tempfile.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace {

mode_t modeOf(const std::string& p) {
  struct stat st {};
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

// $TMPDIR for the test's duration.
class TmpDirEnv {
public:
  explicit TmpDirEnv(const char* value) {
    const char* old = getenv("TMPDIR");
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value)
      setenv("TMPDIR", value, 1);
    else
      unsetenv("TMPDIR");
  }
  ~TmpDirEnv() {
    if (had_)
      setenv("TMPDIR", old_.c_str(), 1);
    else
      unsetenv("TMPDIR");
  }

private:
  bool had_ = false;
  std::string old_;
};

TEST(TempFile, RootFallsBackToTmp) {
  const std::string real = vy::makeTempFolder("vy-root-");
  for (const char* v : {static_cast<const char*>(nullptr), "", "relative", "/no/such/folder", "/proc/self/status"}) {
    TmpDirEnv env(v);
    EXPECT_EQ(vy::tempRoot(), "/tmp") << (v ? v : "(unset)");
  }
  {
    TmpDirEnv env(real.c_str());
    EXPECT_EQ(vy::tempRoot(), real);
    const std::string d = vy::makeTempFolder("x-");
    EXPECT_EQ(d.rfind(real + "/x-", 0), 0u) << d;
  }
  {
    TmpDirEnv env("/no/such/folder");
    const std::string d = vy::makeTempFolder("vy-test-");
    ASSERT_FALSE(d.empty()) << "a missing $TMPDIR is no reason to fail";
    EXPECT_EQ(d.rfind("/tmp/vy-test-", 0), 0u) << d;
    vy::removeTree(d);
  }
  vy::removeTree(real);
}

// The folders of processes that are gone go at the next start, with the files
// noted in them; those of living processes and foreign ones stay.
TEST(TempFile, StaleFoldersOfDeadProcessesAreRemoved) {
  const std::string root = vy::makeTempFolder("vy-stale-root-");
  const std::string outside = vy::makeTempFolder("vy-stale-out-");
  ASSERT_FALSE(root.empty());
  TmpDirEnv env(root.c_str());
  const std::string part = outside + "/.~$#movie.qvz.abcdef";

  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(out[1], 1);
    close(out[0]);
    const std::string helper = std::string(VY_BIN_DIR) + "/vy-temp-owner";
    execl(helper.c_str(), helper.c_str(), part.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  FILE* f = fdopen(out[0], "r");
  char line[4096] = {};
  ASSERT_TRUE(std::fgets(line, sizeof line, f)) << "the helper made its folder";
  std::fclose(f);
  std::string owned(line);
  owned.pop_back();
  EXPECT_EQ(owned.rfind(root + "/vy-", 0), 0u) << owned;

  // Unmarked folders of our kinds (an older build's): one untouched for days
  // goes, a recent one may still be in use and stays; other folders are never
  // touched.
  auto folder = [&](const std::string& name, time_t age) {
    const std::string p = root + "/" + name;
    mkdir(p.c_str(), 0700);
    std::ofstream(p + "/f") << "x";
    timeval t[2];
    gettimeofday(&t[0], nullptr);
    t[0].tv_sec -= age;
    t[1] = t[0];
    utimes(p.c_str(), t);
    return p;
  };
  const std::string oldVy = folder("vy-AbC123", 2 * 86400);
  const std::string oldHeadless = folder("kobalt-headless-Zz9Yy8", 3 * 86400);
  const std::string fresh = folder("vy-New456", 3600), other = folder("someone-else", 5 * 86400);

  EXPECT_EQ(vy::removeStaleTempFolders(), 2);
  EXPECT_NE(modeOf(owned), 0u) << "its owner still runs";
  EXPECT_NE(modeOf(part), 0u);
  EXPECT_EQ(modeOf(oldVy), 0u);
  EXPECT_EQ(modeOf(oldHeadless), 0u);

  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(vy::removeStaleTempFolders(), 1);
  EXPECT_EQ(modeOf(owned), 0u) << "its owner is gone";
  EXPECT_EQ(modeOf(part), 0u) << "the noted file went with it";
  EXPECT_NE(modeOf(fresh), 0u);
  EXPECT_NE(modeOf(other), 0u);
  vy::removeTree(root);
  vy::removeTree(outside);
}

}  // namespace
