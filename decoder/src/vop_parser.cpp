/*
 * Turns an MPEG-4 stream read from a ring buffer into layer and picture headers, kept in vol_ and
 * vop_. NextVOP drives the work: it finds a start code, branches on the byte after it and returns
 * true when a picture header is in vop_, with the read position just behind that header. A false
 * return leaves its reason in last_. Bits come from a sliding window that fillNow compacts and
 * refills, and waitBits blocks until enough are there, unless abort or interrupt ends the wait.
 * Picture times come from the stream's own clock or from a table given to setTimeTable.
 */
#include "vidmelt/vop_parser.h"

#include <algorithm>
#include <cstring>

#include "corvane/ring_buffer.h"

TVOPParser::TVOPParser(TRingBuffer* ring, HWND notify) : ring_(ring) {
  (void)notify;  // the decoder posts the notices
  defaultTime();
}

TVOPParser::~TVOPParser() = default;

void TVOPParser::abort() {
  // The flag is stored before the event is set, so that a waiter woken in waitBits finds it when
  // it tests again.
  abort_.store(true);
  event_.set();
}

void TVOPParser::interrupt(bool on) {
  interrupt_.store(on);
  if (on) event_.set();
}

void TVOPParser::clearInput() {
  // Unread bytes count as consumed too, since they leave the window just as the read ones do in
  // fillNow.
  consumedBytes_ += len_;
  len_ = 0;
  pos_ = 0;
  std::memset(buf_, 0, 16);
}

void TVOPParser::fillNow() {
  // Whole bytes already read move out at the front and the bit offset inside the current byte
  // stays: pos_ 19 drops 2 bytes and becomes 3.
  size_t byte = pos_ >> 3;
  if (byte > 0) {
    std::memmove(buf_, buf_ + byte, len_ - byte);
    len_ -= byte;
    pos_ &= 7;
    consumedBytes_ += byte;
  }
  if (ring_) {
    int avail = ring_->getDataSize();
    int room = static_cast<int>(kWindow - len_);
    int n = std::min(avail, room);
    if (n > 0) {
      ring_->show(reinterpret_cast<char*>(buf_ + len_), n);
      ring_->skip(n);
      len_ += static_cast<size_t>(n);
    }
  }
  // Zeros behind the data keep a read near the end from picking up bytes of an earlier fill. As
  // len_ can reach kWindow, buf_ needs 16 bytes beyond it.
  std::memset(buf_ + len_, 0, 16);
}

bool TVOPParser::waitBits(int n) {
  while (bitsInHand() < n) {
    // Refilling comes before the flags are tested, so data already in the ring still satisfies the
    // request after an abort. With finite_ set, a shortage is final and there is no wait.
    fillNow();
    if (bitsInHand() >= n) break;
    if (abort_.load() || interrupt_.load() || finite_) return false;
    event_.wait(200);
  }
  return true;
}

bool TVOPParser::getBit(int* bit) {
  // A negative value means the bits could not be had; *bit is then left untouched.
  int32_t v = getBits(1);
  if (v < 0) return false;
  *bit = v;
  return true;
}

// Leaves the prefix unread, so the caller has to flush its 24 bits. The search also works from a
// position inside a byte, where a header may have ended.
bool TVOPParser::nextStartCode() {
  for (;;) {
    if (bitsInHand() < 24 && !waitBits(24)) return false;
    if (peek(24) == 0x000001) return true;
    // Skip quickly over bytes that cannot begin a start code.
    // A start code cannot begin at or before the last 1 bit of a byte.
    if ((pos_ & 7) == 0) {
      uint32_t b = peek(8);
      if (b != 0) {
        // The step goes just past the last 1 bit, because the zeros after it may already belong to
        // a prefix: 0x50 has four trailing zeros and moves 4 bits, 0x01 has none and moves 8.
        pos_ += static_cast<size_t>(8 - __builtin_ctz(b));
        continue;
      }
    }
    pos_ += 1;
  }
}

bool TVOPParser::marker() {
  int32_t b = getBits(1);
  // Running out of data and reading a 0 both give false, so callers cannot tell them apart here;
  // NextVOP looks at the abort and interrupt flags for that.
  return b == 1;
}

