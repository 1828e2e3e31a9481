// Macroblock kernels: move one macroblock between a planar 4:2:0 frame and
// the six-block int16 array (Y0 Y1 Y2 Y3 U V, 64 values each, row order).
#pragma once

struct TVideoFrame {
  unsigned char* y;
  unsigned char* u;
  unsigned char* v;
};

// width is the luma stride; the chroma stride is width / 2.
void getMB_Y_MMX(TVideoFrame* frame, short* mb, int mbx, int mby, int width);
void getMB_C_MMX(TVideoFrame* frame, short* mb, int mbx, int mby, int width);
void putMB_Y_MMX(TVideoFrame* frame, short* mb, int mbx, int mby, int width);
void putMB_C_MMX(TVideoFrame* frame, short* mb, int mbx, int mby, int width);
// Half-pel motion-compensated prediction (rounding control 0); the caller
// keeps the vector inside the padded reference.
void getMBMC_Y_MMX(TVideoFrame* frame, short* mb, int mbx, int mby, int mvx, int mvy, int width);
void getMBMC_C_MMX(TVideoFrame* frame, short* mb, int mbx, int mby, int mvx, int mvy, int width);

// The chroma vector component for a luma component when one vector covers
// the macroblock (MPEG-4: quarter positions go to the half position).
int chromaVectorFromLuma(int v);
