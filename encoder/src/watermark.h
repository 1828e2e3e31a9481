// Picture watermark: a 64-bit payload hidden in the DCT domain of a few luma
// blocks of every coded picture (176x144 and 128x96 only).
#pragma once

namespace vidraft {

struct TWatermarkCtx;

TWatermarkCtx* CreateWatermark(int layout, int width, int height, const char* payload);
void MarkPicture(TWatermarkCtx* ctx, int pictureNumber, unsigned char* luma);
void FreeWatermark(TWatermarkCtx* ctx);
// Strength the last MarkPicture chose (1..3).
int watermarkStrength(const TWatermarkCtx* ctx);
// The base delta for a block's coefficients (exposed for tests).
int chooseDelta(const short F[8][8], int strength);

}  // namespace vidraft
