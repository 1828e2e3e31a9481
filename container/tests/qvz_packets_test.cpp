// qvz-packets end to end over loopback: a movie sent at its own pace arrives
// whole (the dumps of both sides agree and carry the movie's pictures and
// sound), and the dump replays packet by packet.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "test_util.h"

using namespace bwtest;

namespace {

const std::string kBin = VY_BIN_DIR;

struct DumpPayloads {
  Bytes video, audio;
  int packets = 0;
  bool ok = true;
};

// Reads a dump file with its own little-endian header reading.
DumpPayloads readDump(const Bytes& d) {
  DumpPayloads p;
  std::size_t at = 0;
  while (at + 16 <= d.size()) {
    auto u16 = [&](std::size_t o) { return static_cast<unsigned>(d[at + o] | d[at + o + 1] << 8); };
    const unsigned v = u16(6), a = u16(8) & 0x0FFF, total = u16(10);
    if (u16(0) != 0x1D3 || u16(2) != 0 || total != 16 + v + a || at + total > d.size()) {
      p.ok = false;
      break;
    }
    p.video.insert(p.video.end(), d.begin() + static_cast<long>(at + 16), d.begin() + static_cast<long>(at + 16 + v));
    p.audio.insert(p.audio.end(), d.begin() + static_cast<long>(at + 16 + v),
                   d.begin() + static_cast<long>(at + total));
    ++p.packets;
    at += total;
  }
  p.ok = p.ok && at == d.size();
  return p;
}

TEST(QvzPackets, SendReceiveReplay) {
  if (!haveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg not available";
  TempDir dir;
  const VideoStream v = makeVideo(dir.path(), 176, 144, 15, 1);
  const std::vector<Bytes> sound = qcelpVariablePackets(50, 5);
  writeFile(dir.file("a.qcp"), makeQcp(sound, true));
  const std::string movie = dir.file("m.qvz");
  ASSERT_EQ(run("'" + kBin + "/qvz-mux' --video '" + dir.file("v176x144.m4v") + "' --audio '" + dir.file("a.qcp") +
                "' '" + movie + "'")
                .status,
            0);

  const std::string rdump = dir.file("received.dump"), sdump = dir.file("sent.dump");
  const std::string recvCmd =
      "'" + kBin + "/qvz-packets' receive --bind 127.0.0.1 --port 0 --idle 1 --dump '" + rdump + "'";
  FILE* recv = popen(recvCmd.c_str(), "r");
  ASSERT_NE(recv, nullptr);
  char line[256];
  ASSERT_NE(fgets(line, sizeof line, recv), nullptr);
  int port = 0;
  ASSERT_EQ(std::sscanf(line, "listening on port %d", &port), 1) << line;
  const RunResult send = run("'" + kBin + "/qvz-packets' send --to 127.0.0.1:" + std::to_string(port) + " --dump '" +
                             sdump + "' '" + movie + "'");
  EXPECT_EQ(send.status, 0) << send.err;
  int received = 0;
  while (fgets(line, sizeof line, recv)) ++received;
  EXPECT_EQ(pclose(recv), 0);

  const Bytes sent = readFile(sdump), got = readFile(rdump);
  EXPECT_EQ(sent, got);
  const DumpPayloads p = readDump(got);
  EXPECT_TRUE(p.ok);
  EXPECT_EQ(p.packets, received);
  EXPECT_GE(p.packets, 50);  // one per 20 ms of sound at least
  Bytes pictures = v.raw;
  pictures.insert(pictures.end(), {0, 0, 1, 0xB1});  // the movie's stream ends with an end code
  EXPECT_TRUE(p.video == pictures) << p.video.size() << " vs " << pictures.size();
  EXPECT_TRUE(p.audio == concat(sound));

  const RunResult replay = run("'" + kBin + "/qvz-packets' replay '" + rdump + "'");
  EXPECT_EQ(replay.status, 0) << replay.err;
  std::istringstream lines(replay.out);
  int n = 0, serial, vl, al, kind;
  unsigned t;
  while (lines >> serial >> vl >> al >> kind >> t) {
    EXPECT_EQ(serial, n) << n;
    EXPECT_EQ(kind, 1);
    ++n;
  }
  EXPECT_EQ(n, p.packets);
}

TEST(QvzPackets, FailuresExitWithAMessage) {
  TempDir dir;
  writeFile(dir.file("junk.qvz"), Bytes(100, 7));
  const std::string tool = "'" + kBin + "/qvz-packets' ";
  const std::string cases[] = {
      tool,
      tool + "send --to 127.0.0.1:9 '" + dir.file("none.qvz") + "'",
      tool + "send --to 127.0.0.1:9 '" + dir.file("junk.qvz") + "'",
      tool + "send --to 127.0.0.1 '" + dir.file("junk.qvz") + "'",
      tool + "receive --bind 127.0.0.1 --port 70000 --dump '" + dir.file("d") + "'",
      tool + "receive --bind 127.0.0.1 --port 0 --dump '" + dir.file("no/such/folder/d") + "'",
      tool + "receive --bind 127.0.0.x --port 0 --dump '" + dir.file("d") + "'",
      tool + "replay '" + dir.file("none.dump") + "'",
      tool + "replay '" + dir.file("junk.qvz") + "'",
  };
  for (const std::string& c : cases) {
    SCOPED_TRACE(c);
    const RunResult r = run(c);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err, "");
  }
}

}  // namespace
