/*
 * Chooses where the player's two windows open, and lets running players find each other's windows.
 * Each InstanceFiles object owns one file in a shared folder, locked while its player lives, with
 * a time stamp and both rectangles. Register has to succeed before Update has any effect.
 * NewestOther reads the other players' files, and its result has the form PlaceWindows takes as
 * its first choice, ahead of the stored rectangles and the centre of the screen.
 */
#include "plyra/placement.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <platform/runtime_folder.h>

namespace plyra {
namespace {

constexpr const char* kPrefix = "plyra-";

LONG width(const RECT& r) { return r.right - r.left; }
LONG height(const RECT& r) { return r.bottom - r.top; }
// Compares the horizontal edges alone, so {3000, -900, 0, 0} counts as stored; PlaceWindows needs
// only its left and top.
bool empty(const RECT& r) { return r.right == r.left; }

RECT at(LONG left, LONG top, LONG w, LONG h) { return RECT{left, top, left + w, top + h}; }

// One window of the newest other player moved 16 pixels on, wrapped within
// the screen (24 pixels less in height).
RECT cascade(const RECT& other, LONG w, LONG h, const RECT& screen) {
  // The floor of 1 keeps the modulo below from dividing by zero on a screen without area.
  const LONG sw = std::max<LONG>(1, width(screen)), sh = std::max<LONG>(1, height(screen) - 24);
  LONG left = other.left + 16, top = other.top + 16;
  // The wrap starts from the other window's right edge, not its left: with right = 1020 on a
  // screen 1024 wide, (1020 + 16) % 1024 gives a left of 12. Each axis wraps on its own.
  if (other.right + 16 > screen.right) left = screen.left + (other.right + 16 - screen.left) % sw;
  if (other.bottom + 16 > screen.top + sh) top = screen.top + (other.bottom + 16 - screen.top) % sh;
  return at(left, top, w, h);
}

bool overlaps(const RECT& a, const RECT& b) {
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

// Distance between two spans on one axis, 0 when they touch or overlap.
LONG gap(LONG lo, LONG hi, LONG slo, LONG shi) {
  if (hi <= slo) return slo - hi;
  if (lo >= shi) return lo - shi;
  return 0;
}

}  // namespace

// A rectangle that overlaps a screen by even one pixel stays where it is; only one that is wholly
// outside moves.
RECT ClampOntoScreens(const RECT& r, const std::vector<RECT>& screens) {
  if (screens.empty()) return r;
  for (const RECT& s : screens)
    if (overlaps(r, s)) return r;
  const RECT* best = &screens[0];
  long long bestGap = -1;
  for (const RECT& s : screens) {
    const long long gx = gap(r.left, r.right, s.left, s.right), gy = gap(r.top, r.bottom, s.top, s.bottom);
    const long long g = gx * gx + gy * gy;
    if (bestGap < 0 || g < bestGap) bestGap = g, best = &s;
  }
  // The size is cut first because std::clamp needs a lower bound no greater than the upper one. A
  // 200 wide panel at left 3000 near a screen of 1024..2048 is then clamped to 1024..1848 and
  // lands at 1848.
  const LONG w = std::min(width(r), width(*best)), h = std::min(height(r), height(*best));
  const LONG left = std::clamp(r.left, best->left, best->right - w);
  const LONG top = std::clamp(r.top, best->top, best->bottom - h);
  return at(left, top, w, h);
}

WindowPair PlaceWindows(int mainWidth, int mainHeight, int panelWidth, int panelHeight,
                        const std::optional<WindowPair>& newest, const RECT& storedMain, const RECT& storedPanel,
                        const std::vector<RECT>& screens) {
  const RECT screen = screens.empty() ? RECT{0, 0, 1024, 768} : screens[0];
  WindowPair out;
  if (newest) {
    out.main = cascade(newest->main, mainWidth, mainHeight, screen);
    out.panel = cascade(newest->panel, panelWidth, panelHeight, screen);
  } else if (!empty(storedMain) && !empty(storedPanel)) {
    // The stored size is ignored and only the corner is used. Each window is clamped alone, so the
    // two may end up on different screens.
    out.main = ClampOntoScreens(at(storedMain.left, storedMain.top, mainWidth, mainHeight), screens);
    out.panel = ClampOntoScreens(at(storedPanel.left, storedPanel.top, panelWidth, panelHeight), screens);
  } else {
    const LONG left = screen.left + (width(screen) - mainWidth) / 2;
    const LONG top = screen.top + (height(screen) - mainHeight) / 2;
    out.main = at(left, top, mainWidth, mainHeight);
    out.panel = at(out.main.right, top, panelWidth, panelHeight);
  }
  return out;
}

// ---------------------------------------------------------------- instance files

InstanceFiles::InstanceFiles(std::string folder) : folder_(std::move(folder)) {}

// The name goes before the close, because closing drops the lock and another player could then
// take the file for a left-over one.
InstanceFiles::~InstanceFiles() {
  if (fd_ < 0) return;
  ::unlink(path_.c_str());
  ::close(fd_);
}

bool InstanceFiles::Register() {
  if (fd_ >= 0) return true;
  if (folder_.empty()) folder_ = vy::userRuntimeFolder();
  if (folder_.empty()) return false;
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  stamp_ = std::uint64_t(ts.tv_sec) * 1000000000u + std::uint64_t(ts.tv_nsec);
  // Made under another name and renamed once locked, so no reader finds it
  // unlocked while this player runs.
  const std::string id = std::to_string(::getpid()) + "-" + std::to_string(stamp_);
  const std::string name = folder_ + "/" + kPrefix + id;
  const std::string fresh = folder_ + "/.new-" + id;
  // O_CLOEXEC matters for the lock: a program started by the player would otherwise inherit the
  // open file and keep it locked after the player ended.
  const int fd = ::open(fresh.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  // The lock belongs to the open file and not to its name, so it survives the rename.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::rename(fresh.c_str(), name.c_str()) != 0) {
    ::unlink(fresh.c_str());
    ::close(fd);
    return false;
  }
  fd_ = fd;
  path_ = name;
  // With the stamp alone the file yields one number of nine, so NewestOther passes over this
  // player until its first Update.
  const std::string text = std::to_string(stamp_) + "\n";
  [[maybe_unused]] ssize_t n = ::pwrite(fd_, text.data(), text.size(), 0);
  return true;
}

void InstanceFiles::Update(const WindowPair& w) {
  if (fd_ < 0) return;
  char text[160];
  const int n = std::snprintf(text, sizeof text, "%llu\n%ld %ld %ld %ld\n%ld %ld %ld %ld\n",
                              static_cast<unsigned long long>(stamp_), long(w.main.left), long(w.main.top),
                              long(w.main.right), long(w.main.bottom), long(w.panel.left), long(w.panel.top),
                              long(w.panel.right), long(w.panel.bottom));
  // Overwriting before cutting means a reader never meets an emptied file. Old text left behind
  // for a moment follows the final newline and does not change the nine numbers.
  if (n <= 0 || ::pwrite(fd_, text, static_cast<std::size_t>(n), 0) != n) return;
  [[maybe_unused]] int r = ::ftruncate(fd_, n);
}

std::optional<WindowPair> InstanceFiles::NewestOther() const {
  if (folder_.empty()) return std::nullopt;
  DIR* d = ::opendir(folder_.c_str());
  if (!d) return std::nullopt;
  // Names are gathered first because the loop below deletes files, and readdir need not give a
  // steady listing while entries vanish.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d))
    if (std::strncmp(e->d_name, kPrefix, std::strlen(kPrefix)) == 0) names.push_back(e->d_name);
  ::closedir(d);
  std::optional<WindowPair> best;
  std::uint64_t bestStamp = 0;
  for (const std::string& name : names) {
    const std::string path = folder_ + "/" + name;
    // Its own file must be skipped: a second open of it counts as another lock holder, so it would
    // look like another running player.
    if (path == path_) continue;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    // The kernel drops the lock when a player exits or crashes, so getting it here marks a
    // left-over file.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {  // its player is gone
      ::unlink(path.c_str());
      ::close(fd);
      continue;
    }
    char text[160] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    ::close(fd);
    if (n <= 0) continue;
    unsigned long long stamp = 0;
    long v[8];
    if (std::sscanf(text, "%llu %ld %ld %ld %ld %ld %ld %ld %ld", &stamp, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
                    &v[6], &v[7]) != 9)
      continue;
    if (best && stamp <= bestStamp) continue;
    bestStamp = stamp;
    best = WindowPair{RECT{LONG(v[0]), LONG(v[1]), LONG(v[2]), LONG(v[3])},
                      RECT{LONG(v[4]), LONG(v[5]), LONG(v[6]), LONG(v[7])}};
  }
  return best;
}

}  // namespace plyra
