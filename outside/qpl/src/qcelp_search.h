// Kernels of the codebook search with a fixed order of evaluation: each
// result is computed with exactly the operations, in exactly the order, the
// search has always used, only several results at a time, so the packets do
// not depend on how these are vectorised.  This file is built without
// floating-point reassociation.
#pragma once

namespace qpl::search {

// For the 128 shifts i of the 10-sample codebook vectors:
//   cr[i] = sum over k = 0..9, in order, of d[k] x rx[16 - k + i],
//   en[i] = sum over k = 0..9, in order, of rh[k] x rho[k][i].
void shortCorrelations(const float* d, const float* rh, const float* rx, const float (*rho)[128], float* cr, float* en);

// Energies c' P c of up to eight 10-sample vectors c(j) = tab[(j - shift) & 127]
// (P rows padded to 12 with zeros); out[q] for shifts[q], q < n <= 8.
void shortEnergies(const float (*P)[12], const float* tab, const int* shifts, int n, float* out);

// score[i] = cr[i]^2 / en[i] for the 128 shifts, or -1 where en[i] <= 1e-20
// (a shift to leave out).
void matchScores(const float* cr, const float* en, float* score);

// Responses to ever longer windows of past excitation: given row 0,
// row[l][0] = v[l] h[0] and row[l][n] = row[l - 1][n - 1] + v[l] h[n]
// (n = 1..39) for l = 1..rows-1.
void pitchResponses(const float* h, const float* v, float (*row)[40], int rows);

// For each of n 40-sample rows y: c[j] = t . y[j] and e[j] = y[j] . y[j],
// each summed as four-lane partial sums P(k) of samples 4k..4k+3,
//   V = (((P1 + P2) + (P3 + P4)) + ((P5 + P6) + P0)) + ((P7 + P8) + P9),
// then (V0 + V2) + (V1 + V3).
void corrEnergies(const float* t, const float (*y)[40], int n, float* c, float* e);

// The same sums with four-lane partial sums running through P0..P9 in
// order, V = (((P0 + P1) + P2) ... + P9), then (V0 + V2) + (V1 + V3).
void dotsInOrder(const float* t, const float (*y)[40], int n, float* c, float* e);

// The same without vector instructions, for the tests.
namespace plain {
void dotsInOrder(const float* t, const float (*y)[40], int n, float* c, float* e);
void pitchResponses(const float* h, const float* v, float (*row)[40], int rows);
void corrEnergies(const float* t, const float (*y)[40], int n, float* c, float* e);
void shortCorrelations(const float* d, const float* rh, const float* rx, const float (*rho)[128], float* cr, float* en);
void shortEnergies(const float (*P)[12], const float* tab, const int* shifts, int n, float* out);
void matchScores(const float* cr, const float* en, float* score);
}  // namespace plain

}  // namespace qpl::search
