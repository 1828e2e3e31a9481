// Macroblock kernels: move one macroblock between a planar 4:2:0 frame and
// the six-block int16 array (Y0 Y1 Y2 Y3 U V, 64 values each, row order).
// Macroblock (mbx, mby) covers luma 16 mbx.., 16 mby.. and chroma 8 mbx..,
// 8 mby..; the kernels check no bounds.
#pragma once

struct TVideoFrame {
  unsigned char* y;
  unsigned char* u;
  unsigned char* v;
};

// width is the luma stride; the chroma stride is width / 2.
// Samples are zero-extended to int16; written values saturate to 0..255.
void getMB_Y_MMX(TVideoFrame* frame, short* mb, int mbx, int mby, int width);
void getMB_C_MMX(TVideoFrame* frame, short* mb, int mbx, int mby, int width);
void putMB_Y_MMX(TVideoFrame* frame, short* mb, int mbx, int mby, int width);
void putMB_C_MMX(TVideoFrame* frame, short* mb, int mbx, int mby, int width);
// Half-pel motion-compensated prediction (rounding control 0); the caller
// keeps the vector inside the padded reference.  The vector is in luma
// half samples; a half component reads one extra column (row).  The chroma
// form derives its vector with chromaVectorFromLuma.
void getMBMC_Y_MMX(TVideoFrame* frame, short* mb, int mbx, int mby, int mvx, int mvy, int width);
void getMBMC_C_MMX(TVideoFrame* frame, short* mb, int mbx, int mby, int mvx, int mvy, int width);

// The chroma vector component (chroma half samples) for a luma component v
// (luma half samples) when one vector covers the macroblock, as MPEG-4
// derives it: v / 2 exactly when v is even, and the half-sample position
// next to it when v / 2 falls on a quarter position.  3 -> 1, 4 -> 2,
// 5 -> 3, 6 -> 3, -1 -> -1, -3 -> -1, -4 -> -2.
inline int chromaVectorFromLuma(int v) {
  // v = 4q + r with 0 <= r < 4 (arithmetic shift floors): the chroma
  // position is q whole chroma samples plus a half when r != 0.
  return (v >> 2) * 2 + ((v & 3) != 0 ? 1 : 0);
}
