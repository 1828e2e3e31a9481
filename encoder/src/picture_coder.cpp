#include "picture_coder.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "corvane/dct.h"
#include "corvane/mb_kernels.h"
#include "watermark.h"

namespace vidraft {

namespace {

// The inverse transform the coder uses; the forward one is DctM4 (taken
// several blocks a call), both the saturating integer forms.
const IDctFunc kInverse = IDctM4;

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// mbStore_ keeps 384 samples a macroblock, six blocks of 64, and is addressed by vs_.index, hence
// sized by vs_.slots. qpMap_ is addressed by the plain running macroblock number, hence sized by
// the macroblock count.
TPictureCoder::TPictureCoder(TEncParamSet& params, TFrameBuffer& frames, const CoderSetup& setup)
    : ps_(params),
      fb_(frames),
      setup_(setup),
      width_(params.width),
      height_(params.height),
      cols_(params.mbCols),
      rows_(params.mbRows),
      nMb_(params.mbCount),
      writer_(setup.timeFromState ? 1 : 0),
      vs_(params.width, params.height),
      me_(params.width, params.height),
      quant_(QpCoefficients{params.c0, params.c1, params.c2, params.c3, params.c4, params.c5}),
      buf_(new MbBuffers()),
      mbStore_(static_cast<size_t>(vs_.slots) * 384, 0),
      qpMap_(static_cast<size_t>(params.mbCount), 0),
      streamStart_(setup.startTick) {
  writer_.setTimeScale(setup.increment, setup.resolution);
  if (setup.meRange > 0) me_.setRange(setup.meRange);
  writer_.setProfileLevel(TBitWriter::profileLevelFor(width_, ps_.bitRate));
  // Marks the last macroblock of each full period as a point where bmo_ is corrected: a period of
  // 11 marks 10, 21, 32 and so on. A fixed index in the setup leaves the map empty, so the index
  // then holds through a picture.
  const int period = ps_.bmoPeriod < 1 ? 1 : ps_.bmoPeriod;
  for (int i = 0; i < nMb_; ++i)
    qpMap_[static_cast<size_t>(i)] = (i % period == period - 1 && setup.fixBmo == -1) ? 1 : 0;
  if (setup.logBits) {
    log_ = std::make_unique<TLogOut>(setup.logBits);
    log_->setState(&vs_);
  }
  loadRateParams();
}

// Copies the parameters into the rate model with floors that keep it usable when they are zero or
// negative. It must run again after a change to ps_, because the model works on these copies; the
// buffer state x_ is not touched.
void TPictureCoder::loadRateParams() {
  rc_.bsz = ps_.bufferBits > 0 ? ps_.bufferBits : 163840;
  rc_.binit = ps_.initialBits;
  // Keeps the starting vacancy, rc_.bsz - rc_.binit, from going negative at a reset.
  if (rc_.binit > rc_.bsz) rc_.binit = rc_.bsz;
  rc_.rate = ps_.bitRate > 0 ? ps_.bitRate : 64000;
  rc_.perTick = bitsPerTick(rc_.rate);
  rc_.increment = setup_.increment;
  rc_.resolution = setup_.resolution;
  rc_.mbCount = nMb_;
  rc_.i0 = ps_.i0 < 1 ? 1 : ps_.i0;
  rc_.s1 = ps_.s1;
  rc_.o1 = ps_.o1 < 1 ? 1 : ps_.o1;
  rc_.s2 = ps_.s2;
  rc_.o2 = ps_.o2 < 1 ? 1 : ps_.o2;
  rc_.i3 = ps_.i3 < 1 ? 1 : ps_.i3;
}

// ps_ refuses a rate below 1, and the reload then just repeats the old values.
void TPictureCoder::setBitRate(int bps) {
  ps_.setBitRate(bps);
  loadRateParams();
}

// Zero or less returns to intervals chosen by the rate model.
void TPictureCoder::setFixedInterval(int ticks) { fixedInterval_ = ticks > 0 ? ticks : -1; }

// Converts ticks to milliseconds and aims 10 ms early. With increment 1001 and resolution 30000,
// 33 ticks are 1101 ms, so the picture is due 1091 ms after the start plus any pauses. It reads
// interval_, so that must already hold the distance to the next picture.
DWORD TPictureCoder::dueTick(DWORD pauseTotal) const {
  return static_cast<DWORD>(
      streamStart_ + (static_cast<int64_t>(cumulative_) + interval_) * setup_.increment * 1000 / setup_.resolution +
      pauseTotal - 10);
}

// Headers, stream time, the source picture and the picture type.
void TPictureCoder::startPicture(const PictureRequest& rq) {
  const PictureSettings& st = rq.settings;
  if (rq.writeHeaders) {
    writer_.setTimeStep(0);
    writer_.writeVosVo(1);
    writer_.writeVol(width_, height_);
  }
  if (rq.resetState) {
    // x_ is the free part of the buffer, so a stream that starts with rc_.binit bits has the rest
    // vacant.
    x_ = rc_.bsz - rc_.binit;
    first_ = true;
    streamStart_ = rq.now - 100;
    cumulative_ = 0;
    totalBits_ = 0;
    forgiven_ = 0;
    iCount_ = pCount_ = 0;
    vs_.codedPictures = 0;
    vs_.timeInterval = 0;
    writer_.resetTime();
  } else {
    // A source that moved on further than the interval sets the time step.
    if (rq.realSkip && st.frameSkipAdjustment && rq.realSkip > interval_) interval_ = rq.realSkip;
    if (interval_ < 1) interval_ = 1;
    writer_.setTimeStep(interval_);
    vs_.timeInterval = interval_;
    // interval_ still holds the previous picture's choice here, which is the distance from that
    // picture to this one. It moves cumulative_ on to this picture's time below, before the budget
    // step replaces it with the distance to the next.
    const int64_t ticks = static_cast<int64_t>(cumulative_) + interval_;
    vs_.averageRate = ticks > 0 ? static_cast<int>(totalBits_ * setup_.resolution / (ticks * setup_.increment)) : 0;
    cumulative_ += interval_;
  }
  vs_.cumulativeTicks = cumulative_;

  fixedBmo_ = st.fixBmo;
  // A busy picture of the smoothing mode is smoothed as it comes in.
  if (bmo_ > 10 && (setup_.mode & 15) == 2 && fixedInterval_ <= 0)
    fb_.swapBuffer(bmo_);
  else
    fb_.swapBuffer();
  vs_.startQp = quant_.qpOf(bmo_);

  // In the second form the cast to DWORD keeps the elapsed time right when the tick counter wraps.
  const int64_t pictureMs = st.timeFromState
                                ? static_cast<int64_t>(cumulative_) * setup_.increment * 1000 / setup_.resolution
                                : static_cast<int64_t>(static_cast<DWORD>(rq.now - streamStart_));
  // The refresh schedule counts intra pictures, not time since the last one: with 10 seconds and
  // three coded so far, the next is due at 30 seconds. An extra intra picture therefore puts the
  // schedule back by one period. After a reset the count is 0, so the test holds at once.
  bool intra = st.allIntra || rq.writeHeaders || forceIntra_ ||
               static_cast<int64_t>(st.refreshSeconds) * iCount_ * 1000 <= pictureMs + rq.pauseTotal;
  if (rq.refresh || rq.resetState) intra = true;
  // One request, made by lost(), gives one intra picture.
  forceIntra_ = false;
  vs_.isI = intra;
  vs_.stuffing = 0;

  if (rq.watermark) MarkPicture(rq.watermark, rq.pictureNumber, fb_.currentFrame->y);

  vopBits_ = writer_.bitsSinceTake();  // headers count for this picture
  xBefore_ = x_;
  vs_.significant = 0;
  // A value below 1 means no fixed QP, and the running QP is used.
  fixedQp_ = intra ? st.fixQpI : st.fixQpP;
  if (fixedQp_ >= 1) vs_.startQp = fixedQp_;
  runningQp_ = vs_.startQp;
  acPred_ = st.acPred;
}

// The QP of coded macroblock n (and its DQUANT): the fixed one, or the
// running QP moved towards the macroblock's BMO index.
int TPictureCoder::pictureQp(int n) {
  // Must be called once for each coded macroblock, in coding order, since DQUANT is the step from
  // the running QP left by the one before. That value is saved first because nextQp can change it
  // through the pointer: from 12 to 13 gives a DQUANT of 1.
  int q;
  if (fixedQp_ >= 1) {
    q = fixedQp_;
    vs_.dquant[n] = 0;
  } else {
    const int before = runningQp_;
    q = quant_.nextQp(vs_.bmo[n], &runningQp_);
    vs_.dquant[n] = q - before;
  }
  vs_.qp[n] = q;
  return q;
}

// Transform, quantisation and reconstruction of an intra macroblock.
void TPictureCoder::codeIntraMacroblock(int col, int row, const short* src) {
  MbBuffers& b = *buf_;
  const int n = vs_.index(col, row);
  DctM4Blocks(const_cast<short*>(src), b.coefficients, 6);
  const int q = pictureQp(n);
  vs_.inter[n] = 0;
  vs_.mvx[n] = vs_.mvy[n] = 0;
  quant_.quantIntra(vs_, col, row, b.coefficients, q, acPred_);
  // The inverse transform takes what quantIntra left in the same array, so the reconstruction
  // carries the quantisation loss. code() makes it the next reference, which keeps prediction in
  // step with a decoder.
  for (int k = 0; k < 6; ++k) kInverse(b.coefficients + 64 * k, b.reconstruction + 64 * k, 0);
  putMB_Y_MMX(fb_.reconFrame, b.reconstruction, col, row, width_);
  putMB_C_MMX(fb_.reconFrame, b.reconstruction, col, row, width_);
}

// The same for an inter macroblock: the residual against the
// motion-compensated reference.
void TPictureCoder::codeInterMacroblock(int col, int row, const short* src) {
  MbBuffers& b = *buf_;
  const int n = vs_.index(col, row);
  const int qp = pictureQp(n);
  // The prediction must use the vector and rounding of the analysis, which are also what the
  // writer is given in vs_; another rounding would make the reference drift.
  fb_.getMBMC_Y_MMX(fb_.refFrame, b.prediction, col, row, vs_.mvx[n], vs_.mvy[n], vs_.rounding);
  fb_.getMBMC_C_MMX(fb_.refFrame, b.prediction, col, row, vs_.mvx[n], vs_.mvy[n], vs_.rounding);
  // The residual is written into the coefficient array and transformed there in place, so src
  // stays unchanged.
  subtractPrediction(b.prediction, src, b.coefficients);
  DctM4Blocks(b.coefficients, b.coefficients, 6);
  quant_.quantInter(vs_, col, row, b.coefficients, qp, fixedQp_ >= 1);
  for (int k = 0; k < 6; ++k) kInverse(b.coefficients + 64 * k, b.residual + 64 * k, 0);
  addPrediction(b.prediction, b.residual, b.reconstruction);
  putMB_Y_MMX(fb_.reconFrame, b.reconstruction, col, row, width_);
  putMB_C_MMX(fb_.reconFrame, b.reconstruction, col, row, width_);
}

// Motion vector, SAD and class of one macroblock; its source samples are
// kept for the coding pass and its part of the background picture is
// written.
void TPictureCoder::classifyMacroblock(int col, int row, const PictureSettings& st, Analysis& a) {
  MbBuffers& b = *buf_;
  const int n = vs_.index(col, row);
  vs_.current = n;
  if (st.noMC) {
    vs_.mvx[n] = vs_.mvy[n] = 0;
    uint8_t cur[256];
    for (int r = 0; r < 16; ++r)
      std::memcpy(cur + 16 * r, fb_.currentFrame->y + (16 * row + r) * width_ + 16 * col, 16);
    // The bound can't be reached, as a 16x16 SAD is at most 256 * 255 = 65280, so the full sum is
    // returned.
    vs_.sad[n] = blockSad16(fb_.refFrame->y + 16 * row * width_ + 16 * col, cur, width_, 1 << 30);
  } else {
    me_.search(vs_, col, row, vs_.rounding);
  }
  a.sadAll += vs_.sad[n];
  // The source samples go straight to where the coding pass takes them.
  short* samples = &mbStore_[static_cast<size_t>(n) * 384];
  getMB_Y_MMX(fb_.currentFrame, samples, col, row, width_);
  getMB_C_MMX(fb_.currentFrame, samples, col, row, width_);
  vs_.crit[n] = 1;
  // Only the four luma blocks are transformed, and only for the grade; the coding pass transforms
  // the samples again.
  DctM4Blocks(samples, b.lumaDct, 4);
  const int grade = gradeMacroblock(b.lumaDct, bmoInForce_);
  int cls = kSignificant;
  // Grade 3, the all-significant setting or an index of 3 or less settles the class without the
  // cost of fetching the background.
  if (grade != 3 && !st.allSig && bmoInForce_ > 3) {
    // The background and its motion-compensated form: only the decision
    // (and a static macroblock's copy) reads them.
    getMB_Y_MMX(fb_.backFrame, b.background, col, row, width_);
    getMB_C_MMX(fb_.backFrame, b.background, col, row, width_);
    fb_.getMBMC_Y_MMX(fb_.backFrame, b.backgroundMc, col, row, vs_.mvx[n], vs_.mvy[n], vs_.rounding);
    fb_.getMBMC_C_MMX(fb_.backFrame, b.backgroundMc, col, row, vs_.mvx[n], vs_.mvy[n], vs_.rounding);
    cls = backgroundDecision(samples, b.background, b.backgroundMc, 8 * ps_.backThreshold);
  }
  // Such a macroblock is coded like a significant one, but its SAD is summed apart and it is left
  // out of significantCount, so it doesn't count as motion in the still-picture test.
  if (cls == kNonSignificant) {
    a.sadNonSignificant += vs_.sad[n];
    vs_.inter[n] = chooseInter(vs_.sad[n], samples) ? 1 : 0;
    putMB_Y_MMX(fb_.backMixFrame, samples, col, row, width_);
    putMB_C_MMX(fb_.backMixFrame, samples, col, row, width_);
    cls = kSignificant;
  } else if (cls == kStatic) {
    // A static macroblock keeps the old background instead of the new samples. It stays uncoded
    // only when backSepa is set; otherwise it is turned into a significant one with a zero vector.
    putMB_Y_MMX(fb_.backMixFrame, b.background, col, row, width_);
    putMB_C_MMX(fb_.backMixFrame, b.background, col, row, width_);
    vs_.mvx[n] = vs_.mvy[n] = 0;
    if (!st.backSepa) {
      vs_.inter[n] = chooseInter(vs_.sad[n], samples) ? 1 : 0;
      cls = kSignificant;
    } else {
      vs_.inter[n] = 1;
    }
  } else {
    ++a.significantCount;
    a.sadSignificant += vs_.sad[n];
    putMB_Y_MMX(fb_.backMixFrame, samples, col, row, width_);
    putMB_C_MMX(fb_.backMixFrame, samples, col, row, width_);
    vs_.inter[n] = chooseInter(vs_.sad[n], samples) ? 1 : 0;
  }
  if (!vs_.inter[n]) vs_.mvx[n] = vs_.mvy[n] = 0;
  vs_.cls[n] = cls;
}

TPictureCoder::Analysis TPictureCoder::analysePicture(const PictureSettings& st) {
  // Taken once so that the whole analysis uses one index, though bmo_ may move while the picture
  // is coded.
  bmoInForce_ = fixedBmo_ >= 0 ? fixedBmo_ : bmo_;
  // Alternates the half-sample rounding from one P picture to the next, so that rounding errors
  // don't build up in one direction. Intra pictures don't disturb the alternation.
  vs_.rounding = pCount_ & 1;
  ++pCount_;
  me_.setPictures(fb_.currentFrame->y, fb_.refFrame->y);
  Analysis a;
  for (int row = 0; row < rows_; ++row)
    for (int col = 0; col < cols_; ++col) classifyMacroblock(col, row, st, a);
  return a;
}

// The P-VOP's interval, quantiser scale and bit budget from its analysis;
// a still picture after a moving one is coded as a refresh.
void TPictureCoder::budgetPPicture(const PictureRequest& rq, const Analysis& a, bool* refreshPicture, int64_t* ratio) {
  // The share of significant macroblocks on a scale of 0 to 15, rounded. Of 99 macroblocks, 10
  // give (150 + 49) / 99 = 2, so at most 9 can count as still below.
  sns_ = static_cast<int>((static_cast<int64_t>(a.significantCount) * 15 + nMb_ / 2) / nMb_);
  // The new background is built in a separate frame and copied only now, because classification
  // reads backFrame while it runs.
  fb_.copyFrame_MMX(fb_.backFrame, fb_.backMixFrame);
  vs_.frameSad = static_cast<int>(a.sadAll / nMb_);
  lastFrameSad_ = vs_.frameSad;
  quant_.setScale(bmo_ <= 10 ? 10 : vs_.frameSad < 1000 ? 5 : vs_.frameSad < 3000 ? 7 : 10);
  *refreshPicture = false;
  if (fixedInterval_ > 0) {
    interval_ = fixedInterval_;
  } else {
    interval_ = scaleInterval(intervalFromSad(rc_, vs_.frameSad), setup_.increment, setup_.resolution);
    if (sns_ < 2 && bmoInForce_ < 4) {
      // Only the first still picture of a run is a refresh; the counter goes on rising until a
      // moving picture clears it. A fixed interval bypasses this test and leaves the counter as it
      // is.
      ++staticCounter_;
      if (staticCounter_ == 1) {
        interval_ = scaleInterval(rc_.i0, setup_.increment, setup_.resolution);
        *refreshPicture = true;
      }
    } else {
      staticCounter_ = 0;
    }
  }
  // With separate background the static macroblocks are not coded, so their SAD takes no share of
  // the budget. A refresh codes them all and counts the full sum.
  const int64_t activity = (!rq.settings.backSepa || *refreshPicture) ? a.sadAll
                                                                      : a.sadSignificant + a.sadNonSignificant;
  const int nPrime = fixedInterval_ > 0 ? fixedInterval_ : rc_.i0;
  // The ratio below is bits per unit of SAD, scaled by 1024: a target of 20000 bits for an
  // activity of 400000 gives 51. Zero activity gives 0 rather than a division by zero.
  const int64_t target = pBudget(rc_, x_, activity, nPrime, interval_);
  *ratio = activity ? target * 1024 / activity : 0;
  nextDue_ = dueTick(rq.pauseTotal);
  vs_.interval = interval_;
  vs_.bmoIndex = bmoInForce_;
  if (fixedBmo_ >= 0) bmo_ = fixedBmo_;
}

void TPictureCoder::codePPicture(bool refreshPicture, int64_t ratio) {
  vopBits_ += writer_.writeVop(vs_);
  int64_t codedSad = 0;
  int mbNo = 0;
  int sigNo = 0;
  for (int row = 0; row < rows_; ++row) {
    for (int col = 0; col < cols_; ++col, ++mbNo) {
      const int n = vs_.index(col, row);
      vs_.current = n;
      if (refreshPicture) vs_.cls[n] = kRefresh;
      vs_.bmo[n] = bmo_;
      vs_.crit[n] = 1;
      // A mean SAD above 8000 is over 31 a sample, so motion compensation has failed and the coded
      // macroblocks go intra.
      if (vs_.frameSad > 8000) {
        vs_.inter[n] = 0;
        vs_.mvx[n] = vs_.mvy[n] = 0;
      }
      const bool coded = vs_.cls[n] == kSignificant || vs_.cls[n] == kRefresh;
      if (coded) {
        if (vs_.cls[n] == kRefresh && !vs_.inter[n]) vs_.mvx[n] = vs_.mvy[n] = 0;
        codedSad += vs_.sad[n];
        vs_.sigNo[n] = ++sigNo;
        const short* src = &mbStore_[static_cast<size_t>(n) * 384];
        if (!vs_.inter[n])
          codeIntraMacroblock(col, row, src);
        else
          codeInterMacroblock(col, row, src);
      } else {
        // vs_ keeps its arrays from picture to picture, so old levels and prediction values must
        // be cleared before the writer or a neighbour uses them. reconFrame isn't written here:
        // the block keeps the previous reconstruction, as a copy with a zero vector would.
        std::memset(vs_.levelsOf(n), 0, 384 * sizeof(int));
        vs_.dquant[n] = 0;
        vs_.sigNo[n] = 0;
        vs_.acPred[n] = 0;
        TQuantizer::resetPrediction(vs_, col, row);
      }
      vopBits_ += writer_.codeMacroblock(vs_, col, row);
      if (coded) ++vs_.significant;
      // Corrects the index from the SAD coded and the bits spent so far; it takes effect from the
      // next macroblock.
      if (qpMap_[static_cast<size_t>(mbNo)]) bmo_ = bmoAfterP(rc_, x_, codedSad, ratio, vopBits_);
    }
  }
}

void TPictureCoder::codeIPicture(const PictureRequest& rq) {
  MbBuffers& b = *buf_;
  interval_ = fixedInterval_ > 0 ? fixedInterval_
                                 : scaleInterval(first_ ? rc_.i0 : rc_.o2, setup_.increment, setup_.resolution);
  const IBudget budget = iBudget(rc_, first_, x_, interval_);
  const int64_t perMb = budget.target / nMb_;
  // Without a fixed index, the first picture takes the number of times its target fits in the
  // buffer: 327680 bits over 40000 gives 8, and no target gives 15. Later intra pictures go on
  // from the index the last picture ended with.
  if (fixedBmo_ >= 0)
    bmo_ = fixedBmo_;
  else if (first_)
    bmo_ = budget.target ? static_cast<int>(std::min<int64_t>(rc_.bsz / budget.target, 15)) : 15;
  if (bmo_ > 15) bmo_ = 15;
  vs_.interval = interval_;
  vs_.bmoIndex = bmo_;
  vs_.frameSad = 0;
  nextDue_ = dueTick(rq.pauseTotal);
  vopBits_ += writer_.writeVop(vs_);
  int mbNo = 0;
  for (int row = 0; row < rows_; ++row) {
    for (int col = 0; col < cols_; ++col, ++mbNo) {
      const int n = vs_.index(col, row);
      vs_.current = n;
      vs_.bmo[n] = bmo_;
      getMB_Y_MMX(fb_.currentFrame, b.samples, col, row, width_);
      getMB_C_MMX(fb_.currentFrame, b.samples, col, row, width_);
      vs_.cls[n] = kSignificant;
      vs_.crit[n] = 1;
      vs_.sigNo[n] = mbNo + 1;
      codeIntraMacroblock(col, row, b.samples);
      vopBits_ += writer_.codeMacroblock(vs_, col, row);
      // Here progress is judged by macroblocks done against an even share of the target, as no SAD
      // was measured.
      if (qpMap_[static_cast<size_t>(mbNo)]) bmo_ = bmoAfterI(rc_, budget.base, perMb, mbNo, vopBits_);
    }
  }
  vs_.significant = nMb_;
  // The intra picture is the new background.
  fb_.copyFrame_MMX(fb_.backFrame, fb_.currentFrame);
  ++iCount_;
}

void TPictureCoder::closePicture() {
  const bool intra = vs_.isI;
  // The time of the next picture: the channel drains until then, so the vacancy is worked out for
  // that moment.
  const int64_t ticks = static_cast<int64_t>(cumulative_) + interval_;
  x_ = vacancy(rc_, ticks, totalBits_, vopBits_, forgiven_);
  const int codeBits = intra ? 9 : 10;
  // Stuffing never makes the picture too large for the ring (a picture
  // after a long pause in the source would drain more than it holds): what
  // does not fit is written off below like any capped stuffing.
  const int64_t ringRoom = setup_.ringCapacity > 0 ? (static_cast<int64_t>(setup_.ringCapacity) - 16) * 8 - vopBits_
                                                   : 0;
  // Stuffing is capped by what the channel drains in the interval plus 64 bits, and by the ring.
  // Without a ring capacity the room is 0, which leaves none to add.
  const int stuff = stuffingCodes(x_, codeBits, std::min<int64_t>(drained(rc_, interval_) + 64, ringRoom));
  for (int i = 0; i < stuff; ++i) vopBits_ += intra ? writer_.stuffingI() : writer_.stuffingP();
  vs_.stuffing = stuff;
  vopBits_ += writer_.byteAlign();
  // Stuffing and alignment added bits, so the vacancy is worked out anew.
  x_ = vacancy(rc_, ticks, totalBits_, vopBits_, forgiven_);
  if (x_ < 1) {
    // The capped stuffing could not fill the model's buffer: the channel
    // is taken to have paused for the rest.
    forgiven_ += 1 - x_;
    // An x_ of -500 adds 501 to forgiven_, which goes into later vacancy calls so that the same
    // shortfall isn't charged again.
    x_ = 1;
  }
  // The VOP is already written, so a longer interval shows only in the time step of the next
  // picture.
  if (!first_) {
    const int longer = lengthenInterval(rc_, interval_, x_);
    if (longer != interval_) {
      interval_ = longer;
      x_ = vacancy(rc_, static_cast<int64_t>(cumulative_) + interval_, totalBits_, vopBits_, forgiven_);
    }
  }
  vs_.interval = interval_;
  vs_.vbvBefore = static_cast<int>(xBefore_);
  vs_.vbvAfter = static_cast<int>(x_);
  vs_.lastBits = static_cast<int>(vopBits_);
}

CodedPicture TPictureCoder::code(const PictureRequest& rq) {
  const int64_t start = nowMs();
  startPicture(rq);
  if (!vs_.isI) {
    const Analysis a = analysePicture(rq.settings);
    bool refreshPicture = false;
    int64_t ratio = 0;
    budgetPPicture(rq, a, &refreshPicture, &ratio);
    codePPicture(refreshPicture, ratio);
  } else {
    codeIPicture(rq);
  }
  closePicture();
  // Passes over the source pictures inside the interval, so it has to wait until closePicture has
  // settled its length.
  if (rq.settings.yuvFile) fb_.fileSeek(interval_ - 1, 1);

  // The reconstruction is the next picture's reference.
  fb_.copyFrame_MMX(fb_.refFrame, fb_.reconFrame);
  vs_.codingTime = static_cast<int>(nowMs() - start);
  if (rq.settings.calcSnr) {
    uint64_t sum = 0;
    const int samples = width_ * height_;
    // Luma only. No squared difference exceeds 65025, so the ratio is at least 1 and its logarithm
    // never negative. For 25344 samples and a sum of 1000000 it is 1647, about 32.2 dB.
    for (int i = 0; i < samples; ++i) {
      const int d = fb_.reconFrame->y[i] - fb_.currentFrame->y[i];
      sum += static_cast<uint64_t>(d * d);
    }
    // The peak-to-noise ratio is truncated to a whole number before its
    // logarithm, on purpose.
    vs_.psnr = (sum == 0 || samples == 0)
                   ? 1000.0f
                   : static_cast<float>(10.0 * std::log10(static_cast<double>((65025ull * samples) / sum)));
  } else {
    vs_.psnr = 0.0f;
  }

  CodedPicture out;
  out.bytes = writer_.take();
  out.intra = vs_.isI;
  out.time = static_cast<int32_t>(static_cast<int64_t>(cumulative_) * setup_.increment);
  out.interval = interval_;
  out.cumulative = cumulative_;
  out.nextDue = nextDue_;
  out.codingTime = vs_.codingTime;
  out.psnr = vs_.psnr;
  return out;
}

// Call after code() once the picture has gone out. The log is written before codedPictures rises,
// so it sees the count without this picture.
void TPictureCoder::delivered() {
  totalBits_ += vopBits_;
  if (log_) log_->logFrame();
  first_ = false;
  ++vs_.codedPictures;
}

// Settles the buffer as if the picture had cost no bits, and totalBits_ stays as it was. The next
// picture must be intra, because the reference now holds a picture that was not delivered.
void TPictureCoder::lost() {
  forceIntra_ = true;
  x_ = vacancy(rc_, static_cast<int64_t>(cumulative_) + interval_, totalBits_, 0, forgiven_);
  first_ = false;
}

// Anything still waiting in the writer is dropped, so the result holds just the end code.
std::vector<uint8_t> TPictureCoder::finish() {
  writer_.discard();
  writer_.writeEndCode();
  if (log_) log_->close();
  return writer_.take();
}

}  // namespace vidraft
