/*
 * Loads a shared library by its bare name from one folder and looks up a list of symbols, all or
 * nothing. load() sets handle_ and procs_ only once every symbol is found; after a failure error_
 * holds the reason and nothing stays loaded.
 */
#include "platform/module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>

namespace vy {
namespace {

// Only s is lowered, so tail must be given in lower case.
bool endsWithNoCase(const std::string& s, const std::string& tail) {
  if (s.size() < tail.size()) return false;
  for (size_t i = 0; i < tail.size(); ++i) {
    char a = s[s.size() - tail.size() + i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != tail[i]) return false;
  }
  return true;
}

}  // namespace

std::string programFolder() {
  char buf[PATH_MAX];
  // readlink writes no terminating zero, so the string is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string exe(buf, static_cast<size_t>(n));
  size_t slash = exe.rfind('/');
  return slash == std::string::npos ? std::string() : exe.substr(0, slash);
}

// "Codec.DLL" loses its ending, then gains ".so" and "lib": "libCodec.so". "libcodec.so" comes
// back unchanged.
std::string moduleFileName(const std::string& name) {
  std::string base = name;
  if (endsWithNoCase(base, ".dll")) base.resize(base.size() - 4);
  if (!endsWithNoCase(base, ".so")) base += ".so";
  return base.rfind("lib", 0) == 0 ? base : "lib" + base;
}

Module::~Module() { unload(); }

bool Module::load(const std::string& name, const std::vector<std::string>& procs, const std::string& folder) {
  // Pointers taken from the previous module must not be used after this, even if the new load
  // fails.
  unload();
  error_.clear();
  // A bare name only: the module always comes from one known folder.
  if (name.empty() || name.find('/') != std::string::npos) {
    error_ = "not a module name: " + name;
    return false;
  }
  std::string dir = folder.empty() ? programFolder() : folder;
  if (dir.empty() || dir[0] != '/') {
    error_ = "module folder is not an absolute path: " + dir;
    return false;
  }
  std::string path = dir + "/" + moduleFileName(name);
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* e = dlerror();
    error_ = e ? e : ("cannot load " + path);
    return false;
  }
  std::vector<void*> found;
  for (const auto& p : procs) {
    dlerror();
    void* sym = dlsym(h, p.c_str());
    if (!sym) {
      error_ = path + ": missing " + p;
      // handle_ is not set yet, so unload() would not close this one.
      dlclose(h);
      return false;
    }
    found.push_back(sym);
  }
  handle_ = h;
  procs_ = std::move(found);
  return true;
}

void Module::unload() {
  if (handle_) dlclose(handle_);
  handle_ = nullptr;
  procs_.clear();
}

}  // namespace vy
