// TPictureCoder: codes the pictures of one elementary stream, one call a
// picture, on the caller's thread.  It owns the coding state (bit writer,
// VOP state, motion search, quantiser, rate control and buffer model) and
// works on the pictures of a TFrameBuffer; the encoder thread only hands
// pictures over, takes the settings to it and delivers what it writes.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "bit_writer.h"
#include "log_out.h"
#include "motion_search.h"
#include "platform/types.h"
#include "quantizer.h"
#include "rate_control.h"
#include "vidraft/frame_buffer.h"
#include "vidraft/param_set.h"
#include "vop_state.h"

namespace vidraft {

struct TWatermarkCtx;

// What is fixed for the whole stream.
struct CoderSetup {
  int mode = 0;                // the encoder's mode word (low four bits: 2 smooths busy pictures)
  bool timeFromState = false;  // stream time from the coded ticks, not the clock
  int increment = 1001, resolution = 30000;
  int meRange = 0;       // rings of the motion search; 0 its default
  int fixBmo = -1;       // the fixed BMO index at the start (-1 none)
  int logBits = 0;       // diagnostic logs
  int ringCapacity = 0;  // bytes the output ring holds (a picture's limit); 0 no ring, no stuffing
  DWORD startTick = 0;   // the stream's start on the tick clock
};

// The settings of one picture, read once before it is coded.
struct PictureSettings {
  bool allIntra = false, noMC = false, allSig = false, backSepa = true, acPred = false;
  bool frameSkipAdjustment = true, timeFromState = false, yuvFile = false, calcSnr = false;
  int fixBmo = -1, fixQpI = -1, fixQpP = -1;
  int refreshSeconds = 30;
};

struct PictureRequest {
  PictureSettings settings;
  bool writeHeaders = false;  // stream headers before this picture
  bool resetState = false;    // time and rate control start again
  bool refresh = false;       // an I-VOP was asked for
  int realSkip = 0;           // ticks the source has moved on since the last picture
  DWORD now = 0;              // tick count at the picture's start
  DWORD pauseTotal = 0;       // ticks spent paused
  int pictureNumber = 0;      // pictures coded since the start, for the watermark
  TWatermarkCtx* watermark = nullptr;
};

struct CodedPicture {
  std::vector<uint8_t> bytes;
  bool intra = true;
  int time = 0;        // in 1/resolution s from the stream's first picture
  int interval = 0;    // ticks to the next picture
  int cumulative = 0;  // ticks of this picture from the start
  DWORD nextDue = 0;   // tick count when the next picture is due
  int codingTime = 0;  // ms
  float psnr = 0.0f;
};

class TPictureCoder {
public:
  TPictureCoder(TEncParamSet& params, TFrameBuffer& frames, const CoderSetup& setup);
  TPictureCoder(const TPictureCoder&) = delete;
  TPictureCoder& operator=(const TPictureCoder&) = delete;

  // Requests between pictures.
  void setBitRate(int bps);
  void setFixedInterval(int ticks);

  // Codes the frame buffer's next picture.
  CodedPicture code(const PictureRequest& request);
  // After code: the picture reached the caller, or it was lost (the next
  // picture must not predict from it).
  void delivered();
  void lost();
  // The end code, once the stream ends.
  std::vector<uint8_t> finish();

  // Figures of the last P-VOP's analysis.
  int bmoInForce() const { return bmoInForce_; }
  int snsIndex() const { return sns_; }
  int frameSad() const { return lastFrameSad_; }
  DWORD streamStart() const { return streamStart_; }
  int64_t totalBits() const { return totalBits_; }

private:
  // Macroblock work buffers, six blocks each (Y0 Y1 Y2 Y3 U V).
  struct alignas(32) MbBuffers {
    alignas(32) short samples[384];         // the source macroblock of an I-VOP
    alignas(32) short lumaDct[256];         // its luma blocks transformed, for grading
    alignas(32) short background[384];      // the background at its place
    alignas(32) short backgroundMc[384];    // and motion-compensated
    alignas(32) short prediction[384];      // the inter prediction from the reference
    alignas(32) short coefficients[384];    // transform, then the quantised levels' reconstruction
    alignas(32) short residual[384];        // the reconstructed residual
    alignas(32) short reconstruction[384];  // the reconstructed macroblock
  };

  // The P-VOP's analysis totals.
  struct Analysis {
    int significantCount = 0;
    int64_t sadAll = 0, sadSignificant = 0, sadNonSignificant = 0;
  };

  void loadRateParams();
  void startPicture(const PictureRequest& rq);
  int pictureQp(int n);
  void codeIntraMacroblock(int col, int row, const short* src);
  void codeInterMacroblock(int col, int row, const short* src);

  // P-VOP: motion search and classification of every macroblock, the
  // interval and bit budget, then the macroblocks.
  Analysis analysePicture(const PictureSettings& st);
  void classifyMacroblock(int col, int row, const PictureSettings& st, Analysis& a);
  void budgetPPicture(const PictureRequest& rq, const Analysis& a, bool* refreshPicture, int64_t* ratio);
  void codePPicture(bool refreshPicture, int64_t ratio);
  // I-VOP: the budget, then the macroblocks.
  void codeIPicture(const PictureRequest& rq);
  // Stuffing, alignment and the buffer model after the picture.
  void closePicture();
  DWORD dueTick(DWORD pauseTotal) const;

  TEncParamSet& ps_;
  TFrameBuffer& fb_;
  const CoderSetup setup_;
  const int width_, height_, cols_, rows_, nMb_;
  TBitWriter writer_;
  VopState vs_;
  TMotionSearch me_;
  TQuantizer quant_;
  std::unique_ptr<MbBuffers> buf_;
  std::vector<short> mbStore_;  // the source macroblocks of a P-VOP, as the analysis read them
  std::vector<uint8_t> qpMap_;  // macroblocks after which the BMO index is updated
  std::unique_ptr<TLogOut> log_;
  int fixedInterval_ = -1;

  // Rate control and the buffer model.
  RcParams rc_;
  int64_t x_ = 0, xBefore_ = 0, totalBits_ = 0, forgiven_ = 0, vopBits_ = 0;
  bool first_ = true, forceIntra_ = false;
  int bmo_ = 0, interval_ = 0, staticCounter_ = 0;
  int iCount_ = 0, pCount_ = 0, cumulative_ = 0;
  DWORD streamStart_ = 0;

  // This picture.
  int fixedBmo_ = -1, fixedQp_ = -1, runningQp_ = 0;
  bool acPred_ = false;
  DWORD nextDue_ = 0;

  // Figures of the last P-VOP.
  int bmoInForce_ = 0, sns_ = 0, lastFrameSad_ = 0;
};

}  // namespace vidraft
