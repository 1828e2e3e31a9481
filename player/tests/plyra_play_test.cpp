// plyra-play prints the movie's events and writes the PCM it played.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "movie_fixture.h"

using namespace plyratest;

TEST(PlyraPlayTool, PrintsEventsAndWritesThePcm) {
  bwtest::TempDir dir;
  MovieRecipe recipe;
  recipe.seconds = 1.0;
  recipe.qcelpMode = 1;
  const Movie m = makeMovie(dir.path(), "tool.qvz", recipe);
  const std::string pcm = dir.file("out.raw");
  // The quotes keep each path a single argument even when the temporary folder's name holds a
  // space.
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
    // A line starts with its time in milliseconds and its kind; a sound line goes on with the
    // number of bytes in its block.
    l >> ms >> kind;
    if (kind == "picture") ++pictures;
    if (kind == "sound") {
      int n;
      l >> n;
      soundBytes += static_cast<std::size_t>(n);
      ++sounds;
    }
    if (kind == "end") ++ends;
  }
  EXPECT_EQ(pictures, static_cast<int>(m.video.samples.size()));
  EXPECT_EQ(ends, 1);
  EXPECT_GT(sounds, 0);
  const Bytes played = bwtest::readFile(pcm);
  // The printed block sizes must add up to the raw file's length, so a block that is printed but
  // not written, or written but not printed, shows here.
  EXPECT_EQ(played.size(), soundBytes);
  // A plain truth check keeps a mismatch from dumping two whole sound tracks into the test log.
  EXPECT_TRUE(played == ffmpegAudio(m.path));
}

TEST(PlyraPlayTool, RefusesWhatCannotBePlayed) {
  bwtest::TempDir dir;
  bwtest::writeFile(dir.file("junk.qvz"), Bytes(100, 7));
  const auto r = bwtest::run(std::string(VY_BIN_DIR) + "/plyra-play '" + dir.file("junk.qvz") + "'");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("This file can't be played."), std::string::npos) << r.err;
  // Run without a movie path, the tool has to fail as well.
  EXPECT_NE(bwtest::run(std::string(VY_BIN_DIR) + "/plyra-play").status, 0);
}

// The movie's caption box goes through the caption renderer: each caption is
// printed when it shows and when it goes, and its link when it starts and ends.
TEST(PlyraPlayTool, PrintsTheCaptionsAndLinksShown) {
  bwtest::TempDir dir;
  MovieRecipe recipe;
  recipe.seconds = 2.0;
  recipe.qcelpMode = 1;
  recipe.caption =
      "<cuml><head><layout><region background-color=\"#ffffff\"></region></layout></head><body>"
      "<telop begin=\"200\" end=\"900\">Hello <a href=\"http://example.com/\">phone</a></telop>"
      "<telop begin=\"1200\" end=\"1700\">Second</telop></body></cuml>";
  const Movie m = makeMovie(dir.path(), "captions.qvz", recipe);
  const auto r = bwtest::run(std::string(VY_BIN_DIR) + "/plyra-play '" + m.path + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  // Captions come from the renderer's paint and links from its notices, so
  // each kind keeps its own order.
  std::vector<std::pair<unsigned, std::string>> captions, links;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    unsigned ms;
    std::string kind;
    l >> ms >> kind;
    if (kind != "caption" && kind != "link") continue;
    // The text starts one separator after the kind. In a line such as 200 caption "Hello phone",
    // the kind is found at 4, and 4 + 7 + 1 = 12 is the opening quote.
    const std::string text = line.substr(line.find(kind) + kind.size() + 1);
    (kind == "caption" ? captions : links).emplace_back(ms, text);
  }
  // A caption that goes is printed as an empty text, so two captions make four events. The
  // anchor's words stay in the caption without their markup.
  const std::vector<std::string> shown = {"\"Hello phone\"", "\"\"", "\"Second\"", "\"\""};
  // These are lower bounds: a busy machine may print an event late, but it must not come before
  // its time in the markup.
  const std::vector<unsigned> notBefore = {200, 900, 1200, 1700};
  // The counts are asserted first because the loop indexes captions by the length of shown.
  ASSERT_EQ(captions.size(), shown.size()) << r.out;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    EXPECT_EQ(captions[i].second, shown[i]) << i;
    EXPECT_GE(captions[i].first, notBefore[i]) << i;
  }
  ASSERT_EQ(links.size(), 2u) << r.out;
  EXPECT_EQ(links[0].second, "\"http://example.com/\"");
  EXPECT_EQ(links[1].second, "\"\"");
  EXPECT_GE(links[0].first, 200u);
  EXPECT_GE(links[1].first, 900u);
}
