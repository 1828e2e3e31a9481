/*
 * Writes captions back as markup, from single telops up to whole documents. WriteCaptionDocument
 * builds the head and takes the body from WriteCaptionBody, which passes copies of the captions to
 * WriteTelopMarkup: one for each caption or, with kWriteExpand, one for each piece between
 * changes. WriteTelopMarkup walks the element chain with a stack of open elements and has
 * TruncateMarkup shorten what exceeds the limit.
 */
#include <cstdio>
#include <memory>

#include "ascii.h"
#include "platform/codepage.h"
#include "scriblet/markup.h"

namespace scriblet {

namespace {

void AppendColourElement(std::string& out, const char* name, const char* attr, Colour c) {
  out += std::string("<") + name + " " + attr + "=\"" + HexColour(c) + "\"></" + name + ">";
}

// fmt must hold exactly one %d. Its text and up to 11 characters of number have to fit into the
// buffer, since snprintf cuts off the rest.
void AppendInt(std::string& out, const char* fmt, int v) {
  char buf[48];
  std::snprintf(buf, sizeof buf, fmt, v);
  out += buf;
}

// Length of the markup "character" at s[i]: a double-byte character, an
// entity up to its ';', or one byte.
size_t MarkupCharLength(const std::string& s, size_t i) {
  if (s[i] == '&') {
    // The search stops after 11 bytes or at a byte that cannot be part of a name, so a stray '&'
    // counts as one byte and does not swallow the text up to a distant ';'.
    for (size_t k = i + 1; k < s.size() && k < i + 12; ++k) {
      if (s[k] == ';') return k + 1 - i;
      if (!IsAsciiAlnum(s[k]) && s[k] != '#') break;
    }
    return 1;
  }
  return vy::cp932CharLength(s, i);
}

}  // namespace

std::string CaptionMessageText(int id, bool japanese) {
  const char* u8 = nullptr;
  switch (id) {
    case kMsgInvalidFile: u8 = japanese ? "無効なファイルです。" : "Invalid file."; break;
    case kMsgLinkLimit:
      u8 = japanese ? "<telop>タグの展開中に<a>タグが50個に達しました。\n以降の<a>タグは出力されません。"
                    : "The count of <a>tags have reached 50 in expanding <telop>tags.\n<a>tags will be suppressed.";
      break;
    case kMsgTelopTooLong:
      u8 = japanese ? "<telop>タグが規定サイズを超えたため、以降の文字は出力されません。"
                    : "uThe length of the <telop> tag exceeds the limit. Trailing characters may be supressed.";
      break;
    default: return {};
  }
  return vy::utf8ToCp932(u8);
}

// Cuts s to at most limit bytes with its elements still closed, trying the tags from the last one
// backwards as the point to keep. Take limit 10 and a u element around abcdef, 13 bytes: the
// closing tag ends at 12 and does not fit, so 4 bytes are reserved for it. The opening tag ends at
// 2, and 2 + 4 < 10, so text is kept up to byte 6, which leaves abc. s is changed only when the
// result is true.
bool TruncateMarkup(std::string& s, int limit) {
  struct Tag {
    size_t start, end;
    std::string name;
    int kind;  // 0 opening, 1 closing, 2 empty
  };
  std::vector<Tag> tags;
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '<') {
      i += vy::cp932CharLength(s, i);
      continue;
    }
    Tag t{i, i, {}, 0};
    size_t k = i + 1;
    if (k < s.size() && s[k] == '/') {
      t.kind = 1;
      ++k;
    }
    while (k < s.size() && IsAsciiAlnum(s[k])) t.name += s[k++];
    while (k < s.size() && s[k] != '>') k += vy::cp932CharLength(s, k);
    if (k >= s.size()) break;  // an unfinished tag ends the list
    t.end = k;
    if (t.kind == 0 && s[k - 1] == '/') t.kind = 2;
    tags.push_back(std::move(t));
    i = k + 1;
  }
  if (limit < 0) return false;
  const size_t N = static_cast<size_t>(limit);
  std::vector<std::string> pending;
  // Bytes reserved for the closing tags in pending: each name plus 3 for the brackets and the
  // slash.
  size_t C = 0;
  for (size_t ti = tags.size(); ti-- > 0;) {
    const Tag& t = tags[ti];
    if (t.end + C < N) {
      // Text after the tag may run to the next tag or to the reserved bytes, whichever comes
      // first. The loop adds whole characters, so no entity or double-byte character is split.
      size_t stop = std::min(N - C, ti + 1 < tags.size() ? tags[ti + 1].start : s.size());
      size_t kept = t.end + 1;
      while (kept < stop) {
        size_t len = MarkupCharLength(s, kept);
        if (kept + len > stop) break;
        kept += len;
      }
      s.resize(kept);
      for (auto it = pending.rbegin(); it != pending.rend(); ++it) s += "</" + *it + ">";
      return true;
    }
    if (t.kind == 1) {
      pending.push_back(t.name);
      C += 3 + t.name.size();
    } else if (t.kind == 0) {
      // Going back past an opening tag drops its element, so the bytes reserved for closing it are
      // released. Names that do not pair up leave no well-formed cut.
      if (pending.empty() || !EqualsIgnoringAsciiCase(pending.back(), t.name)) return false;
      C -= 3 + pending.back().size();
      pending.pop_back();
    }
  }
  return false;
}

