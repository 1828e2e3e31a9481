// 8x8 forward and inverse DCT (ISO/IEC 14496-2 Annex A), in the forms the
// codec libraries choose from, and the processor-feature test.
// Blocks are 64 int16 in row order.
#pragma once

// Forward transforms.
void Dct(short* in, short* out);       // results kept to their low 16 bits
void DctM4(short* in, short* out);     // results saturated to int16
void Dct_MMX(short* src, short* dst);  // copies src to dst if they differ, transforms dst in place
void Dct_SIMD(short* in, short* out);  // float; round to nearest, ties towards minus infinity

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
