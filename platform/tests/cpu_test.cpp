#include "platform/cpu.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

TEST(CpuLevel, NamesRoundTrip) {
  for (vy::CpuLevel l : {vy::CpuLevel::None, vy::CpuLevel::Sse2, vy::CpuLevel::Ssse3, vy::CpuLevel::Sse41,
                         vy::CpuLevel::Avx, vy::CpuLevel::Avx2}) {
    vy::CpuLevel back = vy::CpuLevel::None;
    ASSERT_TRUE(vy::parseCpuLevel(vy::cpuLevelName(l), &back)) << vy::cpuLevelName(l);
    EXPECT_EQ(back, l);
  }
  struct Case {
    const char* name;
    bool ok;
    vy::CpuLevel level;
  } cases[] = {{"AVX2", true, vy::CpuLevel::Avx2},
               {"sse41", true, vy::CpuLevel::Sse41},
               {"SSE4.1", true, vy::CpuLevel::Sse41},
               {"", false, {}},
               {"avx512", false, {}},
               {"sse", false, {}},
               {nullptr, false, {}}};
  for (const Case& c : cases) {
    vy::CpuLevel got = vy::CpuLevel::None;
    EXPECT_EQ(vy::parseCpuLevel(c.name, &got), c.ok) << (c.name ? c.name : "(null)");
    if (c.ok) {
      EXPECT_EQ(got, c.level) << c.name;
    }
  }
}

TEST(CpuLevel, SetLevelIsClampedAndRestored) {
  const vy::CpuLevel start = vy::cpuLevel();
  EXPECT_EQ(start, vy::highestCpuLevel());
  EXPECT_LE(vy::highestCpuLevel(), vy::detectedCpuLevel());
  const auto levels = vy::availableCpuLevels();
  ASSERT_FALSE(levels.empty());
  EXPECT_EQ(levels.front(), vy::CpuLevel::None);
  EXPECT_EQ(levels.back(), vy::highestCpuLevel());
  {
    vy::ScopedCpuLevel none(vy::CpuLevel::None);
    EXPECT_EQ(vy::cpuLevel(), vy::CpuLevel::None);
    EXPECT_TRUE(vy::cpuHas(vy::CpuLevel::None));
    EXPECT_FALSE(vy::cpuHas(vy::CpuLevel::Sse2));
    {
      // A level above what the machine has gives the highest it has.
      vy::ScopedCpuLevel high(vy::CpuLevel::Avx2);
      EXPECT_EQ(vy::cpuLevel(), vy::highestCpuLevel());
    }
    EXPECT_EQ(vy::cpuLevel(), vy::CpuLevel::None);
  }
  EXPECT_EQ(vy::cpuLevel(), start);

  // Every level the machine has is run, None first, each in force.
  std::vector<vy::CpuLevel> seen, inForce;
  vy::forEachCpuLevel([&](vy::CpuLevel l) {
    seen.push_back(l);
    inForce.push_back(vy::cpuLevel());
  });
  const std::vector<vy::CpuLevel> want = vy::availableCpuLevels();
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(want.front(), vy::CpuLevel::None);
  EXPECT_EQ(seen, want);
  EXPECT_EQ(inForce, want);
  EXPECT_EQ(vy::cpuLevel(), start);
}

#if defined(__x86_64__)
TEST(CpuLevel, EveryX86_64ProcessorHasSse2) {
  EXPECT_GE(vy::detectedCpuLevel(), vy::CpuLevel::Sse2);
  const vy::CpuIdentity id = vy::cpuIdentity();
  EXPECT_GE(id.maxLeaf, 1u);
  EXPECT_EQ((id.features >> 26) & 1, 1u);
}
#endif

// VY_CPU_LEVEL lowers the highest level, never raises it, and a name it
// does not know leaves the detected level.
TEST(CpuLevel, EnvironmentLowersTheHighestLevel) {
  const std::string detected = vy::cpuLevelName(vy::detectedCpuLevel());
  auto run = [](const std::string& value) {
    const std::string cmd = "VY_CPU_LEVEL='" + value + "' " VY_BIN_DIR "/vy-cpu-level 2>&1";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[256];
      while (fgets(buf, sizeof buf, p)) out += buf;
      pclose(p);
    }
    return out;
  };
  EXPECT_EQ(run("none"), "detected " + detected + "\nhighest none\nin force none\n");
  EXPECT_EQ(run("avx2"), "detected " + detected + "\nhighest " + detected + "\nin force " + detected + "\n");
  const std::string bad = run("fastest");
  EXPECT_NE(bad.find("VY_CPU_LEVEL=fastest is not a processor level"), std::string::npos) << bad;
  EXPECT_NE(bad.find("in force " + detected + "\n"), std::string::npos) << bad;
  if (vy::detectedCpuLevel() >= vy::CpuLevel::Sse2) {
    EXPECT_EQ(run("SSE2"), "detected " + detected + "\nhighest sse2\nin force sse2\n");
  }
}

}  // namespace
