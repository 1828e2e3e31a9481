// RGB24 picture scaling for the converter's video path.
//
// Pictures are 24-bit DIB rows (blue, green, red per pixel, rows padded to a
// multiple of 4 bytes) processed in memory order, so a bottom-up picture stays
// bottom-up.  The scaler fits the source into the destination by area
// averaging and keeps its aspect ratio; the bands outside the fitted
// rectangle are not written.
#pragma once

#include <platform/types.h>

// Row stride of a 24-bit DIB picture of `width` pixels.
constexpr int Rgb24Stride(int width) { return (width * 3 + 3) & ~3; }

// Scales `src` (source size, its rows top-down in memory when `flip` is set)
// into `dst` (destination size), with the DIB strides of both sizes.
void ScaleRgb24Frame(BYTE* dst, const BYTE* src, int srcWidth, int srcHeight, int dstWidth,
                     int dstHeight, int flip);

// The scaler proper, with explicit strides.
void ScaleRgb24(int srcWidth, int srcHeight, int srcStride, const BYTE* src, int dstWidth,
                int dstHeight, int dstStride, BYTE* dst);

// Planar 4:2:0 (see I420ToRgb24, rows top-down; with `flip` taken from the
// last row up) scaled into `dst` of the destination size: the same pixels
// as converting the whole picture with I420ToRgb24 and scaling it with
// ScaleRgb24Frame, one converted row at a time.
void ScaleI420ToRgb24(BYTE* dst, int dstWidth, int dstHeight, const BYTE* y, int yStride,
                      const BYTE* u, int uStride, const BYTE* v, int vStride, int srcWidth,
                      int srcHeight, int flip);

// Copies `rows` rows of `rowBytes` bytes; with `flip` in reverse order.
void CopyRgb24Rows(BYTE* dst, const BYTE* src, int rowBytes, int rows, int flip);

// Planar 4:2:0 (BT.601, studio range) into RGB24 rows `dstStride` bytes
// apart (a negative stride writes them from the last row up), full range,
// rounded to the nearest level: a grey level comes back as itself from the
// encoder's own RGB-to-YUV step.  Chroma planes have
// (width + 1) / 2 samples per row, (height + 1) / 2 rows.
void I420ToRgb24(BYTE* dst, int dstStride, const BYTE* y, int yStride, const BYTE* u, int uStride,
                 const BYTE* v, int vStride, int width, int height);
