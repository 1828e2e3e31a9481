// Prints the processor level detected, the highest one the process may use
// and the one in force: for the environment test, and for a look at a
// machine ("vy-cpu-level").
#include <cstdio>

#include "platform/cpu.h"

int main() {
  std::printf("detected %s\nhighest %s\nin force %s\n", vy::cpuLevelName(vy::detectedCpuLevel()),
              vy::cpuLevelName(vy::highestCpuLevel()), vy::cpuLevelName(vy::cpuLevel()));
  return 0;
}
