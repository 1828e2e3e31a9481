#include "mpeg4vlc/vlc_tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace mpeg4vlc;

namespace {

// A binary decode tree; leaves carry the symbol number.
struct Tree {
  struct Node {
    int child[2] = {-1, -1};
    int symbol = -1;
  };
  std::vector<Node> nodes;
  std::string error;

  Tree() { nodes.resize(1); }

  void add(uint32_t code, int len, int symbol) {
    int n = 0;
    for (int b = len - 1; b >= 0; --b) {
      if (nodes[n].symbol >= 0) {
        error = "code of symbol " + std::to_string(symbol) + " extends symbol " + std::to_string(nodes[n].symbol);
        return;
      }
      const int bit = (code >> b) & 1;
      if (nodes[n].child[bit] < 0) {
        nodes[n].child[bit] = static_cast<int>(nodes.size());
        nodes.push_back(Node{});
      }
      n = nodes[n].child[bit];
    }
    if (nodes[n].symbol >= 0 || nodes[n].child[0] >= 0 || nodes[n].child[1] >= 0)
      error = "code of symbol " + std::to_string(symbol) + " is a prefix of another";
    nodes[n].symbol = symbol;
  }

  // Unused branches, each as the bit string leading to it.
  std::vector<std::string> holes() const {
    std::vector<std::string> out;
    walk(0, "", out);
    return out;
  }
  void walk(int n, const std::string& path, std::vector<std::string>& out) const {
    if (nodes[n].symbol >= 0) return;
    for (int b = 0; b < 2; ++b) {
      const std::string p = path + char('0' + b);
      if (nodes[n].child[b] < 0)
        out.push_back(p);
      else
        walk(nodes[n].child[b], p, out);
    }
  }

  // Decodes one symbol from bits starting at pos; -1 on a hole.
  int decode(const std::vector<int>& bits, size_t& pos) const {
    int n = 0;
    while (nodes[n].symbol < 0) {
      if (pos >= bits.size()) return -1;
      n = nodes[n].child[bits[pos++]];
      if (n < 0) return -1;
    }
    return nodes[n].symbol;
  }
};

template <size_t N>
Tree treeOf(const VlcCode (&codes)[N]) {
  Tree t;
  for (size_t i = 0; i < N; ++i) t.add(codes[i].code, codes[i].len, static_cast<int>(i));
  return t;
}

Tree tcoefTree(const TcoefCode* table) {
  Tree t;
  for (int i = 0; i < kTcoefCount; ++i) t.add(table[i].code, table[i].len, i);
  t.add(kTcoefEscape.code, kTcoefEscape.len, kTcoefCount);
  return t;
}

}  // namespace

