#include "platform/module.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/tempfile.h"

namespace {

TEST(Module, FileNames) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {{"mp3dec.dll", "libmp3dec.so"},
               {"MP3DEC.DLL", "libMP3DEC.so"},
               {"libx.so", "libx.so"},
               {"x", "libx.so"},
               {"x.so", "libx.so"}};
  for (auto& c : cases) EXPECT_EQ(vy::moduleFileName(c.in), c.out) << c.in;
}

TEST(Module, ProgramFolderHoldsThisTest) {
  std::string dir = vy::programFolder();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir[0], '/');
  EXPECT_EQ(access((dir + "/platform_test").c_str(), X_OK), 0);
}

TEST(Module, BindsOnlyWhenEverySymbolResolves) {
  vy::Module m;
  ASSERT_TRUE(m.load("platform_test_module.dll", {"vyTestAdd", "vyTestAnswer"})) << m.error();
  auto add = reinterpret_cast<int (*)(int, int)>(m.proc(0));
  auto answer = reinterpret_cast<int (*)()>(m.proc(1));
  EXPECT_EQ(add(2, 3), 5);
  EXPECT_EQ(answer(), 42);
  EXPECT_EQ(m.proc(2), nullptr);

  EXPECT_FALSE(m.load("platform_test_module.dll", {"vyTestAdd", "vyTestMissing"}));
  EXPECT_FALSE(m.loaded());
  EXPECT_EQ(m.proc(0), nullptr);
  EXPECT_NE(m.error().find("vyTestMissing"), std::string::npos) << m.error();
}

TEST(Module, LoadsFromOneFolderOnly) {
  vy::Module m;
  std::string empty = vy::makeTempFolder("vy-mod-");
  ASSERT_FALSE(empty.empty());
  EXPECT_FALSE(m.load("platform_test_module.dll", {}, empty)) << "not searched elsewhere";
  EXPECT_FALSE(m.load("missing.dll", {}));
  EXPECT_FALSE(m.load("../bin/platform_test_module.dll", {})) << "names carry no path";
  EXPECT_FALSE(m.load("platform_test_module.dll", {}, "bin")) << "folder must be absolute";
  EXPECT_FALSE(m.loaded());
  vy::removeTree(empty);
}

}  // namespace
