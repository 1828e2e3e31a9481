/*
 * Turns caption markup into caption objects in layers. The lexer hands out bytes from one text or
 * from the lines of a file and folds blanks, ReadMarkupToken groups them into text or tag codes,
 * and NextAttribute takes a tag's attribute string apart pair by pair. ReadCaptions drives these
 * through the head and then the body, keeping the current colour, flags and scroll settings that
 * new elements take. The two ReadCaptionDocument functions differ in where finished captions go:
 * into a CaptionList or to a callback.
 */
#include <climits>
#include <memory>

#include "ascii.h"
#include "platform/codepage.h"
#include "scriblet/escape.h"
#include "scriblet/markup.h"

namespace scriblet {

// Names stand in lower case because ReadMarkupToken lowers what it read before comparing, and the
// null name ends its search. For effects such as u and rev the code is also the bit that
// ReadCaptions sets in an element's flags.
const MarkupTag kMarkupTags[] = {{"cuml", kTagHead}, {"head", kTagHead},   {"body", kTagBody},
                                 {"src", kTagSrc},   {"layout", kTagHead}, {"region", kTagRegion},
                                 {"font", kTagFont}, {"telop", kTagTelop}, {"scroll", kTagScroll},
                                 {"br", kTagBr},     {"wait", 4},          {"blink", 8},
                                 {"wipe", 0x10},     {"a", 0x20},          {"u", 1},
                                 {"rev", 2},         {nullptr, 0}};

// The table above plus the document tag. A lexer keeps only a pointer to its table, so a table
// must outlive the lexers that use it.
const MarkupTag kDocumentTags[] = {{"cuml", kTagHead},
                                   {"head", kTagHead},
                                   {"body", kTagBody},
                                   {"src", kTagSrc},
                                   {"layout", kTagHead},
                                   {"region", kTagRegion},
                                   {"font", kTagFont},
                                   {"telop", kTagTelop},
                                   {"scroll", kTagScroll},
                                   {"br", kTagBr},
                                   {"wait", 4},
                                   {"blink", 8},
                                   {"wipe", 0x10},
                                   {"a", 0x20},
                                   {"u", 1},
                                   {"rev", 2},
                                   {"document", kTagDocument},
                                   {nullptr, 0}};

namespace {

bool IsBlank(int c) { return c == 9 || c == 10 || c == 13 || c == 32; }

// ASCII lower case, double-byte characters left whole.
std::string Lower(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    // A trail byte can have the value of a capital letter; lowering it would turn the character
    // into another one.
    size_t n = vy::cp932CharLength(s, i);
    if (n == 1) out += AsciiLower(s[i]);
    else out.append(s, i, n);
    i += n;
  }
  return out;
}

bool EqualsIgnoringCase(const std::string& a, const char* b) { return EqualsIgnoringAsciiCase(a, b); }

}  // namespace

MarkupLexer MarkupLexer::FromText(std::string text, const MarkupTag* tags) {
  MarkupLexer l;
  l.line_ = std::move(text);
  l.tags_ = tags;
  return l;
}

