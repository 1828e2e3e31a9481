// The poller behind asyncSelect: one thread, poll() over the armed sockets and
// a wake pipe that tells it the set changed.
#include "platform/socket_select.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace vy {
namespace {

struct Watch {
  HWND hwnd;
  UINT msg;
  WPARAM wParam;
  bool armed;
};

class Poller {
public:
  Poller() {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return;
    ok_ = true;
    thread_ = std::thread([this] { run(); });
  }
  ~Poller() {
    if (!ok_) return;
    {
      std::lock_guard<std::mutex> lk(m_);
      quit_ = true;
    }
    wake();
    thread_.join();
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  bool add(int fd, HWND hwnd, UINT msg, WPARAM wParam) {
    if (!ok_ || fd < 0) return false;
    {
      std::lock_guard<std::mutex> lk(m_);
      watches_[fd] = Watch{hwnd, msg, wParam, true};
    }
    wake();
    return true;
  }

  void rearm(int fd) {
    {
      std::lock_guard<std::mutex> lk(m_);
      auto it = watches_.find(fd);
      if (it == watches_.end() || it->second.armed) return;
      it->second.armed = true;
    }
    wake();
  }

  void cancel(int fd) {
    std::unique_lock<std::mutex> lk(m_);
    if (!watches_.erase(fd)) return;
    if (std::this_thread::get_id() == thread_.get_id()) return;
    // Wait until the poller has begun a new round without fd.
    const std::uint64_t seen = round_;
    wake();
    cv_.wait(lk, [&] { return round_ != seen || quit_; });
  }

private:
  void wake() {
    const char c = 1;
    [[maybe_unused]] ssize_t r = ::write(wake_[1], &c, 1);
  }

  void run() {
    std::vector<pollfd> fds;
    for (;;) {
      {
        std::lock_guard<std::mutex> lk(m_);
        if (quit_) break;
        fds.assign(1, pollfd{wake_[0], POLLIN, 0});
        for (auto& [fd, w] : watches_)
          if (w.armed) fds.push_back(pollfd{fd, POLLIN, 0});
        ++round_;
      }
      cv_.notify_all();
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents) {
        char buf[64];
        while (::read(wake_[0], buf, sizeof buf) > 0) {
        }
      }
      std::vector<Watch> due;
      {
        std::lock_guard<std::mutex> lk(m_);
        for (std::size_t i = 1; i < fds.size(); ++i) {
          if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          auto it = watches_.find(fds[i].fd);
          if (it == watches_.end() || !it->second.armed) continue;
          it->second.armed = false;
          due.push_back(it->second);
        }
      }
      for (const Watch& w : due) PostMessage(w.hwnd, w.msg, w.wParam, FD_READ);
    }
    cv_.notify_all();
  }

  bool ok_ = false;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  std::unordered_map<int, Watch> watches_;
  std::uint64_t round_ = 0;
  bool quit_ = false;
};

Poller& poller() {
  static Poller p;
  return p;
}

}  // namespace

bool asyncSelect(int fd, HWND hwnd, UINT msg, WPARAM wParam) { return poller().add(fd, hwnd, msg, wParam); }
void asyncSelectRearm(int fd) { poller().rearm(fd); }
void asyncSelectCancel(int fd) { poller().cancel(fd); }

}  // namespace vy
