// CP932 (Shift_JIS) text helpers.  Files keep their CP932 bytes; conversion
// to UTF-8 happens only at the GUI edge.  Bytes that do not convert survive a
// round trip unchanged.
#pragma once

#include <string>

namespace vy {

bool isCp932LeadByte(unsigned char c);
bool isCp932TrailByte(unsigned char c);

// CP932 -> UTF-8.  An unconvertible byte b becomes U+DC00+b (a lone
// surrogate-range code, written as its 3-byte form) so utf8ToCp932 restores it.
std::string cp932ToUtf8(const std::string& bytes);
// UTF-8 -> CP932; characters with no CP932 form become '?', except the
// U+DC80..U+DCFF escapes of cp932ToUtf8, which give back their byte.
std::string utf8ToCp932(const std::string& text);

}  // namespace vy
