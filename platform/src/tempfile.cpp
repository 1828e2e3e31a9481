#include "platform/tempfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <vector>

namespace vy {
namespace {

// The owner mark of a folder under the temporary root: a lock file that the
// owner holds (flock) while it runs.  It is made under another name and
// renamed once locked, so no other process ever finds it unlocked while its
// owner lives.
constexpr const char* kOwnerMark = ".vy-owner";
constexpr const char* kOwnerMarkNew = ".vy-owner.new";
constexpr const char* kNotePrefix = "note-";
// Folders of the suite's own kinds without a mark (made by an older build, or
// by a process killed between making the folder and marking it) cannot tell
// whether their owner still runs; they are stale once untouched for a day.
constexpr time_t kUnmarkedAgeS = 24 * 60 * 60;
const char* const kOwnKinds[] = {"vy-", "kobalt-headless-"};

std::string g_private;
pid_t g_privatePid = 0;

std::mutex g_ownedLock;
std::map<std::string, int>& owned() {  // folder -> descriptor of its held mark
  static auto* m = new std::map<std::string, int>;
  return *m;
}

// Removes the private folder when the process that made it ends (not when a
// forked child exits).
void removePrivateFolder() {
  if (!g_private.empty() && getpid() == g_privatePid) removeTree(g_private);
}

bool usableFolder(const char* p) {
  struct stat st {};
  return p && p[0] == '/' && stat(p, &st) == 0 && S_ISDIR(st.st_mode) && access(p, W_OK | X_OK) == 0;
}

bool markOwner(const std::string& dir) {
  const std::string fresh = dir + "/" + kOwnerMarkNew;
  const int fd = open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  char pid[32];
  const int n = std::snprintf(pid, sizeof pid, "%ld\n", static_cast<long>(getpid()));
  const bool ok = flock(fd, LOCK_EX | LOCK_NB) == 0 && write(fd, pid, static_cast<size_t>(n)) == n &&
                  rename(fresh.c_str(), (dir + "/" + kOwnerMark).c_str()) == 0;
  if (!ok) {
    unlink(fresh.c_str());
    close(fd);
    return false;
  }
  std::lock_guard<std::mutex> l(g_ownedLock);
  owned()[dir] = fd;
  return true;
}

bool isOwnedHere(const std::string& dir) {
  std::lock_guard<std::mutex> l(g_ownedLock);
  return owned().count(dir) != 0;
}

void releaseMark(const std::string& dir) {
  std::lock_guard<std::mutex> l(g_ownedLock);
  auto it = owned().find(dir);
  if (it == owned().end()) return;
  close(it->second);
  owned().erase(it);
}

// "<prefix>" followed by the six characters mkdtemp puts in.
bool ownKind(const std::string& name) {
  for (const char* k : kOwnKinds) {
    const size_t n = std::strlen(k);
    if (name.size() == n + 6 && name.compare(0, n, k) == 0) return true;
  }
  return false;
}

// Removes the files that the notes in `dir` name, when they are still the
// files that were noted (same device and inode, a regular file of ours).
void removeNotedFiles(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> notes;
  while (dirent* e = readdir(d))
    if (std::strncmp(e->d_name, kNotePrefix, std::strlen(kNotePrefix)) == 0) notes.push_back(dir + "/" + e->d_name);
  closedir(d);
  for (const std::string& note : notes) {
    const int fd = open(note.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[8192];
    const ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) continue;
    buf[n] = 0;
    unsigned long long dev = 0, ino = 0;
    int used = 0;
    if (std::sscanf(buf, "%llu %llu\n%n", &dev, &ino, &used) < 2 || used <= 0) continue;
    const std::string path(buf + used);
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == getuid() &&
        static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino)
      unlink(path.c_str());
  }
}

}  // namespace

std::string tempRoot() {
  const char* t = getenv("TMPDIR");
  return usableFolder(t) ? std::string(t) : std::string("/tmp");
}

std::string privateTempFolder() {
  static std::once_flag once;
  std::call_once(once, [] {
    removeStaleTempFolders();
    g_private = makeTempFolder("vy-");
    if (!g_private.empty()) {
      g_privatePid = getpid();
      atexit(removePrivateFolder);
    }
  });
  return g_private;
}

std::string makeTempFile(const std::string& prefix, const std::string& suffix, const std::string& folder) {
  if (prefix.find('/') != std::string::npos || suffix.find('/') != std::string::npos) return {};
  std::string dir = folder.empty() ? privateTempFolder() : folder;
  if (dir.empty()) return {};
  std::string path = dir + "/" + prefix + "XXXXXX" + suffix;
  std::vector<char> buf(path.begin(), path.end());
  buf.push_back('\0');
  int fd = mkstemps(buf.data(), static_cast<int>(suffix.size()));
  if (fd < 0) return {};
  fchmod(fd, 0600);
  close(fd);
  return buf.data();
}

std::string makeTempFolder(const std::string& prefix, const std::string& parent) {
  if (prefix.find('/') != std::string::npos) return {};
  std::string path = (parent.empty() ? tempRoot() : parent) + "/" + prefix + "XXXXXX";
  std::vector<char> buf(path.begin(), path.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) return {};
  if (parent.empty()) markOwner(buf.data());
  return buf.data();
}

bool removeTree(const std::string& path) {
  struct stat st {};
  if (path.empty() || lstat(path.c_str(), &st) != 0) {
    const bool gone = errno == ENOENT;
    releaseMark(path);
    return gone;
  }
  if (S_ISDIR(st.st_mode)) removeNotedFiles(path);
  auto rm = [](const char* p, const struct stat*, int, FTW*) { return std::remove(p) == 0 ? 0 : -1; };
  const bool ok = nftw(path.c_str(), rm, 16, FTW_DEPTH | FTW_PHYS) == 0;
  releaseMark(path);
  return ok;
}

std::string noteTempFile(const std::string& path) {
  struct stat st {};
  if (path.empty() || lstat(path.c_str(), &st) != 0) return {};
  const std::string note = makeTempFile(kNotePrefix);
  if (note.empty()) return {};
  const int fd = open(note.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  bool ok = fd >= 0;
  if (ok) {
    char head[64];
    const int n = std::snprintf(head, sizeof head, "%llu %llu\n", static_cast<unsigned long long>(st.st_dev),
                                static_cast<unsigned long long>(st.st_ino));
    const std::string text = std::string(head, static_cast<size_t>(n)) + path;
    ok = text.size() < 8191 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
  }
  if (!ok) {
    unlink(note.c_str());
    return {};
  }
  return note;
}

void forgetTempFile(const std::string& note) {
  if (!note.empty()) unlink(note.c_str());
}

int removeStaleTempFolders() {
  const std::string root = tempRoot();
  DIR* d = opendir(root.c_str());
  if (!d) return 0;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
  closedir(d);
  int removed = 0;
  const time_t now = time(nullptr);
  for (const std::string& name : names) {
    const std::string dir = root + "/" + name;
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) continue;
    if (isOwnedHere(dir)) continue;
    const int fd = open((dir + "/" + kOwnerMark).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      // The lock is free only when its owner is gone.
      if (flock(fd, LOCK_EX | LOCK_NB) == 0 && removeTree(dir)) ++removed;
      close(fd);
    } else if (errno == ENOENT && ownKind(name) && now - st.st_mtime > kUnmarkedAgeS) {
      if (removeTree(dir)) ++removed;
    }
  }
  return removed;
}

}  // namespace vy
