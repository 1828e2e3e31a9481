#include "platform/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace vy {

ReplacingFile::ReplacingFile(std::string target) : target_(std::move(target)) {
  const size_t slash = target_.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : target_.substr(0, slash == 0 ? 1 : slash);
  std::string base = slash == std::string::npos ? target_ : target_.substr(slash + 1);
  if (base.empty()) {
    errno_ = EISDIR;
    return;
  }
  temp_ = dir + "/." + base + ".XXXXXX";
  fd_ = mkostemp(temp_.data(), O_CLOEXEC);
  if (fd_ < 0) {
    errno_ = errno;
    temp_.clear();
    return;
  }
  // Keep the permissions of the file being replaced, else the usual ones.
  struct stat st {};
  if (::stat(target_.c_str(), &st) == 0)
    fchmod(fd_, st.st_mode & 07777);
  else {
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd_, 0666 & ~mask);
  }
}

ReplacingFile::~ReplacingFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_ && !temp_.empty()) ::unlink(temp_.c_str());
}

bool ReplacingFile::write(const void* data, size_t len) {
  if (!ok()) return false;
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    const ssize_t n = ::write(fd_, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      errno_ = n < 0 ? errno : EIO;
      failed_ = true;
      return false;
    }
    p += n;
    len -= size_t(n);
  }
  return true;
}

bool ReplacingFile::commit() {
  if (!ok()) return false;
  bool good = ::fsync(fd_) == 0;
  if (!good) errno_ = errno;
  if (::close(fd_) != 0 && good) {
    errno_ = errno;
    good = false;
  }
  fd_ = -1;
  if (good && ::rename(temp_.c_str(), target_.c_str()) != 0) {
    errno_ = errno;
    good = false;
  }
  if (!good) {
    failed_ = true;
    return false;
  }
  committed_ = true;
  const size_t slash = target_.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : target_.substr(0, slash == 0 ? 1 : slash);
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

bool replaceFileContents(const std::string& path, const std::string& bytes) {
  ReplacingFile f(path);
  return f.write(bytes.data(), bytes.size()) && f.commit();
}

}  // namespace vy
