#include "platform/runtime_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vy {

bool isPrivateFolder(const std::string& path, unsigned uid) {
  struct stat st {};
  return !path.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid &&
         (st.st_mode & 077) == 0;
}

std::string userRuntimeFolder() {
  const unsigned uid = ::geteuid();
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  const std::string path = xdg && xdg[0] == '/' ? std::string(xdg) + "/zelk-vy" : "/tmp/zelk-vy-" + std::to_string(uid);
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "cannot make the folder %s: %s\n", path.c_str(), std::strerror(errno));
    return {};
  }
  if (!isPrivateFolder(path, uid)) {
    std::fprintf(stderr, "the folder %s is not a private folder of this user; not used\n", path.c_str());
    return {};
  }
  return path;
}

}  // namespace vy
