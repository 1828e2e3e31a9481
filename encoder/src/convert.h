// Input conversions into planar 4:2:0 at the frame buffer's size.
#pragma once

namespace vidraft {

struct ConvertJob {
  const unsigned char* src = nullptr;  // Y plane of a planar source, first pixel row of RGB
  unsigned char* y = nullptr;
  unsigned char* u = nullptr;
  unsigned char* v = nullptr;
  int width = 0, height = 0;  // destination size
  int srcWidth = 0;           // samples per source row
  int cropWidth = 0, cropHeight = 0;
  int spare1 = 0, spare2 = 0;
  const unsigned char* srcU = nullptr;
  const unsigned char* srcV = nullptr;
};

// Runs the routine for (scaled, bits per pixel); false when none exists.
bool runConversion(const ConvertJob& job, bool scaled, int bpp);

// Range mapping of every output sample.
unsigned char lumaRange(int x);
unsigned char chromaRange(int x);

}  // namespace vidraft