// Changes c by normalising and inserting elements, so WriteCaptionBody passes copies. The result
// is kTelopCut if the text was too long, even when nothing was left to write, and 0 otherwise.
int WriteTelopMarkup(CCaptionText& c, std::string& out, int movieLength, Colour fontColor, int flags, int limit,
                     int* linkCount) {
  const bool document = (flags & kWriteDocument) != 0;
  // Links without a target go first, so their text is written as the plain
  // text it becomes rather than in a link's colour.
  c.NormalizeElements(CA_LINK);
  c.InsertAttributeElements(fontColor, document);
  c.NormalizeElements(0xFFFF);
  if (!c.head || (!document && c.begin >= movieLength)) return 0;

  std::string text;
  AppendInt(text, "<telop begin=\"%d\"", FramesToMs(c.begin));
  // Outside a document, an end at or past the movie's end is left out; the reader then fills in
  // the length.
  if (c.end < movieLength || document) AppendInt(text, " end=\"%d\"", FramesToMs(c.end));
  if (c.wrap) text += " wrap=\"true\"";
  text += ">";

  std::vector<CCaptionElement*> open;
  for (CCaptionElement* n = c.head; n; n = n->next) {
    if (n->IsElement()) {
      if (n->Type() == CA_LINK) {
        if (flags & kWriteNoLinks) continue;
        // The count goes on past the limit, so that WriteCaptionBody can tell at the end that
        // links were left out. A skipped link is not pushed, so it gets no closing markup either,
        // but its text is still written.
        if (linkCount && ++*linkCount > kMaxLinks && (flags & kWriteLinkLimit)) continue;
      }
      open.push_back(n);
    }
    n->OpenMarkup(text);
    // Close every open element the following nodes no longer continue.
    for (size_t k = open.size(); k-- > 0;) {
      // The first following node that gives an answer other than -1 decides: 0 or -2 closes the
      // element, other values keep it open. If none decides, the element is closed after the main
      // loop.
      int r = -1;
      for (CCaptionElement* f = n->next; f; f = f->next) {
        r = open[k]->Continues(f);
        if (r != -1) break;
      }
      if (r != 0 && r != -2) continue;
      // Elements must nest, so those opened later close first and are opened again afterwards. If
      // a u ends while a blink inside it goes on, the blink closes, the u closes and the blink
      // opens again.
      for (size_t j = open.size(); j-- > k + 1;) open[j]->CloseMarkup(text);
      open[k]->CloseMarkup(text);
      open.erase(open.begin() + static_cast<long>(k));
      // A wait has no closing markup: opened again it would wait twice.
      for (size_t j = k; j < open.size();) {
        if (open[j]->Type() == CA_WAIT) {
          open.erase(open.begin() + static_cast<long>(j));
          continue;
        }
        open[j]->OpenMarkup(text);
        ++j;
      }
    }
  }
  for (size_t k = open.size(); k-- > 0;) open[k]->CloseMarkup(text);
  text += "</telop>";

  int result = 0;
  if (!(flags & (kWriteDocument | kWriteNoLimit)) && limit > 0 && text.size() > static_cast<size_t>(limit)) {
    result = kTelopCut;
    if (!TruncateMarkup(text, limit)) text.clear();  // nothing shorter is well-formed
  }
  if (text.empty()) return result;
  // The scroll tags are added after the cut and do not count towards limit. Speed 1000 and
  // direction 0 are left out because the reader assumes them by itself.
  if (c.scroll) {
    out += "<scroll";
    if (c.scrollDelay >= 0) AppendInt(out, " delay=\"%d\"", c.scrollDelay);
    if (c.scrollSpeed != 1000) AppendInt(out, " speed=\"%d\"", c.scrollSpeed);
    static const char* const kDirections[] = {nullptr, "right", "up", "down"};
    if (c.scrollDirection >= 1 && c.scrollDirection <= 3) {
      out += " direction=\"";
      out += kDirections[c.scrollDirection];
      out += "\"";
    }
    out += ">";
    out += text;
    out += "</scroll>";
  } else {
    out += text;
  }
  return result;
}