void TVOPParser::setMode(int mode, int startMs) {
  mode_ = mode;
  startMs_ = startMs;
  defaultTime();
}

// Keeps the caller's pointer without copying, so the array must live as long as it is in use. A
// zero count, zero resolution or null table returns to the stream's clock; otherwise tableCount_
// is at least 1, which parseVopHeader needs to repeat the last delta.
void TVOPParser::setTimeTable(unsigned long count, unsigned long resolution, unsigned long* table) {
  if (count == 0 || resolution == 0 || table == nullptr) {
    tableCount_ = 0;
    table_ = nullptr;
    tableResolution_ = 0;
  } else {
    tableCount_ = count;
    tableResolution_ = resolution;
    table_ = table;
  }
  tableNext_ = 0;
  tableTotal_ = 0;
}

void TVOPParser::defaultTime() {
  if (!table_ && !afterGov_) {
    switch (mode_) {
      case 2: displayTime_ = 1000; break;
      case 4: displayTime_ = 300; break;
      case 8: displayTime_ = static_cast<uint32_t>(startMs_); break;
      default: displayTime_ = 0; break;
    }
  }
  if (!afterGov_) secondsBase_ = 0;
}

void TVOPParser::resetTime() { defaultTime(); }

bool TVOPParser::parseVisualObject() {
  int id = getBits(1);
  if (id < 0) return false;
  if (id == 1 && getBits(7) < 0) return false;  // verid, priority
  int type = getBits(4);
  if (type < 0) return false;
  if (type == 1 || type == 2) {
    int signal = getBits(1);
    if (signal < 0) return false;
    if (signal) {
      if (getBits(4) < 0) return false;  // format, range
      int colour = getBits(1);
      if (colour < 0) return false;
      if (colour && getBits(24) < 0) return false;
    }
  }
  return true;
}

bool TVOPParser::parseVol() {
  TVolInfo v;
  auto bits = [&](int n, int* out) {
    int32_t x = getBits(n);
    if (x < 0) return false;
    *out = x;
    return true;
  };
  int skip = 0;
  // The old layer is invalidated first and the new one copied in only when complete, so after a
  // refused layer parseVopHeader rejects every picture until a good one arrives.
  vol_.valid = false;
  if (!bits(1, &v.randomAccessible) || !bits(8, &v.objectType)) return false;
  int layerId = 0;
  if (!bits(1, &layerId)) return false;
  if (layerId) {
    if (!bits(4, &v.verid) || !bits(3, &skip)) return false;
    if (v.verid == 0) v.verid = 1;
  }
  if (!bits(4, &v.aspectRatio)) return false;
  if (v.aspectRatio == 0xF && (!bits(8, &v.parWidth) || !bits(8, &v.parHeight))) return false;
  int control = 0;
  if (!bits(1, &control)) return false;
  if (control) {
    if (!bits(2, &v.chromaFormat) || !bits(1, &v.lowDelay) || !bits(1, &v.vbvParams)) return false;
    if (v.vbvParams) {
      // bit rate (15+15), buffer size (15+3), occupancy (11+15), with markers
      if (!bits(15, &skip) || !marker() || !bits(15, &skip) || !marker()) return false;
      if (!bits(15, &skip) || !marker() || !bits(3, &skip) || !bits(11, &skip) || !marker()) return false;
      if (!bits(15, &skip) || !marker()) return false;
    }
  }
  if (!bits(2, &v.shape)) return false;
  if (v.shape != 0) return false;  // only rectangular layers
  if (!marker() || !bits(16, &v.timeResolution) || !marker()) return false;
  if (v.timeResolution == 0) return false;
  // Finds the smallest width, at least 1, that can hold 0 to timeResolution - 1: 25 gives 5 bits,
  // 30000 gives 15. It must be known before fixedIncrement, which has this width.
  v.timeIncBits = 1;
  while ((1 << v.timeIncBits) < v.timeResolution) ++v.timeIncBits;
  if (!bits(1, &v.fixedRate)) return false;
  if (v.fixedRate && !bits(v.timeIncBits, &v.fixedIncrement)) return false;
  if (!marker() || !bits(13, &v.width) || !marker() || !bits(13, &v.height) || !marker()) return false;
  if (v.width <= 0 || v.height <= 0 || v.width > kMaxDimension || v.height > kMaxDimension) return false;
  // Partly covered macroblocks count as whole ones: 120x90 takes 8 x 6 = 48. Two sides that each
  // pass the limit above can still have too large a product.
  if (((v.width + 15) / 16) * ((v.height + 15) / 16) > kMaxMacroblocks) return false;
  if (!bits(1, &v.interlaced) || !bits(1, &v.obmcDisable)) return false;
  if (!bits(v.verid == 1 ? 1 : 2, &v.spriteEnable)) return false;
  if (!bits(1, &v.not8Bit)) return false;
  if (!bits(1, &v.quantType)) return false;
  if (v.verid != 1 && !bits(1, &v.quarterSample)) return false;
  if (!bits(1, &v.complexityDisable)) return false;
  // Tools this decoder does not have: refuse the layer rather than misread it.
  if (v.interlaced || !v.obmcDisable || v.spriteEnable || v.not8Bit || v.quantType || v.quarterSample ||
      !v.complexityDisable || v.chromaFormat != 1)
    return false;
  if (!bits(1, &v.resyncMarkerDisable) || !bits(1, &v.dataPartitioned)) return false;
  if (v.dataPartitioned) return false;
  if (v.verid != 1) {
    if (!bits(1, &v.newpred)) return false;
    if (v.newpred) return false;
    if (!bits(1, &v.reducedResolution)) return false;
    if (v.reducedResolution) return false;
  }
  if (!bits(1, &v.scalability)) return false;
  if (v.scalability) return false;
  v.valid = true;
  vol_ = v;
  secondsBase_ = 0;
  return true;
}

