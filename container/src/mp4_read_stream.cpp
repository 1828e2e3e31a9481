// FMP4Read: whole-sample reads and the buffer-control thread that asks the
// owner window to refill its buffers.
#include <algorithm>
#include <new>

#include "boxwell/mp4_read.h"
#include "owned_mutex.h"
#include "read_track.h"

using namespace boxwell;

// ---------------------------------------------------------------------------
// Sample reads

bool FMP4Read::nextChunk(Stream& s, const Track& t) {
  // chunk counts from zero but firstChunk counts from one, so the run search compares with chunk +
  // 1. With runs starting at chunks 1 and 4, chunk index 3 moves to the second run.
  ++s.chunk;
  if (s.chunk >= t.stco.size()) return false;
  while (s.entry + 1 < t.stsc.size() && t.stsc[s.entry + 1].firstChunk <= std::uint64_t(s.chunk) + 1) ++s.entry;
  // A run with zero samples is harmless: readSamples finds left at 0 again and steps to the next
  // chunk.
  s.left = t.stsc[s.entry].samples;
  s.pos = t.stco[s.chunk];
  return true;
}

// Neighbouring samples of a chunk are only counted in pending and then fetched with one read by
// flush. The result is the byte count, possibly 0, or kTooBig when the first sample alone exceeds
// maxBytes.
long long FMP4Read::readSamples(Stream& s, char* buf, std::uint64_t maxBytes, std::uint64_t maxSamples) {
  const Track& t = tracks_[s.slot];
  std::uint64_t copied = 0, pending = 0, taken = 0;
  // A short read still counts the bytes that arrived, but returns false. The sample counters have
  // already moved past the lost data, so the caller of flush ends the stream instead of retrying.
  auto flush = [&]() {
    if (!pending) return true;
    const std::size_t got = readAt(s.pos, buf + copied, static_cast<std::size_t>(pending));
    copied += got;
    s.pos += got;
    const bool ok = got == pending;
    pending = 0;
    return ok;
  };
  for (;;) {
    // Tested before the sample limit, so a call that takes exactly the last samples also sets
    // ended, which ctrlCycle and StartBufferSet wait for.
    if (s.sample >= s.total) {
      flush();
      s.ended = true;
      break;
    }
    // The next chunk may lie anywhere in the file, so pending bytes must be read before nextChunk
    // overwrites s.pos.
    if (s.left == 0) {
      if (!flush()) {
        s.ended = true;
        break;
      }
      if (!nextChunk(s, t)) {
        s.ended = true;
        break;
      }
      continue;
    }
    if (taken == maxSamples) {
      if (!flush()) s.ended = true;
      break;
    }
    const std::uint32_t size = t.sampleSize(s.sample);
    // With maxBytes 1000, 900 bytes gathered and a next sample of 200, the call delivers 900 and
    // leaves that sample for the next call.
    if (copied + pending + size > maxBytes) {
      if (copied + pending == 0) return kTooBig;  // nothing read, the stream stays where it is
      if (!flush()) s.ended = true;
      break;
    }
    pending += size;
    ++s.sample;
    --s.left;
    ++taken;
  }
  return static_cast<long long>(copied);
}

int FMP4Read::GetVideoBuf(char* buf, int len) {
  if (fd_ < 0) return kStreamNoFile;
  if (video_.ended || video_.slot >= kTrackSlots) return kStreamEnded;
  if (!buf || len <= 0) return kStreamNoRoom;
  const long long n = readSamples(video_, buf, static_cast<std::uint64_t>(len), ~0ull);
  if (n == kTooBig) return kStreamNoRoom;
  if (n == 0) {  // the stream has ended (or the file ended early)
    video_.ended = true;
    return kStreamEnded;
  }
  return static_cast<int>(n);
}

int FMP4Read::GetAudioBuf(char* buf, int frames) {
  if (fd_ < 0 || frames <= 0 || !buf) return kStreamNoRoom;
  if (audio_.ended || audio_.slot >= kTrackSlots) return kStreamEnded;
  // buf must hold frames times audioFrameSize_ bytes. The cap at 0x7FFFFFFF keeps the byte count
  // within the int that is returned.
  const std::uint64_t cap = std::uint64_t(frames) * static_cast<std::uint64_t>(audioFrameSize_);
  const long long n = readSamples(audio_, buf, std::min<std::uint64_t>(cap, 0x7FFFFFFF), std::uint64_t(frames));
  // The room is sized from the largest frame, so no frame is too big for it.
  if (n == kTooBig) return kStreamNoRoom;
  if (n == 0) {
    audio_.ended = true;
    return kStreamEnded;
  }
  return static_cast<int>(n);
}