// Every table is prefix-free and leaves unused exactly the branches the
// standard leaves unused (mostly the all-zero ones that would emulate a start
// code).
TEST(Mpeg4Vlc, TablesArePrefixFreeWithTheStandardsHoles) {
  struct Case {
    const char* name;
    Tree tree;
    std::set<std::string> holes;
  };
  VlcCode mcbpcI[9];
  for (int t = 0; t < 2; ++t)
    for (int c = 0; c < 4; ++c) mcbpcI[t * 4 + c] = kMcbpcI[t][c];
  mcbpcI[8] = kMcbpcIStuffing;
  VlcCode mcbpcP[21];
  for (int t = 0; t < 5; ++t)
    for (int c = 0; c < 4; ++c) mcbpcP[t * 4 + c] = kMcbpcP[t][c];
  mcbpcP[20] = kMcbpcPStuffing;

  std::vector<Case> cases;
  cases.push_back({"intra tcoef", tcoefTree(kIntraTcoef), {"000000000"}});
  cases.push_back({"inter tcoef", tcoefTree(kInterTcoef), {"000000000"}});
  cases.push_back({"mcbpc I", treeOf(mcbpcI), {"000000000", "00000001", "0000001"}});
  cases.push_back({"mcbpc P", treeOf(mcbpcP), {"000000000"}});
  cases.push_back({"cbpy", treeOf(kCbpy), {"00000"}});
  cases.push_back({"mvd", treeOf(kMvd), {"00000000000"}});
  cases.push_back({"dc size luma", treeOf(kDcSizeLuma), {"00000000000"}});
  cases.push_back({"dc size chroma", treeOf(kDcSizeChroma), {"000000000000"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.tree.error, "");
    const auto holes = c.tree.holes();
    EXPECT_EQ(std::set<std::string>(holes.begin(), holes.end()), c.holes);
  }
}

TEST(Mpeg4Vlc, CoefficientTablesCoverEachEventOnce) {
  for (bool intra : {true, false}) {
    SCOPED_TRACE(intra ? "intra" : "inter");
    const TcoefCode* table = intra ? kIntraTcoef : kInterTcoef;
    std::set<std::tuple<int, int, int>> seen;
    int lastOne = 0;
    for (int i = 0; i < kTcoefCount; ++i) {
      const TcoefCode& c = table[i];
      EXPECT_TRUE(seen.insert({c.last, c.run, c.level}).second) << i;
      EXPECT_GE(c.level, 1);
      lastOne += c.last;
      EXPECT_EQ(tcoefIndex(intra, c.last, c.run, c.level), i);
      // Levels of a run are contiguous from 1.
      if (c.level > 1) {
        EXPECT_GE(tcoefIndex(intra, c.last, c.run, c.level - 1), 0);
      }
    }
    EXPECT_EQ(lastOne, intra ? 35 : 44);
    EXPECT_EQ(tcoefIndex(intra, 0, 0, 28), -1);
    EXPECT_EQ(tcoefIndex(intra, 1, 41, 1), -1);
  }
}

// LMAX and RMAX as the standard tabulates them for escape modes 1 and 2.
TEST(Mpeg4Vlc, LmaxRmaxMatchTheStandardTables) {
  struct Row {
    bool intra;
    int last;
    std::vector<int> lmaxByRun;    // runs 0..
    std::vector<int> rmaxByLevel;  // levels 1..
  };
  const std::vector<Row> rows = {
      {true, 0, {27, 10, 5, 4, 3, 3, 3, 3, 2, 2, 1, 1, 1, 1, 1}, {14, 9, 7, 3, 2, 1, 1, 1, 1, 1, 0, 0, 0, 0,
                                                                  0,  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {true, 1, {8, 3, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, {20, 6, 1, 0, 0, 0, 0, 0}},
      {false,
       0,
       {12, 6, 4, 3, 3, 3, 3, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
       {26, 10, 6, 2, 1, 1, 0, 0, 0, 0, 0, 0}},
      {false,
       1,
       {3, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
        1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
       {40, 1, 0}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.intra ? "intra" : "inter") + " last " + std::to_string(r.last));
    const std::vector<int>& lmax = r.lmaxByRun;
    for (size_t run = 0; run < lmax.size(); ++run)
      EXPECT_EQ(tcoefLmax(r.intra, r.last, static_cast<int>(run)), lmax[run]) << "run " << run;
    EXPECT_EQ(tcoefLmax(r.intra, r.last, static_cast<int>(lmax.size())), 0);
    for (size_t lv = 0; lv < r.rmaxByLevel.size(); ++lv)
      EXPECT_EQ(tcoefRmax(r.intra, r.last, static_cast<int>(lv + 1)), r.rmaxByLevel[lv]) << "level " << lv + 1;
    EXPECT_EQ(tcoefRmax(r.intra, r.last, static_cast<int>(r.rmaxByLevel.size() + 1)), -1);
  }
}

// Random coefficient events coded with the tables (escape where needed) come
// back the same through the decode tree.
TEST(Mpeg4Vlc, CoefficientEventsRoundTripThroughDecodeTree) {
  std::mt19937 rng(7);
  for (bool intra : {true, false}) {
    const TcoefCode* table = intra ? kIntraTcoef : kInterTcoef;
    const Tree tree = tcoefTree(table);
    std::vector<int> bits;
    std::vector<int> sent;
    for (int k = 0; k < 2000; ++k) {
      const int i = static_cast<int>(rng() % kTcoefCount);
      sent.push_back(i);
      for (int b = table[i].len - 1; b >= 0; --b) bits.push_back((table[i].code >> b) & 1);
      bits.push_back(static_cast<int>(rng() & 1));  // sign
    }
    size_t pos = 0;
    for (int want : sent) {
      ASSERT_EQ(tree.decode(bits, pos), want);
      ++pos;
    }
    EXPECT_EQ(pos, bits.size());
  }
}

TEST(Mpeg4Vlc, ScansArePermutationsStartingAtDc) {
  for (const uint8_t* scan : {kZigzagScan, kAltHorizontalScan, kAltVerticalScan}) {
    std::vector<int> v(scan, scan + 64);
    EXPECT_EQ(v.front(), 0);
    EXPECT_EQ(v.back(), 63);
    std::sort(v.begin(), v.end());
    std::vector<int> want(64);
    std::iota(want.begin(), want.end(), 0);
    EXPECT_EQ(v, want);
  }
  // The alternate scans favour the first row (horizontal) or column (vertical).
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(kAltHorizontalScan[i], i);
    EXPECT_EQ(kAltVerticalScan[i], 8 * i);
  }
  // The zigzag walks anti-diagonals: each step moves to an adjacent diagonal or
  // stays on one.
  for (int i = 1; i < 64; ++i) {
    const int d0 = kZigzagScan[i - 1] / 8 + kZigzagScan[i - 1] % 8;
    const int d1 = kZigzagScan[i] / 8 + kZigzagScan[i] % 8;
    EXPECT_LE(std::abs(d1 - d0), 1);
  }
}

TEST(Mpeg4Vlc, SmallHelpers) {
  for (int dq : {-2, -1, 1, 2}) EXPECT_EQ(dquantValue(dquantCode(dq)), dq);
  EXPECT_EQ(dquantCode(0), -1);
  EXPECT_EQ(dquantCode(3), -1);
  // cbpy of an inter macroblock codes the inverted pattern.
  EXPECT_EQ(cbpyCode(15, true).len, 2);
  EXPECT_EQ(cbpyCode(0, false).len, 2);
  struct {
    int qp, luma, chroma;
  } dc[] = {{1, 8, 8}, {4, 8, 8}, {5, 10, 9}, {8, 16, 10}, {9, 17, 11}, {24, 32, 18}, {25, 34, 19}, {31, 46, 25}};
  for (auto& c : dc) {
    EXPECT_EQ(dcScaler(c.qp, true), c.luma) << c.qp;
    EXPECT_EQ(dcScaler(c.qp, false), c.chroma) << c.qp;
  }
}
