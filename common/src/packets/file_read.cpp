/*
 * Plays packets from a file at the pace set by their audio. A thread reads one packet into
 * buffer_, posts a message to the owner and waits; Recv or Read takes the packet and releases the
 * thread for the next. buffer_ and the packet fields belong to the owner while a packet is
 * pending. Open must come before Resume, since the thread ends at once without a file.
 */
#include "corvane/file_read.h"

#include <cstring>

#include "corvane/packet_header.h"
#include "payload.h"

using namespace corvane;

namespace {

class SystemClock : public TFileReadClock {
public:
  DWORD now() override { return vy::GetTickCount(); }
  void sleep(DWORD ms, vy::Event& wake) override { wake.wait(ms); }
};

SystemClock gSystemClock;

// How long a packet's audio plays.
int packetDuration(int kind, int audioLen) { return kind == 1 ? audioLen * 20 / 36 : audioLen * 30 / 20; }

}  // namespace

TFileRead::TFileRead(HWND owner)
    : buffer_(new unsigned char[kBufferBytes]), owner_(owner), release_(false), wake_(false), clock_(&gSystemClock) {
  thread_ = std::make_unique<vy::Thread>([this] { run(); });
}

TFileRead::~TFileRead() { Close(); }

bool TFileRead::Open(const char* path) {
  if (file_ || !path) return false;
  file_ = std::fopen(path, "rb");
  recvBytes_ = 0;
  return file_ != nullptr;
}

// Only the pointer is kept, so a custom clock must outlive its use here; null restores the system
// clock.
void TFileRead::SetClock(TFileReadClock* clock) { clock_ = clock ? clock : &gSystemClock; }

void TFileRead::Resume() {
  neverResumed_ = false;
  thread_->Resume();
}

int TFileRead::readBytes(unsigned char* dst, int len) {
  if (len <= 0) return 0;
  const int n = static_cast<int>(std::fread(dst, 1, static_cast<std::size_t>(len), file_));
  recvBytes_ += n;
  return n;
}

void TFileRead::notify(UINT msg, Pending what) {
  // Set before posting, because an owner that handles the message at once would otherwise find
  // nothing pending and never release the thread.
  pending_ = what;
  PostMessage(owner_, msg, reinterpret_cast<WPARAM>(this), 0);
  release_.wait();
}

void TFileRead::release() {
  // Cleared before the event is set; the other way round could wipe out the mark of the thread's
  // next packet.
  pending_ = kNone;
  release_.set();
}

void TFileRead::run() {
  if (!file_) return;
  DWORD t0 = clock_->now();
  // Due times add up from one start, so time the owner spends on a packet does not delay all later
  // ones.
  std::uint64_t due = 0;  // ms after t0 at which the next packet is due
  unsigned char* head = buffer_.get();
  int have = 0;  // header bytes kept from the last look (resynchronising)
  for (;;) {
    if (stop_) return;
    if (rewind_.exchange(false)) {
      std::clearerr(file_);
      std::fseek(file_, 0, SEEK_SET);
      have = 0;
      t0 = clock_->now();
      due = 0;
    }
    // The tick wraps, so the time left is taken as a 32-bit difference.
    const auto left = static_cast<std::int32_t>(static_cast<DWORD>(t0 + due) - clock_->now());
    if (left > 0) clock_->sleep(static_cast<DWORD>(left), wake_);
    if (stop_) return;
    if (rewind_) continue;

    have += readBytes(head + have, kPacketHeaderBytes - have);
    if (have < kPacketHeaderBytes) {
      have = 0;
      // Recv and Read do not release an end mark, so the thread waits here until Rewind or Close.
      notify(WM_FILEREAD_END, kEnd);
      t0 = clock_->now();
      due = 0;
      continue;
    }
    PacketInfo p;
    // A gap field such as 0xFFEC reads as 4076 audio bytes first, fails the total check, and then
    // passes as no audio in the second reading.
    const bool ok = parsePacketHeader(head, kBufferBytes, AudioField::KindAndLength, &p) ||
                    parsePacketHeader(head, kBufferBytes, AudioField::Multiplexer, &p);
    if (!ok) {
      // Not a packet start: look again one byte further on.
      std::memmove(head, head + 1, kPacketHeaderBytes - 1);
      have = kPacketHeaderBytes - 1;
      continue;
    }
    have = 0;
    const int payload = p.videoLen + p.audioLen;
    const int got = readBytes(head + kPacketHeaderBytes, payload);
    serial_ = p.header.serial;
    videoLen_ = p.videoLen;
    audioLen_ = p.audioLen;
    audioKind_ = p.audioKind;
    total_ = p.total;
    user_ = p.header.user;
    if (got < payload) {
      notify(WM_FILEREAD_END, kEnd);
      t0 = clock_->now();
      due = 0;
    } else {
      notify(WM_FILEREAD_PACKET, kPacket);
      // Kind 1 with 72 audio bytes adds 40 ms, another kind with 40 bytes adds 60 ms; without
      // audio the next packet is due at once.
      due += static_cast<std::uint64_t>(packetDuration(p.audioKind, p.audioLen));
    }
  }
}

void TFileRead::deliver(TRingBuffer* video, TRingBuffer* audio) {
  const char* payload = reinterpret_cast<const char*>(buffer_.get()) + kPacketHeaderBytes;
  givePayload(video, payload, videoLen_, videoLen_);
  givePayload(audio, payload + videoLen_, audioLen_, audioLen_);
  release();
}

void TFileRead::Recv(TRingBuffer* video, TRingBuffer* audio) {
  if (pending_ != kPacket) return;
  deliver(video, audio);
}

void TFileRead::Recv(TRingBuffer* ring1, TRingBuffer* audio, TRingBuffer* ring3) {
  if (pending_ != kPacket) return;
  // The top bit of the user word selects the ring for the video part.
  deliver((user_ & 0x80000000u) ? ring3 : ring1, audio);
}

int TFileRead::Read(char* dst, int len) {
  if (pending_ != kPacket) return 0;
  const int total = total_;  // the thread reads on once released
  // A refused read keeps the packet pending, so the caller can retry with a larger buffer.
  if (!dst || len < total) return -1;
  std::memcpy(dst, buffer_.get(), static_cast<std::size_t>(total));
  release();
  return total;
}

void TFileRead::Rewind() {
  rewind_ = true;
  wake_.set();
  // Frees a thread waiting in notify, dropping its packet, so it can reach the rewind.
  if (pending_ != kNone) release();
}

// Flags and events come first so the thread can leave either wait; the file is closed after the
// join because the thread reads it. Posted messages carry this pointer and are removed last.
void TFileRead::Close() {
  stop_ = true;
  wake_.set();
  release_.set();
  if (!neverResumed_) thread_->join();
  if (file_) std::fclose(file_);
  file_ = nullptr;
  if (owner_) owner_->removeMessages(WM_FILEREAD_PACKET, WM_FILEREAD_END, reinterpret_cast<WPARAM>(this));
}

TFileRead* TFileReadCreate(HWND owner) { return new (std::nothrow) TFileRead(owner); }
void TFileReadDestroy(TFileRead* r) { delete r; }
