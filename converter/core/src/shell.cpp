#include "kobalt/shell.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kobalt/names.h"
#include "kobalt/settings.h"
#include "platform/thread.h"

extern char** environ;

#ifndef KOBALT_VERSION
#define KOBALT_VERSION "0.0.0"
#endif

namespace kobalt {

// ---------------------------------------------------------------- instances

std::string defaultInstanceFolder() {
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  std::string base;
  if (run && *run) {
    base = std::string(run) + "/kobalt";
  } else {
    const char* tmp = std::getenv("TMPDIR");
    base = std::string(tmp && *tmp ? tmp : "/tmp") + "/kobalt-" + std::to_string(::getuid());
  }
  return base;
}

namespace {

bool makePrivateFolder(const std::string& f) {
  if (::mkdir(f.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st;
  if (::lstat(f.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return false;
  if ((st.st_mode & 0077) != 0) ::chmod(f.c_str(), 0700);
  return true;
}

std::string lockPath(const std::string& folder, int n) {
  return folder + "/instance-" + std::to_string(n) + ".lock";
}

}  // namespace

InstanceRegistry::InstanceRegistry(std::string folder) : folder_(std::move(folder)) {
  if (folder_.empty()) folder_ = defaultInstanceFolder();
}

InstanceRegistry::~InstanceRegistry() { release(); }

int InstanceRegistry::acquire(std::optional<RECT>* other) {
  release();
  if (other) other->reset();
  if (!makePrivateFolder(folder_)) {
    number_ = 1;
    return number_;
  }
  // Find the highest number held by a live instance.
  int highest = 0;
  for (int n = 1; n <= 256; ++n) {
    const std::string p = lockPath(folder_, n);
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
      highest = n;
      if (other) {
        RECT r;
        if (::pread(fd, &r, sizeof r, 0) == static_cast<ssize_t>(sizeof r))
          *other = r;
        else
          other->reset();
      }
    }
    ::close(fd);
  }
  for (int n = highest + 1; n <= 1024; ++n) {
    const std::string p = lockPath(folder_, n);
    int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      if (::ftruncate(fd, 0) != 0) {
        // an empty rectangle is read as none
      }
      fd_ = fd;
      number_ = n;
      return number_;
    }
    ::close(fd);
  }
  number_ = highest + 1;
  return number_;
}

void InstanceRegistry::publish(const RECT& r) {
  if (fd_ < 0) return;
  if (::pwrite(fd_, &r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
    // later instances then place themselves as the first would
  }
}

void InstanceRegistry::release() {
  if (fd_ >= 0) {
    ::unlink(lockPath(folder_, number_).c_str());
    ::close(fd_);
    fd_ = -1;
  }
}

// ---------------------------------------------------------------- placement

POINT cascadeFrom(const RECT& other, const RECT& desktop) {
  const LONG dw = std::max<LONG>(1, desktop.right - desktop.left);
  const LONG dh = std::max<LONG>(1, desktop.bottom - desktop.top - 24);
  POINT p;
  p.x = other.right + 16 > desktop.right ? (other.right + 16) % dw : other.left + 16;
  p.y = other.bottom + 16 > desktop.bottom - 24 ? (other.bottom + 16) % dh : other.top + 16;
  return p;
}

RECT clampOntoScreens(const RECT& r, const std::vector<RECT>& screens) {
  if (screens.empty()) return r;
  const LONG w = r.right - r.left, h = r.bottom - r.top;
  // The title bar strip must be reachable: at least 32 px of its top 24 rows.
  for (const RECT& s : screens) {
    const LONG ix = std::min(r.right, s.right) - std::max(r.left, s.left);
    const bool topInside = r.top >= s.top && r.top + 24 <= s.bottom;
    if (ix >= 32 && topInside) return r;
  }
  // Nearest screen by the distance of the centres.
  const RECT* best = &screens[0];
  long long bestD = -1;
  for (const RECT& s : screens) {
    const long long dx = (r.left + r.right) / 2 - (s.left + s.right) / 2;
    const long long dy = (r.top + r.bottom) / 2 - (s.top + s.bottom) / 2;
    const long long d = dx * dx + dy * dy;
    if (bestD < 0 || d < bestD) {
      bestD = d;
      best = &s;
    }
  }
  RECT out;
  out.left = std::clamp<LONG>(r.left, best->left, std::max(best->left, best->right - w));
  out.top = std::clamp<LONG>(r.top, best->top, std::max(best->top, best->bottom - h));
  out.right = out.left + w;
  out.bottom = out.top + h;
  return out;
}

std::optional<POINT> placeDialog(const std::optional<RECT>& otherInstance, const RECT& desktop,
                                 const std::optional<RECT>& stored) {
  if (otherInstance) return cascadeFrom(*otherInstance, desktop);
  if (stored && stored->right != stored->left) return POINT{stored->left, stored->top};
  return std::nullopt;
}

std::optional<RECT> readWindowPos(const vy::Registry& reg) {
  auto v = reg.getBinary(kRegistrySection, "WindowPos");
  if (!v || v->size() != sizeof(RECT)) return std::nullopt;
  RECT r;
  std::memcpy(&r, v->data(), sizeof r);
  return r;
}

void addWindowPos(vy::Registry::Changes& c, const RECT& r) {
  std::vector<std::uint8_t> b(sizeof r);
  std::memcpy(b.data(), &r, sizeof r);
  c.setBinary(kRegistrySection, "WindowPos", b);
}

// ---------------------------------------------------------------- About

std::string versionText() {
  int v[4] = {0, 0, 0, 0};
  std::sscanf(KOBALT_VERSION, "%d.%d.%d.%d", &v[0], &v[1], &v[2], &v[3]);
  char buf[64];
  std::snprintf(buf, sizeof buf, "ver. %d.%d.%d.%d", v[0], v[1], v[2], v[3]);
  return buf;
}

// ---------------------------------------------------------------- launch

PosixLauncher::~PosixLauncher() { reap(); }

void PosixLauncher::reap() {
  children_.erase(std::remove_if(children_.begin(), children_.end(),
                                 [](int pid) {
                                   int st;
                                   return ::waitpid(pid, &st, WNOHANG) != 0;
                                 }),
                  children_.end());
}

bool PosixLauncher::spawn(const std::vector<std::string>& argv, bool search, int* pid) {
  reap();
  if (argv.empty()) return false;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t child = 0;
  const int rc = search ? ::posix_spawnp(&child, args[0], nullptr, nullptr, args.data(), environ)
                        : ::posix_spawn(&child, args[0], nullptr, nullptr, args.data(), environ);
  if (rc != 0) return false;
  children_.push_back(child);
  if (pid) *pid = child;
  return true;
}

std::optional<int> PosixLauncher::waitExit(int pid, DWORD timeoutMs) {
  const DWORD start = vy::GetTickCount();
  for (;;) {
    int st = 0;
    const pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      children_.erase(std::remove(children_.begin(), children_.end(), pid), children_.end());
      return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
    }
    if (r < 0) return std::nullopt;
    if (vy::GetTickCount() - start >= timeoutMs) return std::nullopt;
    vy::Sleep(20);
  }
}

bool PosixLauncher::isExecutable(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

LaunchResult launchPlayer(ProcessLauncher& launcher, const std::string& programFolder,
                          const std::string& movie) {
  if (movie.empty()) return LaunchResult::NothingToDo;
  const std::string player = joinPath(programFolder, "plyra");
  int pid = 0;
  // The player reads its command line as one text, where a quoted path is
  // a file whatever its blanks and slashes.
  if (launcher.isExecutable(player) && launcher.spawn({player, "\"" + movie + "\""}, false, &pid))
    return LaunchResult::Player;
  if (launcher.spawn({"xdg-open", movie}, true, &pid)) {
    // xdg-open returns soon with its verdict; one that takes longer is
    // taken as having found a program.
    auto rc = launcher.waitExit(pid, 5000);
    if (!rc || *rc == 0) return LaunchResult::Opener;
  }
  return LaunchResult::NotFound;
}

}  // namespace kobalt
