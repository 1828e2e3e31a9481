#include "platform/tempfile.h"

#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <vector>

namespace vy {
namespace {

std::string tempRoot() {
  const char* t = getenv("TMPDIR");
  return t && t[0] == '/' ? std::string(t) : std::string("/tmp");
}

std::string g_private;
pid_t g_privatePid = 0;

// Removes the private folder when the process that made it ends (not when a
// forked child exits).
void removePrivateFolder() {
  if (!g_private.empty() && getpid() == g_privatePid) removeTree(g_private);
}

}  // namespace

std::string privateTempFolder() {
  static std::once_flag once;
  std::call_once(once, [] {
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
  return buf.data();
}

bool removeTree(const std::string& path) {
  struct stat st{};
  if (path.empty() || lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  auto rm = [](const char* p, const struct stat*, int, FTW*) { return std::remove(p) == 0 ? 0 : -1; };
  return nftw(path.c_str(), rm, 16, FTW_DEPTH | FTW_PHYS) == 0;
}

}  // namespace vy
