// Optional diagnostic text logs of the encoder: per-picture macroblock maps
// (KtxEncL2.txt) and one statistics line per picture (KtxEncL3.txt).
#pragma once

#include <cstdio>

#include "vop_state.h"

namespace vidraft {

// Opens path for writing as a new or emptied file without following a
// symbolic link planted at its place; null on failure.
FILE* openLogFile(const char* path);

class TLogOut {
public:
  explicit TLogOut(int bits);
  ~TLogOut();
  void setState(const VopState* s) { state_ = s; }
  void logFrame();
  void close();
  bool level2Open() const { return l2_ != nullptr; }
  bool level3Open() const { return l3_ != nullptr; }

private:
  FILE* l2_ = nullptr;
  FILE* l3_ = nullptr;
  int bits_;
  const VopState* state_ = nullptr;
};

}  // namespace vidraft
