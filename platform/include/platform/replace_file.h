// Replacing a file whole: the new contents go to a temporary file in the
// target's folder, which is synced and renamed over the target only when
// everything was written.  Until then (and after any failure) the previous
// file stays as it was; an abandoned temporary file is removed.
#pragma once

#include <string>

namespace vy {

class ReplacingFile {
public:
  explicit ReplacingFile(std::string target);
  ~ReplacingFile();  // removes the temporary file unless committed
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;

  // The temporary file's descriptor, or -1 when it could not be made.
  int fd() const { return fd_; }
  bool ok() const { return fd_ >= 0 && !failed_; }
  // Writes all bytes; a failure is remembered and fails commit().
  bool write(const void* data, size_t len);
  // Syncs, closes and renames the temporary file over the target.
  bool commit();
  // The errno of the first failure (0 when none).
  int error() const { return errno_; }

private:
  std::string target_, temp_;
  int fd_ = -1;
  bool failed_ = false, committed_ = false;
  int errno_ = 0;
};

// Writes a whole file through ReplacingFile.
bool replaceFileContents(const std::string& path, const std::string& bytes);

}  // namespace vy
