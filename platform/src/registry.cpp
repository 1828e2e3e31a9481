// The settings store: an INI-style text file with typed values.
//
//   Root=dword:0000000a
//   [VyConvC]
//   Name=sz:text with \x5c and \x93\xfa escapes
//   Blob=hex:0a0b0c
//
// The file is plain ASCII: in names, sections and strings every byte outside
// 0x20..0x7E, and '\' (and '=', '[', ']' where they would mislead the
// reader), is written \xHH, so CP932 and any other bytes come back exactly.
// Names and sections match without regard to ASCII case.  A write reads the
// file, changes one value and replaces the file atomically (temporary file in
// the same folder, fsync, rename) under an advisory lock on the folder.
#include "platform/registry.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace vy {
namespace {

enum class Kind { Dword, Sz, Binary };

struct Value {
  Kind kind;
  std::string data;  // DWORD: 4 bytes little-endian; SZ/BINARY: the bytes
};

struct Entry {
  std::string name;
  Value value;
};

struct Section {
  std::string name;
  std::vector<Entry> entries;
};

using Store = std::vector<Section>;  // the root section, when present, comes first

bool sameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lo = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lo(a[i]) != lo(b[i])) return false;
  }
  return true;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const char kHex[] = "0123456789abcdef";

std::string escape(const std::string& s, const char* alsoEscaped) {
  std::string out;
  for (unsigned char c : s) {
    bool plain = c >= 0x20 && c <= 0x7E && c != '\\' && !std::strchr(alsoEscaped, c);
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::optional<std::string> unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    if (i + 3 >= s.size() || s[i + 1] != 'x') return std::nullopt;
    int hi = hexDigit(s[i + 2]), lo = hexDigit(s[i + 3]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 3;
  }
  return out;
}

std::string encodeValue(const Value& v) {
  switch (v.kind) {
    case Kind::Dword: {
      DWORD d = 0;
      for (int i = 3; i >= 0; --i) d = (d << 8) | static_cast<unsigned char>(v.data[static_cast<size_t>(i)]);
      char buf[16];
      std::snprintf(buf, sizeof buf, "dword:%08x", d);
      return buf;
    }
    case Kind::Sz:
      return "sz:" + escape(v.data, "");
    case Kind::Binary: {
      std::string out = "hex:";
      for (unsigned char c : v.data) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
      return out;
    }
  }
  return {};
}

std::optional<Value> decodeValue(const std::string& s) {
  if (s.rfind("dword:", 0) == 0) {
    std::string h = s.substr(6);
    if (h.empty() || h.size() > 8) return std::nullopt;
    DWORD d = 0;
    for (char c : h) {
      int x = hexDigit(c);
      if (x < 0) return std::nullopt;
      d = (d << 4) | static_cast<DWORD>(x);
    }
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>((d >> (8 * i)) & 0xFF);
    return Value{Kind::Dword, bytes};
  }
  if (s.rfind("sz:", 0) == 0) {
    auto t = unescape(s.substr(3));
    if (!t) return std::nullopt;
    return Value{Kind::Sz, *t};
  }
  if (s.rfind("hex:", 0) == 0) {
    std::string h = s.substr(4), bytes;
    if (h.size() % 2) return std::nullopt;
    for (size_t i = 0; i < h.size(); i += 2) {
      int hi = hexDigit(h[i]), lo = hexDigit(h[i + 1]);
      if (hi < 0 || lo < 0) return std::nullopt;
      bytes += static_cast<char>(hi * 16 + lo);
    }
    return Value{Kind::Binary, bytes};
  }
  return std::nullopt;
}

// Reads the store; a missing file is an empty store.  Lines that do not
// parse are skipped.
Store readStore(const std::string& path) {
  Store store;
  std::ifstream in(path, std::ios::binary);
  if (!in) return store;
  Section* cur = nullptr;
  bool skipping = false;  // inside a section whose header does not parse
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      auto name = line.back() == ']' ? unescape(line.substr(1, line.size() - 2)) : std::nullopt;
      cur = nullptr;
      skipping = !name || name->empty();
      if (skipping) continue;
      for (auto& s : store)
        if (sameName(s.name, *name)) cur = &s;
      if (!cur) cur = &store.emplace_back(Section{*name, {}});
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string::npos || skipping) continue;
    auto name = unescape(line.substr(0, eq));
    auto value = decodeValue(line.substr(eq + 1));
    if (!name || !value) continue;
    if (!cur) {
      // Values before any header are the root values.
      if (store.empty() || !store[0].name.empty()) store.insert(store.begin(), Section{"", {}});
      cur = &store[0];
    }
    bool replaced = false;
    for (auto& e : cur->entries)
      if (sameName(e.name, *name)) e.value = *value, replaced = true;
    if (!replaced) cur->entries.push_back({*name, *value});
  }
  return store;
}

std::string formatStore(const Store& store) {
  std::string out;
  for (const auto& s : store) {
    if (s.entries.empty()) continue;
    if (!s.name.empty()) out += "[" + escape(s.name, "[]") + "]\n";
    for (const auto& e : s.entries) {
      // A name may not start a header or hold the separator.
      std::string n = escape(e.name, "=;#");
      if (!n.empty() && n[0] == '[') n = "\\x5b" + n.substr(1);
      out += n + "=" + encodeValue(e.value) + "\n";
    }
  }
  return out;
}

