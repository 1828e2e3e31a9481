// Bit reader and header parser of an MPEG-4 visual elementary stream read
// from the decoder's input ring.
//
// Bits are read most significant first.  showBits() peeks without waiting:
// bits beyond what has arrived read as 0 and bitsInHand() tells how many are
// real.  flushBits()/getBits() and the start-code search wait until the bits
// they consume have arrived, so the reader never needs data past the end of
// what it decodes (a lone VOP, or a final end code, decodes without anything
// after it).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#include "platform/message.h"
#include "platform/thread.h"

class TRingBuffer;

// Values of the video object layer in force.
struct TVolInfo {
  bool valid = false;
  int randomAccessible = 0;
  int objectType = 0;
  int verid = 1;
  int aspectRatio = 0;
  int parWidth = 0, parHeight = 0;
  int chromaFormat = 1;
  int lowDelay = 1;
  int vbvParams = 0;
  int shape = 0;
  int timeResolution = 0;
  int timeIncBits = 1;
  int fixedRate = 0;
  int fixedIncrement = 0;
  int width = 0, height = 0;
  int interlaced = 0;
  int obmcDisable = 1;
  int spriteEnable = 0;
  int not8Bit = 0;
  int quantType = 0;
  int quarterSample = 0;
  int complexityDisable = 1;
  int resyncMarkerDisable = 1;
  int dataPartitioned = 0;
  int newpred = 0;
  int reducedResolution = 0;
  int scalability = 0;
};

// Values of the VOP just parsed.
struct TVopInfo {
  int codingType = 0;  // 0 I, 1 P
  int coded = 1;
  int rounding = 0;
  int intraDcThr = 0;
  int quant = 1;
  int fcode = 1;
  int64_t ticks = 0;        // time in resolution ticks
  uint32_t resolution = 0;  // resolution of ticks
};

class TVOPParser {
public:
  // The largest picture the decoder accepts.
  static constexpr int kMaxDimension = 2048;
  static constexpr int kMaxMacroblocks = 8160;  // 1920 x 1088
  // The stream's clock: one VOP (or one step of a time table) moves it at
  // most an hour on, and it never reaches the time whose display time in
  // ms would leave 31 bits.
  static constexpr int64_t kMaxJumpSeconds = 3600;
  static constexpr uint64_t kMaxSeconds = 0x7FFFFFFFu / 1000;

  enum class Result { Vop, SequenceStart, EndOfStream, GaveUp };

  TVOPParser(TRingBuffer* ring, HWND notify);
  ~TVOPParser();
  TVOPParser(const TVOPParser&) = delete;
  TVOPParser& operator=(const TVOPParser&) = delete;

  // The wake-up event (the ring signals it on every put).
  vy::Event* event() { return &event_; }
  // Makes every wait give up (the decoder's term).
  void abort();
  bool aborted() const { return abort_.load(); }
  // An interrupt the owner can raise and clear (a ring clear request).
  void interrupt(bool on);
  bool interrupted() const { return interrupt_.load(); }
  // Treat an empty ring as the end of the data instead of waiting (tests,
  // in-memory decoding of a finished stream).
  void setFinite(bool on) { finite_ = on; }
  // Drops the bytes in hand (after the ring was cleared).
  void clearInput();

