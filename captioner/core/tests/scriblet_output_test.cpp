// scriblet-output end to end: a movie and a markup file become a project, a
// captioned movie and a markup file that equals the movie's caption box.
#include <gtest/gtest.h>

#include <cstring>

#include "core_fixtures.h"

using namespace bwtest;
using coretest::captionBox;

namespace {

const std::string kTool = std::string(VY_BIN_DIR) + "/scriblet-output";

TEST(ScribletOutput, MovieAndMarkupThroughTheDocument) {
  if (!haveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg not available";
  TempDir dir;
  const std::string movie = coretest::makeMovie(dir, "clip.qvz", 96, 80, 1, true);
  const std::string cuml = dir.file("in.cuml");
  const std::string markup =
      "<cuml><head><layout><region background-color=\"#000000\"/></layout></head><body>"
      "<telop begin=\"0\" end=\"500\"><blink>hi</blink></telop></body></cuml>";
  writeFile(cuml, Bytes(markup.begin(), markup.end()));
  // Standard error is merged into the result, so the message checks below find their text on
  // whichever stream it is printed.
  auto tool = [&](const std::string& args) { return run("'" + kTool + "' " + args + " 2>&1"); };

  // The first call makes the project p.qvl and the next two read it back, so the order matters.
  // Those two differ just in the destination's ending, .qvz for a movie and .cuml for markup.
  ASSERT_EQ(tool("--movie '" + movie + "' --captions '" + cuml + "' '" + dir.file("p.qvl") + "'").status, 0);
  ASSERT_EQ(tool("'" + dir.file("p.qvl") + "' '" + dir.file("out.qvz") + "'").status, 0);
  ASSERT_EQ(tool("'" + dir.file("p.qvl") + "' '" + dir.file("out.cuml") + "'").status, 0);
  const Bytes written = readFile(dir.file("out.cuml"));
  // The box is compared with the written markup file and not with the input, so the tool may word
  // the markup its own way; the next line checks that the caption's text came through.
  EXPECT_EQ(captionBox(readFile(dir.file("out.qvz"))), std::string(written.begin(), written.end()));
  EXPECT_NE(captionBox(readFile(dir.file("out.qvz"))).find("hi"), std::string::npos);
  EXPECT_EQ(readFile(dir.file("p.att")), readFile(movie));  // the project took its movie along
  RunResult probe = run("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + dir.file("out.qvz") + "'");
  // One line per stream in stream order: the audio comes first, then the video.
  EXPECT_EQ(probe.out, "qcelp\nmpeg4\n");

  RunResult bad = tool("--movie '" + dir.file("none.qvz") + "' --captions '" + cuml + "' '" + dir.file("x.qvz") + "'");
  EXPECT_NE(bad.status, 0);
  EXPECT_NE(bad.out.find("Invalid file."), std::string::npos) << bad.out;
  // The destination is the source movie itself, which has to be refused.
  RunResult same = tool("--movie '" + movie + "' --captions '" + cuml + "' '" + movie + "'");
  EXPECT_NE(same.status, 0);
  EXPECT_NE(same.out.find("File save failed."), std::string::npos) << same.out;
  EXPECT_NE(tool("").status, 0);
}

}  // namespace
