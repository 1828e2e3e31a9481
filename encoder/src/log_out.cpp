#include "log_out.h"

#include <fcntl.h>
#include <unistd.h>

#include "platform/msgbox.h"

namespace vidraft {

FILE* openLogFile(const char* path) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  FILE* f = ::fdopen(fd, "w");
  if (!f) ::close(fd);
  return f;
}

TLogOut::TLogOut(int bits) : bits_(bits) {
  if (bits_ & 2) {
    l2_ = openLogFile("KtxEncL2.txt");
    if (!l2_) vy::MessageBox(nullptr, "Cannot open log file 2.", "Class TLogOut Error", 0x1030);
  }
  if (bits_ & 4) {
    l3_ = openLogFile("KtxEncL3.txt");
    if (!l3_) {
      vy::MessageBox(nullptr, "Cannot open log file 3.", "Class TLogOut Error", 0x1030);
    } else {
      std::fputs(
          "No.  Frame  Skip  I  Sig    SNR   TotalBits   bmo0   EncTime   AveRate   FrameSAD     VBV1     VBV2  Stuff\n",
          l3_);
      std::fflush(l3_);
    }
  }
}

TLogOut::~TLogOut() { close(); }

void TLogOut::close() {
  if (l2_) std::fclose(l2_);
  if (l3_) std::fclose(l3_);
  l2_ = l3_ = nullptr;
}

void TLogOut::logFrame() {
  if (!state_) return;
  const VopState& s = *state_;
  if (l2_) {
    FILE* f = l2_;
    std::fprintf(f, "\n\n### Frame NO.(in):%3d  (Processed):%3d ###\n", s.cumulativeTicks, s.codedPictures);
    auto maps = [&](const char* title, auto first, auto second) {
      std::fputs(title, f);
      for (int r = 0; r < s.rows; ++r) {
        for (int c = 0; c < s.cols; ++c) first(s.index(c, r));
        std::fputs("        ", f);
        for (int c = 0; c < s.cols; ++c) second(s.index(c, r));
        std::fputs("\n", f);
      }
    };
    maps(
        "==== Macro Block Type ====            ==== Significant MacroBlock No.====\n",
        [&](int n) { std::fprintf(f, "  %1d", s.cls[n]); }, [&](int n) { std::fprintf(f, " %2d", s.sigNo[n]); });
    std::fputs("MBType 0:Sig. 1:Non-Sig. 2:Refresh 3:CBP0 4:Stat.\n", f);
    maps(
        "==== Mode ====                             ==== Criticality ====\n",
        [&](int n) {
          if (s.cls[n] == 1 || s.cls[n] == 4)
            std::fputs("  .", f);
          else
            std::fprintf(f, "  %1d", s.inter[n]);
        },
        [&](int n) { std::fprintf(f, "  %1d", s.crit[n]); });
    std::fputs("Mode 0:Intra 1:Mix\n", f);
    maps(
        "==== CBP ====                              ==== MBAI ====\n",
        [&](int n) {
          if (s.cls[n] == 4)
            std::fputs("  .", f);
          else
            std::fprintf(f, " %2u", static_cast<unsigned>(s.cbp[n]));
        },
        [&](int n) {
          if (s.cls[n] == 4)
            std::fputs("  .", f);
          else
            std::fprintf(f, " %2d", s.mbai[n]);
        });
    maps(
        "==== BMO ====                              ==== MQ ====\n", [&](int n) { std::fprintf(f, " %2d", s.bmo[n]); },
        [&](int n) { std::fprintf(f, " %2d", s.qp[n]); });
    std::fputs("==== VECTOR (X,Y) ====\n", f);
    for (int r = 0; r < s.rows; ++r) {
      for (int c = 0; c < s.cols; ++c) std::fprintf(f, " %3d,%3d", s.mvx[s.index(c, r)], s.mvy[s.index(c, r)]);
      std::fputs("\n", f);
    }
    std::fprintf(f, "== << Frame Bit Total :%d >> ==\n", s.lastBits);
    std::fflush(f);
  }
  if (l3_) {
    std::fprintf(l3_, "%4d  %4d    %2d  %1d %4d    %5.2f   %7d     %2d      %4d %8d    %5d    %8d %8d %6d\n",
                 s.codedPictures, s.cumulativeTicks, s.timeInterval, s.isI ? 1 : 0, s.significant,
                 static_cast<double>(s.psnr), s.lastBits, s.bmoIndex, s.codingTime, s.averageRate, s.frameSad,
                 s.vbvBefore, s.vbvAfter, s.stuffing);
    std::fflush(l3_);
  }
}

}  // namespace vidraft
