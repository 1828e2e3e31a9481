/*
 * Converts cp932 text to and from its entity form and its percent-escaped form. The entity
 * functions treat a double-byte character as one unit, while the URL functions judge single bytes.
 * HexValue is the digit test that both URL directions share. No function keeps state between
 * calls.
 */
#include "scriblet/escape.h"

#include <cstdio>
#include <cstring>

#include "platform/codepage.h"

namespace scriblet {

void EscapeTextByte(unsigned char c, std::string& out) {
  switch (c) {
    case ' ': out += "&nbsp;"; break;
    case '&': out += "&amp;"; break;
    case '<': out += "&lt;"; break;
    case '>': out += "&gt;"; break;
    default: out += static_cast<char>(c);
  }
}

std::string EscapeEntities(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    // Pairs go through whole because a trail byte can itself lie in the lead byte range; read
    // alone, it would be dropped by the test below.
    if (vy::cp932CharLength(text, i) == 2) {
      out.append(text, i, 2);
      i += 2;
      continue;
    }
    ++i;
    if (vy::isCp932LeadByte(c)) continue;  // no trail byte: left out
    if (c == '"') out += "&quot;";
    else EscapeTextByte(c, out);
  }
  return out;
}

// Works in one pass and does not read decoded characters again: the text &amp;lt; comes out as
// &lt; and goes no further. An unknown name leaves its '&' in place.
std::string UnescapeEntities(const std::string& text) {
  // Each entry: the decoded character, then the name and ';' after the '&'.
  static const char* const kEntities[] = {"&amp;", "<lt;", ">gt;", "\"quot;", " nbsp;"};
  std::string out;
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (vy::isCp932LeadByte(c)) {
      if (i + 1 >= text.size()) break;  // a lead byte at the very end is dropped
      if (vy::cp932CharLength(text, i) == 2) {
        out.append(text, i, 2);
        i += 2;
        continue;
      }
    }
    if (c == '&') {
      bool matched = false;
      for (const char* e : kEntities) {
        size_t len = std::strlen(e + 1);
        if (text.compare(i + 1, len, e + 1) == 0) {
          out += e[0];
          i += 1 + len;
          matched = true;
          break;
        }
      }
      if (matched) continue;
    }
    out += static_cast<char>(c);
    ++i;
  }
  return out;
}

// Callers test for -1 before they combine two digits.
int HexValue(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  return -1;
}

namespace {

bool SafeInUrl(unsigned char c, bool query) {
  // The range test has to come before strchr, which would find a zero byte by matching the
  // terminator of the set.
  if (c < 32 || c > 126) return false;
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  if (std::strchr("!'()*-._~$&,/:;=@", c)) return true;
  if (c == '+') return !query;
  if (c == '?') return query;
  return false;
}

void AppendEscaped(unsigned char c, std::string& out) {
  // Room for '%', two digits and the terminator.
  char buf[4];
  std::snprintf(buf, sizeof buf, "%%%02x", c);
  out += buf;
}

}  // namespace

// flags is a copy, so what a kept '#' or '?' adds to it holds for the rest of this text and ends
// with the call.
std::string EscapeUrl(const std::string& text, int flags) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    bool keep;
    switch (c) {
      case '#':
        keep = !(flags & kUrlEscapeHash);
        if (keep && !(flags & kUrlNoModeSwitch)) flags |= 0x32;
        break;
      case '%':
        // With kUrlKeepEscapes, %41 stays as it is, while the '%' at the end of 100% has no digits
        // after it and becomes %25.
        keep = (flags & kUrlKeepEscapes) && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
               HexValue(text[i + 2]) >= 0;
        break;
      case '&': keep = !(flags & kUrlEscapeAmpersand); break;
      case ',': keep = !(flags & kUrlEscapeComma); break;
      case '?':
        keep = !(flags & kUrlEscapeQuestion);
        if (keep && !(flags & (kUrlNoModeSwitch | kUrlQueryMode))) flags |= 0x12;
        break;
      default: keep = SafeInUrl(c, (flags & kUrlQueryMode) != 0);
    }
    if (keep) out += static_cast<char>(c);
    else AppendEscaped(c, out);
  }
  return out;
}

std::string UnescapeUrl(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      // %41 gives 16 * 4 + 1 = 65, the letter A.
      out += static_cast<char>(16 * HexValue(text[i + 1]) + HexValue(text[i + 2]));
      i += 2;
      continue;
    }
    out += text[i];
  }
  return out;
}

}  // namespace scriblet