// Line ends are cut off and empty lines skipped, so a line break does not count as a blank: a word
// at the end of one line joins the first word of the next.
MarkupLexer MarkupLexer::FromFile(const std::string& bytes, const MarkupTag* tags) {
  MarkupLexer l;
  l.tags_ = tags;
  size_t start = 0;
  while (start < bytes.size()) {
    size_t nl = bytes.find('\n', start);
    size_t stop = nl == std::string::npos ? bytes.size() : nl;
    size_t len = stop - start;
    // Takes off one '\r', so files with CRLF line ends split like those with LF.
    if (len > 0 && bytes[start + len - 1] == '\r') --len;
    if (len > 0) l.lines_.push_back(bytes.substr(start, len));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return l;
}

// Moves on to the next line when the current one is used up. FromText fills line_ and leaves
// lines_ empty, so there the end of line_ is the end of the input. Bytes are returned unsigned,
// which keeps 0xFF apart from the -1 that means the end.
int MarkupLexer::GetRaw() {
  while (position_ >= line_.size()) {
    if (lineIndex_ >= lines_.size()) return -1;
    line_ = std::move(lines_[lineIndex_++]);
    position_ = 0;
  }
  return static_cast<unsigned char>(line_[position_++]);
}

// A run of blanks, even across lines, comes back as a single ' '. Blanks right before the end of
// the input give -1 instead.
int MarkupLexer::Get() {
  int c = GetRaw();
  if (!IsBlank(c)) return c;
  do c = GetRaw();
  while (IsBlank(c));
  if (c == -1) return -1;
  // The byte that ended the run belongs to the next call.
  StepBack();
  return ' ';
}

// Leaves decoded text in out for kTokenText, but a tag's attributes undecoded. Bytes can be
// compared singly here: cp932 trail bytes start at 0x40, so none of them can look like '<', '>',
// '&' or a blank.
int ReadMarkupToken(MarkupLexer& lx, std::string& out) {
  out.clear();
  int c = lx.Get();
  while (c == ' ') c = lx.Get();
  if (c == -1) return kTokenEnd;
  if (c != '<') {
    while (c != -1) {
      if (c == '<') {
        // This '<' opens the next token.
        lx.StepBack();
        break;
      }
      if (c == '&') {
        // The four names differ in their first letter, so that letter alone picks the candidate.
        // nbsp is how text keeps spaces that blank folding would otherwise merge or drop.
        static const char* const kNames[] = {"amp;", "gt;", "lt;", "nbsp;"};
        static const char kChars[] = {'&', '>', '<', ' '};
        std::string read;
        int d = lx.Get();
        int match = -1;
        for (int k = 0; k < 4; ++k)
          if (d == kNames[k][0]) match = k;
        if (match < 0) {
          // Not an entity: the '&' stays and the byte after it is read afresh.
          out += '&';
          if (d != -1) lx.StepBack();
          c = lx.Get();
          continue;
        }
        read += static_cast<char>(d);
        const char* name = kNames[match];
        size_t k = 1;
        for (; name[k]; ++k) {
          d = lx.Get();
          if (d != name[k]) break;
          read += static_cast<char>(d);
        }
        if (name[k]) {
          // A name that breaks off is plain text: &amx gives '&' and "am", and the x is read
          // again, since the byte in its place may be a '<' or another '&'.
          out += '&';
          out += read;
          if (d == -1) break;
          lx.StepBack();
          c = lx.Get();
          continue;
        }
        out += kChars[match];
        c = lx.Get();
        continue;
      }
      out += static_cast<char>(c);
      c = lx.Get();
    }
    return kTokenText;
  }
  // A tag.
  c = lx.Get();
  while (c == ' ') c = lx.Get();
  bool closing = false;
  if (c == '/') {
    closing = true;
    c = lx.Get();
    while (c == ' ') c = lx.Get();
  }
  std::string name;
  while (IsAsciiAlnum(c)) {
    name += static_cast<char>(c);
    c = lx.Get();
  }
  // The source path keeps its bytes as they are: no blank folding.
  bool raw = EqualsIgnoringCase(name, "src");
  // Get may have folded the blanks after the name already, so the last byte is taken again in its
  // raw form.
  if (raw && c != -1) {
    lx.StepBack();
    c = lx.GetRaw();
  }
  while (c == ' ' && !raw) c = lx.Get();
  while (c != -1 && c != '>') {
    out += static_cast<char>(c);
    c = raw ? lx.GetRaw() : lx.Get();
  }
  // A closing tag gets the code of its opening tag plus kClosingTag, which is how callers tell the
  // two apart.
  std::string lname = Lower(name);
  for (const MarkupTag* t = lx.Tags(); t->name; ++t)
    if (lname == t->name) return t->code + (closing ? kClosingTag : 0);
  // A tag that is not in the table hands back its name as written along with its attributes, with
  // '/' in front if it was a closing one.
  out = (closing ? "/" : "") + name + " " + out;
  return kTokenUnknown;
}

// Takes the first name and value off a and leaves the rest. A call on a string that is not empty
// consumes at least one byte, so callers can loop until a is empty. A name without '=' gives an
// empty value. From Begin = "5" end=9 it returns begin with the value 5 and leaves end=9.
std::string NextAttribute(std::string& a, std::string& value) {
  value.clear();
  size_t i = 0;
  auto skipBlanks = [&] {
    while (i < a.size() && IsBlank(static_cast<unsigned char>(a[i]))) ++i;
  };
  skipBlanks();
  size_t nameStart = i;
  while (i < a.size() && !IsBlank(static_cast<unsigned char>(a[i])) && a[i] != '=') i += vy::cp932CharLength(a, i);
  std::string name = Lower(a.substr(nameStart, i - nameStart));
  skipBlanks();
  if (i < a.size() && a[i] == '=') {
    ++i;
    skipBlanks();
    if (i < a.size() && a[i] == '"') {
      size_t close = a.find('"', i + 1);
      // An unclosed quote runs to the end of the string. close + 1 is then past the size, which
      // the min before the erase allows for.
      if (close == std::string::npos) close = a.size();
      value = a.substr(i + 1, close - i - 1);
      i = close + 1;
    } else {
      size_t start = i;
      while (i < a.size() && !IsBlank(static_cast<unsigned char>(a[i]))) ++i;
      value = a.substr(start, i - start);
    }
    skipBlanks();
  }
  a.erase(0, std::min(i, a.size()));
  return name;
}

// Accepts exactly six hex digits after an optional '#', and red ends up in the low byte: #FF8000
// gives 255 | 128 << 8 | 0 << 16 = 0x0080FF. For other input nullopt lets the caller keep the
// colour it had.
std::optional<Colour> ParseColor(const std::string& v) {
  size_t i = !v.empty() && v[0] == '#' ? 1 : 0;
  if (v.size() != i + 6) return std::nullopt;
  int d[6];
  for (int k = 0; k < 6; ++k)
    if ((d[k] = HexValue(v[i + static_cast<size_t>(k)])) < 0) return std::nullopt;
  int r = d[0] * 16 + d[1], g = d[2] * 16 + d[3], b = d[4] * 16 + d[5];
  return r | (g << 8) | (b << 16);
}

// Reads the leading digits and ignores what follows them; text without digits gives 0.
int ParseNumber(const std::string& v) {
  size_t i = 0;
  while (i < v.size() && (IsBlank(static_cast<unsigned char>(v[i])) || v[i] == '\f' || v[i] == '\v')) ++i;
  bool negative = false;
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) negative = v[i++] == '-';
  long long n = 0;
  // The cap at 2^32 keeps a long run of digits from overflowing, yet still lies beyond the range
  // of int, so the clamp below turns 99999999999 into INT_MAX.
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) n = std::min<long long>(n * 10 + (v[i] - '0'), 1LL << 32);
  n = negative ? -n : n;
  return static_cast<int>(std::clamp<long long>(n, INT_MIN, INT_MAX));
}

