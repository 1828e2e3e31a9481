#include "qcelp_search.h"

#include "platform/cpu.h"

#if defined(__SSE2__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define QPL_SEARCH_AVX 1
#else
#define QPL_SEARCH_AVX 0
#endif

// The AVX forms use only AVX (no FMA), so every product is rounded before
// its sum as in the plain form.
#define QPL_AVX __attribute__((target("avx")))

namespace qpl::search {

namespace plain {

void shortCorrelations(const float* d, const float* rh, const float* rx, const float (*rho)[128], float* cr,
                       float* en) {
  for (int i = 0; i < 128; ++i) {
    float c = 0.f, e = 0.f;
    for (int k = 0; k < 10; ++k) {
      c = c + d[k] * rx[16 - k + i];
      e = e + rh[k] * rho[k][i];
    }
    cr[i] = c;
    en[i] = e;
  }
}

// One row of c' P c: the products of the row with c grouped as
// ((p0 + p1) + (p2 + p3)) + ((p4 + p5) + (p6 + p7)) + ((p8 + p9) + 0), then
// e + row x c[r] over the rows in order.
void shortEnergies(const float (*P)[12], const float* tab, const int* shifts, int n, float* out) {
  for (int q = 0; q < n; ++q) {
    float c[10];
    for (int j = 0; j < 10; ++j) c[j] = tab[(j - shifts[q]) & 127];
    float e = 0.f;
    for (int r = 0; r < 10; ++r) {
      float p[10];
      for (int k = 0; k < 10; ++k) p[k] = P[r][k] * c[k];
      const float a = (p[0] + p[1]) + (p[2] + p[3]);
      const float b = (p[4] + p[5]) + (p[6] + p[7]);
      const float t = (p[8] + p[9]) + 0.f;
      e = e + ((a + b) + t) * c[r];
    }
    out[q] = e;
  }
}

void matchScores(const float* cr, const float* en, float* score) {
  for (int i = 0; i < 128; ++i) score[i] = !(en[i] <= 1e-20f) ? cr[i] * cr[i] / en[i] : -1.f;
}

void pitchResponses(const float* h, const float* v, float (*row)[40], int rows) {
  for (int l = 1; l < rows; ++l) {
    row[l][0] = v[l] * h[0];
    for (int n = 1; n < 40; ++n) row[l][n] = row[l - 1][n - 1] + v[l] * h[n];
  }
}

namespace {
float lanesSum(const float* a, const float* b) {
  float p[10][4];
  for (int k = 0; k < 10; ++k)
    for (int m = 0; m < 4; ++m) p[k][m] = a[4 * k + m] * b[4 * k + m];
  float v[4];
  for (int m = 0; m < 4; ++m)
    v[m] = (((p[1][m] + p[2][m]) + (p[3][m] + p[4][m])) + ((p[5][m] + p[6][m]) + p[0][m])) +
           ((p[7][m] + p[8][m]) + p[9][m]);
  return (v[0] + v[2]) + (v[1] + v[3]);
}
}  // namespace

void corrEnergies(const float* t, const float (*y)[40], int n, float* c, float* e) {
  for (int j = 0; j < n; ++j) {
    c[j] = lanesSum(t, y[j]);
    e[j] = lanesSum(y[j], y[j]);
  }
}

namespace {
float laneSumsInOrder(const float* a, const float* b) {
  float v[4];
  for (int m = 0; m < 4; ++m) {
    v[m] = a[m] * b[m];
    for (int k = 1; k < 10; ++k) v[m] = v[m] + a[4 * k + m] * b[4 * k + m];
  }
  return (v[0] + v[2]) + (v[1] + v[3]);
}
}  // namespace

void dotsInOrder(const float* t, const float (*y)[40], int n, float* c, float* e) {
  for (int j = 0; j < n; ++j) {
    c[j] = laneSumsInOrder(t, y[j]);
    e[j] = laneSumsInOrder(y[j], y[j]);
  }
}

}  // namespace plain

namespace {

#if QPL_SEARCH_AVX

// Sixteen shifts at a time, each lane summing its own terms in order.
QPL_AVX void shortCorrelationsAvx(const float* d, const float* rh, const float* rx, const float (*rho)[128], float* cr,
                                  float* en) {
  for (int i = 0; i < 128; i += 16) {
    __m256 c0 = _mm256_setzero_ps(), c1 = c0, e0 = c0, e1 = c0;
    for (int k = 0; k < 10; ++k) {
      const __m256 dk = _mm256_broadcast_ss(d + k), rk = _mm256_broadcast_ss(rh + k);
      const float* p = rx + 16 - k + i;
      c0 = _mm256_add_ps(c0, _mm256_mul_ps(dk, _mm256_loadu_ps(p)));
      c1 = _mm256_add_ps(c1, _mm256_mul_ps(dk, _mm256_loadu_ps(p + 8)));
      e0 = _mm256_add_ps(e0, _mm256_mul_ps(rk, _mm256_loadu_ps(rho[k] + i)));
      e1 = _mm256_add_ps(e1, _mm256_mul_ps(rk, _mm256_loadu_ps(rho[k] + i + 8)));
    }
    _mm256_storeu_ps(cr + i, c0);
    _mm256_storeu_ps(cr + i + 8, c1);
    _mm256_storeu_ps(en + i, e0);
    _mm256_storeu_ps(en + i + 8, e1);
  }
}

// The eight candidates side by side, one per lane.
QPL_AVX void shortEnergiesAvx(const float (*P)[12], const float* tab, const int* shifts, int n, float* out) {
  alignas(32) float cols[10][8] = {};
  for (int q = 0; q < n; ++q)
    for (int j = 0; j < 10; ++j) cols[j][q] = tab[(j - shifts[q]) & 127];
  __m256 c[10];
  for (int j = 0; j < 10; ++j) c[j] = _mm256_load_ps(cols[j]);
  __m256 e = _mm256_setzero_ps();
  for (int r = 0; r < 10; ++r) {
    const float* row = P[r];
    __m256 p[10];
    for (int k = 0; k < 10; ++k) p[k] = _mm256_mul_ps(_mm256_broadcast_ss(row + k), c[k]);
    const __m256 a = _mm256_add_ps(_mm256_add_ps(p[0], p[1]), _mm256_add_ps(p[2], p[3]));
    const __m256 b = _mm256_add_ps(_mm256_add_ps(p[4], p[5]), _mm256_add_ps(p[6], p[7]));
    const __m256 t = _mm256_add_ps(_mm256_add_ps(p[8], p[9]), _mm256_setzero_ps());
    e = _mm256_add_ps(e, _mm256_mul_ps(_mm256_add_ps(_mm256_add_ps(a, b), t), c[r]));
  }
  alignas(32) float res[8];
  _mm256_store_ps(res, e);
  for (int q = 0; q < n; ++q) out[q] = res[q];
}

QPL_AVX void matchScoresAvx(const float* cr, const float* en, float* score) {
  const __m256 floor = _mm256_set1_ps(1e-20f), skip = _mm256_set1_ps(-1.f);
  for (int i = 0; i < 128; i += 8) {
    const __m256 c = _mm256_loadu_ps(cr + i), e = _mm256_loadu_ps(en + i);
    const __m256 v = _mm256_div_ps(_mm256_mul_ps(c, c), e);
    const __m256 keep = _mm256_cmp_ps(e, floor, _CMP_NLE_UQ);  // not en <= 1e-20 (NaN kept)
    _mm256_storeu_ps(score + i, _mm256_or_ps(_mm256_and_ps(keep, v), _mm256_andnot_ps(keep, skip)));
  }
}

QPL_AVX void pitchResponsesAvx(const float* h, const float* v, float (*row)[40], int rows) {
  for (int l = 1; l < rows; ++l) {
    const __m256 g = _mm256_broadcast_ss(v + l);
    const float* p = row[l - 1];
    float* o = row[l];
    // Samples 1-32 in four steps, then 32-39 (32 again, with the same value).
    const __m256 a = _mm256_add_ps(_mm256_loadu_ps(p), _mm256_mul_ps(g, _mm256_loadu_ps(h + 1)));
    const __m256 b = _mm256_add_ps(_mm256_loadu_ps(p + 8), _mm256_mul_ps(g, _mm256_loadu_ps(h + 9)));
    const __m256 c = _mm256_add_ps(_mm256_loadu_ps(p + 16), _mm256_mul_ps(g, _mm256_loadu_ps(h + 17)));
    const __m256 d = _mm256_add_ps(_mm256_loadu_ps(p + 24), _mm256_mul_ps(g, _mm256_loadu_ps(h + 25)));
    const __m256 f = _mm256_add_ps(_mm256_loadu_ps(p + 31), _mm256_mul_ps(g, _mm256_loadu_ps(h + 32)));
    o[0] = v[l] * h[0];
    _mm256_storeu_ps(o + 1, a);
    _mm256_storeu_ps(o + 9, b);
    _mm256_storeu_ps(o + 17, c);
    _mm256_storeu_ps(o + 25, d);
    _mm256_storeu_ps(o + 32, f);
  }
}

// One row's correlation and energy side by side: the low half sums y . t,
// the high half y . y, each in the order above.
QPL_AVX void corrEnergiesAvx(const float* t, const float (*y)[40], int n, float* c, float* e) {
  __m256 tt[10];
  for (int k = 0; k < 10; ++k) tt[k] = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(t + 4 * k));
  for (int j = 0; j < n; ++j) {
    const float* r = y[j];
    __m256 p[10];
    for (int k = 0; k < 10; ++k) {
      const __m256 yy = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(r + 4 * k));
      p[k] = _mm256_mul_ps(yy, _mm256_insertf128_ps(tt[k], _mm_loadu_ps(r + 4 * k), 1));
    }
    const __m256 v = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(_mm256_add_ps(p[1], p[2]), _mm256_add_ps(p[3], p[4])),
                                                 _mm256_add_ps(_mm256_add_ps(p[5], p[6]), p[0])),
                                   _mm256_add_ps(_mm256_add_ps(p[7], p[8]), p[9]));
    const __m256 s = _mm256_add_ps(v, _mm256_permute_ps(v, _MM_SHUFFLE(3, 2, 3, 2)));  // V0 + V2, V1 + V3
    const __m256 f = _mm256_add_ps(s, _mm256_permute_ps(s, _MM_SHUFFLE(1, 1, 1, 1)));
    c[j] = _mm256_cvtss_f32(f);
    e[j] = _mm_cvtss_f32(_mm256_extractf128_ps(f, 1));
  }
}

