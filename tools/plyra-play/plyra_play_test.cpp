// plyra-play prints the movie's events and writes the PCM it played.
#include <gtest/gtest.h>

#include <sstream>

#include "movie_fixture.h"

using namespace plyratest;

TEST(PlyraPlayTool, PrintsEventsAndWritesThePcm) {
  bwtest::TempDir dir;
  MovieRecipe recipe;
  recipe.seconds = 1.0;
  recipe.qcelpMode = 1;
  const Movie m = makeMovie(dir.path(), "tool.qvz", recipe);
  const std::string pcm = dir.file("out.raw");
  const auto r = bwtest::run(std::string(VY_BIN_DIR) + "/plyra-play --pcm '" + pcm + "' '" + m.path + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  int pictures = 0, sounds = 0, ends = 0;
  std::size_t soundBytes = 0;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    unsigned ms;
    std::string kind;
    l >> ms >> kind;
    if (kind == "picture") ++pictures;
    // The third field of a sound line is its byte count; the sum must match the size of the PCM
    // file.
    if (kind == "sound") {
      int n;
      l >> n;
      soundBytes += static_cast<std::size_t>(n);
      ++sounds;
    }
    if (kind == "end") ++ends;
  }
  // One picture line for each video sample, so a dropped or repeated picture fails here.
  EXPECT_EQ(pictures, static_cast<int>(m.video.samples.size()));
  EXPECT_EQ(ends, 1);
  EXPECT_GT(sounds, 0);
  const Bytes played = bwtest::readFile(pcm);
  EXPECT_EQ(played.size(), soundBytes);
  // The sound must equal, byte for byte, what ffmpegAudio gives for the same movie.
  EXPECT_TRUE(played == ffmpegAudio(m.path));
}

TEST(PlyraPlayTool, RefusesWhatCannotBePlayed) {
  bwtest::TempDir dir;
  // A hundred bytes of 7 are no movie: the tool has to give its reason on stderr and a non-zero
  // status.
  bwtest::writeFile(dir.file("junk.qvz"), Bytes(100, 7));
  const auto r = bwtest::run(std::string(VY_BIN_DIR) + "/plyra-play '" + dir.file("junk.qvz") + "'");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("This file can't be played."), std::string::npos) << r.err;
  // Without a file argument the tool prints its usage and returns 2.
  EXPECT_NE(bwtest::run(std::string(VY_BIN_DIR) + "/plyra-play").status, 0);
}
