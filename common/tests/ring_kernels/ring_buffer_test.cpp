/*
 * Tests a byte ring that also carries frame type marks, both with short hand-written scripts and
 * by running random calls against a simple reference queue. Test data usually comes from numbered
 * stream bytes, so a byte that is lost, repeated or out of order after a wrap shows up as a wrong
 * value. The reported frame boundary depends on the last show, so the checks call show before they
 * read it. Further tests cover creation, event signalling and small reads across several frames.
 */
#include "corvane/ring_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/thread.h"

namespace {

// The byte at stream position i (bytes are numbered from the ring's start).
char streamByte(int64_t i) { return static_cast<char>((i * 7 + 3) & 0xff); }

struct RingDeleter {
  void operator()(TRingBuffer* r) const { TRingBufferDestroy(r); }
};
using RingPtr = std::unique_ptr<TRingBuffer, RingDeleter>;

// Runs a small script against a ring.  Tokens:
//   P<n>=<stored>  put n stream bytes, of which <stored> are expected to land
//   S<n>=<count>   show n bytes; the first <count> must be the next unread
//                  stream bytes and nothing past them may be written
//   K<n>=<count>   skip n bytes
//   D=<v> F=<v> B=<v>  getDataSize / getFreeSize / getFrameBoundary
//   M<t>           putFrameType(t)
//   C              clear
void runScript(int size, const std::string& script) {
  RingPtr ring(TRingBufferCreate(size));
  ASSERT_TRUE(ring);
  // Both count from the start of the stream and do not wrap with the storage, so read + i names
  // the expected byte even after the ring has gone round.
  int64_t written = 0, read = 0;
  std::istringstream in(script);
  std::string tok;
  while (in >> tok) {
    SCOPED_TRACE("at " + tok);
    const char op = tok[0];
    const auto eq = tok.find('=');
    // For P9=3 the argument is 9 and the expected value 3. Tokens such as D=0 and C have no
    // argument text, which counts as 0.
    const std::string argText = tok.substr(1, eq == std::string::npos ? std::string::npos : eq - 1);
    const int arg = argText.empty() ? 0 : std::stoi(argText);
    const int expect = eq == std::string::npos ? 0 : std::stoi(tok.substr(eq + 1));
    switch (op) {
      case 'P': {
        // The extra byte keeps the vector from being empty when the length is zero or negative.
        std::vector<char> src(static_cast<size_t>(std::max(arg, 0)) + 1);
        for (int i = 0; i < arg; ++i) src[i] = streamByte(written + i);
        ring->put(src.data(), arg);
        // put returns nothing, so the script's expected count is used here. A wrong count comes to
        // light in the D, F or S tokens that follow.
        written += expect;
        break;
      }
      case 'S': {
        const int room = std::max(arg, 0) + 16;
        // The 16 spare bytes hold a filler that must survive, which catches writes past the
        // returned count.
        std::vector<char> dst(room, '\x5a');
        const int got = ring->show(dst.data(), arg);
        EXPECT_EQ(got, expect);
        for (int i = 0; i < room; ++i) {
          if (i < got) {
            ASSERT_EQ(dst[i], streamByte(read + i)) << "byte " << i;
          } else {
            ASSERT_EQ(dst[i], '\x5a') << "show wrote past its count at " << i;
          }
        }
        break;
      }
      case 'K': {
        const int got = ring->skip(arg);
        EXPECT_EQ(got, expect);
        read += got;
        break;
      }
      case 'D': EXPECT_EQ(ring->getDataSize(), expect); break;
      case 'F': EXPECT_EQ(ring->getFreeSize(), expect); break;
      case 'B': EXPECT_EQ(ring->getFrameBoundary(), expect); break;
      case 'M': ring->putFrameType(arg); break;
      case 'C':
        ring->clear();
        // Clearing drops the unread bytes, so the next byte to be read is the next one put.
        read = written;
        break;
      default: FAIL() << "bad token";
    }
  }
}

struct Script {
  const char* name;
  int size;
  const char* ops;
};

TEST(RingBuffer, Scripts) {
  // B is -1 before any mark has been seen, the type + 8 when the shown span meets the oldest mark,
  // and otherwise the last type seen. In the span script the mark of type 5 sits at position 10:
  // showing 0..9 gives -1, showing 0..10 gives 13, and after a skip of 4 showing 4..9 gives 5 and
  // 4..10 gives 13 again.
  const Script scripts[] = {
      {"new ring", 10, "D=0 F=10 B=-1 S0=0 B=-1"},
      {"whole capacity usable", 10, "P10=10 D=10 F=0 S10=10 S10=10 K10=10 D=0 F=10 P10=10 D=10"},
      {"put, show and skip across the end", 10,
       "P7=7 K7=7 P6=6 D=6 F=4 S6=6 K4=4 D=2 S2=2 P8=8 D=10 F=0 S10=10 K10=10 D=0"},
      {"skip ending at the storage end empties the ring", 10, "P4=4 K4=4 P6=6 F=4 K6=6 D=0 F=10 P10=10 D=10 S10=10"},
      {"two shows see the same bytes", 10, "P5=5 S3=3 S3=3 K3=3 S2=2 D=2"},
      {"put beyond the free size keeps unread data", 10, "P8=8 P5=2 D=10 F=0 S10=10 K3=3 P9=3 D=10 S10=10 K10=10 D=0"},
      {"put into a full ring stores nothing", 4, "P4=4 P1=0 P0=0 D=4 S4=4"},
      {"negative lengths do nothing", 10, "P-4=0 D=0 P6=6 S-1=0 K-2=0 D=6 S6=6"},
      {"show and skip clip to the data size", 10, "P3=3 S8=3 K8=3 D=0 F=10 S5=0 K5=0 D=0 P10=10 S12=10"},
      {"whole-frame reader", 400,
       "M1 P100=100 M2 P100=100 M3 P100=100 S100=100 B=9 K100=100 S100=100 B=10 K100=100 S100=100 B=11"},
      {"span that starts before a mark and reaches it", 400,
       "P10=10 M5 P10=10 S10=10 B=-1 S11=11 B=13 K4=4 S6=6 B=5 S7=7 B=13"},
      {"only the oldest mark is looked at", 400, "M1 P5=5 M2 P5=5 S10=10 B=9 K10=10 S0=0 B=1"},
      {"a show of 0 bytes sees a mark at the read offset", 10, "M4 S0=0 B=12 P3=3 S3=3 B=12"},
      {"skip of 0 or less keeps a mark at the read offset", 10, "P5=5 K5=5 M2 P5=5 K0=0 K-1=0 S4=4 B=10 K4=4 S1=1 B=2"},
      {"mark put while full is in no span", 10, "P10=10 M5 S10=10 B=-1 K10=10 S0=0 B=13 P3=3 S3=3 B=13"},
      {"mark while full survives partial skips", 10, "P10=10 M6 K9=9 S1=1 B=-1 K1=1 S0=0 B=14"},
      {"clear empties bytes and marks", 10, "M1 P5=5 S5=5 B=9 M2 P2=2 C D=0 F=10 S0=0 B=-1 P3=3 S3=3 B=-1"},
      {"a ring of 0 bytes", 0, "D=0 F=0 P3=0 S3=0 K3=0 D=0"},
  };
  for (const Script& s : scripts) {
    SCOPED_TRACE(s.name);
    runScript(s.size, s.ops);
  }
}

TEST(RingBuffer, CreateAndDestroy) {
  // A negative size yields no ring, while size 0 is accepted, as the last script above shows.
  // Destroying a null pointer is allowed.
  EXPECT_EQ(TRingBufferCreate(-1), nullptr);
  TRingBufferDestroy(nullptr);
  RingPtr ring(TRingBufferCreate(1920000));
  ASSERT_TRUE(ring);
  EXPECT_EQ(ring->capacity(), 1920000);
  EXPECT_EQ(ring->getFreeSize(), 1920000);
}

TEST(RingBuffer, PutSignalsEventEveryCallButClearDoesNot) {
  RingPtr ring(TRingBufferCreate(8));
  vy::Event ev;  // auto-reset, as the system's readers use
  char bytes[8] = {};
  ring->put(bytes, 1);  // no event yet
  ring->SetEventHandle(vy::toHandle(&ev));
  EXPECT_EQ(ev.wait(0), WAIT_TIMEOUT);
  // The ring already holds one byte, so after 3 more the put of 99 has room for only 4. It must
  // also read no further than that, because the source array has just 8 bytes.
  for (int len : {3, 0, 99}) {  // also for nothing, and for a clipped put
    ring->put(bytes, len);
    EXPECT_EQ(ev.wait(0), WAIT_OBJECT_0) << len;
    // The first wait resets the event, so a second wait that times out shows that no further
    // signal is pending.
    EXPECT_EQ(ev.wait(0), WAIT_TIMEOUT) << len;
  }
  ring->clear();
  ring->show(bytes, 1);
  ring->skip(1);
  ring->putFrameType(1);
  EXPECT_EQ(ev.wait(0), WAIT_TIMEOUT);
  // A null handle detaches the event, and later puts leave it alone.
  ring->SetEventHandle(nullptr);
  ring->put(bytes, 1);
  EXPECT_EQ(ev.wait(0), WAIT_TIMEOUT);
}

TEST(RingBuffer, SmallShowsReportFrameStartsAndTypeInside) {
  RingPtr ring(TRingBufferCreate(1000));
  std::vector<char> frame(100, 'x');
  // Type 0 is among them because it must be told apart from the -1 of a ring that has seen no
  // mark: its frame start reads 8 and the rest of the frame 0.
  const int types[] = {1, 0, 3};
  for (int t : types) {
    ring->putFrameType(t);
    ring->put(frame.data(), 100);
  }
  char buf[4];
  for (int t : types) {
    for (int at = 0; at < 100; at += 4) {
      ASSERT_EQ(ring->show(buf, 4), 4);
      // Only the show at offset 0 covers the mark. The skip of 4 then drops it, and the remembered
      // type is reported for the other 24 shows of the frame.
      ASSERT_EQ(ring->getFrameBoundary(), at == 0 ? t + 8 : t) << "frame type " << t << " at " << at;
      ring->skip(4);
    }
  }
}

// Reference: an unbounded byte queue with marks at absolute stream positions.
struct ModelRing {
  explicit ModelRing(int n) : size(n) {}
  int size;
  // Positions are 64-bit stream counts that never fold back, so marks can be compared directly
  // without the wrap arithmetic a ring needs.
  int64_t readPos = 0, writePos = 0;
  std::deque<char> bytes;
  struct Mark {
    int64_t at;
    int type;
  };
  std::deque<Mark> marks;
  // lastType is the last type met, and reported is the copy taken at the last show. They are
  // separate because clear resets the first, while boundary keeps its old answer until the next
  // show.
  int lastType = -1, reported = -1;
  bool inSpan = false;

