/*
 * Reads INI-style text into sections of entries and looks values up by name without regard to
 * ASCII case. load() hands a file's bytes to parse(), which keeps sections and entries in file
 * order, duplicates included. value() does the search, and getString() and getInt() return the
 * caller's default when it finds nothing.
 */
#include "platform/private_profile.h"

#include <climits>
#include <fstream>
#include <iterator>

#include "platform/codepage.h"

namespace vy {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && isBlank(s[b])) ++b;
  while (e > b && isBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

bool sameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Removes one matching pair only; the size check keeps a lone quote as it is.
std::string unquote(const std::string& v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    return v.substr(1, v.size() - 2);
  return v;
}

}  // namespace

PrivateProfile PrivateProfile::parse(const std::string& bytes) {
  PrivateProfile p;
  Section* current = nullptr;
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t end = bytes.find('\n', pos);
    if (end == std::string::npos) end = bytes.size();
    std::string line = bytes.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    line = trim(line);
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      // The name runs to the first ']' that is a character of its own.
      size_t i = 1;
      while (i < line.size() && line[i] != ']') i += cp932CharLength(line, i);
      if (i >= line.size()) {
        current = nullptr;  // an unclosed header opens nothing
        continue;
      }
      p.sections_.push_back(Section{trim(line.substr(1, i - 1)), {}});
      // push_back may move the sections, so the pointer is taken anew after each one.
      current = &p.sections_.back();
      continue;
    }
    // Entries before the first header or after an unclosed one are dropped.
    if (!current) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    // The first '=' splits, so "a=b=c" gives key "a" and value "b=c". Trimming comes before
    // unquoting, which keeps blanks inside the quotes.
    current->entries.push_back(Entry{trim(line.substr(0, eq)), unquote(trim(line.substr(eq + 1)))});
  }
  return p;
}

PrivateProfile PrivateProfile::load(const std::string& path, bool* found) {
  std::ifstream in(path, std::ios::binary);
  // Lets the caller tell a file that cannot be opened from an empty one, as both give an empty
  // profile.
  if (found) *found = static_cast<bool>(in);
  if (!in) return {};
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return parse(bytes);
}

std::optional<std::string> PrivateProfile::value(const std::string& section, const std::string& key) const {
  for (const Section& s : sections_) {
    if (!sameName(s.name, section)) continue;
    // Of duplicate keys the first one wins.
    for (const Entry& e : s.entries)
      if (sameName(e.key, key)) return e.value;
    return std::nullopt;  // only the first section of that name counts
  }
  return std::nullopt;
}

std::string PrivateProfile::getString(const std::string& section, const std::string& key,
                                      const std::string& def) const {
  auto v = value(section, key);
  return v ? *v : def;
}

// Reads an optional sign and the leading digits: "12ab" gives 12, and "abc" gives 0, not def.
long PrivateProfile::getInt(const std::string& section, const std::string& key, long def) const {
  auto v = value(section, key);
  if (!v) return def;
  const std::string& s = *v;
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  long n = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    int d = s[i] - '0';
    // Tested before multiplying, so n * 10 + d cannot overflow; a negative number that is too
    // large ends as -LONG_MAX.
    if (n > (LONG_MAX - d) / 10) {
      n = LONG_MAX;  // saturate rather than wrap
      break;
    }
    n = n * 10 + d;
  }
  return negative ? -n : n;
}

}  // namespace vy
