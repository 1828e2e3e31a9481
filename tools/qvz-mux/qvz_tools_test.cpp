// qvz-mux and qvz-dump end to end: a movie made from an ffmpeg stream and a
// QCP file opens cleanly in ffmpeg and dumps; bad input gives an error.
#include <gtest/gtest.h>

#include "test_util.h"

using namespace bwtest;

namespace {

const std::string kBin = VY_BIN_DIR;

TEST(QvzTools, MuxThenDump) {
  if (!haveTool("ffmpeg") || !haveTool("ffprobe")) GTEST_SKIP() << "ffmpeg not available";
  TempDir dir;
  const VideoStream v = makeVideo(dir.path(), 176, 144, 15, 2);
  const std::string m4v = dir.file("v176x144.m4v");
  const std::vector<Bytes> packets = qcelpVariablePackets(120, 3);
  const std::string qcp = dir.file("a.qcp");
  writeFile(qcp, makeQcp(packets, true));
  const std::string out = dir.file("out.qvz");

  RunResult mux = run("'" + kBin + "/qvz-mux' --video '" + m4v + "' --audio '" + qcp + "' '" + out + "'");
  ASSERT_EQ(mux.status, 0) << mux.err;
  RunResult probe = run("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + out + "'");
  EXPECT_EQ(probe.err, "");
  EXPECT_EQ(probe.out, "qcelp\nmpeg4\n");
  RunResult copy = run("ffmpeg -nostdin -v error -i '" + out + "' -map 0:v -c copy -f m4v -");
  Bytes want = v.raw;
  want.insert(want.end(), {0, 0, 1, 0xB1});
  EXPECT_TRUE(Bytes(copy.out.begin(), copy.out.end()) == want);
  RunResult audio = run("ffmpeg -nostdin -v error -i '" + out + "' -map 0:a -c copy -f data -");
  EXPECT_TRUE(Bytes(audio.out.begin(), audio.out.end()) == concat(packets));
  RunResult pts = run("ffprobe -v error -select_streams v -show_entries packet=pts -of csv=p=0 '" + out + "'");
  EXPECT_EQ(pts.out.substr(0, 12), "0\n6000\n12000");  // 15 pictures per second

  RunResult dump = run("'" + kBin + "/qvz-dump' '" + out + "'");
  ASSERT_EQ(dump.status, 0) << dump.err;
  for (const char* s : {"tracks: audio video", "video: 176x144", "audio: mode 3", " mp4v", " esds", "STCO"})
    EXPECT_NE(dump.out.find(s), std::string::npos) << s;
  EXPECT_EQ(dump.out.find("ERROR !!"), std::string::npos);

  // other rates: 10 pictures per second, video only
  const std::string slow = dir.file("slow.qvz");
  ASSERT_EQ(run("'" + kBin + "/qvz-mux' --fps 10 --video '" + m4v + "' '" + slow + "'").status, 0);
  pts = run("ffprobe -v error -select_streams v -show_entries packet=pts -of csv=p=0 '" + slow + "'");
  EXPECT_EQ(pts.out.substr(0, 11), "0\n9000\n1800");
}

TEST(QvzTools, FailuresExitWithAMessage) {
  TempDir dir;
  const std::string junk = dir.file("junk.bin");
  writeFile(junk, Bytes(100, 7));
  const std::string out = dir.file("o.qvz");
  const std::string cases[] = {
      "'" + kBin + "/qvz-mux' '" + out + "'",                                   // nothing to mux
      "'" + kBin + "/qvz-mux' --video '" + dir.file("none.m4v") + "' '" + out + "'",
      "'" + kBin + "/qvz-mux' --video '" + junk + "' '" + out + "'",            // no pictures
      "'" + kBin + "/qvz-mux' --audio '" + junk + "' '" + out + "'",            // not QCP
      "'" + kBin + "/qvz-mux' --fps 0 --video '" + junk + "' '" + out + "'",
      "'" + kBin + "/qvz-dump' '" + junk + "'",
      "'" + kBin + "/qvz-dump' '" + dir.file("none.qvz") + "'",
      "'" + kBin + "/qvz-dump'",
  };
  for (const std::string& c : cases) {
    const RunResult r = run(c);
    EXPECT_NE(r.status, 0) << c;
    EXPECT_FALSE(r.err.empty()) << c;
  }
}

}  // namespace
