#include "qcelp_search.h"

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
    _mm256_storeu_ps(score + i, _mm256_blendv_ps(skip, v, keep));
  }
}

bool haveAvx() {
  static const bool avx = __builtin_cpu_supports("avx");
  return avx;
}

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

void matchScores(const float* cr, const float* en, float* score) {
#if QPL_SEARCH_AVX
  if (haveAvx()) return matchScoresAvx(cr, en, score);
#endif
  plain::matchScores(cr, en, score);
}

}  // namespace qpl::search
