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

// A movie whose moov holds 200,000 nested boxes: the dump names the first
// levels, says the rest is deeper, stays small and leaves no log behind.
TEST(QvzTools, DumpOfDeeplyNestedBoxes) {
  TempDir dir;
  MovieInput in;
  for (int i = 0; i < 10; ++i) {
    in.video.push_back({0, 0, 1, 0xB6, static_cast<std::uint8_t>(i), 1, 2, 3});
    in.key.push_back(i == 0);
    in.times.push_back(static_cast<unsigned>(i * 2000));
  }
  const std::string path = dir.file("nested.qvz");
  ASSERT_EQ(writeMovie(path, in), 0);
  Bytes f = readFile(path);
  const std::vector<Box> top = walkBoxes(f);
  const Box* moov = topBox(top, "moov");
  const Box* stco = moov->child("trak")->find("mdia/minf/stbl/stco");
  ASSERT_TRUE(stco);
  const std::uint32_t depth = 200000;
  Bytes chain;
  auto put = [](Bytes& b, std::uint64_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) b[at + k] = static_cast<std::uint8_t>(v >> (24 - 8 * k));
  };
  for (std::uint32_t k = 0; k < depth; ++k) {
    chain.insert(chain.end(), {0, 0, 0, 0, 'u', 'd', 't', 'a'});
    put(chain, chain.size() - 8, 8 * (depth - k));
  }
  const std::uint32_t grow = static_cast<std::uint32_t>(chain.size());
  for (std::uint32_t i = 0; i < be32(f, stco->offset + 12); ++i)
    put(f, stco->offset + 16 + 4 * i, be32(f, stco->offset + 16 + 4 * i) + grow);
  put(f, moov->offset, static_cast<std::uint32_t>(moov->size) + grow);
  f.insert(f.begin() + static_cast<long>(moov->offset + moov->size), chain.begin(), chain.end());
  writeFile(path, f);

  const std::string tmp = dir.file("tmp");
  ASSERT_EQ(run("mkdir '" + tmp + "'").status, 0);
  const RunResult dump = run("TMPDIR='" + tmp + "' '" + kBin + "/qvz-dump' '" + path + "'");
  ASSERT_EQ(dump.status, 0) << dump.err;
  EXPECT_NE(dump.out.find("nested deeper than 16 levels"), std::string::npos);
  EXPECT_EQ(dump.out.find("ERROR !!"), std::string::npos);  // the samples are where the tables say
  EXPECT_LT(dump.out.size(), 64u * 1024);
  EXPECT_EQ(run("find '" + tmp + "' -mindepth 1").out, "");
}

TEST(QvzTools, FailuresExitWithAMessage) {
  TempDir dir;
  const std::string junk = dir.file("junk.bin");
  writeFile(junk, Bytes(100, 7));
  const std::string out = dir.file("o.qvz");
  const std::string cases[] = {
      "'" + kBin + "/qvz-mux' '" + out + "'",  // nothing to mux
      "'" + kBin + "/qvz-mux' --video '" + dir.file("none.m4v") + "' '" + out + "'",
      "'" + kBin + "/qvz-mux' --video '" + junk + "' '" + out + "'",  // no pictures
      "'" + kBin + "/qvz-mux' --audio '" + junk + "' '" + out + "'",  // not QCP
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