namespace {

// Effect times from a file: within one day, an end of -1 (none) kept.
int EffectTime(const std::string& v) { return ClampEffectMs(ParseNumber(v)); }
// Negative numbers become -1 before the clamp, which is meant for real times only.
int EffectEnd(const std::string& v) {
  int n = ParseNumber(v);
  return n < 0 ? -1 : ClampEffectMs(n);
}
int TimeToFrames(const std::string& v) {
  // Times before the start count as the start; a time past 32 bits of frames
  // cannot be read as one.
  int ms = std::max(ParseNumber(v), 0);
  int f = MsToFrames(ms);
  return f < 0 ? INT_MAX : f;
}

}  // namespace

namespace {

// Where the reader puts what it reads: a caption list, or the caller's hands.
struct CaptionSink {
  // Called once the head is read (the source movie may have set the length).
  std::function<void()> headDone;
  // The end of captions that name none, frames.
  std::function<int()> length;
  // Takes a caption whose telop element closed; what it leaves is dropped.
  std::function<void(std::unique_ptr<CCaptionText>&)> place;
};

// Succeeds only when the closing body tag is reached. Input that ends earlier goes through fail,
// which fills error, sends kMsgInvalidFile and returns false; captions that closed before that
// point have already been handed to place.
bool ReadCaptions(MarkupLexer& lx, const CaptionSink& out, MarkupHead& head,
                  const std::function<void(const std::string& src)>& onSource, const MessageSink& sink,
                  std::string* error) {
  auto fail = [&](const char* why) {
    if (error) *error = why;
    if (sink) sink(kMsgInvalidFile);
    return false;
  };
  head = MarkupHead{};
  std::string attrs, value, text;
  int tok;
  // Head.
  for (;;) {
    tok = ReadMarkupToken(lx, attrs);
    if (tok == kTokenEnd) return fail("the markup ends before its body");
    if (tok == kTagBody) break;
    if (tok != kTagSrc && tok != kTagRegion && tok != kTagFont) continue;
    while (!attrs.empty()) {
      std::string name = NextAttribute(attrs, value);
      if (value.empty()) continue;
      if (tok == kTagSrc && name == "file") {
        // Runs while the head is still being read, thus before headDone and before the first call
        // of length.
        if (onSource) onSource(value);
      } else if (tok == kTagRegion && name == "background-color") {
        if (auto c = ParseColor(value)) head.background = *c;
      } else if (tok == kTagFont && name == "color") {
        if (auto c = ParseColor(value)) head.text = *c;
      }
    }
  }
  if (out.headDone) out.headDone();
  if (head.background == kNoColour) head.background = 0xFFFFFF;
  // The fallback text colour is the complement of the background: 0 for a background of 0xFFFFFF,
  // 0xFFFF7F for 0x000080.
  if (head.text == kNoColour) head.text = head.background ^ 0xFFFFFF;

  // Colour and flags outlast a single caption: a font or effect still open when a telop closes
  // goes on into the next one.
  Colour colour = head.text;
  std::uint32_t flags = 0;
  struct {
    bool open = false;
    int delay = 0, speed = 1000, direction = 0;
  } scroll;
  std::unique_ptr<CCaptionText> caption;
  auto append = [&](CCaptionElement* e) { caption->Append(e); };
  for (;;) {
    tok = ReadMarkupToken(lx, attrs);
    if (tok == kTokenEnd) return fail("the markup ends before the closing body tag");
    if (tok == kTagBody + kClosingTag) break;
    // Outside a telop only scroll tags and an opening telop have an effect; text and other tags
    // are passed over.
    if (!caption) {
      if (tok == kTagTelop) {
        caption = std::make_unique<CCaptionText>();
        caption->begin = 0;
        caption->end = out.length();
        caption->scrollSpeed = 1000;
        while (!attrs.empty()) {
          std::string name = NextAttribute(attrs, value);
          if (name == "begin") caption->begin = TimeToFrames(value);
          else if (name == "end") caption->end = TimeToFrames(value);
          else if (name == "wrap") caption->wrap = EqualsIgnoringCase(value, "true");
        }
        // The telop copies the values, so one scroll element can hold several telops with the same
        // settings.
        if (scroll.open) {
          caption->scroll = true;
          caption->scrollDelay = scroll.delay;
          caption->scrollSpeed = scroll.speed;
          caption->scrollDirection = scroll.direction;
        }
      } else if (tok == kTagScroll) {
        scroll.open = true;
        scroll.delay = 0;
        scroll.speed = 1000;
        scroll.direction = 0;
        while (!attrs.empty()) {
          std::string name = NextAttribute(attrs, value);
          if (name == "delay") scroll.delay = ParseNumber(value);
          else if (name == "speed") scroll.speed = ParseNumber(value);
          else if (name == "direction") {
            // The index is the direction that is stored, and the writer's table follows the same
            // order. An unknown word leaves it at 0, left.
            static const char* const kDirections[] = {"left", "right", "up", "down"};
            for (int d = 0; d < 4; ++d)
              if (EqualsIgnoringCase(value, kDirections[d])) scroll.direction = d;
          }
        }
      } else if (tok == kTagScroll + kClosingTag) {
        scroll.open = false;
      }
      continue;
    }
    switch (tok) {
      case kTokenText:
        text = attrs;
        for (size_t i = 0; i < text.size();) {
          size_t n = vy::cp932CharLength(text, i);
          auto b1 = static_cast<unsigned char>(text[i]);
          if (n == 1 && b1 < 0x20) {  // control bytes never reach the model
            ++i;
            continue;
          }
          append(new CCaptionElement(b1, n == 2 ? static_cast<unsigned char>(text[i + 1]) : 0, static_cast<int>(n),
                                     flags, colour));
          // Only the first character after a wait carries CA_WAIT.
          flags &= ~CA_WAIT;
          i += n;
        }
        break;
      case kTagBr: append(new CCaptionElement(10, 0, 0, flags, colour)); break;
      case kTagFont:
        while (!attrs.empty()) {
          std::string name = NextAttribute(attrs, value);
          auto c = ParseColor(value);
          if (!c) continue;
          if (name == "color") {
            colour = *c;
            // Within a link, a color attribute also marks the colour as the link's own, until the
            // font or the link closes.
            if (flags & CA_LINK) flags |= CA_LINKCOLOR;
          } else if (name == "altcolor") {
            colour = *c;
          }
        }
        break;
      case kTagFont + kClosingTag:
        // No stack of colours is kept: closing a font goes back to the head's text colour, even
        // inside another font.
        colour = head.text;
        flags &= ~CA_LINKCOLOR;
        break;
      case 0x20: {
        std::string href;
        while (!attrs.empty()) {
          std::string name = NextAttribute(attrs, value);
          // The lexer leaves attributes undecoded, so entities in the target are resolved here.
          if (name == "href") href = UnescapeEntities(value);
        }
        append(new CLinkElement(href));
        flags |= CA_LINK;
        break;
      }
      case 0x20 + kClosingTag: flags &= ~(CA_LINK | CA_LINKCOLOR); break;
      case 1:
      case 2: flags |= static_cast<std::uint32_t>(tok); break;
      case 4: {
        auto* w = new CWaitElement;
        while (!attrs.empty())
          if (NextAttribute(attrs, value) == "dur") w->duration = EffectTime(value);
        append(w);
        flags |= CA_WAIT;
        break;
      }
      case 8: {
        auto* b = new CBlinkElement;
        while (!attrs.empty()) {
          std::string name = NextAttribute(attrs, value);
          if (name == "r-begin") b->rBegin = EffectTime(value);
          else if (name == "r-end") b->rEnd = EffectEnd(value);
          else if (name == "display-dur") b->displayDur = EffectTime(value);
          else if (name == "hide-dur") b->hideDur = EffectTime(value);
          else if (name == "initial-state") b->initiallyShown = !EqualsIgnoringCase(value, "hide");
        }
        append(b);
        flags |= CA_BLINK;
        break;
      }
      case 0x10: {
        // A wipe without a colour of its own takes the current text colour.
        auto* w = new CWipeElement(colour);
        while (!attrs.empty()) {
          std::string name = NextAttribute(attrs, value);
          if (name == "r-begin") w->rBegin = EffectTime(value);
          else if (name == "r-end") w->rEnd = EffectEnd(value);
          else if (name == "color") {
            if (auto c = ParseColor(value)) w->colour = *c;
          }
        }
        append(w);
        flags |= CA_WIPE;
        break;
      }
      case kTagTelop + kClosingTag: {
        // A caption the sink does not take is dropped here, once.
        out.place(caption);
        caption.reset();
        break;
      }
      default:
        // Effects use their flag bit as tag code, so taking kClosingTag off gives the bit to
        // clear: a closing rev arrives as kClosingTag + 2 and clears 2. Codes from 0x1000 on are
        // not treated as flags.
        if (tok > kClosingTag && ((tok - kClosingTag) & 0xFFFF) < 0x1000)
          flags &= ~static_cast<std::uint32_t>((tok - kClosingTag) & 0xFFFF);
        break;
    }
  }
  return true;
}

}  // namespace

