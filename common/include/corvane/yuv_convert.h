// Planar YUV to what the displays draw: bottom-up RGB (16, 24 or 32 bits per
// pixel) and packed UYVY.  Re-entrant: each call uses its own work values.
#pragma once

typedef unsigned char uchar;

void YUV420toRGB(uchar* y, uchar* u, uchar* v, uchar* dst, int width, int height, int bitsPerPixel);
void YUV422toRGB(uchar* y, uchar* u, uchar* v, uchar* dst, int width, int height, int bitsPerPixel);
void YUV420toUYVY422(uchar* y, uchar* u, uchar* v, uchar* dst, int width, int height);
void YUV422toUYVY422(uchar* y, uchar* u, uchar* v, uchar* dst, int width, int height);
