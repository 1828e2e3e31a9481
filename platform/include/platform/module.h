// Modules bound by name: "<name>.dll" stands for lib<name>.so in the
// program's own folder (never a search path).  A module counts as bound only
// when every procedure asked for resolves.
#pragma once

#include <string>
#include <vector>

namespace vy {

// Folder of the running program (from /proc/self/exe), without a trailing slash.
std::string programFolder();

// "mp3dec.dll" -> "libmp3dec.so"; "libx.so" stays; "x" -> "libx.so".
std::string moduleFileName(const std::string& name);

class Module {
public:
  Module() = default;
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // Loads the module from `folder` (default: programFolder()) and resolves
  // every name in `procs`, in order.  On any failure nothing stays loaded.
  bool load(const std::string& name, const std::vector<std::string>& procs, const std::string& folder = {});
  void unload();
  bool loaded() const { return handle_ != nullptr; }
  // The i-th resolved procedure of the load() list.
  void* proc(size_t i) const { return i < procs_.size() ? procs_[i] : nullptr; }
  const std::string& error() const { return error_; }

private:
  void* handle_ = nullptr;
  std::vector<void*> procs_;
  std::string error_;
};

}  // namespace vy
