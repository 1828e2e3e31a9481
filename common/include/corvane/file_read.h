// TFileRead: replays a packet dump file (packets back to back, see
// packet_header.h) at the pace of its audio.  A reader thread reads one
// packet, posts WM_FILEREAD_PACKET to the owner and waits until the owner has
// taken it (Recv or Read) before it reads on; at the end of the file, or at a
// packet whose payload the file cuts off, it posts WM_FILEREAD_END and waits
// for Rewind (to loop) or Close.
//
// Pace: each packet lasts its audio's duration (kind 1: 20 ms per 36 bytes,
// any other kind: 30 ms per 20 bytes); the next packet is due when the
// durations of those before it have passed since the start.  Packets without
// audio (also the multiplexer's, whose audio field holds a time gap) take no
// time.  Bytes that do not start a valid packet are passed over one at a time
// until a packet starts again.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "corvane/ring_buffer.h"
#include "platform/message.h"
#include "platform/thread.h"

constexpr UINT WM_FILEREAD_PACKET = WM_USER + 502;  // 0x5F6: a packet is ready
constexpr UINT WM_FILEREAD_END = WM_USER + 503;     // 0x5F7: the end of the file or a cut-off packet

// The reader's clock and sleep.  The default is the system's millisecond tick;
// a test gives its own to follow the pace without waiting.
class TFileReadClock {
public:
  virtual ~TFileReadClock() = default;
  virtual DWORD now() = 0;
  // Waits ms milliseconds or until wake is set, whichever comes first.
  virtual void sleep(DWORD ms, vy::Event& wake) = 0;
};

class TFileRead {
public:
  explicit TFileRead(HWND owner);
  ~TFileRead();
  TFileRead(const TFileRead&) = delete;
  TFileRead& operator=(const TFileRead&) = delete;

  // Opens the file for reading from its start; false when it cannot be opened.
  bool Open(const char* path);
  void Resume();
  // Puts the current packet's video and audio payloads into the rings (each
  // only when it is not empty and its ring has room) and lets the thread go
  // on.  Does nothing unless a packet notice is waiting for an answer.
  void Recv(TRingBuffer* video, TRingBuffer* audio);
  // As Recv, with the video going to ring3 when bit 31 of the user word is
  // set and to ring1 when it is clear.
  void Recv(TRingBuffer* ring1, TRingBuffer* audio, TRingBuffer* ring3);
  // Copies the whole current packet and lets the thread go on; returns its
  // length, -1 when len is smaller (the thread keeps waiting), 0 when no
  // packet is waiting.
  int Read(char* dst, int len);
  // Starts again at the start of the file (done on the reader's thread).
  void Rewind();
  // Stops and joins the thread, closes the file and drops queued notices.
  void Close();

  // Replaces the clock; call before Resume.  Null restores the system clock.
  void SetClock(TFileReadClock* clock);

  int GetSerial() const { return serial_; }
  int GetVLen() const { return videoLen_; }
  int GetALen() const { return audioLen_; }
  int GetAFlag() const { return audioKind_; }
  std::uint32_t GetUserData() const { return user_; }
  long long GetRecvBytes() const { return recvBytes_.load(); }

  static constexpr int kBufferBytes = 65536;

private:
  enum Pending { kNone = 0, kPacket = 1, kEnd = 2 };
  void run();
  int readBytes(unsigned char* dst, int len);
  void notify(UINT msg, Pending what);
  void release();
  void deliver(TRingBuffer* video, TRingBuffer* audio);

  std::unique_ptr<vy::Thread> thread_;
  std::atomic<bool> stop_{false};
  bool neverResumed_ = true;
  int serial_ = 0;
  int videoLen_ = 0;
  int audioLen_ = 0;
  int total_ = 0;
  int audioKind_ = 0;
  std::uint32_t user_ = 0;
  std::atomic<long long> recvBytes_{0};
  std::FILE* file_ = nullptr;
  std::unique_ptr<unsigned char[]> buffer_;
  HWND owner_;
  vy::Event release_;
  vy::Event wake_;
  std::atomic<int> pending_{kNone};
  std::atomic<bool> rewind_{false};
  TFileReadClock* clock_;
};

TFileRead* TFileReadCreate(HWND owner);
void TFileReadDestroy(TFileRead* r);
