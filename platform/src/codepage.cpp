// CP932 <-> UTF-8 through iconv, one character at a time so that a byte that
// does not convert can be carried through as an escape code.
#include "platform/codepage.h"

#include <iconv.h>

namespace vy {
namespace {

// Holds one iconv direction open for its lifetime. When iconv does not know the pair, convert()
// refuses all input and callers use their replacements; ASCII still passes, because they copy it
// without a converter.
class Converter {
public:
  Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Converter() {
    if (ok()) iconv_close(cd_);
  }
  // A copy would close the same descriptor twice.
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  // Converts exactly `len` bytes as one unit; false when they do not convert.
  bool convert(const char* in, size_t len, std::string& out) {
    if (!ok()) return false;
    // Resets the shift state, so a unit that failed earlier cannot affect this one.
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    char buf[16];
    char* src = const_cast<char*>(in);
    char* dst = buf;
    size_t left = len, room = sizeof buf;
    if (iconv(cd_, &src, &left, &dst, &room) == static_cast<size_t>(-1) || left != 0) return false;
    // Flushes what the encoder still holds back. The result is appended only after this succeeds,
    // so a failure leaves out unchanged.
    if (iconv(cd_, nullptr, nullptr, &dst, &room) == static_cast<size_t>(-1)) return false;
    out.append(buf, static_cast<size_t>(dst - buf));
    return true;
  }

private:
  iconv_t cd_;
};

// Surrogates are encoded like other code points, which the byte escapes need: 0xDC81 becomes ED B2
// 81.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Length of the UTF-8 sequence at s[i] and its code point; 0 when malformed.
// Surrogate codes are accepted so the byte escapes decode.
size_t decodeUtf8(const std::string& s, size_t i, char32_t& cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  // The high bits of the first byte give the length; a continuation byte, or 0xF8 and above, gives
  // 0.
  size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  // The smallest code point for each length, which refuses overlong forms: C0 80 decodes to 0,
  // below the 0x80 that two bytes require.
  static const char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF) return 0;
  return n;
}

}  // namespace

bool isCp932LeadByte(unsigned char c) { return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC); }

bool isCp932TrailByte(unsigned char c) { return (c >= 0x40 && c <= 0x7E) || (c >= 0x80 && c <= 0xFC); }

size_t cp932CharLength(const unsigned char* p, size_t left) {
  if (left == 0) return 0;
  // A lead byte without a valid trail byte counts as one, so callers still move forward over a
  // broken or cut-off pair.
  return left >= 2 && isCp932LeadByte(p[0]) && isCp932TrailByte(p[1]) ? 2 : 1;
}

size_t cp932CharLength(const std::string& s, size_t i) {
  if (i >= s.size()) return 0;
  return cp932CharLength(reinterpret_cast<const unsigned char*>(s.data()) + i, s.size() - i);
}

// A byte that does not convert becomes 0xDC00 plus its value, so 0x81 turns into U+DC81, and
// utf8ToCp932 turns that back into 0x81.
std::string cp932ToUtf8(const std::string& bytes) {
  Converter cv("UTF-8", "CP932");
  std::string out;
  out.reserve(bytes.size() * 3 / 2);
  for (size_t i = 0; i < bytes.size();) {
    auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    size_t n = cp932CharLength(bytes, i);
    if (cv.convert(bytes.data() + i, n, out)) {
      i += n;
    } else {
      // The lead byte alone is escaped; its follower is read afresh.
      appendUtf8(out, 0xDC00 + c);
      ++i;
    }
  }
  return out;
}

// Malformed input gives one question mark per byte skipped, while a well-formed character that
// CP932 lacks gives one for its whole sequence.
std::string utf8ToCp932(const std::string& text) {
  Converter cv("CP932", "UTF-8");
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    size_t n = decodeUtf8(text, i, cp);
    if (n == 0) {
      out += '?';
      ++i;
      continue;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp >= 0xDC80 && cp <= 0xDCFF) {
      out += static_cast<char>(cp - 0xDC00);
    } else if ((cp >= 0xD800 && cp <= 0xDFFF) || !cv.convert(text.data() + i, n, out)) {
      out += '?';
    }
    i += n;
  }
  return out;
}

}  // namespace vy
