// Planar YUV to what the displays draw: bottom-up RGB (16, 24 or 32 bits per
// pixel) and packed UYVY.  Re-entrant: each call uses its own work values.
//
// Planes are packed without padding: Y width x height, U and V
// width/2 x height/2 (4:2:0) or width/2 x height (4:2:2).  RGB rows are
// width x bytes-per-pixel bytes, the first input row last; pixel bytes B, G, R
// (24), B, G, R, 0 (32) or a little-endian 5-6-5 word (16).  A last odd row
// or column uses the last chroma row or column.  Pictures narrower than 2
// pixels (or, for 4:2:0, lower than 2 rows) and other bit depths write
// nothing.  The vector forms the processor level allows (platform/cpu.h)
// give the same bytes as the plain ones.
#pragma once

typedef unsigned char uchar;

void YUV420toRGB(uchar* y, uchar* u, uchar* v, uchar* dst, int width, int height, int bitsPerPixel);
void YUV422toRGB(uchar* y, uchar* u, uchar* v, uchar* dst, int width, int height, int bitsPerPixel);
void YUV420toUYVY422(uchar* y, uchar* u, uchar* v, uchar* dst, int width, int height);
void YUV422toUYVY422(uchar* y, uchar* u, uchar* v, uchar* dst, int width, int height);
