// A recursive lock that knows its owner thread, so a thread can release it
// only if it holds it, and can wait for it with a time-out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/types.h"

namespace boxwell {

class OwnedMutex {
public:
  // Waits at most timeoutMs; true when the calling thread now holds it.
  bool tryLockFor(DWORD timeoutMs) {
    std::unique_lock<std::mutex> g(m_);
    const auto me = std::this_thread::get_id();
    if (count_ > 0 && owner_ == me) {
      ++count_;
      return true;
    }
    if (!cv_.wait_for(g, std::chrono::milliseconds(timeoutMs), [this] { return count_ == 0; })) return false;
    owner_ = me;
    count_ = 1;
    return true;
  }
  void lock() {
    std::unique_lock<std::mutex> g(m_);
    const auto me = std::this_thread::get_id();
    if (count_ > 0 && owner_ == me) {
      ++count_;
      return;
    }
    cv_.wait(g, [this] { return count_ == 0; });
    owner_ = me;
    count_ = 1;
  }
  // Releases one level when the calling thread holds it.
  bool unlockIfOwned() {
    std::lock_guard<std::mutex> g(m_);
    if (count_ == 0 || owner_ != std::this_thread::get_id()) return false;
    if (--count_ == 0) {
      owner_ = std::thread::id();
      cv_.notify_all();
    }
    return true;
  }
  // Releases every level when the calling thread holds it.
  bool releaseAllIfOwned() {
    std::lock_guard<std::mutex> g(m_);
    if (count_ == 0 || owner_ != std::this_thread::get_id()) return false;
    count_ = 0;
    owner_ = std::thread::id();
    cv_.notify_all();
    return true;
  }
  bool ownedByThisThread() const {
    std::lock_guard<std::mutex> g(m_);
    return count_ > 0 && owner_ == std::this_thread::get_id();
  }

private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::thread::id owner_;
  int count_ = 0;
};

}  // namespace boxwell