  // --- bits --------------------------------------------------------------
  // Peek n bits (0..32) without waiting; missing bits read as 0.
  uint32_t showBits(int n) {
    if (static_cast<int64_t>(len_) * 8 - static_cast<int64_t>(pos_) < n) fillNow();
    return peek(n);
  }
  // Bits that have really arrived (0 when waiting gave up).
  int64_t bitsInHand() const { return static_cast<int64_t>(len_) * 8 - static_cast<int64_t>(pos_); }
  // Moves what has arrived into the window, without waiting, when fewer than
  // n bits are in hand; true when n bits are in hand.
  bool fillTo(int64_t n) {
    if (bitsInHand() < n) fillNow();
    return bitsInHand() >= n;
  }
  // Waits until n bits are in hand; false when aborted, interrupted or at
  // the end of finite data.
  bool waitBits(int n);
  bool flushBits(int n) {
    if (n <= 0) return true;
    if (bitsInHand() < n && !waitBits(n)) return false;
    pos_ += static_cast<size_t>(n);
    return true;
  }
  // n up to 25; -1 on failure.
  int32_t getBits(int n) {
    if (n <= 0) return 0;
    if (bitsInHand() < n && !waitBits(n)) return -1;
    uint32_t v = peek(n);
    pos_ += static_cast<size_t>(n);
    return static_cast<int32_t>(v);
  }
  bool getBit(int* bit);
  // Consumes n bits the caller has seen in hand (bitsInHand() >= n).
  void consume(int n) { pos_ += static_cast<size_t>(n); }
  // The next 64 bits without waiting or filling, most significant first;
  // bits past what is in hand read as 0.
  uint64_t show64() const {
    uint64_t w;
    std::memcpy(&w, buf_ + (pos_ >> 3), 8);
    w = __builtin_bswap64(w);
    const unsigned k = pos_ & 7;
    return k ? (w << k) | (buf_[(pos_ >> 3) + 8] >> (8 - k)) : w;
  }
  bool byteAligned() const { return (pos_ & 7) == 0; }
  int bitsToByteBoundary() const { return static_cast<int>((8 - (pos_ & 7)) & 7); }
  // Total bits consumed since construction or clearInput (for tests).
  uint64_t bitPosition() const { return consumedBytes_ * 8 + pos_; }

  // Bit-wise search for 000001; false when waiting gave up.
  bool nextStartCode();

  // --- headers -----------------------------------------------------------
  // Reads headers until a VOP header has been read (true) or something else
  // ends the call (false, see lastResult()).
  bool NextVOP();
  Result lastResult() const { return last_; }

  const TVolInfo& vol() const { return vol_; }
  const TVopInfo& vop() const { return vop_; }
  int width() const { return vol_.width; }
  int height() const { return vol_.height; }
  int vopType() const { return vop_.codingType; }
  uint32_t displayTime() const { return displayTime_; }
  bool seenIVop() const { return seenI_; }
  bool endOfStream() const { return eos_; }
  bool afterGov() const { return afterGov_; }
  DWORD searchTime() const { return searchTime_.load(); }
  // The last profile-and-level byte of a sequence start.
  int profileLevel() const { return profileLevel_; }

  void setMode(int mode, int startMs);
  // count entries of per-VOP durations at the given resolution (0 = none);
  // the table stays the caller's.
  void setTimeTable(unsigned long count, unsigned long resolution, unsigned long* table);
  // Back to the default display time of the mode.
  void resetTime();
  // Forget the I-VOP seen (the next VOP header resynchronises first).
  void resynchronise() { resync_ = true; }

private:
  uint32_t peek(int n) const {
    if (n <= 0) return 0;
    // The window keeps 16 zero bytes after its data, so 8 bytes can be read.
    uint64_t w;
    std::memcpy(&w, buf_ + (pos_ >> 3), 8);
    w = __builtin_bswap64(w);
    return static_cast<uint32_t>((w << (pos_ & 7)) >> (64 - n));
  }
  // Moves what the ring holds now into the window; never waits.
  void fillNow();
  bool parseVisualObject();
  bool parseVol();
  bool parseGov();
  // 1 parsed, 0 unparsable, 2 a VOP kind we skip (B, S).
  int parseVopHeader();
  bool marker();
  void defaultTime();

  static constexpr size_t kWindow = 8192;
  uint8_t buf_[kWindow + 16] = {};
  size_t len_ = 0;  // valid bytes in buf_
  size_t pos_ = 0;  // bit position in buf_
  uint64_t consumedBytes_ = 0;

  TRingBuffer* ring_;
  vy::Event event_;
  std::atomic<bool> abort_{false};
  std::atomic<bool> interrupt_{false};
  bool finite_ = false;

  bool eos_ = false;
  bool resync_ = false;
  bool seenI_ = false;
  bool afterGov_ = false;
  int mode_ = 1;
  int startMs_ = 0;
  std::atomic<DWORD> searchTime_{0};
  int profileLevel_ = -1;
  Result last_ = Result::GaveUp;

  TVolInfo vol_;
  TVopInfo vop_;
  int64_t secondsBase_ = 0;
  uint32_t displayTime_ = 0;

  unsigned long tableCount_ = 0;
  unsigned long tableResolution_ = 0;
  unsigned long* table_ = nullptr;
  unsigned long tableNext_ = 0;
  int64_t tableTotal_ = 0;
};
