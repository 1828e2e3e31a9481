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
// Names and sections match without regard to ASCII case; of two lines for the
// same value the later one counts.  A read parses the file once, line by
// line.  A write reads the file, changes its values' lines (every other line
// stays as it was) and replaces the file atomically (temporary file in the
// same folder, fsync, rename, folder fsync) under an advisory lock on the
// folder; temporary files of writers that died are removed under that lock.
#include "platform/registry.h"
#include "platform/replace_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_map>

namespace vy {
namespace {

enum class Kind { Dword = 0, Sz = 1, Binary = 2 };

struct Value {
  Kind kind;
  std::string data;  // DWORD: 4 bytes little-endian; SZ/BINARY: the bytes
};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The lookup key of a value: section and name without regard to ASCII case.
std::string keyOf(const std::string& section, const std::string& name) {
  std::string k = std::to_string(section.size()) + ':';
  k.reserve(k.size() + section.size() + name.size());
  for (char c : section) k += lower(c);
  for (char c : name) k += lower(c);
  return k;
}

std::string sectionKey(const std::string& section) {
  std::string k;
  for (char c : section) k += lower(c);
  return k;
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
    case Kind::Sz: return "sz:" + escape(v.data, "");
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

// ---- the parsed file

struct Found {
  std::vector<size_t> lines;  // every line of this value; the last one counts
  Value value;
};

struct Parsed {
  std::vector<std::string> lines;                 // the file's lines as they were
  std::unordered_map<std::string, Found> values;  // keyOf(section, name)
  // The last line (header or value) of each section's last block, where new
  // values of that section go; the root section only counts its values.
  std::unordered_map<std::string, size_t> sectionEnd;
  size_t longLines = 0;  // lines too long to be read as values
};

// One pass over the text.  Lines that do not parse are kept as lines only.
Parsed parse(const std::string& text) {
  Parsed p;
  std::string cur;        // the current section's key ("" before any header)
  bool skipping = false;  // inside a section whose header does not parse
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    p.lines.emplace_back(text, pos, nl - pos);
    pos = nl + 1;
    const size_t index = p.lines.size() - 1;
    std::string_view line = p.lines.back();
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line.size() > Registry::kMaxLineBytes) {
      ++p.longLines;
      continue;
    }
    if (line[0] == '[') {
      auto name = line.back() == ']' ? unescape(std::string(line.substr(1, line.size() - 2))) : std::nullopt;
      skipping = !name || name->empty();
      if (skipping) continue;
      cur = sectionKey(*name);
      p.sectionEnd[cur] = index;
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string::npos || skipping) continue;
    auto name = unescape(std::string(line.substr(0, eq)));
    auto value = decodeValue(std::string(line.substr(eq + 1)));
    if (!name || !value) continue;
    // cur is a section key already in lower case; the name is lowered by keyOf.
    std::string key = std::to_string(cur.size()) + ':' + cur;
    for (char c : *name) key += lower(c);
    Found& f = p.values[key];
    f.lines.push_back(index);
    f.value = std::move(*value);
    p.sectionEnd[cur] = index;
  }
  return p;
}

std::string format(const std::vector<std::string>& lines) {
  size_t n = 0;
  for (const auto& l : lines) n += l.size() + 1;
  std::string out;
  out.reserve(n);
  for (const auto& l : lines) {
    out += l;
    out += '\n';
  }
  return out;
}

enum class Load { Missing, Ok, Refused };

void say(const std::string& path, const char* what) { std::fprintf(stderr, "settings: %s: %s\n", path.c_str(), what); }

// Reads the whole file, refusing what is not a plain file of at most the
// size limit (so a huge file or a pipe never holds a reader up).
Load loadText(const std::string& path, std::string& text) {
  text.clear();
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Load::Missing;
    say(path, std::strerror(errno));
    return Load::Refused;
  }
  struct stat st {};
  Load r = Load::Ok;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    say(path, "not a plain file");
    r = Load::Refused;
  } else if (static_cast<unsigned long long>(st.st_size) > Registry::kMaxFileBytes) {
    r = Load::Refused;
  } else {
    text.resize(static_cast<size_t>(st.st_size) + 1);
    size_t got = 0;
    while (got < text.size()) {
      const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    text.resize(got);
    if (got > Registry::kMaxFileBytes) r = Load::Refused;  // it grew meanwhile
  }
  close(fd);
  if (r == Load::Refused && S_ISREG(st.st_mode)) say(path, "larger than 1 MiB");
  if (r == Load::Refused) text.clear();
  return r;
}