  // A negative length becomes 0, and one above the limit is cut down to it.
  int clip(int len, int limit) const { return std::max(0, std::min(len, limit)); }
  int put(int len) {
    const int n = clip(len, size - static_cast<int>(bytes.size()));
    for (int i = 0; i < n; ++i) bytes.push_back(streamByte(writePos + i));
    writePos += n;
    return n;
  }
  int show(int len) {
    const int n = clip(len, static_cast<int>(bytes.size()));
    // The oldest mark counts when it sits at the read position or falls
    // among the shown bytes.
    inSpan = !marks.empty() && (marks.front().at == readPos || marks.front().at < readPos + n);
    if (inSpan) lastType = marks.front().type;
    reported = lastType;
    return n;
  }
  int skip(int len) {
    // A skip drops the marks that lie before the new read position. A mark exactly at that
    // position stays, and a skip of nothing drops none.
    const int n = clip(len, static_cast<int>(bytes.size()));
    while (n > 0 && !marks.empty() && marks.front().at < readPos + n) marks.pop_front();
    bytes.erase(bytes.begin(), bytes.begin() + n);
    readPos += n;
    return n;
  }
  void mark(int type) { marks.push_back({writePos, type}); }
  void clear() {
    bytes.clear();
    marks.clear();
    readPos = writePos;
    lastType = -1;
  }
  int boundary() const { return reported + (inSpan ? 8 : 0); }
};

TEST(RingBuffer, MatchesReferenceQueueOnRandomCalls) {
  std::mt19937 rng(12345);
  // Rings of 1 and 2 bytes wrap almost constantly, while the larger ones let several frames and
  // marks build up.
  for (int size : {1, 2, 7, 64, 1000}) {
    SCOPED_TRACE("size " + std::to_string(size));
    RingPtr ring(TRingBufferCreate(size));
    ModelRing model(size);
    std::vector<char> buf(size + 8);
    for (int step = 0; step < 40000; ++step) {
      const int op = static_cast<int>(rng() % 100);
      // Mostly lengths within the contract, sometimes beyond it or negative.
      auto pickLen = [&](int limit) {
        // One draw in 20 gives a length from -2 to 0 and one in 20 a length from the limit to 3
        // above it; the rest lie between 0 and the limit.
        const int r = static_cast<int>(rng() % 20);
        if (r == 0) return -static_cast<int>(rng() % 3);
        if (r == 1) return limit + static_cast<int>(rng() % 4);
        return limit > 0 ? static_cast<int>(rng() % (limit + 1)) : 0;
      };
      if (op < 35) {
        const int len = pickLen(ring->getFreeSize());
        // The model goes first because it says how many bytes land. Its write position has then
        // moved on by n, so the source bytes start at writePos - n.
        const int n = model.put(len);
        for (int i = 0; i < std::max(len, 0) && i < static_cast<int>(buf.size()); ++i) {
          buf[i] = streamByte(model.writePos - n + i);
        }
        ring->put(buf.data(), std::min(len, static_cast<int>(buf.size())));
      } else if (op < 60) {
        const int len = std::min(pickLen(ring->getDataSize()), size + 8);
        const int n = model.show(len);
        ASSERT_EQ(ring->show(buf.data(), len), n);
        for (int i = 0; i < n; ++i) ASSERT_EQ(buf[i], model.bytes[i]) << "step " << step;
        ASSERT_EQ(ring->getFrameBoundary(), model.boundary()) << "step " << step;
      } else if (op < 85) {
        const int len = pickLen(ring->getDataSize());
        ASSERT_EQ(ring->skip(len), model.skip(len));
      } else if (op < 99) {
        // Types stay below 8, so adding 8 for a frame start cannot be confused with another type.
        const int type = static_cast<int>(rng() % 8);
        ring->putFrameType(type);
        model.mark(type);
      } else {
        ring->clear();
        model.clear();
      }
      // Sizes are compared after every step, so a mismatch is reported at the call that caused it.
      ASSERT_EQ(ring->getDataSize(), static_cast<int>(model.bytes.size())) << "step " << step;
      ASSERT_EQ(ring->getFreeSize(), size - static_cast<int>(model.bytes.size()));
    }
  }
}

}  // namespace
