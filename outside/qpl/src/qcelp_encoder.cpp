#include "qcelp_encoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "qcelp_pack.h"

namespace qpl {

namespace {

constexpr int kWin = 240;
constexpr float kGamma1 = 0.9f;
constexpr float kGamma2 = 0.6f;

// Analysis window: rising half Hamming over 200 samples, falling quarter
// cosine over the 40 samples of look-ahead.
const double* analysisWindow() {
  static double w[kWin];
  static bool done = false;
  if (!done) {
    for (int n = 0; n < 200; ++n) w[n] = 0.54 - 0.46 * std::cos(2.0 * M_PI * n / (2.0 * 200 - 1));
    for (int n = 200; n < kWin; ++n) w[n] = std::cos(2.0 * M_PI * (n - 200) / (4.0 * 40 - 1));
    done = true;
  }
  return w;
}

const float* codebook(bool full) {
  static float tabFull[128], tabHalf[128];
  static bool done = false;
  if (!done) {
    for (int i = 0; i < 128; ++i) {
      tabFull[i] = kFullCodebook[i] * kFullCodebookScale;
      tabHalf[i] = kHalfCodebook[i] * kHalfCodebookScale;
    }
    done = true;
  }
  return full ? tabFull : tabHalf;
}

// Levinson-Durbin: r[0..10] -> a[0..9] of A(z) = 1 + sum a[k] z^-(k+1).
bool levinson(const double* r, double* a) {
  double tmp[kOrder];
  double err = r[0];
  if (err <= 0.0) return false;
  std::fill(a, a + kOrder, 0.0);
  for (int i = 0; i < kOrder; ++i) {
    double acc = r[i + 1];
    for (int j = 0; j < i; ++j) acc += a[j] * r[i - j];
    const double k = -acc / err;
    if (std::fabs(k) >= 0.9999) return false;
    for (int j = 0; j < i; ++j) tmp[j] = a[j] + k * a[i - 1 - j];
    for (int j = 0; j < i; ++j) a[j] = tmp[j];
    a[i] = k;
    err *= (1.0 - k * k);
  }
  return true;
}

// Value at x = cos(w) of the symmetric half of a sum / difference polynomial.
double chebEval(const double* c, double x) {
  // c[0]*T5 + c[1]*T4 + c[2]*T3 + c[3]*T2 + c[4]*T1, doubled, plus c[5]/1
  double t0 = 1.0, t1 = x;
  double t[6];
  t[0] = t0;
  t[1] = t1;
  for (int m = 2; m <= 5; ++m) {
    t[m] = 2.0 * x * t[m - 1] - t[m - 2];
  }
  return 2.0 * (c[0] * t[5] + c[1] * t[4] + c[2] * t[3] + c[3] * t[2] + c[4] * t[1]) + c[5];
}

// LPC to LSP frequencies (0..1).  False when ten interlaced roots are not found.
bool lpcToLsp(const double* a, double* lsp) {
  double full[kOrder + 2];
  full[0] = 1.0;
  for (int k = 1; k <= kOrder; ++k) full[k] = a[k - 1];
  full[kOrder + 1] = 0.0;
  double pp[6], qq[6];
  pp[0] = qq[0] = 1.0;
  for (int k = 1; k <= 5; ++k) {
    const double p = full[k] + full[kOrder + 1 - k];
    const double q = full[k] - full[kOrder + 1 - k];
    pp[k] = p - pp[k - 1];
    qq[k] = q + qq[k - 1];
  }
  constexpr int kGrid = 200;
  int found = 0;
  double roots[kOrder];
  const double* poly[2] = {pp, qq};
  for (int which = 0; which < 2; ++which) {
    const double* c = poly[which];
    double wPrev = 0.0;
    double vPrev = chebEval(c, 1.0);
    int got = 0;
    for (int i = 1; i <= kGrid && got < 5; ++i) {
      const double w = M_PI * i / kGrid;
      const double v = chebEval(c, std::cos(w));
      if ((vPrev <= 0.0) != (v <= 0.0)) {
        double lo = wPrev, hi = w, vlo = vPrev;
        for (int it = 0; it < 12; ++it) {
          const double mid = 0.5 * (lo + hi);
          const double vm = chebEval(c, std::cos(mid));
          if ((vlo <= 0.0) != (vm <= 0.0)) {
            hi = mid;
          } else {
            lo = mid;
            vlo = vm;
          }
        }
        roots[found++] = 0.5 * (lo + hi) / M_PI;
        ++got;
      }
      wPrev = w;
      vPrev = v;
    }
    if (got != 5) return false;
  }
  // Interlace: sum-polynomial roots take the even places.
  for (int i = 0; i < 5; ++i) {
    lsp[2 * i] = roots[i];
    lsp[2 * i + 1] = roots[5 + i];
  }
  for (int i = 1; i < kOrder; ++i)
    if (lsp[i] <= lsp[i - 1]) return false;
  return lsp[0] > 0.0 && lsp[kOrder - 1] < 1.0;
}

// y = h * v over n samples (zero state).
inline void convolve(const float* h, const float* v, float* y, int n) {
  for (int i = 0; i < n; ++i) {
    float s = 0.f;
    for (int k = 0; k <= i; ++k) s += h[k] * v[i - k];
    y[i] = s;
  }
}

inline float dot(const float* a, const float* b, int n) {
  float s = 0.f;
  for (int i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

// Quantised pitch gain code (0..7) nearest to g, and the error reduction
// 2 b c - b^2 e it gives; -1 when the correlation is not positive.
inline float bestPitchGain(float c, float e, int& code) {
  if (c <= 0.f || e <= 0.f) {
    code = -1;
    return 0.f;
  }
  int k = static_cast<int>(std::lround(4.f * c / e)) - 1;
  k = std::clamp(k, 0, 7);
  const float b = (k + 1) * 0.25f;
  code = k;
  return 2.f * b * c - b * b * e;
}

// Codebook search over the 128 circular shifts, with the sign and a gain
// from `g1set` (ascending gain indices).  Fills cdn with the chosen
// contribution and returns the shift, sign and gain index position.
struct CbChoice {
  int shift = 0;
  int sign = 0;
  int g1pos = 0;
};

CbChoice searchCodebook(const float* t, const float* hc, int len, bool full, const int* g1set, int ng1, float* cdn) {
  const float* tab = codebook(full);
  float y[kSub];
  float c0[kSub];
  for (int j = 0; j < len; ++j) c0[j] = tab[j & 127];
  convolve(hc, c0, y, len);
  CbChoice best;
  float bestErr = 1e30f;
  float levels[16];
  for (int k = 0; k < ng1; ++k) levels[k] = kGainTable[g1set[k]];
  for (int i = 0; i < 128; ++i) {
    if (i > 0) {
      const float v = tab[(128 - i) & 127];
      for (int n = len - 1; n >= 1; --n) y[n] = y[n - 1] + v * hc[n];
      y[0] = v * hc[0];
    }
    const float cr = dot(t, y, len);
    const float en = dot(y, y, len);
    if (en <= 1e-20f) continue;
    const float acr = std::fabs(cr);
    const float gopt = acr / en;
    int k = 0;
    while (k < ng1 - 1 && levels[k] < gopt) ++k;
    for (int kk = std::max(0, k - 1); kk <= k; ++kk) {
      const float g = levels[kk];
      const float err = g * g * en - 2.f * g * acr;
      if (err < bestErr) {
        bestErr = err;
        best.shift = i;
        best.sign = cr < 0.f ? 1 : 0;
        best.g1pos = kk;
      }
    }
  }
  const float g = (best.sign ? -1.f : 1.f) * levels[best.g1pos];
  for (int j = 0; j < len; ++j) cdn[j] = g * tab[(j - best.shift) & 127];
  return best;
}

}  // namespace

Encoder::Encoder(int maxRate, bool variable) : maxRate_(maxRate), variable_(variable) { reset(); }

void Encoder::reset() {
  std::fill(sig_, sig_ + kSigLen, 0.f);
  dcX_ = dcY_ = 0.f;
  for (int i = 0; i < kOrder; ++i) lsp_[i] = prevLsp_[i] = (i + 1) / 11.0;
  std::fill(lpcA_, lpcA_ + kOrder, 0.0);
  voicing_ = 0.f;
  energyDb_ = 0.0;
  noiseDb_ = 0.0;
  frames_ = 0;
  hangover_ = 0;
  std::fill(exc_, exc_ + kPitchMem + kFrame, 0.f);
  std::fill(synMem_, synMem_ + kOrder, 0.f);
  std::fill(errMem_, errMem_ + kOrder, 0.f);
  std::fill(wMem_, wMem_ + kOrder, 0.f);
  dec_.reset();
  seedBits_ = 0x5A3C;
}

void Encoder::analyse() {
  const double* w = analysisWindow();
  const float* x = sig_ + kF + kFrame + kLook - kWin;
  double xw[kWin];
  for (int n = 0; n < kWin; ++n) xw[n] = x[n] * w[n];
  double r[kOrder + 1];
  for (int k = 0; k <= kOrder; ++k) {
    double s = 0.0;
    for (int n = k; n < kWin; ++n) s += xw[n] * xw[n - k];
    r[k] = s;
  }
  // Lag window (60 Hz Gaussian) and white-noise correction.
  for (int k = 1; k <= kOrder; ++k) {
    const double f = 2.0 * M_PI * 60.0 * k / 8000.0;
    r[k] *= std::exp(-0.5 * f * f);
  }
  r[0] = r[0] * 1.0001 + 1e-9;
  double a[kOrder];
  double lsp[kOrder];
  if (levinson(r, a) && lpcToLsp(a, lsp)) {
    std::copy(a, a + kOrder, lpcA_);
    std::copy(lsp, lsp + kOrder, lsp_);
  }

  // Frame energy (dB of 16-bit units).
  const float* fr = sig_ + kF;
  double e = 0.0;
  for (int n = 0; n < kFrame; ++n) e += static_cast<double>(fr[n]) * fr[n];
  energyDb_ = 10.0 * std::log10(e / kFrame * 32768.0 * 32768.0 + 1.0);

  if (!variable_) return;
  // Voicing: largest normalised correlation of the LPC residual at lags 20..143.
  constexpr int kSpan = kPitchMem + kFrame;
  float res[kSpan];
  const float* base = sig_ + kF - kPitchMem;
  for (int n = 0; n < kSpan; ++n) {
    double s = base[n];
    for (int k = 0; k < kOrder; ++k)
      if (n - 1 - k >= 0) s += lpcA_[k] * base[n - 1 - k];
    res[n] = static_cast<float>(s);
  }
  const float* cur = res + kPitchMem;
  float e0 = 0.f;
  for (int n = 0; n < kFrame; n += 2) e0 += cur[n] * cur[n];
  float best = 0.f;
  if (e0 > 0.f) {
    for (int lag = 20; lag <= kPitchMem; ++lag) {
      float c = 0.f, e1 = 0.f;
      for (int n = 0; n < kFrame; n += 2) {
        c += cur[n] * cur[n - lag];
        e1 += cur[n - lag] * cur[n - lag];
      }
      if (c > 0.f && e1 > 0.f) best = std::max(best, c / std::sqrt(e0 * e1));
    }
  }
  voicing_ = best;
}

int Encoder::decideRate() {
  const double e = energyDb_;
  if (frames_ == 1) noiseDb_ = std::min(e, 45.0);
  if (e < noiseDb_)
    noiseDb_ = 0.5 * (noiseDb_ + e);
  else
    noiseDb_ += 0.1;
  noiseDb_ = std::max(noiseDb_, 10.0);
  const double snr = e - noiseDb_;
  int rate;
  if (e < 20.0 || snr < 4.0) {
    rate = kEighth;
    if (hangover_ > 0 && e >= 20.0) {
      rate = kQuarter;
      --hangover_;
    }
  } else if (voicing_ > 0.55f || snr > 25.0) {
    rate = maxRate_;
  } else if (voicing_ < 0.35f && snr < 18.0) {
    rate = kQuarter;
  } else {
    rate = kHalf;
  }
  if (rate >= kHalf) hangover_ = 2;
  return std::min(rate, maxRate_);
}

bool Encoder::quantiseLsp(int rate, const double* target, double* q, std::uint8_t* idx) const {
  double wt[kOrder];
  for (int i = 0; i < kOrder; ++i) {
    const double lo = i ? target[i] - target[i - 1] : target[0];
    const double hi = (i < kOrder - 1 ? target[i + 1] : 1.0) - target[i];
    wt[i] = 1.0 / std::max(lo, 0.005) + 1.0 / std::max(hi, 0.005);
  }
  const bool quarter = rate == kQuarter;
  struct Path {
    double err;
    double q[kOrder];
    std::uint8_t idx[5];
  };
  constexpr int kM = 6;
  Path paths[kM], next[kM];
  int np = 1;
  paths[0].err = 0.0;
  for (int s = 0; s < 5; ++s) {
    int nn = 0;
    const auto* tab = kLspVq[s];
    const int size = kLspVqSize[s];
    for (int p = 0; p < np; ++p) {
      const Path& P = paths[p];
      const double base = s ? P.q[2 * s - 1] : 0.0;
      for (int k = 0; k < size; ++k) {
        const double q0 = base + tab[k][0] * 0.0001;
        const double q1 = q0 + tab[k][1] * 0.0001;
        const double d0 = target[2 * s] - q0, d1 = target[2 * s + 1] - q1;
        const double err = P.err + wt[2 * s] * d0 * d0 + wt[2 * s + 1] * d1 * d1;
        if (nn == kM && err >= next[nn - 1].err) continue;
        // The decoder's plausibility checks on what is known so far.
        bool ok = true;
        const double qq[2] = {q0, q1};
        for (int j = 0; j < 2 && ok; ++j) {
          const int i = 2 * s + j;
          if (quarter) {
            if (i >= 3) ok = (qq[j] - P.q[i - 2]) >= 0.0801;
          } else if (i >= 4) {
            ok = (qq[j] - P.q[i - 4]) >= 0.0932;
          }
        }
        if (ok && s == 4) ok = quarter ? (q1 > 0.701 && q1 < 0.969) : (q1 > 0.661 && q1 < 0.984);
        if (!ok) continue;
        int pos = nn < kM ? nn++ : kM - 1;
        while (pos > 0 && next[pos - 1].err > err) {
          next[pos] = next[pos - 1];
          --pos;
        }
        Path& N = next[pos];
        N = P;
        N.err = err;
        N.q[2 * s] = q0;
        N.q[2 * s + 1] = q1;
        N.idx[s] = static_cast<std::uint8_t>(k);
      }
    }
    if (nn == 0) return false;
    for (int p = 0; p < nn; ++p) paths[p] = next[p];
    np = nn;
  }
  std::copy(paths[0].q, paths[0].q + kOrder, q);
  std::copy(paths[0].idx, paths[0].idx + 5, idx);
  return true;
}

void Encoder::subframeFilters(int rate, const double* qLsp, int sf, float* aq, float* aw1, float* aw2) const {
  double wgt = rate == kEighth ? 0.625 : 0.25 * (sf + 1);
  double li[kOrder], lu[kOrder];
  for (int i = 0; i < kOrder; ++i) {
    li[i] = wgt * qLsp[i] + (1.0 - wgt) * dec_.prevLspf[i];
    lu[i] = wgt * lsp_[i] + (1.0 - wgt) * prevLsp_[i];
  }
  lspToLpc(li, aq);
  float au[kOrder];
  lspToLpc(lu, au);
  float g1 = kGamma1, g2 = kGamma2;
  for (int k = 0; k < kOrder; ++k) {
    aw1[k] = au[k] * g1;
    aw2[k] = au[k] * g2;
    g1 *= kGamma1;
    g2 *= kGamma2;
  }
}

// Synthesis 1/Aq, error x - s, weighting Aw1/Aw2; states are updated in place
// (newest sample last).  out receives the weighted error.
void Encoder::runFilters(const float* aq, const float* aw1, const float* aw2, const float* e, const float* x, int len,
                         float* synMem, float* errMem, float* wMem, float* out) const {
  float s[kOrder + kFrame], d[kOrder + kFrame], w[kOrder + kFrame];
  std::copy(synMem, synMem + kOrder, s);
  std::copy(errMem, errMem + kOrder, d);
  std::copy(wMem, wMem + kOrder, w);
  for (int n = 0; n < len; ++n) {
    const int m = n + kOrder;
    float acc = e ? e[n] : 0.f;
    for (int k = 0; k < kOrder; ++k) acc -= aq[k] * s[m - 1 - k];
    s[m] = acc;
    const float dn = (x ? x[n] : 0.f) - acc;
    d[m] = dn;
    float u = dn;
    for (int k = 0; k < kOrder; ++k) u += aw1[k] * d[m - 1 - k] - aw2[k] * w[m - 1 - k];
    w[m] = u;
    out[n] = u;
  }
  std::copy(s + len, s + len + kOrder, synMem);
  std::copy(d + len, d + len + kOrder, errMem);
  std::copy(w + len, w + len + kOrder, wMem);
}

void Encoder::updateStates(const float* aq, const float* aw1, const float* aw2, const float* e, int n0, int len) {
  float tmp[kFrame];
  runFilters(aq, aw1, aw2, e, sig_ + kF + n0, len, synMem_, errMem_, wMem_, tmp);
}

void Encoder::residualEnergy(const float* aq, int n0, int len, double* out) const {
  const float* x = sig_ + kF + n0;
  double s = 0.0;
  for (int n = 0; n < len; ++n) {
    double r = x[n];
    for (int k = 0; k < kOrder; ++k) r += aq[k] * x[n - 1 - k];
    s += r * r;
  }
  *out = s;
}

void Encoder::codeActive(int rate, const double* qLsp, Frame& f) {
  const bool full = rate == kFull;
  float* eh = exc_ + kPitchMem;  // e(0) of this frame
  int g1[16] = {};
  for (int sf = 0; sf < 4; ++sf) {
    const int n0 = sf * kSub;
    float aq[kOrder], aw1[kOrder], aw2[kOrder];
    subframeFilters(rate, qLsp, sf, aq, aw1, aw2);
    const float* x = sig_ + kF + n0;

    // Impulse response of the weighted synthesis filter, and the target.
    float h[kSub], t[kSub];
    {
      float zs[kOrder] = {}, ze[kOrder] = {}, zw[kOrder] = {};
      float delta[kSub] = {1.f};
      runFilters(aq, aw1, aw2, delta, nullptr, kSub, zs, ze, zw, h);
      for (float& v : h) v = -v;
      float s1[kOrder], s2[kOrder], s3[kOrder];
      std::copy(synMem_, synMem_ + kOrder, s1);
      std::copy(errMem_, errMem_ + kOrder, s2);
      std::copy(wMem_, wMem_ + kOrder, s3);
      runFilters(aq, aw1, aw2, nullptr, x, kSub, s1, s2, s3, t);
    }

    // Long-term predictor: closed-loop search.
    float ext[kPitchMem + kSub];
    std::copy(eh + n0 - kPitchMem, eh + n0, ext);
    float* tail = ext + kPitchMem;
    struct Cand {
      int lag;
      float score;
    };
    Cand top[3] = {{0, 0.f}, {0, 0.f}, {0, 0.f}};
    auto offer = [&](int lag, float score) {
      if (score <= top[2].score) return;
      int pos = 2;
      while (pos > 0 && top[pos - 1].score < score) {
        top[pos] = top[pos - 1];
        --pos;
      }
      top[pos] = {lag, score};
    };
    float y[kSub], v[kSub];
    for (int lag = 17; lag < kSub; ++lag) {
      for (int n = 0; n < kSub; ++n) v[n] = n < lag ? ext[kPitchMem + n - lag] : v[n - lag];
      convolve(h, v, y, kSub);
      int code;
      offer(lag, bestPitchGain(dot(t, y, kSub), dot(y, y, kSub), code));
    }
    for (int lag = kSub; lag <= kPitchMem; ++lag) {
      if (lag == kSub) {
        for (int n = 0; n < kSub; ++n) v[n] = ext[kPitchMem + n - lag];
        convolve(h, v, y, kSub);
      } else {
        const float v0 = ext[kPitchMem - lag];
        for (int n = kSub - 1; n >= 1; --n) y[n] = y[n - 1] + v0 * h[n];
        y[0] = v0 * h[0];
      }
      int code;
      offer(lag, bestPitchGain(dot(t, y, kSub), dot(y, y, kSub), code));
    }
    // Exact evaluation of the best lags with and without the half sample.
    int bestLag = 0, bestFrac = 0, bestCode = 0;
    float bestScore = 0.f;
    auto evaluate = [&](int lag, int frac) {
      if (lag < 17 || lag > kPitchMem || (frac && lag > 139)) return;
      const bool longLag = frac ? lag >= 43 : lag >= kSub;
      if (longLag) {
        for (int n = 0; n < kSub; ++n) v[n] = pitchTap(ext, kPitchMem + n, lag, frac);
        convolve(h, v, y, kSub);
        int code;
        const float s = bestPitchGain(dot(t, y, kSub), dot(y, y, kSub), code);
        if (code >= 0 && s > bestScore) {
          bestScore = s;
          bestLag = lag;
          bestFrac = frac;
          bestCode = code;
        }
        return;
      }
      for (int code = 0; code < 8; ++code) {
        const float b = (code + 1) * 0.25f;
        for (int n = 0; n < kSub; ++n) tail[n] = b * pitchTap(ext, kPitchMem + n, lag, frac);
        convolve(h, tail, y, kSub);
        const float s = 2.f * dot(t, y, kSub) - dot(y, y, kSub);
        if (s > bestScore) {
          bestScore = s;
          bestLag = lag;
          bestFrac = frac;
          bestCode = code;
        }
      }
    };
    for (const Cand& c : top) {
      if (!c.lag) continue;
      evaluate(c.lag, 0);
      evaluate(c.lag, 1);
      evaluate(c.lag - 1, 1);
    }
    const float b = bestLag ? (bestCode + 1) * 0.25f : 0.f;
    f.plag[sf] = static_cast<std::uint8_t>(bestLag ? bestLag - 16 : 0);
    f.pfrac[sf] = static_cast<std::uint8_t>(bestLag ? bestFrac : 0);
    f.pgain[sf] = static_cast<std::uint8_t>(bestLag ? bestCode : 0);

    // Fixed codebook.
    const int cbLen = full ? 10 : kSub;
    const int cbCount = full ? 4 : 1;
    for (int c = 0; c < cbCount; ++c) {
      const int s0 = n0 + c * cbLen;
      const int j = full ? sf * 4 + c : sf;
      float p[kSub];
      // Pitch contribution with no codebook input (recursive for short lags).
      for (int n = 0; n < cbLen; ++n) {
        const float pv = b > 0.f ? b * pitchTap(eh, s0 + n, bestLag, bestFrac) : 0.f;
        eh[s0 + n] = pv;  // provisional, read back by short lags
        p[n] = pv;
      }
      float tc[kSub];
      {
        float s1[kOrder], s2[kOrder], s3[kOrder];
        std::copy(synMem_, synMem_ + kOrder, s1);
        std::copy(errMem_, errMem_ + kOrder, s2);
        std::copy(wMem_, wMem_ + kOrder, s3);
        runFilters(aq, aw1, aw2, p, x + c * cbLen, cbLen, s1, s2, s3, tc);
      }
      float hc[kSub];
      if (!full && b > 0.f && bestLag < (bestFrac ? 43 : kSub)) {
        // The pitch filter acts within the subframe: include its response.
        float g[kPitchMem + kSub] = {};
        float* gt = g + kPitchMem;
        for (int n = 0; n < kSub; ++n) gt[n] = (n == 0 ? 1.f : 0.f) + b * pitchTap(g, kPitchMem + n, bestLag, bestFrac);
        convolve(h, gt, hc, kSub);
      } else {
        std::copy(h, h + cbLen, hc);
      }
      int set[16];
      int nset = 16, offset = 0;
      if (full && (j & 3) == 3) {
        offset = std::clamp((g1[j - 1] + g1[j - 2] + g1[j - 3]) / 3 - 6, 0, 32);
        nset = 8;
      }
      for (int k = 0; k < nset; ++k) set[k] = offset + 4 * k;
      float cdn[kSub];
      const CbChoice ch = searchCodebook(tc, hc, cbLen, full, set, nset, cdn);
      g1[j] = set[ch.g1pos];
      f.cbgain[j] = static_cast<std::uint8_t>(ch.g1pos);
      f.cbsign[j] = static_cast<std::uint8_t>(ch.sign);
      f.cindex[j] = static_cast<std::uint8_t>(ch.sign ? (ch.shift + 89) & 127 : ch.shift);
      // Final excitation: the decoder's pitch synthesis filter over cdn.
      for (int n = 0; n < cbLen; ++n)
        eh[s0 + n] = cdn[n] + (b > 0.f ? b * pitchTap(eh, s0 + n, bestLag, bestFrac) : 0.f);
      updateStates(aq, aw1, aw2, eh + s0, s0, cbLen);
    }
  }
  const int last = full ? 15 : 3;
  dec_.prevG1[0] = g1[last - 1];
  dec_.prevG1[1] = g1[last];
  dec_.lastCodebookGain = kGainTable[g1[last]];
}

void Encoder::codeQuarter(const double* qLsp, Frame& f) {
  float* eh = exc_ + kPitchMem;
  // The decoder's noise: seeded from the LSP indices, band-pass shaped.
  std::uint16_t seed = static_cast<std::uint16_t>((0x0003 & f.lspv[4]) << 14 | (0x003F & f.lspv[3]) << 8 |
                                                  (0x0060 & f.lspv[2]) << 1 | (0x0007 & f.lspv[1]) << 3 |
                                                  (0x0038 & f.lspv[0]) >> 3);
  float mem[180];
  std::copy(dec_.noiseMem, dec_.noiseMem + 20, mem);
  float shaped[kFrame];
  for (int n = 0; n < kFrame; ++n) {
    seed = static_cast<std::uint16_t>(521 * seed + 259);
    float* rnd = mem + 20 + n;
    *rnd = static_cast<float>(static_cast<std::int16_t>(seed));
    double acc = 0.0;
    for (int j = 0; j < 10; ++j) acc += kNoiseFir[j] * (rnd[-j] + rnd[-20 + j]);
    acc += kNoiseFir[10] * rnd[-10];
    shaped[n] = static_cast<float>(acc);
  }
  // Wanted gain per 20-sample block from the residual energy.
  float aq[4][kOrder], aw1[4][kOrder], aw2[4][kOrder];
  for (int sf = 0; sf < 4; ++sf) subframeFilters(kQuarter, qLsp, sf, aq[sf], aw1[sf], aw2[sf]);
  const double unit = kSqrt1887 / 32768.0;
  double want[8];
  for (int k = 0; k < 8; ++k) {
    double er;
    residualEnergy(aq[k / 2], k * 20, 20, &er);
    double en = 0.0;
    for (int n = 0; n < 20; ++n) en += (shaped[k * 20 + n] * unit) * (shaped[k * 20 + n] * unit);
    want[k] = en > 0.0 ? std::sqrt(er / en) : 0.0;
  }
  const double g5[5] = {want[0], std::sqrt(0.5 * (want[1] * want[1] + want[2] * want[2])),
                        std::sqrt(0.5 * (want[3] * want[3] + want[4] * want[4])),
                        std::sqrt(0.5 * (want[5] * want[5] + want[6] * want[6])), want[7]};
  int cb[5];
  for (int i = 0; i < 5; ++i) {
    const double db = 20.0 * std::log10(std::max(g5[i] * 8192.0, 1.0));
    cb[i] = std::clamp(static_cast<int>(std::lround(db / 4.0)), 0, 15);
  }
  // Keep within the decoder's plausibility limits on gain steps.
  int prevDiff = 0;
  for (int i = 1; i < 5; ++i) {
    int d = cb[i] - cb[i - 1];
    d = std::clamp(d, std::max(-10, prevDiff - 12), std::min(10, prevDiff + 12));
    cb[i] = std::clamp(cb[i - 1] + d, 0, 15);
    prevDiff = cb[i] - cb[i - 1];
  }
  float gain[8];
  for (int i = 0; i < 5; ++i) {
    f.cbgain[i] = static_cast<std::uint8_t>(cb[i]);
    gain[i] = kGainTable[4 * cb[i]];
  }
  gain[7] = gain[4];
  gain[6] = 0.4f * gain[3] + 0.6f * gain[4];
  gain[5] = gain[3];
  gain[4] = 0.8f * gain[2] + 0.2f * gain[3];
  gain[3] = 0.2f * gain[1] + 0.8f * gain[2];
  gain[2] = gain[1];
  gain[1] = 0.6f * gain[0] + 0.4f * gain[1];
  for (int n = 0; n < kFrame; ++n) {
    const float tg = static_cast<float>(gain[n / 20] * unit);
    eh[n] = static_cast<float>(tg * static_cast<double>(shaped[n]));
  }
  std::copy(mem + 160, mem + 180, dec_.noiseMem);
  for (int sf = 0; sf < 4; ++sf) updateStates(aq[sf], aw1[sf], aw2[sf], eh + sf * kSub, sf * kSub, kSub);
  dec_.prevG1[0] = 4 * cb[3];
  dec_.prevG1[1] = 4 * cb[4];
  dec_.lastCodebookGain = kGainTable[4 * cb[4]];
}

int Encoder::codeEighth(std::uint8_t* out) {
  Frame f{};
  std::uint8_t bits[kOrder];
  double base[kOrder];
  dec_.octaveBase(base);
  for (int i = 0; i < kOrder; ++i) bits[i] = lsp_[i] > base[i] ? 1 : 0;
  double q[kOrder], raw[kOrder];
  dec_.octaveLsp(bits, q, raw);
  for (int i = 0; i < kOrder; ++i) f.lspv[i] = bits[i];

  float aq[kOrder], aw1[kOrder], aw2[kOrder];
  subframeFilters(kEighth, q, 0, aq, aw1, aw2);
  double er;
  residualEnergy(aq, 0, kFrame, &er);
  const double want = std::sqrt(er / kFrame) / (kSqrt1887 / std::sqrt(3.0));
  const int off = std::clamp((dec_.prevG1[0] + dec_.prevG1[1]) / 2 - 5, 0, 54);
  const float last = dec_.lastCodebookGain;
  int bestCb = 0;
  double bestDist = 1e30;
  for (int cb = 0; cb < 4; ++cb) {
    const double g = kGainTable[2 * cb + off];
    const double avg = last + 0.5 * (g - last) * 0.5625;
    const double dist = std::fabs(std::log(std::max(avg, 1e-9)) - std::log(std::max(want, 1e-9)));
    if (dist < bestDist) {
      bestDist = dist;
      bestCb = cb;
    }
  }
  f.cbgain[0] = static_cast<std::uint8_t>(bestCb);
  seedBits_ = static_cast<std::uint16_t>(521 * seedBits_ + 259);
  f.cbsign[15] = static_cast<std::uint8_t>((seedBits_ >> 8) & 15);
  int len = packFrame(kEighth, f, out);
  if (out[1] == 0xFF && out[2] == 0xFF) {
    f.cbsign[15] = 0;
    len = packFrame(kEighth, f, out);
  }
  // Rebuild the decoder's excitation.
  const int g1 = 2 * bestCb + off;
  const float slope = 0.5f * (kGainTable[g1] - last) / 8;
  float gain[8];
  for (int i = 1; i <= 8; ++i) gain[i - 1] = last + slope * i;
  std::uint16_t seed = static_cast<std::uint16_t>(out[1] << 8 | out[2]);
  float* eh = exc_ + kPitchMem;
  for (int i = 0; i < 8; ++i) {
    const float tg = static_cast<float>(gain[i] * (kSqrt1887 / 32768.0));
    for (int j = 0; j < 20; ++j) {
      seed = static_cast<std::uint16_t>(521 * seed + 259);
      eh[i * 20 + j] = tg * static_cast<float>(static_cast<std::int16_t>(seed));
    }
  }
  for (int sf = 0; sf < 4; ++sf) updateStates(aq, aw1, aw2, eh + sf * kSub, sf * kSub, kSub);
  dec_.lastCodebookGain = gain[7];
  dec_.prevG1[0] = dec_.prevG1[1];
  dec_.prevG1[1] = g1;
  std::copy(raw, raw + kOrder, dec_.predictorLspf);
  std::copy(q, q + kOrder, dec_.prevLspf);
  dec_.octaveCount++;
  return len;
}

int Encoder::encode(const std::int16_t* pcm, std::uint8_t* out) {
  std::memmove(sig_, sig_ + kFrame, sizeof(float) * (kSigLen - kFrame));
  float* in = sig_ + kSigLen - kFrame;
  for (int n = 0; n < kFrame; ++n) {
    const float xin = pcm[n] * (1.f / 32768.f);
    dcY_ = xin - dcX_ + 0.99f * dcY_;
    dcX_ = xin;
    in[n] = dcY_;
  }
  ++frames_;
  analyse();
  int rate = variable_ ? decideRate() : maxRate_;

  int len;
  if (rate == kEighth) {
    len = codeEighth(out);
  } else {
    Frame f{};
    double q[kOrder];
    bool ok = quantiseLsp(rate, lsp_, q, f.lspv);
    if (!ok && rate == kQuarter) {
      rate = kHalf;
      ok = quantiseLsp(rate, lsp_, q, f.lspv);
    }
    // Pull an implausible spectrum towards a flat one until it passes the
    // decoder's checks.
    for (int step = 1; !ok && step <= 4; ++step) {
      double tgt[kOrder];
      const double a = 0.25 * step;
      for (int i = 0; i < kOrder; ++i) tgt[i] = (1.0 - a) * lsp_[i] + a * (i + 1) / 11.0;
      ok = quantiseLsp(rate, tgt, q, f.lspv);
    }
    if (rate == kQuarter)
      codeQuarter(q, f);
    else
      codeActive(rate, q, f);
    len = packFrame(rate, f, out);
    std::copy(q, q + kOrder, dec_.prevLspf);
    dec_.octaveCount = 0;
  }
  dec_.prevRate = rate;
  std::memmove(exc_, exc_ + kFrame, sizeof(float) * kPitchMem);
  std::copy(lsp_, lsp_ + kOrder, prevLsp_);
  return len;
}

}  // namespace qpl
