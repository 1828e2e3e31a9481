// The QuickTime exporter on movies made by ffmpeg at test time; the AVI it
// writes is checked with ffprobe.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "kobalt/movie_import.h"
#include "movie_check.h"
#include "platform/codepage.h"
#include "platform/tempfile.h"

namespace fs = std::filesystem;
using namespace kobalt;
using kobalt::test::sh;

namespace {

class Ui : public ImportProgressUi {
public:
  int shown = 0, hidden = 0, updates = 0, last = -1;
  int cancelAfter = -1;  // pumps before cancelling
  int pumps = 0;
  std::vector<std::string> boxes;
  void show() override { ++shown; }
  void hide() override { ++hidden; }
  void setProgress(int p) override {
    ++updates;
    EXPECT_GE(p, 0);
    EXPECT_LE(p, 256);
    last = p;
  }
  bool pumpAndCheckCancel() override { return cancelAfter >= 0 && ++pumps > cancelAfter; }
  int messageBox(const std::string& t, const std::string&, unsigned) override {
    boxes.push_back(vy::cp932ToUtf8(t));
    return 1;
  }
};

class ImportTest : public ::testing::Test {
protected:
  void SetUp() override { dir = vy::makeTempFolder("kobalt-import-"); }
  void TearDown() override { vy::removeTree(dir); }
  std::string movie(const std::string& name, const std::string& codecs) {
    const std::string path = dir + "/" + name;
    const std::string cmd =
        "ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=15:duration=3 -f lavfi -i "
        "sine=frequency=440:sample_rate=22050:duration=3 -shortest " +
        codecs + " '" + path + "' 2>&1";
    EXPECT_EQ(sh(cmd), "");
    return path;
  }
  std::string probe(const std::string& path) {
    return sh("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + path + "' 2>&1");
  }
  double duration(const std::string& path) {
    return std::atof(
        sh("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + path + "'").c_str());
  }
  std::string dir;
};

TEST_F(ImportTest, StreamsTheAviCanCarryAreCopied) {
  struct Case {
    const char* codecs;
    const char* streams;
  } cases[] = {
      {"-c:v mpeg4 -c:a aac", "mpeg4\naac\n"},
      {"-c:v libx264 -pix_fmt yuv420p -c:a libmp3lame", "h264\nmp3\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codecs);
    const std::string src = movie("a.mov", c.codecs);
    const std::string dst = dir + "/a.tmp";
    Ui ui;
    QuickTimeImport imp(&ui);
    ASSERT_EQ(imp.Convert(src, dst), 1) << testing::PrintToString(ui.boxes);
    EXPECT_EQ(imp.lastMode(), QuickTimeImport::Mode::Remux);
    EXPECT_EQ(probe(dst), c.streams);
    EXPECT_EQ(sh("ffmpeg -v error -i '" + dst + "' -f null - 2>&1"), "");
    EXPECT_NEAR(duration(dst), 3.0, 0.25);
    EXPECT_EQ(ui.shown, 1);
    EXPECT_EQ(ui.hidden, 1);
    EXPECT_TRUE(ui.boxes.empty());
  }
}

TEST_F(ImportTest, OtherStreamsAreCodedAgain) {
  const std::string src = movie("Clip.MOV", "-c:v png -c:a pcm_s16be");
  const std::string dst = dir + "/b.tmp";
  Ui ui;
  QuickTimeImport imp(&ui);
  ASSERT_EQ(imp.Convert(src, dst), 1) << testing::PrintToString(ui.boxes);
  EXPECT_EQ(imp.lastMode(), QuickTimeImport::Mode::Transcode);
  EXPECT_EQ(probe(dst), "mjpeg\npcm_s16le\n");
  EXPECT_EQ(sh("ffmpeg -v error -i '" + dst + "' -f null - 2>&1"), "");
  EXPECT_NEAR(duration(dst), 3.0, 0.25);
  EXPECT_GT(ui.updates, 0);
}

TEST_F(ImportTest, CancelAndFailures) {
  const std::string src = movie("c.mov", "-c:v png -c:a pcm_s16be");
  const std::string dst = dir + "/c.tmp";
  {
    Ui ui;
    ui.cancelAfter = 0;
    QuickTimeImport imp(&ui);
    EXPECT_EQ(imp.Convert(src, dst), 0);
    EXPECT_TRUE(ui.boxes.empty());  // cancelled: no box of its own
    EXPECT_FALSE(fs::exists(dst));
    EXPECT_EQ(ui.hidden, 1);
  }
  {
    std::ofstream(dir + "/text.mov") << "not a movie at all";
    Ui ui;
    QuickTimeImport imp(&ui);
    EXPECT_EQ(imp.Convert(dir + "/text.mov", dst), 0);
    ASSERT_EQ(ui.boxes.size(), 1u);
    EXPECT_EQ(
        ui.boxes[0],
        "QuickTimeファイルを処理できません。\n変換に必要なQuickTimeプラグインがインストールされていま"
        "せん。");
    EXPECT_FALSE(fs::exists(dst));
  }
  {
    Ui ui;
    QuickTimeImport imp(&ui);
    EXPECT_EQ(imp.Convert("", dst), 0);
    EXPECT_TRUE(ui.boxes.empty());
  }
}

}  // namespace
