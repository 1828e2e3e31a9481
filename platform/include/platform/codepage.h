// CP932 (Shift_JIS) text helpers.  Files keep their CP932 bytes; conversion
// to UTF-8 happens only at the GUI edge.  Bytes that do not convert survive a
// round trip unchanged.
#pragma once

#include <cstddef>
#include <string>

namespace vy {

bool isCp932LeadByte(unsigned char c);
bool isCp932TrailByte(unsigned char c);

// Length of the character at s[i]: 2 only when a lead byte is followed by a
// trail byte, else 1 (0 at or past the end).  The one walker every CP932 text
// loop of the suite steps with.
size_t cp932CharLength(const std::string& s, size_t i);
size_t cp932CharLength(const unsigned char* p, size_t left);

// CP932 -> UTF-8.  An unconvertible byte b becomes U+DC00+b (a lone
// surrogate-range code, written as its 3-byte form) so utf8ToCp932 restores it.
std::string cp932ToUtf8(const std::string& bytes);
// UTF-8 -> CP932; characters with no CP932 form become '?', except the
// U+DC80..U+DCFF escapes of cp932ToUtf8, which give back their byte.
std::string utf8ToCp932(const std::string& text);

}  // namespace vy
