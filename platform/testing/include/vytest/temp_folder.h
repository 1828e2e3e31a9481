// Temporary folders for tests: made under $TMPDIR (the folder a ctest run
// gives every test, else /tmp) and removed with everything in them.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace vytest {

// $TMPDIR when it is an absolute path, else /tmp.
inline std::string TempRoot() {
  const char* root = std::getenv("TMPDIR");
  return root != nullptr && root[0] == '/' ? root : "/tmp";
}

// A folder of its own for as long as the object lives.
class TempFolder {
public:
  explicit TempFolder(const std::string& prefix = "vy-test-") {
    const std::string tmpl = TempRoot() + "/" + prefix + "XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) != nullptr) path_ = buf.data();
  }
  ~TempFolder() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  // Empty when the folder could not be made.
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
  std::string path_;
};

// One folder for the whole test program, made on first use and removed when
// the program ends.
inline const std::string& ProgramTempFolder(const std::string& prefix = "vy-test-") {
  static const TempFolder folder(prefix);
  return folder.path();
}

}  // namespace vytest