const Value* findValue(const Store& store, const std::string& section, const std::string& name) {
  for (const auto& s : store) {
    if (!sameName(s.name, section)) continue;
    for (const auto& e : s.entries)
      if (sameName(e.name, name)) return &e.value;
  }
  return nullptr;
}

bool makeFolders(const std::string& dir) {
  if (dir.empty()) return true;
  struct stat st{};
  if (stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  size_t slash = dir.rfind('/');
  if (slash != std::string::npos && slash > 0 && !makeFolders(dir.substr(0, slash))) return false;
  return mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

bool writeAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads, changes and atomically replaces the store.  `change` returns false
// when nothing needs writing.
template <typename F>
bool updateStore(const std::string& path, F change) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  if (dir.empty()) dir = "/";
  if (!makeFolders(dir)) return false;
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return false;
  flock(dfd, LOCK_EX);  // other programs of the suite write the same file
  bool ok = false;
  Store store = readStore(path);
  if (!change(store)) {
    ok = true;
  } else {
    std::string tmp = path + ".XXXXXX";
    int fd = mkstemp(tmp.data());
    if (fd >= 0) {
      ok = writeAll(fd, formatStore(store)) && fsync(fd) == 0;
      ok = close(fd) == 0 && ok;
      ok = ok && rename(tmp.c_str(), path.c_str()) == 0;
      if (!ok) unlink(tmp.c_str());
      if (ok) fsync(dfd);
    }
  }
  flock(dfd, LOCK_UN);
  close(dfd);
  return ok;
}

bool setValue(const std::string& path, const std::string& section, const std::string& name, Value v) {
  return updateStore(path, [&](Store& store) {
    Section* sec = nullptr;
    for (auto& s : store)
      if (sameName(s.name, section)) sec = &s;
    if (!sec) {
      if (section.empty())
        sec = &*store.insert(store.begin(), Section{"", {}});
      else
        sec = &store.emplace_back(Section{section, {}});
    }
    for (auto& e : sec->entries) {
      if (sameName(e.name, name)) {
        e.value = std::move(v);
        return true;
      }
    }
    sec->entries.push_back({name, std::move(v)});
    return true;
  });
}

std::string homeFolder() {
  const char* h = getenv("HOME");
  if (h && *h) return h;
  const passwd* pw = getpwuid(getuid());
  return pw && pw->pw_dir ? pw->pw_dir : "";
}

}  // namespace

std::string Registry::userPath() {
  const char* x = getenv("XDG_CONFIG_HOME");
  // Relative values are invalid and ignored.
  std::string base = x && x[0] == '/' ? std::string(x) : homeFolder() + "/.config";
  return base + "/Zelk/Vy Pellwick.ini";
}

std::string Registry::machinePath() { return "/etc/xdg/Zelk/Vy Pellwick.ini"; }

Registry::Registry(std::string path, std::string fallbackPath)
    : path_(std::move(path)), fallback_(std::move(fallbackPath)) {}

std::optional<DWORD> Registry::getDword(const std::string& section, const std::string& name) const {
  Store store = readStore(path_);
  const Value* v = findValue(store, section, name);
  if (!v || v->kind != Kind::Dword) return std::nullopt;
  DWORD d = 0;
  for (int i = 3; i >= 0; --i) d = (d << 8) | static_cast<unsigned char>(v->data[static_cast<size_t>(i)]);
  return d;
}

std::optional<std::string> Registry::getString(const std::string& section, const std::string& name) const {
  Store store = readStore(path_);
  const Value* v = findValue(store, section, name);
  if (!v || v->kind != Kind::Sz) return std::nullopt;
  return v->data;
}

std::optional<std::vector<std::uint8_t>> Registry::getBinary(const std::string& section,
                                                             const std::string& name) const {
  Store store = readStore(path_);
  const Value* v = findValue(store, section, name);
  if (!v || v->kind != Kind::Binary) return std::nullopt;
  return std::vector<std::uint8_t>(v->data.begin(), v->data.end());
}

bool Registry::setDword(const std::string& section, const std::string& name, DWORD value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
  return setValue(path_, section, name, Value{Kind::Dword, bytes});
}

bool Registry::setString(const std::string& section, const std::string& name, const std::string& value) {
  return setValue(path_, section, name, Value{Kind::Sz, value});
}

bool Registry::setBinary(const std::string& section, const std::string& name,
                         const std::vector<std::uint8_t>& value) {
  return setValue(path_, section, name, Value{Kind::Binary, std::string(value.begin(), value.end())});
}

bool Registry::remove(const std::string& section, const std::string& name) {
  return updateStore(path_, [&](Store& store) {
    for (auto& s : store) {
      if (!sameName(s.name, section)) continue;
      for (auto it = s.entries.begin(); it != s.entries.end(); ++it) {
        if (sameName(it->name, name)) {
          s.entries.erase(it);
          return true;
        }
      }
    }
    return false;
  });
}

std::optional<DWORD> Registry::getDwordWithFallback(const std::string& section,
                                                    const std::string& name) const {
  if (auto v = getDword(section, name)) return v;
  if (fallback_.empty()) return std::nullopt;
  return Registry(fallback_).getDword(section, name);
}

}  // namespace vy
