// ASCII-only character tests for markup names: the same whatever locale the
// program runs in, and never true for a byte of a double-byte character's
// lead or for half-width katakana.
#pragma once

#include <string_view>

namespace scriblet {

inline bool IsAsciiAlnum(int c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
inline char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Equal but for the case of ASCII letters (a lead byte is never ASCII, so a
// double-byte character never matches a letter).
inline bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

}  // namespace scriblet
