#include "stream_decoder.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "corvane/ring_buffer.h"
#include "frame_queue.h"
#include "mb_decoder.h"
#include "vidmelt/vop_parser.h"

namespace vidmelt {

StreamResult decodeStream(const uint8_t* data, size_t len, size_t maxPictures) {
  StreamResult out;
  std::unique_ptr<TRingBuffer> ring(new TRingBuffer(int(std::min<size_t>(len, 64u << 20))));
  TVOPParser parser(ring.get(), nullptr);
  parser.setFinite(true);
  size_t fed = 0;
  auto feed = [&] {
    int room = ring->getFreeSize();
    size_t n = std::min<size_t>(size_t(room), len - fed);
    if (n) ring->put(reinterpret_cast<char*>(const_cast<uint8_t*>(data + fed)), int(n));
    fed += n;
  };
  feed();
  TFrameQueue queue;
  std::unique_ptr<TMBInfo> info;
  int w = 0, h = 0;
  bool restart = true;
  std::string error;
  while (out.pictures.size() < maxPictures) {
    if (!parser.NextVOP()) {
      if (parser.lastResult() == TVOPParser::Result::SequenceStart) continue;
      break;
    }
    const TVopInfo& vop = parser.vop();
    if (vop.codingType == 0 && vop.coded && (restart || parser.width() != w || parser.height() != h)) {
      info.reset();
      queue.teardown();
      w = h = 0;
    }
    if (!parser.seenIVop() || !vop.coded) continue;
    if (!info) {
      if (vop.codingType != 0) {
        ++out.refusedVops;
        continue;
      }
      w = parser.width();
      h = parser.height();
      info = std::make_unique<TMBInfo>(w, h);
      if (!queue.init(w, h, false)) break;
    }
    if (parser.width() != w || parser.height() != h) {
      ++out.refusedVops;
      continue;
    }
    restart = false;
    VopContext ctx;
    ctx.parser = &parser;
    ctx.info = info.get();
    ctx.cur = queue.current();
    ctx.ref = queue.reference();
    ctx.edgeW = ctx.cur.width;
    ctx.edgeH = ctx.cur.height;
    error.clear();
    ctx.error = &error;
    VopStatus st = decodeVop(ctx);
    if (st != VopStatus::Ok) {
      ++out.errors;
      out.lastError = error;
      restart = true;
      parser.resynchronise();
      if (st == VopStatus::NoData) break;
      continue;
    }
    DecodedPicture pic;
    pic.type = vop.codingType;
    pic.width = w;
    pic.height = h;
    pic.quant = vop.quant;
    pic.fcode = vop.fcode;
    for (const auto& mb : info->mbs) {
      if (mb.cls == 2) ++pic.quantChanges;
      if (mb.nmv == 4) ++pic.fourVectorMbs;
    }
    pic.y.resize(size_t(w) * h);
    pic.u.resize(size_t(w / 2) * (h / 2));
    pic.v.resize(pic.u.size());
    queue.advance();
    queue.copyReference(pic.y.data(), pic.u.data(), pic.v.data());
    out.pictures.push_back(std::move(pic));
  }
  return out;
}

}  // namespace vidmelt