// The list is emptied first, so a failed read does not bring the old captions back. Only a
// complete read reaches the final Repair and resets the modified mark.
bool ReadCaptionDocument(MarkupLexer& lx, CaptionList& list, MarkupHead& head,
                         const std::function<void(const std::string& src)>& onSource, const MessageSink& sink,
                         std::string* error) {
  list.RemoveAll();
  CaptionSink out;
  // The captions are placed on the timeline of the movie the head named.
  out.headDone = [&] { list.Repair(); };
  out.length = [&] { return list.Length(); };
  // A caption the list does not take (overlap, empty time range, the limit
  // of captions with text) is dropped.
  out.place = [&](std::unique_ptr<CCaptionText>& c) { list.Place(c); };
  if (!ReadCaptions(lx, out, head, onSource, sink, error)) return false;
  list.Repair();
  list.SetModified(false);
  return true;
}

// Hands captions over one by one and keeps none, so overlaps are left to the caller; just an empty
// or reversed time range is dropped here. With no onSource passed on, a source named in the head
// is ignored.
bool ReadCaptionDocument(MarkupLexer& lx, int lengthFrames, MarkupHead& head,
                         const std::function<void(std::unique_ptr<CCaptionText>)>& take, const MessageSink& sink,
                         std::string* error) {
  CaptionSink out;
  out.length = [&] { return lengthFrames; };
  out.place = [&](std::unique_ptr<CCaptionText>& c) {
    if (c->begin < c->end) take(std::move(c));
  };
  return ReadCaptions(lx, out, head, {}, sink, error);
}

}  // namespace scriblet