bool makeFolders(const std::string& dir) {
  if (dir.empty()) return true;
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  size_t slash = dir.rfind('/');
  if (slash != std::string::npos && slash > 0 && !makeFolders(dir.substr(0, slash))) return false;
  return mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

void splitPath(const std::string& path, std::string& dir, std::string& base) {
  const size_t slash = path.rfind('/');
  dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  base = slash == std::string::npos ? path : path.substr(slash + 1);
}

// The temporary files that writers of `base` make (".<base>.XXXXXX", and
// "<base>.XXXXXX" of older builds); called
// under the folder's lock, when no writer is at work, so every one found
// belongs to a writer that died.
void removeDeadTemporaries(int dfd, const std::string& base) {
  const int fd = openat(dfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* d = fdopendir(fd);
  if (!d) {
    close(fd);
    return;
  }
  std::vector<std::string> dead;
  while (dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    // The replacement's temporary name, and the one older builds used.
    size_t at = 0;
    if (n.size() == base.size() + 8 && n[0] == '.' && n.compare(1, base.size(), base) == 0 && n[base.size() + 1] == '.')
      at = base.size() + 2;
    else if (n.size() == base.size() + 7 && n.compare(0, base.size(), base) == 0 && n[base.size()] == '.')
      at = base.size() + 1;
    else
      continue;
    bool tail = true;
    for (size_t i = at; i < n.size(); ++i)
      tail = tail && ((n[i] >= '0' && n[i] <= '9') || (n[i] >= 'a' && n[i] <= 'z') || (n[i] >= 'A' && n[i] <= 'Z'));
    if (tail) dead.push_back(n);
  }
  closedir(d);
  for (const auto& n : dead) unlinkat(dfd, n.c_str(), 0);
}

struct Op {
  std::string section, name;
  int kind;  // -1 remove
  std::string data;
};

// Applies the changes to the file's lines; false when nothing changes.
bool change(Parsed& p, const std::vector<Op>& ops) {
  // The last change of each value wins; new values keep their first order.
  std::unordered_map<std::string, size_t> last;
  std::vector<const Op*> order;
  for (const Op& op : ops) {
    const std::string key = keyOf(op.section, op.name);
    auto it = last.find(key);
    if (it == last.end()) {
      last.emplace(key, order.size());
      order.push_back(&op);
    } else {
      order[it->second] = &op;
    }
  }
  std::vector<bool> dropped(p.lines.size(), false);
  std::unordered_map<size_t, std::vector<std::string>> after;  // new lines after a line
  std::vector<std::string> top;                                // new root values
  std::vector<std::string> newSections;                        // section keys, in order
  std::unordered_map<std::string, std::vector<std::string>> newLines;
  std::unordered_map<std::string, std::string> newHeaders;
  bool changed = false;
  for (const Op* op : order) {
    const std::string key = keyOf(op->section, op->name);
    auto found = p.values.find(key);
    if (op->kind < 0) {
      if (found == p.values.end()) continue;
      for (size_t l : found->second.lines) dropped[l] = true;
      changed = true;
      continue;
    }
    const std::string encoded = encodeValue(Value{static_cast<Kind>(op->kind), op->data});
    if (found != p.values.end()) {
      std::string& line = p.lines[found->second.lines.back()];
      const bool cr = !line.empty() && line.back() == '\r';
      std::string fresh = line.substr(0, line.find('=')) + "=" + encoded + (cr ? "\r" : "");
      if (fresh != line) {
        line = std::move(fresh);
        changed = true;
      }
      continue;
    }
    // A name may not start a header or hold the separator.
    std::string n = escape(op->name, "=;#");
    if (!n.empty() && n[0] == '[') n = "\\x5b" + n.substr(1);
    std::string line = n + "=" + encoded;
    changed = true;
    const std::string sec = sectionKey(op->section);
    auto end = p.sectionEnd.find(sec);
    if (end != p.sectionEnd.end()) {
      after[end->second].push_back(std::move(line));
    } else if (op->section.empty()) {
      top.push_back(std::move(line));
    } else {
      if (!newLines.count(sec)) {
        newSections.push_back(sec);
        newHeaders[sec] = "[" + escape(op->section, "[]") + "]";
      }
      newLines[sec].push_back(std::move(line));
    }
  }
  if (!changed) return false;
  std::vector<std::string> out;
  out.reserve(p.lines.size() + ops.size() + newSections.size());
  for (auto& l : top) out.push_back(std::move(l));
  for (size_t i = 0; i < p.lines.size(); ++i) {
    if (!dropped[i]) out.push_back(std::move(p.lines[i]));
    auto a = after.find(i);
    if (a != after.end())
      for (auto& l : a->second) out.push_back(std::move(l));
  }
  for (const auto& sec : newSections) {
    out.push_back(newHeaders[sec]);
    for (auto& l : newLines[sec]) out.push_back(std::move(l));
  }
  p.lines = std::move(out);
  return true;
}

// Reads, changes and atomically replaces the store.
bool updateStore(const std::string& path, const std::vector<Op>& ops) {
  std::string dir, base;
  splitPath(path, dir, base);
  if (base.empty() || !makeFolders(dir)) return false;
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return false;
  flock(dfd, LOCK_EX);  // other programs of the suite write the same file
  removeDeadTemporaries(dfd, base);
  bool ok = false;
  std::string text;
  if (loadText(path, text) == Load::Refused) {
    say(path, "the settings were not saved");
  } else {
    Parsed p = parse(text);
    if (!change(p, ops)) {
      ok = true;
    } else {
      ReplacingFile out(path);
      if (out.fd() >= 0) fchmod(out.fd(), 0600);  // the settings stay private
      const std::string bytes = format(p.lines);
      ok = out.write(bytes.data(), bytes.size()) && out.commit();
    }
  }
  flock(dfd, LOCK_UN);
  close(dfd);
  return ok;
}

std::optional<DWORD> dwordOf(const Value* v) {
  if (!v || v->kind != Kind::Dword) return std::nullopt;
  DWORD d = 0;
  for (int i = 3; i >= 0; --i) d = (d << 8) | static_cast<unsigned char>(v->data[static_cast<size_t>(i)]);
  return d;
}

std::string dwordBytes(DWORD value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
  return bytes;
}

std::string homeFolder() {
  const char* h = getenv("HOME");
  if (h && h[0] == '/') return h;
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

// ---- snapshots

struct Registry::Snapshot::Data {
  std::unordered_map<std::string, Value> values;
  bool refused = false;
  const Value* find(const std::string& section, const std::string& name) const {
    auto it = values.find(keyOf(section, name));
    return it == values.end() ? nullptr : &it->second;
  }
};

Registry::Snapshot::Snapshot() : d_(std::make_unique<Data>()) {}
Registry::Snapshot::~Snapshot() = default;
Registry::Snapshot::Snapshot(Snapshot&&) noexcept = default;
Registry::Snapshot& Registry::Snapshot::operator=(Snapshot&&) noexcept = default;

std::optional<DWORD> Registry::Snapshot::getDword(const std::string& section, const std::string& name) const {
  return dwordOf(d_->find(section, name));
}

std::optional<std::string> Registry::Snapshot::getString(const std::string& section, const std::string& name) const {
  const Value* v = d_->find(section, name);
  if (!v || v->kind != Kind::Sz) return std::nullopt;
  return v->data;
}

std::optional<std::vector<std::uint8_t>> Registry::Snapshot::getBinary(const std::string& section,
                                                                       const std::string& name) const {
  const Value* v = d_->find(section, name);
  if (!v || v->kind != Kind::Binary) return std::nullopt;
  return std::vector<std::uint8_t>(v->data.begin(), v->data.end());
}

bool Registry::Snapshot::refused() const { return d_->refused; }

Registry::Snapshot Registry::read() const {
  Snapshot s;
  std::string dir, base;
  splitPath(path_, dir, base);
  // Temporary files of writers that died go now, unless a writer is at work.
  const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    if (flock(dfd, LOCK_EX | LOCK_NB) == 0) {
      removeDeadTemporaries(dfd, base);
      flock(dfd, LOCK_UN);
    }
    close(dfd);
  }
  std::string text;
  if (loadText(path_, text) == Load::Refused) {
    say(path_, "the default settings are used");
    s.d_->refused = true;
    return s;
  }
  Parsed p = parse(text);
  if (p.longLines) say(path_, "a line longer than 64 KiB is ignored");
  s.d_->values.reserve(p.values.size());
  for (auto& [k, f] : p.values) s.d_->values.emplace(k, std::move(f.value));
  return s;
}

// ---- changes

void Registry::Changes::setDword(const std::string& section, const std::string& name, DWORD value) {
  ops_.push_back({section, name, static_cast<int>(Kind::Dword), dwordBytes(value)});
}

void Registry::Changes::setString(const std::string& section, const std::string& name, const std::string& value) {
  ops_.push_back({section, name, static_cast<int>(Kind::Sz), value});
}

void Registry::Changes::setBinary(const std::string& section, const std::string& name,
                                  const std::vector<std::uint8_t>& value) {
  ops_.push_back({section, name, static_cast<int>(Kind::Binary), std::string(value.begin(), value.end())});
}

void Registry::Changes::remove(const std::string& section, const std::string& name) {
  ops_.push_back({section, name, -1, {}});
}

bool Registry::apply(const Changes& changes) {
  if (changes.empty()) return true;
  std::vector<Op> ops;
  ops.reserve(changes.ops_.size());
  for (const auto& o : changes.ops_) ops.push_back({o.section, o.name, o.kind, o.data});
  return updateStore(path_, ops);
}

// ---- single values

std::optional<DWORD> Registry::getDword(const std::string& section, const std::string& name) const {
  return read().getDword(section, name);
}

std::optional<std::string> Registry::getString(const std::string& section, const std::string& name) const {
  return read().getString(section, name);
}

std::optional<std::vector<std::uint8_t>> Registry::getBinary(const std::string& section,
                                                             const std::string& name) const {
  return read().getBinary(section, name);
}

bool Registry::setDword(const std::string& section, const std::string& name, DWORD value) {
  Changes c;
  c.setDword(section, name, value);
  return apply(c);
}

bool Registry::setString(const std::string& section, const std::string& name, const std::string& value) {
  Changes c;
  c.setString(section, name, value);
  return apply(c);
}

bool Registry::setBinary(const std::string& section, const std::string& name, const std::vector<std::uint8_t>& value) {
  Changes c;
  c.setBinary(section, name, value);
  return apply(c);
}

bool Registry::remove(const std::string& section, const std::string& name) {
  Changes c;
  c.remove(section, name);
  return apply(c);
}

std::optional<DWORD> Registry::getDwordWithFallback(const std::string& section, const std::string& name) const {
  if (auto v = getDword(section, name)) return v;
  if (fallback_.empty()) return std::nullopt;
  return Registry(fallback_).getDword(section, name);
}

}  // namespace vy
