/*
 * Finds out once which vector instruction level the processor and system support, and lets an
 * environment variable lower it. The result is cached, while the level in force sits in an atomic
 * that starts at the highest allowed level and can be changed up to that limit.
 */
#include "platform/cpu.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define VY_HAVE_CPUID 1
#endif

namespace vy {
namespace detail {
// -1 means not decided yet; initCpuLevel replaces only that value.
std::atomic<int> gCpuLevel{-1};
}  // namespace detail

namespace {

// Indexed by the level's number, so the order must match the enum.
const char* const kNames[] = {"none", "sse2", "ssse3", "sse4.1", "avx", "avx2"};
constexpr int kLevels = static_cast<int>(sizeof kNames / sizeof kNames[0]);

struct Detected {
  CpuIdentity id;
  // What was detected; highest differs from it only when VY_CPU_LEVEL asks for less.
  CpuLevel level = CpuLevel::None;
  CpuLevel highest = CpuLevel::None;
};

#if VY_HAVE_CPUID
// The extended register state the system saves on a switch (XCR0).
unsigned long long extendedState() {
  unsigned lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (static_cast<unsigned long long>(hi) << 32) | lo;
}
#endif

CpuLevel levelFromProcessor(CpuIdentity& id) {
#if VY_HAVE_CPUID
  // __get_cpuid_max also checks that the identification instruction exists.
  id.maxLeaf = __get_cpuid_max(0, nullptr);
  if (id.maxLeaf == 0) return CpuLevel::None;
  unsigned a = 0, b = 0, c = 0, d = 0;
  __cpuid(1, a, b, c, d);
  id.features = d;
  const bool sse2 = (d >> 26) & 1, sse3 = c & 1, ssse3 = (c >> 9) & 1, sse41 = (c >> 19) & 1;
  // AVX needs the processor's support and the system saving the SSE and AVX
  // register state (OSXSAVE, then XCR0 bits 1 and 2).
  const bool avx = ((c >> 28) & 1) && ((c >> 27) & 1) && (extendedState() & 6) == 6;
  bool avx2 = false;
  if (id.maxLeaf >= 7) {
    __cpuid_count(7, 0, a, b, c, d);
    avx2 = (b >> 5) & 1;
  }
  // Levels build on each other, so the first missing feature decides: SSE4.1 without SSSE3 counts
  // as Sse2.
  if (!sse2) return CpuLevel::None;
  if (!sse3 || !ssse3) return CpuLevel::Sse2;
  if (!sse41) return CpuLevel::Ssse3;
  if (!avx) return CpuLevel::Sse41;
  return avx2 ? CpuLevel::Avx2 : CpuLevel::Avx;
#else
  (void)id;
  return CpuLevel::None;
#endif
}

const Detected& detected() {
  // Initialised once even when threads arrive together, so later changes to the environment have
  // no effect.
  static const Detected once = [] {
    Detected r;
    r.level = levelFromProcessor(r.id);
    r.highest = r.level;
    if (const char* env = std::getenv("VY_CPU_LEVEL"); env && *env) {
      CpuLevel asked;
      // With avx detected, asking for sse2 gives sse2, while avx2 changes nothing.
      if (!parseCpuLevel(env, &asked))
        std::fprintf(stderr, "VY_CPU_LEVEL=%s is not a processor level; using %s\n", env, cpuLevelName(r.level));
      else if (asked < r.highest)
        r.highest = asked;
    }
    return r;
  }();
  return once;
}

}  // namespace

namespace detail {
CpuLevel initCpuLevel() {
  int expected = -1;
  // Exchanges only against -1, so a level that another thread stored meanwhile is kept and
  // returned.
  gCpuLevel.compare_exchange_strong(expected, static_cast<int>(detected().highest), std::memory_order_relaxed);
  return static_cast<CpuLevel>(gCpuLevel.load(std::memory_order_relaxed));
}
}  // namespace detail

CpuLevel detectedCpuLevel() { return detected().level; }

CpuLevel highestCpuLevel() { return detected().highest; }

CpuIdentity cpuIdentity() { return detected().id; }

const char* cpuLevelName(CpuLevel level) {
  const int i = static_cast<int>(level);
  return i >= 0 && i < kLevels ? kNames[i] : "unknown";
}

bool parseCpuLevel(const char* name, CpuLevel* level) {
  if (!name) return false;
  for (int i = 0; i < kLevels; ++i)
    if (strcasecmp(name, kNames[i]) == 0) {
      *level = static_cast<CpuLevel>(i);
      return true;
    }
  if (strcasecmp(name, "sse41") == 0) {
    *level = CpuLevel::Sse41;
    return true;
  }
  return false;
}

// Returns the former level so that a caller can restore it. Requests are clamped: with a highest
// level of Sse41, asking for Avx2 sets Sse41.
CpuLevel setCpuLevel(CpuLevel level) {
  const CpuLevel before = cpuLevel();
  const CpuLevel highest = highestCpuLevel();
  if (level > highest) level = highest;
  if (level < CpuLevel::None) level = CpuLevel::None;
  detail::gCpuLevel.store(static_cast<int>(level), std::memory_order_relaxed);
  return before;
}

// Lists the levels setCpuLevel accepts unchanged, lowest first, beginning with None.
std::vector<CpuLevel> availableCpuLevels() {
  std::vector<CpuLevel> levels;
  for (int i = 0; i <= static_cast<int>(highestCpuLevel()); ++i) levels.push_back(static_cast<CpuLevel>(i));
  return levels;
}

}  // namespace vy
