// ReplacingFile: the target changes whole on commit and not at all otherwise;
// no temporary file is left behind; the target's permissions are kept.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstring>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "platform/replace_file.h"
#include "platform/tempfile.h"

namespace {

std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

int entries(const std::string& dir) {
  int n = 0;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = readdir(d))
    if (std::strcmp(e->d_name, ".vy-owner") != 0 &&  // the temporary folder's own mark
        (e->d_name[0] != '.' || (e->d_name[1] != 0 && e->d_name[1] != '.')))
      ++n;
  closedir(d);
  return n;
}

TEST(ReplacingFile, WholeOrNothing) {
  const std::string dir = vy::makeTempFolder("replace");
  const std::string target = dir + "/t.txt";
  std::ofstream(target) << "old";
  chmod(target.c_str(), 0640);
  {
    vy::ReplacingFile f(target);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(f.write("new ", 4));
    EXPECT_EQ(slurp(target), "old");  // nothing shows before the commit
    // dropped without a commit
  }
  EXPECT_EQ(slurp(target), "old");
  EXPECT_EQ(entries(dir), 1);
  ASSERT_TRUE(vy::replaceFileContents(target, "new contents"));
  EXPECT_EQ(slurp(target), "new contents");
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(entries(dir), 1);
  EXPECT_FALSE(vy::replaceFileContents(dir + "/missing/x", "y"));
  EXPECT_FALSE(vy::replaceFileContents(dir + "/", "y"));
  vy::removeTree(dir);
}

}  // namespace
