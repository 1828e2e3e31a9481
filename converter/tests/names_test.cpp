// Name rules that the dialog tests do not reach on their own.
#include <gtest/gtest.h>

#include "kobalt/names.h"

using namespace kobalt;

TEST(Names, ExtensionOnlyInTheLastElement) {
  EXPECT_EQ(stemOf("/a.b/c"), "c");
  EXPECT_EQ(stemOf("/a.b/c.avi"), "c");
  EXPECT_EQ(stemOf("/x/.hidden"), ".hidden");
  EXPECT_EQ(stemOf("clip.tar.gz"), "clip.tar");
  EXPECT_EQ(folderOf("/clip.avi"), "/");
  EXPECT_EQ(folderOf("clip.avi"), "");
}

TEST(Names, DerivedOutput) {
  NameFolders f{"", "", "/start"};
  EXPECT_EQ(deriveOutput("/movies/clip.avi", f), "/movies/clip.qvz");
  EXPECT_EQ(f.writeDir, "/movies");
  EXPECT_EQ(deriveOutput("/other/b.mpg", f), "/movies/b.qvz");  // the remembered folder wins
  NameFolders bare{"", "", "/start"};
  EXPECT_EQ(deriveOutput("clip.avi", bare), "/start/clip.qvz");  // never at the root
  EXPECT_EQ(bare.writeDir, "/start");
  NameFolders root{"", "", "/start"};
  EXPECT_EQ(deriveOutput("/clip.avi", root), "/clip.qvz");
}

TEST(Names, Prefix) {
  struct {
    const char *out, *in, *added, *removed;
  } t[] = {
      {"/m/clip.qvz", "/m/clip.avi", "/m/S_clip.qvz", "/m/clip.qvz"},
      {"/m/S_clip.qvz", "/m/clip.avi", "/m/S_S_clip.qvz", "/m/clip.qvz"},
      {"/m/S_talk.qvz", "/m/S_talk.avi", "/m/S_S_talk.qvz", "/m/S_talk.qvz"},
      {"clip.qvz", "", "S_clip.qvz", "clip.qvz"},
      {"/m/", "", "/m/", "/m/"},
      {"", "", "", ""},
  };
  for (const auto& c : t) {
    EXPECT_EQ(addPrefix(c.out), c.added) << c.out;
    EXPECT_EQ(removePrefix(c.out, c.in), c.removed) << c.out;
  }
}

TEST(Names, CompletionWithoutRememberedFolders) {
  NameFolders f{"", "", "/start"};
  EXPECT_EQ(completeOutput("out", "/m/clip.avi", f), "/start/out.qvz");
  EXPECT_EQ(f.readDir, "/start");
  EXPECT_EQ(f.writeDir, "/start");
  NameFolders g{"", "", "/start"};
  EXPECT_EQ(completeInput("a.avi", g), "/start/a.avi");
  EXPECT_EQ(g.writeDir, "/start");
  EXPECT_EQ(completeInput("/x/a.avi", g), "/x/a.avi");
  EXPECT_EQ(g.readDir, "/x");
}

TEST(Names, SameFile) {
  EXPECT_TRUE(sameFile("/tmp/../tmp/a.avi", "/tmp/a.avi"));
  EXPECT_FALSE(sameFile("/tmp/a.avi", "/tmp/a.qvz"));
}
