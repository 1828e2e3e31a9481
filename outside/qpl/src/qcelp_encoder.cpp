#include "qcelp_encoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "qcelp_pack.h"
#include "qcelp_search.h"

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace qpl {

namespace {

constexpr int kWin = 240;
constexpr float kGamma1 = 0.9f;
constexpr float kGamma2 = 0.6f;

// Rate decision (energies in dB): the noise estimate starts at most at
// kNoiseStartDb and never falls below kNoiseFloorDb; a frame below
// kSilenceDb, or less than kMinSnrDb above the noise, is silence; voicing
// or a signal-to-noise ratio above the high marks takes the highest rate,
// both below the low marks a quarter rate; a half-rate or better frame
// lifts the next kHangoverFrames low ones above silence to quarter rate.
constexpr double kNoiseStartDb = 45.0;
constexpr double kNoiseFloorDb = 10.0;
constexpr double kNoiseRiseDb = 0.1;
constexpr double kSilenceDb = 20.0;
constexpr double kMinSnrDb = 4.0;
constexpr float kVoicedHigh = 0.55f, kVoicedLow = 0.35f;
constexpr double kSnrHighDb = 25.0, kSnrLowDb = 18.0;
constexpr int kHangoverFrames = 2;

// Eighth-rate gains: 4 dB steps 0..kMaxEighthGain; from one to the next at
// most kMaxGainStep, and a step differs from the one before by at most
// kMaxStepChange (the decoder's plausibility limits).
constexpr int kMaxEighthGain = 15;
constexpr int kMaxGainStep = 10;
constexpr int kMaxStepChange = 12;

// Analysis window: rising half Hamming over 200 samples, falling quarter
// cosine over the 40 samples of look-ahead.
struct Tables {
  double window[kWin];
  float cb[2][128];                     // half, full codebooks, scaled
  alignas(16) float rx[2][160];         // rx[16 + i - k] = codebook[(k - i) & 127]
  alignas(16) float rho[16][128];       // full-rate 10-sample vectors' autocorrelation
  double gridCos[201];                  // cos(pi i / 200)
  alignas(16) float lspStep0[5][128];   // LSP VQ: first step of each entry
  alignas(16) float lspStep01[5][128];  // and both steps
  Tables();
};

const Tables& tables() {
  static const Tables t;  // initialised once, thread-safe
  return t;
}

const double* analysisWindow() { return tables().window; }

const float* codebook(bool full) { return tables().cb[full ? 1 : 0]; }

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
    double xPrev = 1.0;
    double vPrev = chebEval(c, 1.0);
    int got = 0;
    for (int i = 1; i <= kGrid && got < 5; ++i) {
      const double x = tables().gridCos[i];
      const double v = chebEval(c, x);
      if ((vPrev <= 0.0) != (v <= 0.0)) {
        // Bisection in x = cos(w), then a straight line through the bracket.
        double lo = xPrev, hi = x, vlo = vPrev, vhi = v;
        for (int it = 0; it < 8; ++it) {
          const double mid = 0.5 * (lo + hi);
          const double vm = chebEval(c, mid);
          if ((vlo <= 0.0) != (vm <= 0.0)) {
            hi = mid;
            vhi = vm;
          } else {
            lo = mid;
            vlo = vm;
          }
        }
        const double xr = vhi != vlo ? lo + (hi - lo) * vlo / (vlo - vhi) : 0.5 * (lo + hi);
        roots[found++] = std::acos(std::clamp(xr, -1.0, 1.0)) / M_PI;
        ++got;
      }
      xPrev = x;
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
  for (int i = 0; i < n; ++i) y[i] = 0.f;
  for (int k = 0; k < n; ++k) {
    const float vk = v[k];
    if (vk == 0.f) continue;
    float* yk = y + k;
    const int m = n - k;
    for (int i = 0; i < m; ++i) yk[i] += vk * h[i];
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

Tables::Tables() {
  // Analysis window: rising half Hamming over 200 samples, falling quarter
  // cosine over the 40 samples of look-ahead.
  for (int n = 0; n < 200; ++n) window[n] = 0.54 - 0.46 * std::cos(2.0 * M_PI * n / (2.0 * 200 - 1));
  for (int n = 200; n < kWin; ++n) window[n] = std::cos(2.0 * M_PI * (n - 200) / (4.0 * 40 - 1));
  for (int i = 0; i < 128; ++i) {
    cb[0][i] = kHalfCodebook[i] * kHalfCodebookScale;
    cb[1][i] = kFullCodebook[i] * kFullCodebookScale;
  }
  for (int f = 0; f < 2; ++f)
    for (int j = 0; j < 160; ++j) rx[f][j] = cb[f][(16 - j) & 127];
  // rho[m][i] = sum over k of c_i(k) c_i(k + m), c_i(j) = cb[(j - i) & 127],
  // for the 10-sample full-rate vectors.
  for (int m = 0; m < 16; ++m)
    for (int i = 0; i < 128; ++i) {
      float acc = 0.f;
      for (int k = 0; k + m < 10; ++k) acc += cb[1][(k - i) & 127] * cb[1][(k + m - i) & 127];
      rho[m][i] = acc;
    }
  for (int i = 0; i <= 200; ++i) gridCos[i] = std::cos(M_PI * i / 200);
  for (int st = 0; st < 5; ++st)
    for (int k = 0; k < 128; ++k) {
      const bool in = k < kLspVqSize[st];
      lspStep0[st][k] = in ? static_cast<float>(kLspVq[st][k][0] * 0.0001) : 0.f;
      lspStep01[st][k] = in ? static_cast<float>((kLspVq[st][k][0] + kLspVq[st][k][1]) * 0.0001) : 0.f;
    }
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
  // Correlation with the target and energy of the filtered vector for every
  // shift i, whose vector is tab[(j - i) & 127], j = 0..len-1.
  alignas(16) float cr[128], en[128];
  if (len == 10) {
    // Short vectors: correlations through the backward-filtered target for
    // every shift at once; energies from the codebook's own short-term
    // autocorrelation and the filter's (exact for all but the last samples).
    // The best shifts by that measure are then evaluated exactly.
    const float* rx = tables().rx[full ? 1 : 0];
    float d[16], rh[16];
    for (int k = 0; k < len; ++k) {
      float sd = 0.f, sr = 0.f;
      for (int n = k; n < len; ++n) {
        sd += t[n] * hc[n - k];
        sr += hc[n - k] * hc[n];
      }
      d[k] = sd;
      rh[k] = k ? 2.f * sr : sr;
    }
    search::shortCorrelations(d, rh, rx, tables().rho, cr, en);  // (full rate, 10 samples)
    // Exact energies of the strongest shifts.
    constexpr int kExact = 8;
    int idx[kExact];
    float sc[kExact];
    int ne = 0;
    alignas(16) float score[128];
    search::matchScores(cr, en, score);
    for (int i = 0; i < 128; ++i) {
      const float v = score[i];
      if (v < 0.f) continue;
      if (ne == kExact && v <= sc[kExact - 1]) continue;
      int pos = ne < kExact ? ne++ : kExact - 1;
      while (pos > 0 && sc[pos - 1] < v) {
        idx[pos] = idx[pos - 1];
        sc[pos] = sc[pos - 1];
        --pos;
      }
      idx[pos] = i;
      sc[pos] = v;
    }
    // Exact: energy = c' P c with P(a, b) = sum_{j <= 9 - max(a, b)}
    // h(j) h(j + |a - b|) (rows padded to 12 for vector arithmetic).
    alignas(16) float P[10][12] = {};
    for (int m = 0; m < 10; ++m) {
      float acc = 0.f;
      for (int j = 0; j + m < 10; ++j) {
        acc += hc[j] * hc[j + m];
        const int bb = 9 - j, aa = bb - m;  // max(a, b) = 9 - j
        P[aa][bb] = P[bb][aa] = acc;
      }
    }
    for (int i = 0; i < 128; ++i) en[i] = 0.f;
    float exact[kExact];
    search::shortEnergies(P, tab, idx, ne, exact);
    for (int q = 0; q < ne; ++q) en[idx[q]] = exact[q];
  } else {
    // Long vectors: the next shift's response is the last one delayed by a
    // sample plus the new first element's response.
    float ya[kSub], yb[kSub];
    float c0[kSub];
    for (int j = 0; j < len; ++j) c0[j] = tab[j & 127];
    convolve(hc, c0, ya, len);
    if (len == kSub) {
      // All 128 responses first, then their correlations and energies.
      float rows[128][kSub];
      float vs[128];
      for (int i = 1; i < 128; ++i) vs[i] = tab[(128 - i) & 127];
      std::copy(ya, ya + kSub, rows[0]);
      search::pitchResponses(hc, vs, rows, 128);
      search::dotsInOrder(t, rows, 128, cr, en);
    } else {
      float* y = ya;
      float* yn = yb;
      for (int i = 0; i < 128; ++i) {
        if (i > 0) {
          const float v = tab[(128 - i) & 127];
          yn[0] = v * hc[0];
          for (int n = 1; n < len; ++n) yn[n] = y[n - 1] + v * hc[n];
          std::swap(y, yn);
        }
        cr[i] = dot(t, y, len);
        en[i] = dot(y, y, len);
      }
    }
  }
  // The best few shifts by matched gain, then the quantised gain for each.
  constexpr int kKeep = 4;
  int keep[kKeep];
  float keepScore[kKeep];
  int nk = 0;
  for (int i = 0; i < 128; ++i) {
    if (en[i] <= 1e-20f) continue;
    const float sc = cr[i] * cr[i] / en[i];
    if (nk == kKeep && sc <= keepScore[kKeep - 1]) continue;
    int pos = nk < kKeep ? nk++ : kKeep - 1;
    while (pos > 0 && keepScore[pos - 1] < sc) {
      keep[pos] = keep[pos - 1];
      keepScore[pos] = keepScore[pos - 1];
      --pos;
    }
    keep[pos] = i;
    keepScore[pos] = sc;
  }
  float levels[16];
  for (int k = 0; k < ng1; ++k) levels[k] = kGainTable[g1set[k]];
  CbChoice best;
  float bestErr = 1e30f;
  for (int q = 0; q < nk; ++q) {
    const int i = keep[q];
    const float acr = std::fabs(cr[i]);
    const float gopt = acr / en[i];
    int k = 0;
    while (k < ng1 - 1 && levels[k] < gopt) ++k;
    for (int kk = std::max(0, k - 1); kk <= k; ++kk) {
      const float g = levels[kk];
      const float err = g * g * en[i] - 2.f * g * acr;
      if (err < bestErr) {
        bestErr = err;
        best.shift = i;
        best.sign = cr[i] < 0.f ? 1 : 0;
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
  std::fill(pre_, pre_ + kPitchMem + kFrame, 0.f);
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
  if (frames_ == 1) noiseDb_ = std::min(e, kNoiseStartDb);
  if (e < noiseDb_)
    noiseDb_ = 0.5 * (noiseDb_ + e);
  else
    noiseDb_ += kNoiseRiseDb;
  noiseDb_ = std::max(noiseDb_, kNoiseFloorDb);
  const double snr = e - noiseDb_;
  int rate;
  if (e < kSilenceDb || snr < kMinSnrDb) {
    rate = kEighth;
    if (hangover_ > 0 && e >= kSilenceDb) {
      rate = kQuarter;
      --hangover_;
    }
  } else if (voicing_ > kVoicedHigh || snr > kSnrHighDb) {
    rate = maxRate_;
  } else if (voicing_ < kVoicedLow && snr < kSnrLowDb) {
    rate = kQuarter;
  } else {
    rate = kHalf;
  }
  if (rate >= kHalf) hangover_ = kHangoverFrames;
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
  struct Cand {
    double err, q0, q1;
    int parent, k;
  };
  constexpr int kM = 4;
  Path paths[kM], next[kM];
  Cand best[kM];
  int np = 1;
  paths[0].err = 0.0;
  for (int s = 0; s < 5; ++s) {
    int nn = 0;
    const auto* tab = kLspVq[s];
    const int size = kLspVqSize[s];
    const double t0 = target[2 * s], t1 = target[2 * s + 1];
    const double w0 = wt[2 * s], w1 = wt[2 * s + 1];
    for (int p = 0; p < np; ++p) {
      const Path& P = paths[p];
      const double base = s ? P.q[2 * s - 1] : 0.0;
      // The decoder's plausibility limits on what this pair can be.
      double min0 = 0.0, min1 = 0.0, hi1 = 2.0, lo1 = -1.0;
      if (quarter) {
        if (2 * s >= 3) min0 = P.q[2 * s - 2] + 0.0801;
        if (2 * s + 1 >= 3) min1 = P.q[2 * s - 1] + 0.0801;
        if (s == 4) {
          lo1 = 0.701;
          hi1 = 0.969;
        }
      } else {
        if (2 * s >= 4) min0 = P.q[2 * s - 4] + 0.0932;
        if (2 * s + 1 >= 4) min1 = P.q[2 * s - 3] + 0.0932;
        if (s == 4) {
          lo1 = 0.661;
          hi1 = 0.984;
        }
      }
      min1 = std::max(min1, lo1);
      // Errors of every entry at once (entries outside the limits get a
      // huge error), then the best few kept.
      const float* s0 = tables().lspStep0[s];
      const float* s01 = tables().lspStep01[s];
      const float e0 = static_cast<float>(t0 - base), e1 = static_cast<float>(t1 - base);
      const float m0 = static_cast<float>(min0 - base), m1 = static_cast<float>(min1 - base);
      const float h1 = static_cast<float>(hi1 - base);
      const float fw0 = static_cast<float>(w0), fw1 = static_cast<float>(w1);
      alignas(16) float errs[128];
      for (int k = 0; k < size; ++k) {
        const float d0 = e0 - s0[k], d1 = e1 - s01[k];
        const bool bad = s0[k] < m0 || s01[k] < m1 || s01[k] > h1;
        errs[k] = bad ? 1e30f : fw0 * d0 * d0 + fw1 * d1 * d1;
      }
      for (int k = 0; k < size; ++k) {
        if (errs[k] >= 1e29f) continue;
        const double err = P.err + errs[k];
        if (nn == kM && err >= best[nn - 1].err) continue;
        const double q0 = base + tab[k][0] * 0.0001;
        const double q1 = q0 + tab[k][1] * 0.0001;
        if (q0 < min0 || q1 < min1 || q1 > hi1) continue;  // exact check
        int pos = nn < kM ? nn++ : kM - 1;
        while (pos > 0 && best[pos - 1].err > err) {
          best[pos] = best[pos - 1];
          --pos;
        }
        best[pos] = {err, q0, q1, p, k};
      }
    }
    if (nn == 0) return false;
    for (int c = 0; c < nn; ++c) {
      next[c] = paths[best[c].parent];
      next[c].err = best[c].err;
      next[c].q[2 * s] = best[c].q0;
      next[c].q[2 * s + 1] = best[c].q1;
      next[c].idx[s] = static_cast<std::uint8_t>(best[c].k);
    }
    for (int c = 0; c < nn; ++c) paths[c] = next[c];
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
  // Coefficients in memory order of the samples they weigh (oldest first).
  float rq[kOrder], r1[kOrder], r2[kOrder];
  for (int k = 0; k < kOrder; ++k) {
    rq[kOrder - 1 - k] = aq[k];
    r1[kOrder - 1 - k] = aw1[k];
    r2[kOrder - 1 - k] = aw2[k];
  }
  for (int n = 0; n < len; ++n) {
    const int m = n + kOrder;
    const float* sp = s + n;  // s[m - 10 .. m - 1]
    const float* dp = d + n;
    const float* wp = w + n;
    float acc = 0.f;
    for (int k = 0; k < kOrder; ++k) acc += rq[k] * sp[k];
    const float sn = (e ? e[n] : 0.f) - acc;
    s[m] = sn;
    const float dn = (x ? x[n] : 0.f) - sn;
    d[m] = dn;
    float u = 0.f;
    for (int k = 0; k < kOrder; ++k) u += r1[k] * dp[k] - r2[k] * wp[k];
    u += dn;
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
    // Integer lags by recursive convolution: z is the response to the
    // lag's window of past excitation (the first `lag` samples); a short lag
    // repeats that window, so its response is z folded onto itself.
    constexpr int kLags = kPitchMem - 16;  // 17..143
    constexpr int kShort = kSub - 17;      // 17..39
    float y[kSub], v[kSub], z[kSub];
    float(*resp)[kSub] = resp_;  // response to each integer lag's window
    for (int n = 0; n < kSub; ++n) v[n] = n < 17 ? ext[kPitchMem + n - 17] : 0.f;
    convolve(h, v, z, kSub);
    std::copy(z, z + kSub, resp[0]);
    float vs[kLags];  // the sample each longer window adds
    for (int lag = 18; lag <= kPitchMem; ++lag) vs[lag - 17] = ext[kPitchMem - lag];
    search::pitchResponses(h, vs, resp, kLags);
    alignas(16) float folded[kShort][kSub];
    for (int lag = 17; lag < kSub; ++lag) {
      const float* zr = resp[lag - 17];
      float* yr = folded[lag - 17];
      for (int n = 0; n < kSub; ++n) yr[n] = zr[n];
      for (int n = lag; n < kSub; ++n) yr[n] += zr[n - lag];
      for (int n = 2 * lag; n < kSub; ++n) yr[n] += zr[n - 2 * lag];
    }
    float crs[kLags], ens[kLags];
    search::corrEnergies(t, folded, kShort, crs, ens);
    search::corrEnergies(t, resp + kShort, kLags - kShort, crs + kShort, ens + kShort);
    for (int lag = 17; lag <= kPitchMem; ++lag) {
      int code;
      offer(lag, bestPitchGain(crs[lag - 17], ens[lag - 17], code));
    }
    // Exact evaluation of the best lags with and without the half sample.
    int bestLag = 0, bestFrac = 0, bestCode = 0;
    float bestScore = 0.f;
    auto evaluate = [&](int lag, int frac) {
      if (lag < 17 || lag > kPitchMem || (frac && lag > 139)) return;
      const bool longLag = frac ? lag >= 43 : lag >= kSub;
      if (longLag) {
        // Linear in the past excitation: combine the integer lags' responses.
        if (!frac) {
          std::copy(resp[lag - 17], resp[lag - 17] + kSub, y);
        } else {
          for (int n = 0; n < kSub; ++n) y[n] = 0.f;
          for (int j = 0; j < 4; ++j) {
            const float* a = resp[lag + 4 - j - 17];
            const float* c = resp[lag - 3 + j - 17];
            for (int n = 0; n < kSub; ++n) y[n] += kHammSinc[j] * (a[n] + c[n]);
          }
        }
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
      // A short lag feeds the subframe's own prediction back: the excitation
      // is b u1 + b^2 u2 + b^3 u3 with u(m+1) the delayed u(m), so its
      // response is b y1 + b^2 y2 + b^3 y3 with each y the delayed previous
      // one.  All eight gains are scored from the correlations.
      if (frac && lag < 20) {
        // (the responses below lag 17 are not kept: evaluate directly)
        for (int code = 0; code < 8; ++code) {
          const float bb = (code + 1) * 0.25f;
          for (int n = 0; n < kSub; ++n) tail[n] = bb * pitchTap(ext, kPitchMem + n, lag, frac);
          convolve(h, tail, y, kSub);
          const float sc = 2.f * dot(t, y, kSub) - dot(y, y, kSub);
          if (sc > bestScore) {
            bestScore = sc;
            bestLag = lag;
            bestFrac = frac;
            bestCode = code;
          }
        }
        return;
      }
      float ys[3][kSub];
      if (!frac) {
        std::copy(resp[lag - 17], resp[lag - 17] + kSub, ys[0]);
      } else {
        for (int n = 0; n < kSub; ++n) ys[0][n] = 0.f;
        for (int j = 0; j < 4; ++j) {
          const float* a = resp[lag + 4 - j - 17];
          const float* c = resp[lag - 3 + j - 17];
          for (int n = 0; n < kSub; ++n) ys[0][n] += kHammSinc[j] * (a[n] + c[n]);
        }
      }
      for (int m = 1; m < 3; ++m) {
        const float* r = ys[m - 1];
        float* o = ys[m];
        for (int n = 0; n < kSub; ++n) {
          float acc = 0.f;
          if (!frac) {
            if (n - lag >= 0) acc = r[n - lag];
          } else {
            for (int j = 0; j < 4; ++j) {
              const int i1 = n - lag + j - 4, i2 = n - lag + 3 - j;
              acc += kHammSinc[j] * ((i1 >= 0 ? r[i1] : 0.f) + (i2 >= 0 ? r[i2] : 0.f));
            }
          }
          o[n] = acc;
        }
      }
      float c[3], g[3][3];
      for (int i = 0; i < 3; ++i) {
        c[i] = dot(t, ys[i], kSub);
        for (int j = i; j < 3; ++j) g[i][j] = g[j][i] = dot(ys[i], ys[j], kSub);
      }
      for (int code = 0; code < 8; ++code) {
        const float bb = (code + 1) * 0.25f;
        const float pw[3] = {bb, bb * bb, bb * bb * bb};
        float cy = 0.f, yy = 0.f;
        for (int i = 0; i < 3; ++i) {
          cy += pw[i] * c[i];
          for (int j = 0; j < 3; ++j) yy += pw[i] * pw[j] * g[i][j];
        }
        const float sc = 2.f * cy - yy;
        if (sc > bestScore) {
          bestScore = sc;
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
      // Pitch contribution with no codebook input (recursive for short
      // lags), kept in place until the segment's excitation is final.
      for (int n = 0; n < cbLen; ++n) eh[s0 + n] = b > 0.f ? b * pitchTap(eh, s0 + n, bestLag, bestFrac) : 0.f;
      // Target of this segment: the subframe's target less the response to
      // the excitation so far (final before the segment, its pitch part in it).
      float tc[kSub];
      {
        const float* es = eh + n0;
        const int r0 = s0 - n0;
        for (int n = 0; n < cbLen; ++n) {
          const int at = r0 + n;
          float acc = 0.f;
          for (int m = 0; m <= at; ++m) acc += h[at - m] * es[m];
          tc[n] = t[at] - acc;
        }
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
    }
    // The decoder feeds its formant filter with the excitation through its
    // pitch prefilter (half the gain, at most 0.5), scaled back to the
    // excitation's energy: follow it so the filter memories stay alike.
    {
      float* pre = pre_ + kPitchMem;
      const float bp = 0.5f * std::min(b, 1.f);
      float ss = 0.f, sp = 0.f;
      for (int n = 0; n < kSub; ++n) {
        const float e = eh[n0 + n];
        const float w = e + (bp > 0.f ? bp * pitchTap(pre, n0 + n, bestLag, bestFrac) : 0.f);
        pre[n0 + n] = w;
        ss += e * e;
        sp += w * w;
      }
      float in[kSub];
      const float scale = sp > 0.f ? std::sqrt(ss / sp) : 0.f;
      for (int n = 0; n < kSub; ++n) in[n] = pre[n0 + n] * scale;
      updateStates(aq, aw1, aw2, in, n0, kSub);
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
  std::uint16_t seed =
      static_cast<std::uint16_t>((0x0003 & f.lspv[4]) << 14 | (0x003F & f.lspv[3]) << 8 | (0x0060 & f.lspv[2]) << 1 |
                                 (0x0007 & f.lspv[1]) << 3 | (0x0038 & f.lspv[0]) >> 3);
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
    cb[i] = std::clamp(static_cast<int>(std::lround(db / 4.0)), 0, kMaxEighthGain);
  }
  // Keep within the decoder's plausibility limits on gain steps.
  int prevDiff = 0;
  for (int i = 1; i < 5; ++i) {
    int d = cb[i] - cb[i - 1];
    d = std::clamp(d, std::max(-kMaxGainStep, prevDiff - kMaxStepChange),
                   std::min(kMaxGainStep, prevDiff + kMaxStepChange));
    cb[i] = std::clamp(cb[i - 1] + d, 0, kMaxEighthGain);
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

namespace {
// Tiny values in the decaying filter memories are flushed to zero while the
// encoder runs (denormal arithmetic is many times slower); the caller's
// floating-point mode is restored afterwards.
class FlushDenormals {
public:
#if defined(__SSE__)
  FlushDenormals() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | 0x8040); }
  ~FlushDenormals() { _mm_setcsr(saved_); }

private:
  unsigned saved_;
#endif
};
}  // namespace

int Encoder::encode(const std::int16_t* pcm, std::uint8_t* out) {
  FlushDenormals ftz;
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
  if (rate < kHalf) std::copy(exc_ + kPitchMem, exc_ + kPitchMem + kFrame, pre_ + kPitchMem);
  std::memmove(exc_, exc_ + kFrame, sizeof(float) * kPitchMem);
  std::memmove(pre_, pre_ + kFrame, sizeof(float) * kPitchMem);
  std::copy(lsp_, lsp_ + kOrder, prevLsp_);
  return len;
}

}  // namespace qpl
