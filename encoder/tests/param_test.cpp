#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <unistd.h>

#include "vidraft/param_set.h"
#include "vytest/temp_folder.h"

namespace {

std::string writeTemp(const std::string& text) {
  std::string path = vytest::ProgramTempFolder("vy_enc_test") + "/paramXXXXXX";
  char* name = path.data();
  const int fd = mkstemp(name);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  return name;
}

const char* kRecordA = "2 1 3 26000 4 170 30 3 16\n3 1 3 1 4 5\n22 91 60 155 420 2200\nOK\n";
const char* kRecordB = "2 1 4 44000 6 100 20 3 12\n2 1 2 1 3 4\n21 90 61 150 400 2100\nOK\n";

}  // namespace

TEST(ParamFile, ReadsValidatesAndRejects) {
  struct Case {
    const char* name;
    std::string text;
    int count;
  };
  const std::string longLine = "// " + std::string(300, 'x') + "\n";
  const std::vector<Case> cases = {
      {"one record with comments", "// header\n/ more\n1\n/ note\n" + std::string(kRecordA), 1},
      {"comment and empty lines inside",
       "2\n2 1 3 26000 4 170 30 3 16\n\n// c\n3 1 3 1 4 5\n22 91 60 155 420 2200\nOK\n\n" + std::string(kRecordB), 2},
      {"CR LF line ends", "1\r\n2 1 3 26000 4 170 30 3 16\r\n3 1 3 1 4 5\r\n22 91 60 155 420 2200\r\nOK\r\n", 1},
      {"count says 2, one record", "2\n" + std::string(kRecordA), -2},
      {"missing OK", "1\n2 1 3 26000 4 170 30 3 16\n3 1 3 1 4 5\n22 91 60 155 420 2200\nNO\n", -2},
      {"too few values", "1\n2 1 3 26000 4 170 30 3\n3 1 3 1 4 5\n22 91 60 155 420 2200\nOK\n", -2},
      {"too many values", "1\n2 1 3 26000 4 170 30 3 16 9\n3 1 3 1 4 5\n22 91 60 155 420 2200\nOK\n", -2},
      {"not a number", "1\n2 1 3 26k00 4 170 30 3 16\n3 1 3 1 4 5\n22 91 60 155 420 2200\nOK\n", -2},
      {"unknown size code", "1\n2 1 7 26000 4 170 30 3 16\n3 1 3 1 4 5\n22 91 60 155 420 2200\nOK\n", -2},
      {"zero bit rate", "1\n2 1 3 0 4 170 30 3 16\n3 1 3 1 4 5\n22 91 60 155 420 2200\nOK\n", -2},
      {"zero buffer", "1\n2 1 3 26000 0 170 30 3 16\n3 1 3 1 4 5\n22 91 60 155 420 2200\nOK\n", -2},
      {"zero interval", "1\n2 1 3 26000 4 170 30 3 16\n0 1 3 1 4 5\n22 91 60 155 420 2200\nOK\n", -2},
      {"line of 256 characters", "1\n" + longLine + kRecordA, -2},
      {"negative count", "-1\n", -2},
      {"empty file", "", -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = writeTemp(c.text);
    int count = 99;
    const auto recs = readParamFile(&count, path.c_str());
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(recs.size(), static_cast<size_t>(c.count > 0 ? c.count : 0));
    unlink(path.c_str());
  }
  int count = 0;
  EXPECT_TRUE(readParamFile(&count, "/nonexistent/dir/vy_enc.dat").empty());
  EXPECT_EQ(count, -1);
}

TEST(ParamFile, ParameterSetChoosesFirstMatchAndDerives) {
  const std::string path = writeTemp("2\n" + std::string(kRecordB) + kRecordA);
  TEncParamSet ps(2, 1, path.c_str());
  EXPECT_EQ(ps.errorCode(), 0);
  EXPECT_TRUE(ps.recordChosen());
  // The first record wins; the third line is c0 c1 c2 c3 c4 c5.
  EXPECT_EQ(ps.sizeCode, 4);
  EXPECT_EQ(ps.width, 176);
  EXPECT_EQ(ps.mbCount, 99);
  EXPECT_EQ(ps.bitRate, 44000);
  EXPECT_EQ(ps.rateClass, 3);
  EXPECT_EQ(ps.bufferBits, 6 * 16384);
  EXPECT_EQ(ps.initialBits, 100 * 6 * 16384 / 255);
  EXPECT_EQ(ps.bitsPerTick, 44000 / vidraft::kTicksPerSecond);
  EXPECT_EQ(ps.c0, 21);
  EXPECT_EQ(ps.c1, 90);
  EXPECT_EQ(ps.c2, 61);
  EXPECT_EQ(ps.c3, 150);
  EXPECT_EQ(ps.c4, 400);
  EXPECT_EQ(ps.c5, 2100);
  EXPECT_EQ(ps.i0, 2);
  unlink(path.c_str());

  TEncParamSet none(5, 5, path.c_str());  // file gone
  EXPECT_EQ(none.errorCode(), -1);
  EXPECT_STREQ(none.errorText(), "Cannot Find Parameter File.");
  EXPECT_EQ(none.width, 128);
  EXPECT_EQ(none.height, 96);
  EXPECT_EQ(none.bitRate, 64000);
  EXPECT_EQ(none.bufferBits, 163840);
  EXPECT_EQ(none.initialBits, 109226);

  const std::string bad = writeTemp("2\n" + std::string(kRecordA));
  TEncParamSet corrupt(2, 1, bad.c_str());
  EXPECT_EQ(corrupt.errorCode(), -2);
  EXPECT_STREQ(corrupt.errorText(), "Parameter File is Corrupted.");
  EXPECT_FALSE(corrupt.recordChosen());
  unlink(bad.c_str());
}

// Every key the converter can form has a record with the size code of its
// picture size in the shipped file.
TEST(ParamFile, ShippedFileCoversEveryConverterKey) {
  const std::string path = std::string(VY_SOURCE_DIR) + "/data/vy_enc.dat";
  int count = 0;
  const auto recs = readParamFile(&count, path.c_str());
  ASSERT_GT(count, 0);
  struct Use {
    int width, height, rate, code;
  };
  // Mail and short streaming at 26,000 bit/s at every size; download at
  // 44,000 (128x96, 176x144) and 32,000 (96x80).
  const Use uses[] = {{96, 80, 26000, 10}, {128, 96, 26000, 3}, {176, 144, 26000, 4},
                      {96, 80, 32000, 10}, {128, 96, 44000, 3}, {176, 144, 44000, 4}};
  for (const Use& u : uses) {
    for (int quality = 0; quality <= 2; ++quality) {
      const int k = u.width >= 176 ? 63 : u.width <= 96 ? 95 : -1;
      const unsigned mode = static_cast<unsigned>((u.rate / 8000 + k) * 16 - quality + 2);
      const int key1 = static_cast<int>(mode >> 4), key2 = static_cast<int>(mode & 15);
      SCOPED_TRACE(testing::Message() << u.width << "x" << u.height << " " << u.rate << " q" << quality);
      TEncParamSet ps(key1, key2, path.c_str());
      EXPECT_EQ(ps.errorCode(), 0);
      ASSERT_TRUE(ps.recordChosen());
      EXPECT_EQ(ps.sizeCode, u.code);
      EXPECT_EQ(ps.width, u.width);
      EXPECT_EQ(ps.height, u.height);
      EXPECT_EQ(ps.bitRate, u.rate);
    }
  }
}
