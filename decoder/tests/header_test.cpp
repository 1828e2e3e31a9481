// Stream headers from hand-built bits: the video object layer in its
// standard forms, tools we refuse, VOP header limits, start codes, the time
// base and the time table.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>

#include "corvane/ring_buffer.h"
#include "stream_decoder.h"
#include "test_util.h"
#include "vidmelt/vop_parser.h"

using vmtest::BitWriter;
using vmtest::VolSpec;

namespace {

// A parser over a finished stream.
struct Parse {
  // The whole stream is put into the ring at once, so the ring is sized to hold it with 16 bytes
  // to spare. With finite false the parser may wait for more data at the end of the bytes.
  explicit Parse(const std::vector<uint8_t>& bytes, bool finite = true)
      : ring(int(bytes.size()) + 16), parser(&ring, nullptr) {
    if (!bytes.empty()) ring.put(reinterpret_cast<char*>(const_cast<uint8_t*>(bytes.data())), int(bytes.size()));
    parser.setFinite(finite);
  }
  // The parser is built with the address of ring, so ring must stay declared first: it is then
  // constructed before the parser and destroyed after it.
  TRingBuffer ring;
  TVOPParser parser;
};

// A 32x32 stream: the layer, then one flat I-VOP.
std::vector<uint8_t> flatStream(const VolSpec& vol, int quant = 8) {
  BitWriter w;
  // A sequence start with its profile byte and a visual object header come before the layer, so
  // the parser reports a sequence start before it reaches the VOP.
  w.startCode(0xB0);
  w.put(1, 8);
  w.startCode(0xB5);
  w.put(0, 1);
  w.put(1, 4);
  w.put(0, 1);
  writeVol(w, vol);
  // Finds the width of the VOP's time increment field, at least one bit: resolution 15 gives 4
  // bits, 30000 gives 15, and 0 stays at 1.
  int bits = 1;
  while ((1 << bits) < vol.resolution) ++bits;
  vmtest::writeVopHeader(w, 0, 0, quant, 1, 0, bits);
  // Sizes are rounded up to whole macroblocks: 40x24 gives 3 x 2 = 6.
  vmtest::writeFlatIntraMbs(w, ((vol.width + 15) / 16) * ((vol.height + 15) / 16));
  w.stuff();
  return w.bytes();
}

// One layer variant. accepted speaks for the whole stream: true means one VOP and one picture,
// false means neither.
struct VolCase {
  const char* name;
  VolSpec vol;
  bool accepted;
};

// Starts from the default layer and lets f change it, so a table row states only what differs from
// a plain stream.
VolSpec vol(std::function<void(VolSpec&)> f) {
  VolSpec s;
  f(s);
  return s;
}

class VolHeader : public ::testing::TestWithParam<VolCase> {};

// Checks each layer twice, first with the parser alone and then through decodeStream, so that both
// agree on what is refused.
TEST_P(VolHeader, AcceptedOrRefusedWhole) {
  const VolCase& c = GetParam();
  std::vector<uint8_t> bytes = flatStream(c.vol);
  {
    Parse p(bytes);
    // NextVOP also returns false when it meets a sequence start. That is not a refusal, so keep
    // calling until the result is something else.
    bool vop = p.parser.NextVOP();
    while (!vop && p.parser.lastResult() == TVOPParser::Result::SequenceStart) vop = p.parser.NextVOP();
    EXPECT_EQ(vop, c.accepted);
    if (c.accepted) {
      EXPECT_EQ(p.parser.width(), c.vol.width);
      EXPECT_EQ(p.parser.height(), c.vol.height);
      EXPECT_EQ(p.parser.vop().quant, 8);
      EXPECT_TRUE(p.parser.seenIVop());
    }
  }
  // Decoded, an accepted layer gives one flat mid-grey picture; a refused
  // one gives none.
  vidmelt::StreamResult r = vidmelt::decodeStream(bytes.data(), bytes.size());
  // Must be an ASSERT: the loops below index pictures[0].
  ASSERT_EQ(r.pictures.size(), c.accepted ? 1u : 0u) << r.lastError;
  if (c.accepted) {
    for (uint8_t s : r.pictures[0].y) ASSERT_EQ(s, 128);
    for (uint8_t s : r.pictures[0].u) ASSERT_EQ(s, 128);
  }
}

// Rows that use quarterPel also set layerId and verid 2, because the standard has no
// quarter-sample bit in a version 1 layer.
const VolCase kVolCases[] = {
    {"plain", VolSpec{}, true},
    {"layer_id_and_control", vol([](VolSpec& s) {
       s.layerId = true;
       s.controlParams = true;
     }),
     true},
    {"vbv_parameters", vol([](VolSpec& s) {
       s.controlParams = true;
       s.vbv = true;
     }),
     true},
    {"extended_par", vol([](VolSpec& s) { s.aspect = 0xF; }), true},
    {"verid2", vol([](VolSpec& s) {
       s.layerId = true;
       s.verid = 2;
     }),
     true},
    {"fixed_rate", vol([](VolSpec& s) {
       s.fixedRate = true;
       s.resolution = 30000;
     }),
     true},
    {"resync_markers_allowed", vol([](VolSpec& s) { s.resyncDisable = 0; }), true},
    {"size_not_multiple_of_16", vol([](VolSpec& s) {
       s.width = 40;
       s.height = 24;
     }),
     true},
    {"binary_shape", vol([](VolSpec& s) { s.shape = 1; }), false},
    {"interlaced", vol([](VolSpec& s) { s.interlaced = 1; }), false},
    {"obmc", vol([](VolSpec& s) { s.obmcDisable = 0; }), false},
    {"sprite", vol([](VolSpec& s) { s.sprite = 1; }), false},
    {"not_8_bit", vol([](VolSpec& s) { s.not8Bit = 1; }), false},
    {"mpeg_quant", vol([](VolSpec& s) { s.quantType = 1; }), false},
    {"quarter_pel", vol([](VolSpec& s) {
       s.layerId = true;
       s.verid = 2;
       s.quarterPel = 1;
     }),
     false},
    {"complexity_estimation", vol([](VolSpec& s) { s.complexityDisable = 0; }), false},
    {"data_partitioned", vol([](VolSpec& s) { s.dataPartitioned = 1; }), false},
    {"scalability", vol([](VolSpec& s) { s.scalability = 1; }), false},
    {"resolution_0", vol([](VolSpec& s) { s.resolution = 0; }), false},
    {"width_0", vol([](VolSpec& s) { s.width = 0; }), false},
    {"too_wide", vol([](VolSpec& s) { s.width = 4096; }), false},
};

INSTANTIATE_TEST_SUITE_P(Table, VolHeader, ::testing::ValuesIn(kVolCases),
                         [](const auto& c) { return std::string(c.param.name); });

// Writes only a layer and then whatever vops adds. With no sequence start in front, the first
// NextVOP call goes straight to the first VOP.
std::vector<uint8_t> withVop(std::function<void(BitWriter&)> vops, VolSpec vol = VolSpec{}) {
  BitWriter w;
  writeVol(w, vol);
  vops(w);
  w.stuff();
  return w.bytes();
}

TEST(VopHeader, QuantiserAndFcodeZeroAreUnparsable) {
  // The value 1 is the control: the two streams differ only in this field, so a refusal at 0 must
  // come from the quantiser.
  for (int quant : {0, 1}) {
    auto bytes = withVop([&](BitWriter& w) {
      vmtest::writeVopHeader(w, 0, 0, quant);
      vmtest::writeFlatIntraMbs(w, 4);
    });
    Parse p(bytes);
    EXPECT_EQ(p.parser.NextVOP(), quant != 0) << "quant " << quant;
  }
  // The forward code is tested on a P-VOP, so a good I-VOP goes first and must parse. The P-VOP
  // needs no macroblocks, since only its header is read here.
  for (int fcode : {0, 1}) {
    auto bytes = withVop([&](BitWriter& w) {
      vmtest::writeVopHeader(w, 0, 0, 5);
      vmtest::writeFlatIntraMbs(w, 4);
      vmtest::writeVopHeader(w, 1, 1, 5, fcode);
    });
    Parse p(bytes);
    ASSERT_TRUE(p.parser.NextVOP());
    bool second = p.parser.NextVOP();
    EXPECT_EQ(second, fcode != 0) << "fcode " << fcode;
  }
}

TEST(VopHeader, VopBeforeAnyLayerResynchronises) {
  BitWriter w;
  vmtest::writeVopHeader(w, 0, 0, 5);
  vmtest::writeFlatIntraMbs(w, 4);
  writeVol(w, VolSpec{});
  // Increment 1 instead of 0 is what tells this VOP from the dropped one in the check below.
  vmtest::writeVopHeader(w, 0, 1, 5);
  vmtest::writeFlatIntraMbs(w, 4);
  w.stuff();
  Parse p(w.bytes());
  ASSERT_TRUE(p.parser.NextVOP());
  EXPECT_EQ(p.parser.vop().ticks, 1);  // the first VOP was dropped
}

TEST(StartCodes, FoundAfterStrayBitsAndAcrossSequenceStarts) {
  BitWriter w;
  // Three loose bits put the data off byte alignment before the first start code.
  w.put(0x5, 3);  // stray bits
  w.put(0x00, 8);
  w.startCode(0xB0);
  w.put(3, 8);
  w.startCode(0xB0);
  w.put(3, 8);
  writeVol(w, VolSpec{});
  vmtest::writeVopHeader(w, 0, 0, 5);
  vmtest::writeFlatIntraMbs(w, 4);
  w.stuff();
  Parse p(w.bytes());
  // Each of the two sequence starts ends one NextVOP call with false. Callers must look at
  // lastResult to tell this from the end of the stream, and call again.
  EXPECT_FALSE(p.parser.NextVOP());
  EXPECT_EQ(p.parser.lastResult(), TVOPParser::Result::SequenceStart);
  EXPECT_FALSE(p.parser.NextVOP());
  EXPECT_EQ(p.parser.lastResult(), TVOPParser::Result::SequenceStart);
  EXPECT_FALSE(p.parser.endOfStream());
  EXPECT_EQ(p.parser.profileLevel(), 3);
  EXPECT_TRUE(p.parser.NextVOP());
}

TEST(StartCodes, FinalEndCodeNeedsNothingAfterIt) {
  auto bytes = withVop([](BitWriter& w) {
    vmtest::writeVopHeader(w, 0, 0, 5);
    vmtest::writeFlatIntraMbs(w, 4);
    w.startCode(0xB1);
  });
  // Not finite: a reader that looked past the end would wait for ever.
  auto p = std::make_shared<Parse>(bytes, false);
  // The parse runs on its own thread so that a hang becomes a failed test. The lambda holds its
  // own share of the parser, which keeps it alive while the thread uses it.
  auto done = std::async(std::launch::async, [p] {
    bool first = p->parser.NextVOP();
    bool second = p->parser.NextVOP();
    return first && !second && p->parser.lastResult() == TVOPParser::Result::EndOfStream;
  });
  if (done.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
    // Abort has to come before the wait. Otherwise done.wait(), or the destructor of the async
    // future, would block on a parser that is still waiting for data.
    p->parser.abort();
    done.wait();
    FAIL() << "the parser waited for data after the end code";
  }
  EXPECT_TRUE(done.get());
  EXPECT_TRUE(p->parser.endOfStream());
}

TEST(TimeBase, GovAndModuloSecondsAddUp) {
  auto bytes = withVop([](BitWriter& w) {
    w.startCode(0xB3);
    w.put(0, 5);
    w.put(1, 6);  // 1 minute
    w.bit(1);
    w.put(2, 6);  // 2 seconds
    w.put(1, 1);
    w.put(0, 1);
    // The I-VOP header field by field: type 0, no extra seconds, marker, increment 5 in 4 bits,
    // marker, coded, DC threshold 0, quantiser 5.
    w.startCode(0xB6);
    w.put(0, 2);
    w.bit(0);
    w.bit(1);
    w.put(5, 4);
    w.bit(1);
    w.bit(1);
    w.put(0, 3);
    w.put(5, 5);
    vmtest::writeFlatIntraMbs(w, 4);
    vmtest::writeVopHeader(w, 1, 3, 5, 1, /*seconds=*/1);
    for (int i = 0; i < 4; ++i) w.bit(1);  // four not-coded macroblocks
  });
  Parse p(bytes);
  ASSERT_TRUE(p.parser.NextVOP());
  EXPECT_TRUE(p.parser.afterGov());
  EXPECT_EQ(p.parser.vop().ticks, 62 * 15 + 5);
  // 62 * 15 + 5 = 935 ticks, and 935 * 1000 / 15 = 62333.3 ms, rounded down.
  EXPECT_EQ(p.parser.displayTime(), 62333u);
  ASSERT_TRUE(p.parser.NextVOP());
  // The one modulo second is added to the GOV's 62 seconds; the I-VOP's 5 ticks are not carried
  // over.
  EXPECT_EQ(p.parser.vop().ticks, 63 * 15 + 3);
}

TEST(TimeBase, TableGivesEachVopItsSumAndRepeatsTheLastDelta) {
  auto bytes = withVop([](BitWriter& w) {
    vmtest::writeVopHeader(w, 0, 0, 5);
    vmtest::writeFlatIntraMbs(w, 4);
    for (int k = 1; k < 5; ++k) {
      vmtest::writeVopHeader(w, 1, k, 5);
      for (int i = 0; i < 4; ++i) w.bit(1);
    }
  });
  Parse p(bytes);
  unsigned long table[3] = {6000, 6000, 6000};
  p.parser.setTimeTable(3, 90000, table);
  // Each value is the running sum of ticks turned into ms, with the first delta already counted
  // for the first VOP. The fifth is 5 * 6000 / 90000 s = 333 ms; adding up rounded steps of 66
  // would drift to 330. Entries four and five reuse the last delta.
  const uint32_t expect[5] = {66, 133, 200, 266, 333};
  for (int k = 0; k < 5; ++k) {
    ASSERT_TRUE(p.parser.NextVOP()) << k;
    EXPECT_EQ(p.parser.displayTime(), expect[k]) << k;
    // With a table set, the table's time scale replaces the layer's resolution.
    EXPECT_EQ(p.parser.vop().resolution, 90000u);
  }
}

TEST(VopHeader, BVopsAreSkippedButKeepTheirTableEntry) {
  auto bytes = withVop([](BitWriter& w) {
    vmtest::writeVopHeader(w, 0, 0, 5);
    vmtest::writeFlatIntraMbs(w, 4);
    vmtest::writeVopHeader(w, 2, 1, 5, 1);  // B: header then junk
    // Junk in place of macroblocks: the B-VOP must be passed over without decoding its body.
    w.put(0x2A, 8);
    w.put(0x55, 8);
    vmtest::writeVopHeader(w, 1, 2, 5);
    for (int i = 0; i < 4; ++i) w.bit(1);
  });
  Parse p(bytes);
  unsigned long table[3] = {100, 200, 400};
  p.parser.setTimeTable(3, 1000, table);
  ASSERT_TRUE(p.parser.NextVOP());
  EXPECT_EQ(p.parser.vopType(), 0);
  ASSERT_TRUE(p.parser.NextVOP());
  EXPECT_EQ(p.parser.vopType(), 1);
  // 100 + 200 + 400: the skipped B-VOP used up the 200. Had it taken no entry, the P-VOP would
  // show at 300.
  EXPECT_EQ(p.parser.displayTime(), 700u);
  EXPECT_TRUE(p.parser.seenIVop());
}

// A group-of-VOP header with its time code.
void writeGov(BitWriter& w, int hours, int minutes, int seconds) {
  w.startCode(0xB3);
  w.put(hours, 5);
  w.put(minutes, 6);
  w.bit(1);
  w.put(seconds, 6);
  w.put(1, 1);  // closed
  w.put(0, 1);  // broken link
}

// An I-VOP header that carries no macroblocks, `seconds` on from the last.
void writeEmptyIVop(BitWriter& w, int seconds, int inc) {
  w.startCode(0xB6);
  w.put(0, 2);
  // Each one bit moves the time on by a second, and the zero after the loop ends the run.
  for (int i = 0; i < seconds; ++i) w.bit(1);
  w.bit(0);
  w.bit(1);
  // Four bits fit the default resolution of 15; a layer with another resolution would need another
  // width here.
  w.put(inc, 4);
  w.bit(1);
  w.bit(0);  // not coded
}

// The increment counts ticks within a second and a GOV time code is a time
// of the day: a VOP with an increment outside is refused; a GOV outside is
// refused and its VOP keeps the time base it had.
TEST(TimeBase, IncrementsAndTimeCodesOutsideTheirRangeAreRefused) {
  struct Case {
    const char* name;
    int resolution, inc, hours, minutes, seconds;  // hours < 0: no GOV
    bool table;
    int64_t ticks;  // of the VOP; -1 refused
  };
  // The refused values still fit their bit fields, such as 15 in 4 bits or 60 in 6, so only a
  // range check can catch them. A refused GOV leaves the base at 0, so its VOP has just its own 3
  // ticks.
  const Case cases[] = {
      {"increment 14 of 15", 15, 14, -1, 0, 0, false, 14},
      {"increment 15 of 15", 15, 15, -1, 0, 0, false, -1},
      {"increment 15 of 15, with a table", 15, 15, -1, 0, 0, true, -1},
      {"increment 1 of 1", 1, 1, -1, 0, 0, false, -1},
      {"increment 0 of 1", 1, 0, -1, 0, 0, false, 0},
      {"GOV 23:59:59", 15, 3, 23, 59, 59, false, 86399 * 15 + 3},
      {"GOV minute 60", 15, 3, 0, 60, 0, false, 3},
      {"GOV second 60", 15, 3, 0, 0, 60, false, 3},
      {"GOV hour 24", 15, 3, 24, 0, 0, false, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VolSpec vol;
    vol.resolution = c.resolution;
    // Resolution 1 still gets a one-bit field, which makes an increment of 1 possible to write but
    // out of range.
    int bits = 1;
    while ((1 << bits) < c.resolution) ++bits;
    auto bytes = withVop(
        [&](BitWriter& w) {
          if (c.hours >= 0) {
            writeGov(w, c.hours, c.minutes, c.seconds);
            w.stuff();
          }
          vmtest::writeVopHeader(w, 0, c.inc, 5, 1, 0, bits);
          vmtest::writeFlatIntraMbs(w, 4);
        },
        vol);
    Parse p(bytes);
    unsigned long table[1] = {3000};
    if (c.table) p.parser.setTimeTable(1, 90000, table);
    ASSERT_EQ(p.parser.NextVOP(), c.ticks >= 0);
    if (c.ticks >= 0) {
      EXPECT_EQ(p.parser.vop().ticks, c.ticks);
    }
  }
}

// Every VOP an hour after the last: the clock climbs to just under the
// point where ms would leave 31 bits; the VOP beyond it is refused and the
// time starts again, so the display time never wraps.
TEST(TimeBase, HourLongStepsNeverWrapTheClock) {
  auto bytes = withVop([](BitWriter& w) {
    // 1300 VOPs make two full climbs of 597, each with its last VOP refused, and a third climb of
    // 106.
    for (int k = 0; k < 1300; ++k) writeEmptyIVop(w, 3600, 0);
  });
  Parse p(bytes);
  int accepted = 0, restarts = 0;
  uint32_t last = 0, highest = 0;
  // A refused VOP does not end this loop: NextVOP passes over it and returns the next good one.
  while (p.parser.NextVOP()) {
    const uint32_t t = p.parser.displayTime();
    // The display time falls only where the clock starts again, so this counts the restarts.
    if (t < last) ++restarts;
    last = t;
    highest = std::max(highest, t);
    ++accepted;
  }
  EXPECT_EQ(accepted, 1298);  // the 597th VOP of each climb is refused
  EXPECT_EQ(restarts, 2);
  // 596 hours are 2,145,600,000 ms, just below 2^31 = 2,147,483,648; one more hour would pass it.
  EXPECT_EQ(highest, 596u * 3600 * 1000);
  // A longer run of ones is no header at all.
  bytes = withVop([](BitWriter& w) { writeEmptyIVop(w, 3601, 0); });
  Parse q(bytes);
  EXPECT_FALSE(q.parser.NextVOP());
}

// A time table steps no further than the stream may: an hour per VOP.
TEST(TimeBase, TableStepsAreBoundedLikeTheStream) {
  auto bytes = withVop([](BitWriter& w) {
    for (int k = 0; k < 100; ++k) writeEmptyIVop(w, 0, 1);
  });
  Parse p(bytes);
  // At 90000 ticks per second this delta is over 13 hours, so each step must be cut to 3600
  // seconds.
  std::vector<unsigned long> table(100, 0xFFFFFFFFul);
  p.parser.setTimeTable(table.size(), 90000, table.data());
  for (uint32_t k = 1; k <= 100; ++k) {
    ASSERT_TRUE(p.parser.NextVOP()) << k;
    // The increment of 1 in the stream plays no part; the hundredth VOP shows at 360,000,000 ms.
    EXPECT_EQ(p.parser.displayTime(), k * 3600 * 1000) << k;
  }
}

TEST(BitReader, PeeksWithoutWaitingAndCountsRealBits) {
  std::vector<uint8_t> bytes = {0xA5, 0x0F};
  Parse p(bytes, true);
  EXPECT_EQ(p.parser.showBits(4), 0xAu);
  // Still 16, as showBits does not consume what it returns.
  EXPECT_EQ(p.parser.bitsInHand(), 16);
  EXPECT_EQ(p.parser.showBits(24), 0xA50F00u);  // beyond the data: zeros
  EXPECT_EQ(p.parser.getBits(12), 0xA50);
  // A read that cannot be met in full returns -1 and takes nothing, so the last four bits are
  // still there for the next call.
  EXPECT_EQ(p.parser.getBits(8), -1);  // only 4 bits left
  EXPECT_EQ(p.parser.getBits(4), 0xF);
}

}  // namespace