bool TVOPParser::parseGov() {
  int32_t h = getBits(5), m = getBits(6);
  if (h < 0 || m < 0 || !marker()) return false;
  int32_t s = getBits(6);
  if (s < 0 || getBits(2) < 0) return false;  // closed GOV, broken link
  // A time code of the day: 0-23 hours, 0-59 minutes and seconds.
  if (h > 23 || m > 59 || s > 59) return false;
  // The time code replaces the running seconds: 1:02:03 becomes 3723. The picture that follows
  // adds its own whole seconds to this.
  secondsBase_ = int64_t(h) * 3600 + m * 60 + s;
  return true;
}

// Returns 1 with the picture in vop_, 2 for a type that is skipped, and 0 when the header cannot
// be used or the data ran out. On 0, vop_ keeps its previous contents.
int TVOPParser::parseVopHeader() {
  TVopInfo v;
  int32_t type = getBits(2);
  if (type < 0) return 0;
  v.codingType = type;
  int64_t seconds = 0;
  for (;;) {
    int32_t b = getBits(1);
    if (b < 0) return 0;
    if (b == 0) break;
    if (++seconds > kMaxJumpSeconds) return 0;  // a run of ones this long is not a header
  }
  if (!vol_.valid) return 0;
  if (!marker()) return 0;
  int32_t inc = getBits(vol_.timeIncBits);
  // The increment counts ticks within the second: below the resolution.
  if (inc < 0 || inc >= vol_.timeResolution || !marker()) return 0;
  int32_t coded = getBits(1);
  if (coded < 0) return 0;
  v.coded = coded;

  // Time of the VOP.
  secondsBase_ += seconds;
  if (table_) {
    unsigned long delta;
    if (tableNext_ < tableCount_) {
      delta = table_[tableNext_++];
    } else {
      delta = table_[tableCount_ - 1];  // past the end: the last delta again
    }
    // A step of the table jumps no further than the stream itself may.
    const uint64_t maxStep = uint64_t(kMaxJumpSeconds) * tableResolution_;
    tableTotal_ += static_cast<int64_t>(std::min<uint64_t>(delta, maxStep));
    v.ticks = tableTotal_;
    v.resolution = static_cast<uint32_t>(tableResolution_);
    // The table alone sets the time here, so the stream's seconds must not pile up meanwhile.
    secondsBase_ = 0;
  } else {
    // With 2 whole seconds, a resolution of 25 and an increment of 10 this gives 60 ticks, which
    // NextVOP turns into 2400 ms.
    v.ticks = secondsBase_ * vol_.timeResolution + inc;
    v.resolution = static_cast<uint32_t>(vol_.timeResolution);
  }
  // However the steps add up, the clock stays below the point where the
  // display time in ms would wrap: a VOP beyond it is not a VOP of a movie.
  if (uint64_t(v.ticks) / v.resolution >= kMaxSeconds) return 0;

  if (type >= 2) {  // B- and S-VOPs: not decoded, skipped whole
    // The clock, or the table position, has already moved on for this picture, so a skipped one
    // uses up a table entry as well.
    vop_.ticks = v.ticks;
    vop_.resolution = v.resolution;
    return 2;
  }
  if (coded) {
    if (type == 1) {
      int32_t r = getBits(1);
      if (r < 0) return 0;
      v.rounding = r;
    }
    int32_t thr = getBits(3);
    if (thr < 0) return 0;
    v.intraDcThr = thr;
    int32_t q = getBits(5);
    // Zero is refused along with the negative failure value, which leaves 1 to 31 for quant; fcode
    // below is held to 1 to 7 in the same way.
    if (q <= 0) return 0;
    v.quant = q;
    if (type == 1) {
      int32_t f = getBits(3);
      if (f <= 0) return 0;
      v.fcode = f;
    }
  }
  vop_ = v;
  return 1;
}