// ---------------------------------------------------------------------------
// Buffer-control thread

void FMP4Read::SetMSG(unsigned refillMsg, unsigned checkMsg, unsigned third) {
  refillMsg_ = refillMsg;
  checkMsg_ = checkMsg;
  thirdMsg_ = third;
}

int FMP4Read::CreateCtrlThread() {
  if (thread_) return kCtrlNoThread;
  interval_ = 100;
  try {
    mutex_ = std::make_unique<OwnedMutex>();
  } catch (const std::bad_alloc&) {
    return kCtrlNoMutex;
  }
  // The lock is taken before the thread exists, which holds ctrlCycle in its first loop until
  // StartCtrlThread gives the lock up.
  mutex_->lock();
  try {
    thread_ = std::make_unique<vy::Thread>([this] { ctrlCycle(); });
  } catch (...) {
    mutex_->releaseAllIfOwned();
    mutex_.reset();
    return kCtrlNoThread;
  }
  // Set before Resume, so that it cannot overwrite the 2 which ctrlCycle stores when it finishes.
  threadState_ = 1;
  thread_->Resume();
  return kCtrlOk;
}

void FMP4Read::StartCtrlThread() {
  if (mutex_) mutex_->unlockIfOwned();
}

void FMP4Read::ctrlCycle() {
  OwnedMutex& m = *mutex_;
  // wait until the owner lets the thread go
  while (!stop_) {
    // Getting the lock merely shows that the owner has released it, so it is given straight back.
    if (m.tryLockFor(100)) {
      m.unlockIfOwned();
      break;
    }
    sleep_(10);
  }
  if (!stop_) sleep_(interval_);
  // refill requests until both streams have delivered their last sample
  while (!stop_ && !(audio_.ended && video_.ended)) {
    if (!m.tryLockFor(30)) continue;
    // The flag allows one unanswered refill message at a time: it is set here under the lock, and
    // EndedBufferSet clears it.
    if (!refillPending_) {
      refillPending_ = true;
      PostMessage(owner_, refillMsg_, 0, 0);
      m.unlockIfOwned();
      sleep_(interval_);
    } else {
      m.unlockIfOwned();
      sleep_(10);
    }
  }
  // then end-of-input checks until stopped
  while (!stop_) {
    if (!m.tryLockFor(30)) continue;
    if (!checkPending_) {
      checkPending_ = true;
      PostMessage(owner_, checkMsg_, 0, 0);
      m.unlockIfOwned();
      sleep_(interval_);
    } else {
      m.unlockIfOwned();
      sleep_(10);
    }
  }
  threadState_ = 2;
}

// Waits until a refill request is outstanding. With a thread running, kHandOverHeld means the lock
// is still held and EndedBufferSet must follow; kHandOverDone means it is not held.
int FMP4Read::StartBufferSet() {
  if (!thread_) return kHandOverHeld;
  for (;;) {
    if ((audio_.ended && video_.ended) || stop_) return kHandOverDone;
    if (mutex_->tryLockFor(30)) {
      if (refillPending_) return kHandOverHeld;
      mutex_->unlockIfOwned();
    }
    vy::Sleep(10);
  }
}

void FMP4Read::EndedBufferSet() {
  if (!thread_) return;
  // Cleared while the lock is still held, so the thread sees the request answered as soon as it
  // gets the lock.
  refillPending_ = false;
  mutex_->unlockIfOwned();
}

// Works like StartBufferSet but for checkPending_, and gives up only on stop_, because these
// checks begin after both streams have ended.
int FMP4Read::StartDecStopCheck() {
  if (!thread_) return kHandOverHeld;
  for (;;) {
    if (stop_) return kHandOverDone;
    if (mutex_->tryLockFor(30)) {
      if (checkPending_) return kHandOverHeld;
      mutex_->unlockIfOwned();
    }
    vy::Sleep(10);
  }
}

void FMP4Read::EndedDecStopCheck() {
  if (!thread_) return;
  checkPending_ = false;
  mutex_->unlockIfOwned();
}