std::string WriteCaptionBody(const CaptionList& list, Colour fontColor, int flags, const MessageSink& sink) {
  auto show = [&](int id) {
    if (sink) sink(id);
  };
  std::string body;
  // Shared by the calls below, so the link limit applies to the body as a whole.
  int links = 0;
  const int L = list.Length();
  if (!(flags & kWriteExpand)) {
    for (int i = 0; i < list.Count(); ++i) {
      CCaptionText copy(*list.GetAt(i));
      if (WriteTelopMarkup(copy, body, L, fontColor, flags, kTelopLimit, &links) & kTelopCut) show(kMsgTelopTooLong);
    }
  } else {
    const long long M = list.MinimumPiece();
    // Where the last piece ended, in milliseconds. It is kept across captions, so a piece starts
    // no earlier than the one before it ended.
    long long P = 0;
    for (int i = 0; i < list.Count(); ++i) {
      const CCaptionText& c = *list.GetAt(i);
      if (!c.HasText()) continue;
      std::vector<int> t = c.ChangeTimes();
      if (t.empty()) continue;
      const long long tn = t.back();
      for (size_t k = 0; k + 1 < t.size(); ++k) {
        long long e = t[k + 1];
        if (e <= P) continue;
        long long s = std::max<long long>(P, t[k]);
        // Pieces from the movie's end on are never written outside a project.
        if (!(flags & kWriteDocument) && s >= FramesToMs(L)) break;
        if (e < tn) {
          // A piece before the last is stretched to at least M, and a remainder shorter than M is
          // joined to it. With M = 100, the times 0, 50, 1000 give pieces from 0 to 100 and from
          // 100 to 1000, while 0, 950, 1000 give a single one from 0 to 1000.
          e = std::max(e, s + M);
          if (tn < e + M) e = tn;
        }
        CCaptionText copy(c);
        copy.MaterializeAt(static_cast<int>(s), static_cast<int>(e));
        if (WriteTelopMarkup(copy, body, L, fontColor, flags, kTelopLimit, &links) & kTelopCut) show(kMsgTelopTooLong);
        // A last piece shorter than M still holds the next caption back until s + M.
        P = std::max(e, s + M);
      }
    }
  }
  if ((flags & kWriteLinkLimit) && links > kMaxLinks) show(kMsgLinkLimit);
  return body;
}

// With only font in the table, other tags come back as unknown and are passed over. A valid color
// counts once for its tag, however much text it covers.
Colour AutoFontColour(const std::string& body) {
  static const MarkupTag kFontOnly[] = {{"font", kTagFont}, {nullptr, 0}};
  MarkupLexer lexer = MarkupLexer::FromText(body, kFontOnly);
  CColorCountArray counts;
  std::string attrs;
  for (int tok; (tok = ReadMarkupToken(lexer, attrs)) != kTokenEnd;) {
    if (tok != kTagFont) continue;
    std::string value;
    while (!attrs.empty()) {
      std::string name = NextAttribute(attrs, value);
      if (name == "color")
        if (auto c = ParseColor(value)) counts.Add(*c);
    }
  }
  return counts.MostFrequent();
}

std::string WriteCaptionDocument(const CaptionList& list, Colour background, int flags, Colour fontColor,
                                 const MessageSink& sink) {
  const bool document = (flags & kWriteDocument) != 0;
  std::string out = "<cuml><head><layout>";
  // A trial run without size limit, link limit or messages finds the most frequent colour. That
  // colour goes into the head, and the real run below gets it as its font colour.
  if (fontColor == kNoColour && !document)
    fontColor = AutoFontColour(WriteCaptionBody(list, kNoColour, (flags & ~kWriteLinkLimit) | kWriteNoLimit, {}));
  AppendColourElement(out, "region", "background-color", background);
  if (fontColor != kNoColour) AppendColourElement(out, "font", "color", fontColor);
  out += "</layout></head><body>";
  std::string body = WriteCaptionBody(list, document ? kNoColour : fontColor, flags, sink);
  // Outside document mode, a body without captions makes the whole result empty instead of a
  // document with nothing but a head.
  if (body.empty() && !document) return {};
  out += body;
  out += "</body></cuml>";
  return out;
}

}  // namespace scriblet