QPL_AVX void dotsInOrderAvx(const float* t, const float (*y)[40], int n, float* c, float* e) {
  __m256 tt[10];
  for (int k = 0; k < 10; ++k) tt[k] = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(t + 4 * k));
  for (int j = 0; j < n; ++j) {
    const float* r = y[j];
    __m256 v = _mm256_setzero_ps();
    for (int k = 0; k < 10; ++k) {
      const __m256 yy = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(r + 4 * k));
      const __m256 p = _mm256_mul_ps(yy, _mm256_insertf128_ps(tt[k], _mm_loadu_ps(r + 4 * k), 1));
      v = k ? _mm256_add_ps(v, p) : p;
    }
    const __m256 s = _mm256_add_ps(v, _mm256_permute_ps(v, _MM_SHUFFLE(3, 2, 3, 2)));  // V0 + V2, V1 + V3
    const __m256 f = _mm256_add_ps(s, _mm256_permute_ps(s, _MM_SHUFFLE(1, 1, 1, 1)));
    c[j] = _mm256_cvtss_f32(f);
    e[j] = _mm_cvtss_f32(_mm256_extractf128_ps(f, 1));
  }
}

bool haveAvx() { return vy::cpuHas(vy::CpuLevel::Avx); }

#endif  // QPL_SEARCH_AVX

}  // namespace

