/*
 * Holds the link rules that need no widget: message texts, mail parameter texts, character filters
 * and the split and build of link addresses. SplitLinkAddress and BuildLinkAddress convert between
 * a stored address and the panel's fields, while ParseMailto and BuildMailto do the same for the
 * part after "mailto:". Parsing splits at the separators before it unescapes, and building escapes
 * the values before it joins them, so a separator inside a value survives the round trip. The
 * filters work on CP932 bytes and return the moved caret with the text.
 */
#include "scriblet/link_rules.h"

#include <cstring>
#include <strings.h>

#include "platform/codepage.h"
#include "scriblet/caption_editor.h"
#include "scriblet/caption_model.h"
#include "scriblet/escape.h"

namespace scriblet {

namespace {

struct Text {
  int id;
  const char* english;
  const char* japanese;
};

// Messages and control labels share one set of ids. LinkText takes the first match, so an id must
// occur once.
const Text kTexts[] = {
    {kMsgOneLink, "You can set only one link in a caption.",
     "1つのテロップ区間に複数のLINKを設定することはできません。"},
    {kMsgToRequired, "TO address is required.", "To: アドレスは省略できません。"},
    {kMsgAddressTooLong, "E-mail address is too long. Please make length of To within 128 bytes.",
     "メールアドレスが長すぎます。宛先の合計を128バイト以下にしてください。"},
    {160, "Mailto:", "Mailto:"},
    {1083, "Subject:", "件名:"},
    {1084, "To:", "To:"},
    {1087, "Body:", "本文:"},
    {1, "OK", "OK"},
    {2, "Cancel", "ｷｬﾝｾﾙ"},
    {1050, "Link", "Link"},
    {1088, "Parameter", "Parameter"},
};

bool StartsWithNoCase(const std::string& s, const char* prefix) {
  size_t n = std::strlen(prefix);
  return s.size() >= n && strncasecmp(s.c_str(), prefix, n) == 0;
}

// CRLF for every line break of a body (a lone LF or a lone CR).
std::string CrLfLines(const std::string& body) {
  std::string out;
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c == '\r' || c == '\n') {
      out += "\r\n";
      // The line feed of a CRLF pair is skipped, since the carriage return has already written the
      // whole break.
      if (c == '\r' && i + 1 < body.size() && body[i + 1] == '\n') ++i;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string LinkText(int id) {
  for (const Text& t : kTexts)
    if (t.id == id) return EnglishTexts() ? t.english : t.japanese;
  // An unknown id gives an empty text.
  return {};
}

MailtoFields ParseMailto(const std::string& text) {
  MailtoFields f;
  size_t q = text.find('?');
  if (q == std::string::npos) {
    f.to = UnescapeUrl(text);
    return f;
  }
  f.to = UnescapeUrl(text.substr(0, q));
  const std::string rest = text.substr(q + 1);
  size_t i = 0;
  // i may equal the size after a trailing '&'; substr then yields an empty item, which is ignored.
  while (i <= rest.size()) {
    size_t amp = rest.find('&', i);
    std::string item = rest.substr(i, amp == std::string::npos ? std::string::npos : amp - i);
    // The first '=' separates key and value, so "subject=a=b" gives the subject "a=b". Items
    // without '=' and keys other than subject and body are dropped, and of a repeated key the last
    // value stays.
    size_t eq = item.find('=');
    if (eq != std::string::npos) {
      std::string key = item.substr(0, eq), value = item.substr(eq + 1);
      if (strcasecmp(key.c_str(), "subject") == 0) f.subject = UnescapeUrl(value);
      else if (strcasecmp(key.c_str(), "body") == 0) f.body = UnescapeUrl(value);
    }
    if (amp == std::string::npos) break;
    // In "subject=s&amp;Body=b" the '&' is at 9, so i becomes 10 and then 14, where "Body" starts.
    i = amp + 1;
    // An escaped separator ("&amp;") splits the same way.
    if (rest.size() >= i + 4 && strncasecmp(rest.c_str() + i, "amp;", 4) == 0) i += 4;
  }
  return f;
}

std::string TrimBlanks(const std::string& text) {
  const char* blanks = " \t\r\n";
  // Bytes can be searched directly, because the second byte of a CP932 character is 0x40 or higher
  // and cannot look like a blank.
  size_t b = text.find_first_not_of(blanks);
  if (b == std::string::npos) return {};
  size_t e = text.find_last_not_of(blanks);
  return text.substr(b, e - b + 1);
}

std::string BuildMailto(const MailtoFields& f) {
  std::string out = EscapeUrl(TrimBlanks(f.to), 0xF0);
  // A subject of blanks alone is left out entirely. The body is not trimmed, as its blanks may be
  // meant.
  const std::string subject = TrimBlanks(f.subject);
  bool query = false;
  if (!subject.empty()) {
    out += "?subject=";
    out += EscapeUrl(subject, 0xF2);
    query = true;
  }
  if (!f.body.empty()) {
    // The first parameter follows '?', a second one '&': with no subject the result is
    // "a@b?body=x".
    out += query ? "&" : "?";
    out += "body=";
    out += EscapeUrl(CrLfLines(f.body), 0xF2);
  }
  return out;
}

// Returns 0 for an acceptable address, otherwise the id of the message to show. The length is
// taken after trimming, matching what BuildMailto writes.
int CheckMailAddress(const std::string& to) {
  const std::string t = TrimBlanks(to);
  if (t.empty()) return kMsgToRequired;
  if (t.size() > static_cast<size_t>(kMaxMailAddressBytes)) return kMsgAddressTooLong;
  return 0;
}

namespace {

// Drops the characters `drop` picks and keeps the caret among the rest.
template <typename Drop>
FilteredText Filter(const std::string& text, int caret, Drop drop) {
  FilteredText r;
  r.caret = caret;
  size_t i = 0;
  while (i < text.size()) {
    // Stepping by whole characters keeps the second byte of a double-byte character from being
    // tested on its own.
    size_t len = vy::cp932CharLength(text, i);
    if (drop(text, i, len)) {
      r.changed = true;
      // i and caret both refer to the unfiltered text. In "a b" with caret 2, the blank at 1 moves
      // the caret to 1; a character dropped at or after the caret does not move it.
      if (static_cast<int>(i) < caret) r.caret -= std::min<int>(static_cast<int>(len), caret - static_cast<int>(i));
    } else {
      r.text.append(text, i, len);
    }
    i += len;
  }
  return r;
}

}  // namespace

FilteredText FilterEditText(const std::string& text, int caret, unsigned rules) {
  return Filter(text, caret, [rules](const std::string& s, size_t i, size_t len) {
    auto c = static_cast<unsigned char>(s[i]);
    if (len == 2) return (rules & kDropDoubleByte) != 0;
    // This range holds the single-byte half-width katakana of CP932.
    if (c >= 0xA1 && c <= 0xDF) return (rules & kDropHalfKana) != 0;
    if (c == ' ') return (rules & kDropSpace) != 0;
    return false;
  });
}

FilteredText FilterPhoneText(const std::string& text, int caret) {
  return Filter(text, caret, [](const std::string& s, size_t i, size_t len) {
    // strchr also finds the terminating zero of its list, so a zero byte needs its own test to be
    // dropped.
    return len == 2 || std::strchr("0123456789#*Pp", s[i]) == nullptr || s[i] == '\0';
  });
}

int LinkCheckState(std::uint32_t flags, std::uint32_t mixed) {
  // The mixed bit counts only when the selection has a link in it at all.
  if (!(flags & CA_LINK)) return 0;
  return (mixed & CA_LINK) ? 2 : 1;
}

LinkFields SplitLinkAddress(const std::string& address) {
  LinkFields f;
  f.type = kLinkTypes[0];
  if (address.empty()) return f;
  std::string a = address;
  // A phone number is shown decoded, "tel:%2A123" as "*123". A mail address keeps its escapes,
  // because ParseMailto must still find the separators.
  if (a[0] == 't') a = UnescapeUrl(a);
  size_t colon = a.find(':');
  if (colon != std::string::npos) {
    size_t end = colon + 1;
    if (a.compare(end, 2, "//") == 0) end += 2;
    const std::string prefix = a.substr(0, end);
    for (const char* t : kLinkTypes) {
      if (prefix.size() != std::strlen(t) || !StartsWithNoCase(prefix, t)) continue;
      f.type = t;
      const std::string rest = a.substr(end);
      if (f.type == "mailto:") f.mail = rest;
      else if (f.type == "tel:") f.tel = rest;
      else f.web = rest;
      return f;
    }
  }
  // A scheme the panel has no type for: the whole address stays together.
  f.web = address;
  f.foreign = true;
  return f;
}

std::string CutAtEscapeBoundary(const std::string& text, size_t max) {
  if (text.size() <= max) return text;
  // For "ab%41" with max 4, text[3] is '4' and text[2] is '%', so the cut moves from 4 to 2 and
  // leaves "ab". A '%' three places back begins an escape that fits completely.
  size_t cut = max;
  // A '%' in escaped text always starts an escape of three characters.
  for (size_t back = 1; back <= 2 && back <= cut; ++back)
    if (text[cut - back] == '%') {
      cut -= back;
      break;
    }
  return text.substr(0, cut);
}

std::string BuildLinkAddress(const LinkFields& f) {
  if (f.type == "mailto:") return f.type + EscapeUrl(f.mail, 0x10060);
  if (f.type == "tel:") return f.type + EscapeUrl(f.tel, 0x20);
  // The limit applies to the escaped text without the scheme. A foreign address already contains
  // its own scheme, so no type is put in front.
  const std::string web = CutAtEscapeBoundary(EscapeUrl(f.web, kUrlKeepEscapes), kMaxWebChars);
  return f.foreign ? web : f.type + web;
}

}  // namespace scriblet
