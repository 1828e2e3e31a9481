// 8x8 forward and inverse DCT (ISO/IEC 14496-2 Annex A), in the forms the
// codec libraries choose from, and the processor-feature test.
// Blocks are 64 int16 in row order.  Every function is re-entrant and may be
// called with the same block for input and output.
#pragma once

#include <cstdint>

// Forward transforms.
void Dct(short* in, short* out);       // results kept to their low 16 bits
void DctM4(short* in, short* out);     // results saturated to int16
void Dct_MMX(short* src, short* dst);  // copies src to dst if they differ, transforms dst in place
void Dct_SIMD(short* in, short* out);  // float; round to nearest, ties towards minus infinity
// DctM4 of `count` consecutive blocks, in and out apart or the same.
void DctM4Blocks(short* in, short* out, int count);

// Inverse transforms.  Coefficients are saturated to [-2048, 2047] first.
void IDct(short* coef, short* out, int ignored);      // clamped to 0..255
void IDctM4(short* coef, short* out, int ignored);    // clamped to -256..255
void IDct_MMX(short* coef, short* out, int ignored);  // clamped to 0..255
void IDct_SIMD(short* coef, short* out);              // clamped to -256..255

// Processor features: bit 0 MMX, bit 1 SSE.
int GetCpuID();
int IsValidMMX();
int IsValidSIMD();

// Transform function types the codec libraries keep as pointers.
using DctFunc = void (*)(short* in, short* out);
using IDctFunc = void (*)(short* coef, short* out, int ignored);

namespace corvane {

// Portable forms of the transform arithmetic, without processor extensions.
// The exported functions give exactly these results: the integer forward
// transforms narrow forwardDctPlain's values (Dct to the low 16 bits, DctM4
// and Dct_MMX with saturation), Dct_SIMD equals forwardDctFloatPlain, and the
// inverse transforms clamp inverseDctPlain's values to their output range.
void forwardDctPlain(const short* in, int* out);
void forwardDctFloatPlain(const short* in, short* out);
void inverseDctPlain(const short* coef, int* out);

// A decoder's reconstruction of one 8x8 block: the inverse transform of coef
// (as IDctM4 gives it) added to the samples at dst (inverseDctAdd) or in
// their place (inverseDctPut), clamped to 0..255.  coef is left all zero,
// ready for the next block.  The Plain forms are the portable twins.
void inverseDctAdd(short* coef, std::uint8_t* dst, int stride);
void inverseDctPut(short* coef, std::uint8_t* dst, int stride);
void inverseDctAddPlain(short* coef, std::uint8_t* dst, int stride);
void inverseDctPutPlain(short* coef, std::uint8_t* dst, int stride);

// DctM4Blocks one block at a time, and whether it takes two at once with
// the processor's 256-bit instructions (the two give the same results).
void forwardDctBlocksPlain(short* in, short* out, int count);
bool forwardDctBlocksWide();

// GetCpuID's answer from the identification results: the highest standard
// function and the feature flags (edx) of function 1.
int cpuFeaturesFromId(unsigned maxLeaf, unsigned features);

}  // namespace corvane