void shortCorrelations(const float* d, const float* rh, const float* rx, const float (*rho)[128], float* cr,
                       float* en) {
#if QPL_SEARCH_AVX
  if (haveAvx()) return shortCorrelationsAvx(d, rh, rx, rho, cr, en);
#endif
  plain::shortCorrelations(d, rh, rx, rho, cr, en);
}

void shortEnergies(const float (*P)[12], const float* tab, const int* shifts, int n, float* out) {
#if QPL_SEARCH_AVX
  if (haveAvx() && n <= 8) return shortEnergiesAvx(P, tab, shifts, n, out);
#endif
  plain::shortEnergies(P, tab, shifts, n, out);
}

void pitchResponses(const float* h, const float* v, float (*row)[40], int rows) {
#if QPL_SEARCH_AVX
  if (haveAvx()) return pitchResponsesAvx(h, v, row, rows);
#endif
  plain::pitchResponses(h, v, row, rows);
}

void corrEnergies(const float* t, const float (*y)[40], int n, float* c, float* e) {
#if QPL_SEARCH_AVX
  if (haveAvx()) return corrEnergiesAvx(t, y, n, c, e);
#endif
  plain::corrEnergies(t, y, n, c, e);
}

void dotsInOrder(const float* t, const float (*y)[40], int n, float* c, float* e) {
#if QPL_SEARCH_AVX
  if (haveAvx()) return dotsInOrderAvx(t, y, n, c, e);
#endif
  plain::dotsInOrder(t, y, n, c, e);
}

void matchScores(const float* cr, const float* en, float* score) {
#if QPL_SEARCH_AVX
  if (haveAvx()) return matchScoresAvx(cr, en, score);
#endif
  plain::matchScores(cr, en, score);
}

}  // namespace qpl::search