bool TVOPParser::NextVOP() {
  afterGov_ = false;
  for (;;) {
    if (resync_) {
      seenI_ = false;
      defaultTime();
      resync_ = false;
    }
    if (eos_) {
      last_ = Result::EndOfStream;
      return false;
    }
    if (!nextStartCode()) {
      last_ = Result::GaveUp;
      return false;
    }
    searchTime_.store(vy::GetTickCount());
    flushBits(24);
    int32_t code = getBits(8);
    if (code < 0) {
      last_ = Result::GaveUp;
      return false;
    }
    bool vopHeader = false;
    if (code <= 0x1F) {
      continue;  // video object: nothing to read
    } else if (code <= 0x2F) {
      if (!parseVol()) {
        // A read cut short by abort or interrupt looks like a bad header. Testing the flags
        // reports it as GaveUp and avoids a resync that the stream did not cause.
        if (abort_.load() || interrupt_.load()) {
          last_ = Result::GaveUp;
          return false;
        }
        resync_ = true;
      }
      continue;
    } else if (code == 0xB0) {
      int32_t pl = getBits(8);
      profileLevel_ = pl;
      // False is no failure here: last_ announces the sequence, and the next call reads on behind
      // the profile byte.
      last_ = pl < 0 ? Result::GaveUp : Result::SequenceStart;
      return false;
    } else if (code == 0xB1) {
      eos_ = true;
      last_ = Result::EndOfStream;
      return false;
    } else if (code == 0xB2) {
      continue;
    } else if (code == 0xB3) {
      // A picture has to follow the time code directly; a different start code in between counts
      // as damage and leads to a resync.
      if (parseGov() && nextStartCode()) {
        afterGov_ = true;
        flushBits(24);
        if (getBits(8) == 0xB6) vopHeader = true;
      }
      if (!vopHeader) {
        if (abort_.load() || interrupt_.load()) {
          last_ = Result::GaveUp;
          return false;
        }
        resync_ = true;
        continue;
      }
    } else if (code == 0xB5) {
      // The result can be ignored because nothing is kept from this header and the search for the
      // next start code recovers from any position.
      parseVisualObject();
      continue;
    } else if (code == 0xB6) {
      vopHeader = true;
    } else {
      resync_ = true;
      continue;
    }
    // A VOP header.
    int r = parseVopHeader();
    if (r == 2) continue;
    if (r == 0) {
      if (abort_.load() || interrupt_.load()) {
        last_ = Result::GaveUp;
        return false;
      }
      resync_ = true;
      continue;
    }
    if (!seenI_ && vop_.codingType == 0) seenI_ = true;
    if (seenI_ && vop_.resolution > 0) {
      displayTime_ = static_cast<uint32_t>(static_cast<uint64_t>(vop_.ticks) * 1000 / vop_.resolution);
    }
    last_ = Result::Vop;
    return true;
  }
}
