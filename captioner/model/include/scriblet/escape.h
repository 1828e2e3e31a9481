// String conversions of the caption editor: entity escaping of markup
// attribute values and text, and percent escaping of URL parts.  Every
// function works on CP932 bytes, keeps a lead byte and its trail byte together
// and leaves its input unchanged.
#pragma once

#include <string>

namespace scriblet {

// The text of a double-quoted attribute value.  A lead byte without a trail
// byte after it is left out, so the value can never swallow its closing quote.
std::string EscapeEntities(const std::string& text);
// Reverses EscapeEntities (&amp; &lt; &gt; &quot; &nbsp;); other '&' stay.
std::string UnescapeEntities(const std::string& text);

// Flags of EscapeUrl.
constexpr int kUrlNoModeSwitch = 0x1;
constexpr int kUrlQueryMode = 0x2;
constexpr int kUrlEscapeQuestion = 0x10;
constexpr int kUrlEscapeHash = 0x20;
constexpr int kUrlEscapeComma = 0x40;
constexpr int kUrlEscapeAmpersand = 0x80;
constexpr int kUrlKeepEscapes = 0x10000;

std::string EscapeUrl(const std::string& text, int flags);
std::string UnescapeUrl(const std::string& text);
// 0..15 for a hexadecimal digit, -1 otherwise.
int HexValue(char c);

// One single-byte character of markup text: space, '&', '<' and '>' as
// entities, every other byte unchanged.
void EscapeTextByte(unsigned char c, std::string& out);

}  // namespace scriblet
