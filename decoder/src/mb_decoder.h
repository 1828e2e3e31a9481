// Macroblock layer of rectangular I- and P-VOPs: header parsing, intra DC/AC
// prediction, inverse quantisation (H.263 method), inverse transform, motion
// vector reconstruction and half-pel motion compensation.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

class TVOPParser;

namespace vidmelt {

// A planar 4:2:0 picture whose planes cover whole macroblocks.
struct Picture {
  uint8_t* y = nullptr;
  uint8_t* u = nullptr;
  uint8_t* v = nullptr;
  int stride = 0;   // luma stride = 16 x macroblock columns
  int cstride = 0;  // chroma stride
  int width = 0;    // coded (macroblock-aligned) size
  int height = 0;
};

// Prediction record of one block: the reconstructed DC, the quantised first
// row and first column (after prediction) and the block's quantiser.
struct BlockPred {
  int dc = 1024;
  int16_t row[7] = {};
  int16_t col[7] = {};
  int qp = 1;
  bool intra = false;
};

struct MvdCode {
  int code = 0;
  int residual = 0;
};

// Side information of one picture size.
class TMBInfo {
public:
  TMBInfo(int width, int height);

  int mbw, mbh;  // macroblock columns and rows (rounded up)
  struct Mb {
    int nmv = 0;  // 0 intra, 1, 4
    int cls = 0;  // 0, 2 quantiser change, 4 not coded
    int cbp = 0;
    int qp = 1;
  };
  std::vector<Mb> mbs;
  std::vector<BlockPred> luma;       // (2 mbw) x (2 mbh)
  std::vector<BlockPred> chroma[2];  // mbw x mbh
  std::vector<int16_t> mvx, mvy;     // (2 mbw) x (2 mbh), half-pel

  void resetVop();
};

// Helpers exposed for the unit tables.
int divRound(int a, int b);  // the standard's "//": halves away from zero
int dcScale(int qp, bool luma);
int chromaMv1(int mv);
int chromaMv4(int sum);
// Reconstructs one vector component from its prediction and coded difference.
int reconstructMv(int pred, int code, int residual, int fcode);
// Median prediction of block k (0..3) of macroblock (mx, my).
void predictMv(const TMBInfo& info, int mx, int my, int k, int* px, int* py);
// Half-pel prediction of a size x size block at (x0, y0) with vector (mx,
// my), the reference's edge repeated beyond (refW, refH).
void predictBlock(const uint8_t* ref, int stride, int refW, int refH, int x0, int y0, int mx, int my, int size,
                  int rounding, uint8_t* dst, int dstStride);

// Result of decoding one VOP's macroblocks.
enum class VopStatus { Ok, Error, NoData, VideoPacket };

struct VopContext {
  TVOPParser* parser = nullptr;
  TMBInfo* info = nullptr;
  Picture cur, ref;
  int edgeW = 0, edgeH = 0;  // where the reference's edges repeat
  const std::atomic<bool>* terminate = nullptr;
  std::string* error = nullptr;
};

VopStatus decodeVop(VopContext& ctx);

}  // namespace vidmelt
