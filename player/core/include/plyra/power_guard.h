// CPowerGuard: while a movie plays the screen saver stays off.  The guard
// asks the desktop's screen-saver service on the session bus to inhibit
// itself and, when it goes, withdraws that one inhibition (others' stay).
// Without a session bus or the service nothing happens.
#pragma once

#include <cstdint>

namespace plyra {

class CPowerGuard {
public:
  CPowerGuard();
  ~CPowerGuard();
  CPowerGuard(const CPowerGuard&) = delete;
  CPowerGuard& operator=(const CPowerGuard&) = delete;

  // The service's cookie for our inhibition; 0 when nothing was inhibited.
  std::uint32_t cookie() const { return cookie_; }

private:
  void* bus_ = nullptr;  // GDBusConnection
  std::uint32_t cookie_ = 0;
};

}  // namespace plyra
