// Processor features: one detection for the whole process, and the level of
// instruction-set extensions the vector routines may use.
//
// Every routine that has a vector form asks cpuHas() for the level it needs
// each time it chooses, so a lower level set later (the VY_CPU_LEVEL
// environment variable at start-up, or setCpuLevel from a test) takes effect
// at once.  Tests run each vector routine at every level this machine has
// where its form changes, and compare it with its plain twin.
#pragma once

#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <vector>

namespace vy {

// Levels in the order each one includes those below it.  None runs the plain
// forms only (or, for routines written for the processor's baseline without a
// plain twin, that baseline).
enum class CpuLevel : int { None = 0, Sse2, Ssse3, Sse41, Avx, Avx2 };

// The highest level this processor (and the system, for the wide registers)
// supports; detected once.
CpuLevel detectedCpuLevel();

// "none", "sse2", "ssse3", "sse4.1", "avx", "avx2".
const char* cpuLevelName(CpuLevel level);
// The level a name spells (case-insensitive; "sse41" also serves); false for
// anything else.
bool parseCpuLevel(const char* name, CpuLevel* level);

// The highest level the process may use: the detected one, or a lower one
// that VY_CPU_LEVEL names (a name it does not know is reported on stderr
// and left out).  The level in force starts here.
CpuLevel highestCpuLevel();

// Sets the level in force, at most the highest one; returns the level in
// force before.
CpuLevel setCpuLevel(CpuLevel level);

// Every level from None up to the highest one, lowest first.
std::vector<CpuLevel> availableCpuLevels();

// The function-1 identification results of the processor: the highest
// standard function and the feature flags in edx (both 0 without the
// identification instruction).
struct CpuIdentity {
  unsigned maxLeaf = 0;
  unsigned features = 0;
};
CpuIdentity cpuIdentity();

namespace detail {
// -1 until the first question; then the level in force.
extern std::atomic<int> gCpuLevel;
CpuLevel initCpuLevel();
}  // namespace detail

// The level in force.
inline CpuLevel cpuLevel() {
  const int l = detail::gCpuLevel.load(std::memory_order_relaxed);
  return l < 0 ? detail::initCpuLevel() : static_cast<CpuLevel>(l);
}
inline bool cpuHas(CpuLevel level) { return cpuLevel() >= level; }

// Holds a level for the life of a scope and restores the one before.
class ScopedCpuLevel {
public:
  explicit ScopedCpuLevel(CpuLevel level) : before_(setCpuLevel(level)) {}
  ~ScopedCpuLevel() { setCpuLevel(before_); }
  ScopedCpuLevel(const ScopedCpuLevel&) = delete;
  ScopedCpuLevel& operator=(const ScopedCpuLevel&) = delete;

private:
  CpuLevel before_;
};

// Runs f(level) with that level in force at every level this machine has,
// None (the plain forms) first, so each routine meets every dispatch
// boundary.  The level before is restored after.
template <class F>
void forEachCpuLevel(F&& f) {
  for (CpuLevel level : availableCpuLevels()) {
    ScopedCpuLevel at(level);
    f(level);
  }
}

}  // namespace vy
