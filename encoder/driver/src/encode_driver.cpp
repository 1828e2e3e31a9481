#include "vidraft/encode_driver.h"

#include <cstring>

#include "platform/message.h"
#include "platform/thread.h"
#include "vidraft/frame_buffer.h"
#include "vidraft/venc_thread.h"

namespace vidraft_tool {

int converterMode(int width, int bitRate, int quality) {
  const int k = width >= 176 ? 63 : width <= 96 ? 95 : -1;
  return (bitRate / 8000 + k) * 16 - quality + 2;
}

EncodeResult encodeFrames(const EncodeOptions& opt, const FrameSource& source) {
  EncodeResult res;
  const int w = opt.width, h = opt.height;
  const size_t frameBytes = static_cast<size_t>(w) * h * 3 / 2;
  bool loaded = false, coded = false;
  vy::MessageWindow win([&](UINT msg, WPARAM, LPARAM) -> LRESULT {
    if (msg == WM_VENC_FRAMELOADED) loaded = true;
    if (msg == WM_VENC_FRAMECODED) coded = true;
    return 0;
  });
  TFrameBuffer fb(&win, w, h);
  TVEncThread enc(&fb, &win, nullptr, converterMode(w, opt.bitRate, opt.quality), 1,
                  opt.paramPath.empty() ? "/nonexistent/vy_enc.dat" : opt.paramPath.c_str());
  res.paramError = enc.GetParamError();
  enc.SetConverterMode(1);
  enc.SetMERange(15);
  enc.SetBitRate(opt.bitRate);
  int defaultInterval = -1;
  if (w <= 96) {
    defaultInterval = opt.quality == 0 ? 4 : opt.quality == 1 ? 6 : 10;
    enc.SetFixFInt(defaultInterval);
  }
  if (opt.interval > 0) {
    defaultInterval = opt.interval;
    enc.SetFixFInt(opt.interval);
  }
  if (opt.acPred) enc.SetACPred(1);
  if (opt.fixQpI > 0 || opt.fixQpP > 0) enc.SetFixQP(opt.fixQpI, opt.fixQpP);
  if (opt.allIntra) enc.SetAllIntra(1);
  if (opt.watermark) enc.SetWatermark("0123456789ABCDEF", 0);
  if (opt.noMC) enc.SetNoMC(1);
  if (opt.allSig) enc.SetAllSig(1);
  if (!opt.backSepa) enc.SetBackSepa(0);
  if (opt.fixBmo >= 0) enc.SetFixBMO(opt.fixBmo);
  enc.SetTimeScale(1001, 30000);
  int increment = 1001, resolution = 30000;
  enc.GetTimeScale(&increment, &resolution);
  enc.Resume();

  // Source pictures are one tick apart; time in 100 ns units as the media
  // source gives it.
  auto startOf = [&](int i) { return static_cast<int64_t>(i) * 10000000LL * increment / resolution; };
  std::vector<uint8_t> rgb;  // unused: the frames are planar
  std::vector<uint8_t> frame(frameBytes);
  int64_t referenceTime = 0;
  int64_t summedIntervals = 0;
  int next = 0;
  std::vector<char> piece;
  for (int i = 0;; ++i) {
    // The media source skips pictures that start before the coded position.
    const int64_t due = summedIntervals * 10000000LL * increment / resolution;
    if (startOf(i) + 5 < due) {
      if (!source(i, nullptr)) break;
      continue;
    }
    if (!source(i, frame.data())) break;
    // The encoder is ready once its thread runs and after every handshake.
    int tries = 0;
    while (!enc.IsLoadFrame()) {
      if (++tries > 5000) return res;
      vy::Sleep(1);
    }
    const int d = enc.GetFrameInterval();
    const int64_t gap = startOf(1);
    if (d && gap) {
      const double sourceRate = 1e7 / static_cast<double>(gap);
      const double encRate = 30.0 / d;
      if (encRate > sourceRate)
        enc.SetFixFInt(static_cast<int>(((gap * resolution) / (static_cast<int64_t>(increment) * 1000000) + 5) / 10));
      else if (defaultInterval != 0)
        enc.SetFixFInt(defaultInterval);
    }
    enc.SetRealFSkip(static_cast<int>(
        ((startOf(i) - referenceTime) * resolution / (static_cast<int64_t>(increment) * 1000000) + 5) / 10));
    VIDEOHDR hdr;
    hdr.lpData = frame.data();
    hdr.dwBufferLength = static_cast<DWORD>(frameBytes);
    loaded = false;
    if (!fb.loadFrame(&hdr)) break;
    win.pumpUntil([&] { return loaded; }, INFINITE);
    fb.loadedFrame();
    coded = false;
    enc.setEvent();
    win.pumpUntil([&] { return coded; }, INFINITE);
    // Drain as the conversion job does.
    summedIntervals += enc.GetFrameInterval();
    TECIData rec{};
    const int got = enc.GetEncInfo(&rec);
    if (got) referenceTime = static_cast<int64_t>(rec.time) * increment / 3;
    if (opt.keepRecon) {
      std::vector<uint8_t> r(frameBytes);
      std::memcpy(r.data(), fb.refFrame->y, static_cast<size_t>(w) * h);
      std::memcpy(r.data() + w * h, fb.refFrame->u, static_cast<size_t>(w / 2) * (h / 2));
      std::memcpy(r.data() + w * h + (w / 2) * (h / 2), fb.refFrame->v, static_cast<size_t>(w / 2) * (h / 2));
      res.recon.push_back(std::move(r));
    }
    enc.setECFlag();
    if (got) {
      TRingBuffer* ring = enc.GetBitBuffer();
      piece.resize(static_cast<size_t>(rec.bytes));
      if (ring->getDataSize() >= rec.bytes && rec.bytes > 0) {
        ring->show(piece.data(), rec.bytes);
        ring->skip(rec.bytes);
        res.stream.insert(res.stream.end(), piece.begin(), piece.end());
      }
      res.records.push_back({i, rec.time, rec.bytes, rec.vopType});
    }
    next = i + 1;
  }
  (void)next;
  enc.term();
  res.dropped = enc.GetDroppedPictures();
  TRingBuffer* ring = enc.GetBitBuffer();
  const int rest = ring->getDataSize();
  if (rest > 0) {
    piece.resize(static_cast<size_t>(rest));
    ring->show(piece.data(), rest);
    ring->skip(rest);
    res.tail.assign(piece.begin(), piece.end());
  }
  return res;
}

}  // namespace vidraft_tool
