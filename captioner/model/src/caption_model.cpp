/*
 * Holds a caption as a doubly linked list of characters, line breaks and elements, and writes,
 * measures, edits and freezes it. An element stands before the text it affects; its reach is
 * worked out by asking Continues about the nodes after it, mostly from flag bits the characters
 * carry. InsertAttributeElements derives elements from those characters, and NormalizeElements
 * then drops and reorders them. ChangeTimes collects the moments at which the picture may change,
 * and MaterializeAt turns the caption into its look at one moment. Caption ranges are in frames,
 * effect times in milliseconds. The sorted arrays at the end count colours.
 */
#include "scriblet/caption_model.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "ascii.h"
#include "platform/codepage.h"
#include "scriblet/escape.h"

namespace scriblet {

// Computes a * b / c to the nearest whole number: 5 * 1 / 2 gives 3 and -5 * 1 / 2 gives -3. c
// must not be 0 and the product must fit in 64 bits.
long long MulDiv64(long long a, long long b, long long c) {
  long long p = a * b;
  long long q = p / c, r = p % c;
  // Round halves away from zero.
  long long twice = r < 0 ? -2 * r : 2 * r;
  long long absC = c < 0 ? -c : c;
  // The sign comes from p and c, not from q, which can be 0 before rounding: -1 * 1 / 2 has q 0
  // and must become -1.
  if (twice >= absC) q += ((p < 0) != (c < 0)) ? -1 : 1;
  return q;
}

// Returns -1 for a zero divisor or a result outside int, which a caller cannot tell from a true
// result of -1.
int MulDiv(int a, int b, int c) {
  if (c == 0) return -1;
  long long q = MulDiv64(a, b, c);
  if (q > INT_MAX || q < INT_MIN) return -1;
  return static_cast<int>(q);
}

std::string HexColour(Colour c) {
  // 0x00BBGGRR printed as #rrggbb; -1 prints as six f digits.
  auto v = static_cast<std::uint32_t>(c);
  // Swaps the red and blue bytes, so 0x000000FF prints as #ff0000.
  unsigned rgb = c == kNoColour ? 0xFFFFFFu : ((v & 0xFF) << 16) | (v & 0xFF00) | ((v >> 16) & 0xFF);
  char buf[16];
  std::snprintf(buf, sizeof buf, "#%06x", rgb);
  return buf;
}

int ClampEffectMs(long long ms) { return static_cast<int>(std::clamp<long long>(ms, 0, kMaxEffectMs)); }

namespace {

long long MsOfFrame(int frame) { return MulDiv64(frame, 1000, kFramesPerSecond); }

void AppendHexColour(std::string& out, Colour c) { out += HexColour(c); }

void AppendInt(std::string& out, const char* fmt, int v) {
  char buf[48];
  std::snprintf(buf, sizeof buf, fmt, v);
  out += buf;
}

// Every character covered by `e`, walking with its Continues.
template <typename F>
void ForEachCovered(const CCaptionElement* e, F&& f) {
  // Reads the answers of Continues: 1 is a covered character, -1 a node to pass over, and 0 or -2
  // the end of the reach. The next pointer is fetched before f runs, so f may free the node it is
  // given.
  for (CCaptionElement* n = e->next; n;) {
    CCaptionElement* following = n->next;
    int r = e->Continues(n);
    if (r == 0 || r == -2) break;
    if (r == 1) f(n);
    n = following;
  }
}

// index counts 4-byte integers, not bytes. Copying with memcpy lets the caller's buffer have any
// alignment.
void PutInt(void* buf, int index, int v) { std::memcpy(static_cast<char*>(buf) + 4 * index, &v, 4); }
int GetInt(const void* buf, int index) {
  int v;
  std::memcpy(&v, static_cast<const char*>(buf) + 4 * index, 4);
  return v;
}

// Counts the time even when out is null or already full, so a caller can pass null just to learn
// how many there are.
void AddTime(std::vector<long long>* out, int& count, long long t) {
  ++count;
  if (out && out->size() < static_cast<size_t>(kMaxChangeTimes)) out->push_back(t);
}

}  // namespace

// ---- character nodes -------------------------------------------------------

CCaptionElement::CCaptionElement(unsigned char b1, unsigned char b2, int count, std::uint32_t fl, Colour c)
    : byteCount(count), flags(fl), colour(c) {
  character[0] = b1;
  character[1] = count == 2 ? b2 : 0;
}

// Writes a node's text as markup. Two bytes go out together only if they form a valid double-byte
// character; otherwise each is judged alone, so a lead byte with a space behind it leaves just the
// space.
void EmitMarkupChar(const CCaptionElement& node, std::string& out) {
  if (node.IsLineBreak()) {
    out += "<br/>";
    return;
  }
  if (!node.IsChar()) return;
  unsigned char b1 = node.character[0], b2 = node.character[1];
  if (node.byteCount == 2 && vy::isCp932LeadByte(b1) && vy::isCp932TrailByte(b2)) {
    out += static_cast<char>(b1);
    out += static_cast<char>(b2);
    return;
  }
  // A byte that is no character of its own is left out: written raw it would
  // fuse with the next byte or hide the markup after it.
  auto single = [&](unsigned char b) {
    if (vy::isCp932LeadByte(b)) return;
    EscapeTextByte(b, out);
  };
  single(b1);
  if (node.byteCount == 2) single(b2);
}

void CCaptionElement::OpenMarkup(std::string& out) const { EmitMarkupChar(*this, out); }
void CCaptionElement::CloseMarkup(std::string&) const {}

// Copies everything but the list links, so a clone belongs to no list until it is appended. The
// derived Clone methods depend on this for flags and colour, which their constructors may have set
// otherwise.
void CCaptionElement::CopyBase(CCaptionElement& to) const {
  to.character[0] = character[0];
  to.character[1] = character[1];
  to.byteCount = byteCount;
  to.flags = flags;
  to.colour = colour;
  to.span = span;
}

CCaptionElement* CCaptionElement::Clone() const {
  auto* c = new CCaptionElement;
  CopyBase(*c);
  return c;
}

// Returns the size needed whether or not anything was written, so a call with a null buffer asks
// for the size. A buffer that is too small is left untouched; the other elements follow the same
// rule.
int CCaptionElement::GetParams(void* buf, int bufSize) const {
  if (buf && bufSize >= 4) PutInt(buf, 0, colour);
  return 4;
}

int CCaptionElement::SetParams(const void* buf, int size) {
  if (buf && size >= 4) colour = GetInt(buf, 0);
  return 4;
}

int CCaptionElement::ChangeTimes(long long&, long long, std::vector<long long>*) const { return 0; }
bool CCaptionElement::ApplyAt(int&, int&) { return true; }

// Compares bytes and colour only; flags do not count, so an underlined character equals a plain
// one.
bool CCaptionElement::Equals(const CCaptionElement* o) const {
  if (!o || o->byteCount != byteCount || o->character[0] != character[0]) return false;
  if (byteCount == 2 && o->character[1] != character[1]) return false;
  return o->colour == colour;
}

int CCaptionElement::Continues(const CCaptionElement*) const { return 0; }

// The Continues rule for elements that mark their text with a flag bit. A character without the
// bit ends the reach, and so does another element with the same bit; line breaks and other
// elements are passed over.
int CCaptionElement::ContinuesByBit(const CCaptionElement* n, std::uint32_t bit) const {
  if (!n) return -1;
  if (n->IsChar()) return (n->flags & bit) ? 1 : 0;
  if (n->IsLineBreak()) return -1;
  return (n->Type() & bit) ? -2 : -1;
}

// ---- wait ------------------------------------------------------------------

CWaitElement::CWaitElement(int durationMs) : duration(durationMs) { flags = CA_WAIT; }

void CWaitElement::OpenMarkup(std::string& out) const { AppendInt(out, "<wait dur=\"%d\"/>", duration); }
void CWaitElement::CloseMarkup(std::string&) const {}

CCaptionElement* CWaitElement::Clone() const {
  auto* c = new CWaitElement(duration);
  CopyBase(*c);
  return c;
}

int CWaitElement::GetParams(void* buf, int bufSize) const {
  if (buf && bufSize >= 4) PutInt(buf, 0, duration);
  return 4;
}

int CWaitElement::SetParams(const void* buf, int size) {
  if (buf && size >= 4) duration = ClampEffectMs(GetInt(buf, 0));
  return 4;
}

// cursor is shared by the elements of a caption, so moving it delays those after this one: in a
// caption starting at 2000, a wait of 500 puts a later wipe with rBegin 100 at 2600.
int CWaitElement::ChangeTimes(long long& cursor, long long, std::vector<long long>* out) const {
  int n = 0;
  cursor += duration;
  AddTime(out, n, cursor);
  return n;
}

// Takes the wait out of both times, so that elements after it measure from the end of the wait.
// False means the wait is not over yet, and MaterializeAt then drops the text that follows.
bool CWaitElement::ApplyAt(int& relTime, int& remaining) {
  for (CCaptionElement* n = next; n; n = n->next) {
    if (n->IsElement() && n->Type() == CA_WAIT) break;
    if (n->IsChar()) {
      if (!(n->flags & CA_WAIT)) break;
      // With the bit gone the wait covers nothing, and NormalizeElements removes it afterwards.
      n->flags &= ~CA_WAIT;
    }
  }
  relTime -= duration;
  remaining -= duration;
  return relTime >= 0;
}

bool CWaitElement::Equals(const CCaptionElement* o) const {
  auto* w = dynamic_cast<const CWaitElement*>(o);
  return w && w->duration == duration;
}

int CWaitElement::Continues(const CCaptionElement* n) const { return ContinuesByBit(n, CA_WAIT); }

// ---- blink -----------------------------------------------------------------

CBlinkElement::CBlinkElement() { flags = CA_BLINK; }

// Writes only the values that differ from the ones tested here, so a reader of the markup has to
// assume these same values for whatever is left out.
void CBlinkElement::OpenMarkup(std::string& out) const {
  out += "<blink";
  if (rBegin != 0) AppendInt(out, " r-begin=\"%d\"", rBegin);
  if (rEnd >= 0) AppendInt(out, " r-end=\"%d\"", rEnd);
  if (displayDur != 1000) AppendInt(out, " display-dur=\"%d\"", displayDur);
  if (hideDur != 1000) AppendInt(out, " hide-dur=\"%d\"", hideDur);
  if (!initiallyShown) out += " initial-state=\"hide\"";
  out += ">";
}

void CBlinkElement::CloseMarkup(std::string& out) const { out += "</blink>"; }

CCaptionElement* CBlinkElement::Clone() const {
  auto* c = new CBlinkElement;
  CopyBase(*c);
  c->rBegin = rBegin;
  c->rEnd = rEnd;
  c->displayDur = displayDur;
  c->hideDur = hideDur;
  c->initiallyShown = initiallyShown;
  return c;
}

int CBlinkElement::GetParams(void* buf, int bufSize) const {
  if (buf && bufSize >= 16) {
    PutInt(buf, 0, rBegin);
    PutInt(buf, 1, rEnd);
    PutInt(buf, 2, displayDur);
    // The top bit of the fourth integer carries the starting state: a hideDur of 500 that starts
    // hidden is stored as 0x800001F4.
    auto h = static_cast<std::uint32_t>(hideDur) & 0x7FFFFFFFu;
    if (!initiallyShown) h |= 0x80000000u;
    PutInt(buf, 3, static_cast<int>(h));
  }
  return 16;
}

int CBlinkElement::SetParams(const void* buf, int size) {
  if (buf && size >= 16) {
    rBegin = ClampEffectMs(GetInt(buf, 0));
    int e = GetInt(buf, 1);
    // Any negative end means no end of its own and is kept as -1, the value the other methods test
    // for by sign.
    rEnd = e < 0 ? -1 : ClampEffectMs(e);
    displayDur = ClampEffectMs(GetInt(buf, 2));
    auto h = static_cast<std::uint32_t>(GetInt(buf, 3));
    initiallyShown = (h & 0x80000000u) == 0;
    hideDur = ClampEffectMs(h & 0x7FFFFFFFu);
  }
  return 16;
}

// Lists each switch between shown and hidden. With display 1000, hide 500, no rEnd and a caption
// running from 0 to 3000, the times are 0, 1000, 1500, 2500 and 3000.
int CBlinkElement::ChangeTimes(long long& cursor, long long end, std::vector<long long>* out) const {
  int n = 0;
  // A period of zero would never move t forward in the loop below.
  if (static_cast<long long>(displayDur) + hideDur <= 0) return 0;
  long long limit = end;
  if (rEnd >= 0 && cursor + rEnd < end) limit = cursor + rEnd;
  long long t = cursor + rBegin;
  if (initiallyShown) {
    AddTime(out, n, t);
    t += displayDur;
  }
  while (t <= limit && n < kMaxChangeTimes) {
    AddTime(out, n, t);
    t += hideDur;
    if (t > limit) break;
    AddTime(out, n, t);
    t += displayDur;
  }
  return n;
}

bool CBlinkElement::ApplyAt(int& relTime, int&) {
  bool hidden = false;
  long long p = static_cast<long long>(displayDur) + hideDur;
  if (p > 0) {
    long long r = static_cast<long long>(relTime) - rBegin;
    // Before rBegin the remainder is zero or negative. With display 1000, hide 500 and rBegin 0,
    // time 2700 gives 1200, which is past 1000 and so hidden.
    long long m = r % p;  // sign of r
    hidden = initiallyShown ? (m >= displayDur) : (m < hideDur);
    // Once its end is reached the blink leaves the text shown, whichever phase it was in.
    if (rEnd >= 0 && relTime >= rEnd) hidden = false;
  }
  std::vector<CCaptionElement*> covered;
  ForEachCovered(this, [&](CCaptionElement* c) { covered.push_back(c); });
  for (CCaptionElement* c : covered) {
    if (hidden) {
      // Hidden text is replaced by a blank of the same byte width, the full-width space for a
      // double-byte character, so that the text around it keeps its columns and wrapping.
      if (c->byteCount == 2) {
        c->character[0] = 0x81;
        c->character[1] = 0x40;
      } else {
        c->character[0] = 0x20;
      }
    }
    // Clearing the bit leaves the blink with nothing to cover, so NormalizeElements drops it and
    // the still holds no blink.
    c->flags &= ~CA_BLINK;
  }
  return true;
}

bool CBlinkElement::Equals(const CCaptionElement* o) const {
  auto* b = dynamic_cast<const CBlinkElement*>(o);
  return b && b->rBegin == rBegin && b->rEnd == rEnd && b->displayDur == displayDur && b->hideDur == hideDur &&
         b->initiallyShown == initiallyShown;
}

int CBlinkElement::Continues(const CCaptionElement* n) const { return ContinuesByBit(n, CA_BLINK); }

// ---- wipe ------------------------------------------------------------------

CWipeElement::CWipeElement(Colour c) {
  flags = CA_WIPE;
  colour = c;
}

void CWipeElement::OpenMarkup(std::string& out) const {
  out += "<wipe color=\"";
  AppendHexColour(out, colour);
  out += "\"";
  if (rBegin != 0) AppendInt(out, " r-begin=\"%d\"", rBegin);
  if (rEnd >= 0) AppendInt(out, " r-end=\"%d\"", rEnd);
  out += ">";
}

void CWipeElement::CloseMarkup(std::string& out) const { out += "</wipe>"; }

CCaptionElement* CWipeElement::Clone() const {
  auto* c = new CWipeElement;
  CopyBase(*c);
  c->rBegin = rBegin;
  c->rEnd = rEnd;
  return c;
}

int CWipeElement::GetParams(void* buf, int bufSize) const {
  if (buf && bufSize >= 12) {
    PutInt(buf, 0, colour);
    PutInt(buf, 1, rBegin);
    PutInt(buf, 2, rEnd);
  }
  return 12;
}

int CWipeElement::SetParams(const void* buf, int size) {
  if (buf && size >= 12) {
    colour = GetInt(buf, 0);
    rBegin = ClampEffectMs(GetInt(buf, 1));
    int e = GetInt(buf, 2);
    rEnd = e < 0 ? -1 : ClampEffectMs(e);
  }
  return 12;
}

// The wipe is paced by bytes rather than characters, which gives a double-byte character twice the
// time of a single-byte one.
int CWipeElement::CoveredBytes() const {
  int t = 0;
  ForEachCovered(this, [&](CCaptionElement* c) { t += c->byteCount; });
  return t;
}

// Gives the start and then the moment each covered character is done. Over 1000 ms, one
// double-byte and two single-byte characters finish at 500, 750 and 1000 after the start.
int CWipeElement::ChangeTimes(long long& cursor, long long end, std::vector<long long>* out) const {
  int n = 0;
  int total = CoveredBytes();
  long long t0 = cursor + rBegin;
  // Without its own end the wipe runs over the time left after its start.
  long long d = rEnd >= 0 ? static_cast<long long>(rEnd) - rBegin : end - t0;
  AddTime(out, n, t0);
  if (total == 0) return n;
  long long s = 0;
  ForEachCovered(this, [&](CCaptionElement* c) {
    s += c->byteCount;
    AddTime(out, n, t0 + MulDiv64(d, s, total));
  });
  return n;
}

// Colours the characters that the wipe has passed at relTime. With 4 bytes over 1000 ms from
// rBegin 0, time 600 gives 2 bytes, so a leading double-byte character is coloured and the rest is
// not.
bool CWipeElement::ApplyAt(int& relTime, int& remaining) {
  int total = CoveredBytes();
  long long d = rEnd >= 0 ? static_cast<long long>(rEnd) - rBegin : static_cast<long long>(remaining) - rBegin;
  long long shown;
  // A wipe with no length turns all its text at rBegin; handling it here also keeps d from being a
  // zero divisor.
  if (d < 1) {
    shown = relTime < rBegin ? 0 : total;
  } else {
    shown = MulDiv64(total, static_cast<long long>(relTime) - rBegin, d);
  }
  std::vector<CCaptionElement*> covered;
  ForEachCovered(this, [&](CCaptionElement* c) { covered.push_back(c); });
  long long s = 0;
  for (CCaptionElement* c : covered) {
    s += c->byteCount;
    // s already includes this character, so a double-byte character changes only when both its
    // bytes are passed.
    if (s <= shown) c->colour = colour;
    c->flags &= ~CA_WIPE;
  }
  return true;
}

bool CWipeElement::Equals(const CCaptionElement*) const { return false; }

int CWipeElement::Continues(const CCaptionElement* n) const { return ContinuesByBit(n, CA_WIPE); }

// ---- font ------------------------------------------------------------------

CFontElement::CFontElement(Colour c, std::uint32_t modifier) {
  flags = modifier & (CA_LINKCOLOR | CA_ALTCOLOR);
  colour = c;
}

void CFontElement::OpenMarkup(std::string& out) const {
  out += (flags & CA_ALTCOLOR) ? "<font altcolor=\"" : "<font color=\"";
  AppendHexColour(out, colour);
  out += "\">";
}

void CFontElement::CloseMarkup(std::string& out) const { out += "</font>"; }

CCaptionElement* CFontElement::Clone() const {
  auto* c = new CFontElement;
  CopyBase(*c);
  return c;
}

int CFontElement::GetParams(void* buf, int bufSize) const { return CCaptionElement::GetParams(buf, bufSize); }
int CFontElement::SetParams(const void* buf, int size) { return CCaptionElement::SetParams(buf, size); }

bool CFontElement::Equals(const CCaptionElement* o) const {
  return o && o->IsElement() && o->Type() == Type() && dynamic_cast<const CFontElement*>(o) && o->colour == colour;
}

// A colour element has no flag bit of its own and finds its text by comparing colours. A character
// of another colour ends the reach, while one without a colour is passed over. A red element
// followed by red text, plain link text and red text therefore covers the first and last stretch.
int CFontElement::Continues(const CCaptionElement* n) const {
  if (!n) return -1;
  if (n->IsChar()) {
    if (n->colour == kNoColour) return -1;
    std::uint32_t f = n->flags | flags;
    // Link text shows in the link colour, so a colour element passes over it;
    // an altcolor element is that text's own colour and covers it.
    if ((f & CA_LINK) && !(f & CA_LINKCOLOR) && !(flags & CA_ALTCOLOR)) return -1;
    if (n->colour != colour) return 0;
    return ((n->flags & CA_LINKCOLOR) == (flags & CA_LINKCOLOR)) ? 1 : 0;
  }
  if (n->IsLineBreak() || (n->Type() & kTypeMask)) return -1;
  // The next element that sets a real colour takes over from here; one with kNoColour does not end
  // the reach.
  if (dynamic_cast<const CFontElement*>(n) && n->colour != kNoColour) return -2;
  return -1;
}

// ---- underline, reverse ----------------------------------------------------

CUnderlineElement::CUnderlineElement() { flags = CA_UNDERLINE; }
void CUnderlineElement::OpenMarkup(std::string& out) const { out += "<u>"; }
void CUnderlineElement::CloseMarkup(std::string& out) const { out += "</u>"; }
CCaptionElement* CUnderlineElement::Clone() const {
  auto* c = new CUnderlineElement;
  CopyBase(*c);
  return c;
}
int CUnderlineElement::GetParams(void*, int) const { return 0; }
int CUnderlineElement::SetParams(const void*, int) { return 0; }
bool CUnderlineElement::Equals(const CCaptionElement* o) const {
  return o && o->IsElement() && o->Type() == CA_UNDERLINE;
}
int CUnderlineElement::Continues(const CCaptionElement* n) const { return ContinuesByBit(n, CA_UNDERLINE); }

CReverseElement::CReverseElement() { flags = CA_REVERSE; }
void CReverseElement::OpenMarkup(std::string& out) const { out += "<rev>"; }
void CReverseElement::CloseMarkup(std::string& out) const { out += "</rev>"; }
CCaptionElement* CReverseElement::Clone() const {
  auto* c = new CReverseElement;
  CopyBase(*c);
  return c;
}
int CReverseElement::GetParams(void*, int) const { return 0; }
int CReverseElement::SetParams(const void*, int) { return 0; }
bool CReverseElement::Equals(const CCaptionElement* o) const { return o && o->IsElement() && o->Type() == CA_REVERSE; }
int CReverseElement::Continues(const CCaptionElement* n) const { return ContinuesByBit(n, CA_REVERSE); }

// ---- link ------------------------------------------------------------------

CLinkElement::CLinkElement(std::string target) : href(std::make_shared<const std::string>(std::move(target))) {
  flags = CA_LINK;
}

void CLinkElement::OpenMarkup(std::string& out) const {
  out += "<a href=\"";
  out += EscapeEntities(*href);
  out += "\">";
}

void CLinkElement::CloseMarkup(std::string& out) const { out += "</a>"; }

CCaptionElement* CLinkElement::Clone() const {
  auto* c = new CLinkElement;
  CopyBase(*c);
  // Both elements may share one string because it is const: a new target has to be a new string
  // and cannot change the other element.
  c->href = href;
  return c;
}

// The size includes the closing zero. A buffer that is too small gets nothing rather than a
// cut-off target.
int CLinkElement::GetParams(void* buf, int bufSize) const {
  int size = static_cast<int>(href->size()) + 1;
  if (buf && bufSize >= size) std::memcpy(buf, href->c_str(), static_cast<size_t>(size));
  return size;
}

int CLinkElement::SetParams(const void* buf, int size) {
  if (buf && size > 0) {
    auto* p = static_cast<const char*>(buf);
    // strnlen stops at size when there is no closing zero, so reading stays inside the buffer.
    SetHref(std::string(p, strnlen(p, static_cast<size_t>(size))));
  }
  return static_cast<int>(href->size()) + 1;
}

bool CLinkElement::Equals(const CCaptionElement* o) const {
  auto* l = dynamic_cast<const CLinkElement*>(o);
  return l && *l->href == *href;
}

int CLinkElement::Continues(const CCaptionElement* n) const { return ContinuesByBit(n, CA_LINK); }

// Accepts a target with an ASCII letter or digit somewhere after a colon: "x:1" passes, "x:" and
// "x1" do not. It steps by whole characters because the second byte of a double-byte character can
// have the value of an ASCII letter.
bool CLinkElement::HasValidTarget() const {
  const std::string& s = *href;
  bool colon = false;
  for (size_t i = 0; i < s.size();) {
    size_t n = vy::cp932CharLength(s, i);
    auto c = static_cast<unsigned char>(s[i]);
    if (n == 1) {
      if (c == ':') colon = true;
      else if (colon && IsAsciiAlnum(c)) return true;
    }
    i += n;
  }
  return false;
}

// ---- the caption -----------------------------------------------------------

CCaptionText::CCaptionText(const CCaptionText& other) { CopyFrom(other); }

CCaptionText& CCaptionText::operator=(const CCaptionText& other) {
  // Without this test, assigning a caption to itself would delete the nodes it is about to copy.
  if (this != &other) {
    RemoveAllNodes();
    beginStill.clear();
    endStill.clear();
    CopyFrom(other);
  }
  return *this;
}

CCaptionText::~CCaptionText() { RemoveAllNodes(); }

// Clones the nodes, so the two captions share none. It appends to the list and does not empty it
// first, which is why assignment clears the nodes beforehand. beginStill and endStill are not
// carried over.
void CCaptionText::CopyFrom(const CCaptionText& o) {
  begin = o.begin;
  end = o.end;
  charWidth = o.charWidth;
  charHeight = o.charHeight;
  columns = o.columns;
  rows = o.rows;
  pixelWidth = o.pixelWidth;
  pixelHeight = o.pixelHeight;
  wrap = o.wrap;
  scroll = o.scroll;
  scrollDelay = o.scrollDelay;
  scrollSpeed = o.scrollSpeed;
  scrollDirection = o.scrollDirection;
  for (CCaptionElement* n = o.head; n; n = n->next) Append(n->Clone());
}

void CCaptionText::RemoveAllNodes() {
  for (CCaptionElement* n = head; n;) {
    CCaptionElement* following = n->next;
    delete n;
    n = following;
  }
  head = tail = nullptr;
}

int CCaptionText::SetMetrics(int charW, int charH, int cols, int rowCount) {
  charWidth = charW;
  charHeight = charH;
  columns = cols;
  rows = rowCount;
  return Layout();
}

// Tells whether node belongs at the start of a new line, lineLength being the bytes already on
// this one. With wrap on and 10 columns, a double-byte character after 9 bytes moves down whole
// and is never split.
bool CCaptionText::StartsLine(const CCaptionElement* node, int lineLength) const {
  return node->IsLineBreak() || (wrap && lineLength + node->byteCount > columns);
}

// Must run again after the text or the metrics change, as pixelWidth and pixelHeight are stored.
// With charWidth 8 and a longest line of 20 bytes the width is 9 * 20 + 8 = 188.
int CCaptionText::Layout() {
  int len = 0, longest = 0, lines = 1;
  for (CCaptionElement* n = head; n; n = n->next) {
    if (StartsLine(n, len)) {
      ++lines;
      len = 0;
    }
    len += n->byteCount;
    longest = std::max(longest, len);
  }
  pixelWidth = (charWidth + 1) * longest + 8;
  pixelHeight = (charHeight + 6) * lines + 8;
  return pixelWidth;
}

Extent CCaptionText::CellExtent(int cols, int rowCount) const {
  return {(charWidth + 1) * cols + 4, (charHeight + 6) * rowCount + 4};
}

// Finds the node at a column and row, together with the position where it really starts. *out
// becomes null when the text ends before the place is reached.
TextPosition CCaptionText::Locate(int col, int row, CCaptionElement** out, bool clampRow) const {
  auto search = [&](int wantRow, CCaptionElement** found) -> TextPosition {
    int line = 0, column = 0;
    for (CCaptionElement* n = head; n; n = n->next) {
      if (StartsLine(n, column)) {
        // The wanted row ended before the column was reached, so the node opening the next line is
        // returned with this row's end as its position; inserting before it adds to the end of the
        // row.
        if (line == wantRow) {
          *found = n;
          return {column, line};
        }
        ++line;
        column = 0;
      }
      if (line == wantRow && n->IsChar()) {
        if (column + n->byteCount > col) {
          *found = n;
          return {column, line};
        }
      }
      column += n->byteCount;
    }
    *found = nullptr;
    return {column, line};
  };
  CCaptionElement* found = nullptr;
  TextPosition pos = search(row, &found);
  // The first search ended on the last line, above the wanted row, so a second one looks for the
  // column in that line.
  if (!found && clampRow && pos.row < row) pos = search(pos.row, &found);
  if (out) *out = found;
  return pos;
}

TextPosition CCaptionText::HitTest(int x, int y, CCaptionElement** out) const {
  // Adding half a character picks the nearer edge between two characters: with charWidth 8, x 8
  // gives column 0 and x 9 gives column 1.
  int col = (x + charWidth / 2 - 4) / (charWidth + 1);
  int row = (y - 4) / (charHeight + 6);
  return Locate(col, row, out, true);
}

// Adds the node at the end when before is null. The list owns the node from here on, and the node
// must not be linked anywhere already.
void CCaptionText::InsertBefore(CCaptionElement* node, CCaptionElement* before) {
  if (!before) {
    node->prev = tail;
    node->next = nullptr;
    if (tail) tail->next = node;
    else head = node;
    tail = node;
    return;
  }
  node->next = before;
  node->prev = before->prev;
  if (before->prev) before->prev->next = node;
  else head = node;
  before->prev = node;
}

// Takes the node out without freeing it, so the caller has to insert it again or delete it.
void CCaptionText::Unlink(CCaptionElement* node) {
  if (node->prev) node->prev->next = node->next;
  else head = node->next;
  if (node->next) node->next->prev = node->prev;
  else tail = node->prev;
  node->prev = node->next = nullptr;
}

void CCaptionText::Remove(CCaptionElement* node) {
  Unlink(node);
  delete node;
}

// Puts the elements into an order that nests well and removes those without effect. Only elements
// whose type is in mask are examined; the others stay, with whatever span they had.
void CCaptionText::NormalizeElements(std::uint32_t mask) {
  std::vector<CCaptionElement*> nodes;
  for (CCaptionElement* n = head; n; n = n->next) nodes.push_back(n);
  // Only the node at hand is ever removed, so the snapshot stays valid.
  for (CCaptionElement* n : nodes) {
    if (n->IsLineBreak()) {
      CCaptionElement* first = n;
      while (first->prev && first->prev->IsElement()) first = first->prev;
      // Moves the break ahead of the elements directly before it, so that they open on the line
      // whose text they affect.
      if (first != n) {
        Unlink(n);
        InsertBefore(n, first);
      }
      continue;
    }
    if (n->IsChar() || !(n->Type() & mask)) continue;
    auto* link = dynamic_cast<CLinkElement*>(n);
    if (link && !link->HasValidTarget()) {
      // Its text becomes plain text, link colour mark included.
      for (CCaptionElement* c = n->next; c && !dynamic_cast<CLinkElement*>(c); c = c->next)
        c->flags &= ~(CA_LINK | CA_LINKCOLOR);
      Remove(n);
      continue;
    }
    int count = 0;
    ForEachCovered(n, [&](CCaptionElement*) { ++count; });
    if (count == 0) {
      Remove(n);
      continue;
    }
    // Nodes are visited from front to back, so the examined elements ahead of this one have their
    // spans by the time it is compared with them.
    n->span = count;
    CCaptionElement* before = n;
    while (before->prev && before->prev->IsElement() && before->prev->span < count) before = before->prev;
    // The element with the wider reach must open first: an underline over 3 characters followed by
    // a colour over 5 swaps places with it. Equal spans keep their order.
    if (before != n) {
      Unlink(n);
      InsertBefore(n, before);
    }
  }
}

// Adds colour, underline and reverse elements where a character's attributes differ from those
// before it. New nodes go before the current one, so the walk does not meet them. current is the
// colour in force; setting it to kNoColour forces a fresh decision at the next coloured character.
void CCaptionText::InsertAttributeElements(Colour defaultColour, bool documentForm) {
  Colour current = defaultColour;
  std::uint32_t prevFlags = 0;
  for (CCaptionElement* n = head; n; n = n->next) {
    if (!n->IsChar()) {
      bool linkNode = n->IsElement() ? n->Type() == CA_LINK : (n->flags & CA_LINK) != 0;
      if ((prevFlags & CA_LINKCOLOR) && linkNode) current = kNoColour;
      continue;
    }
    if (n->colour != kNoColour) {
      if ((n->flags & CA_LINKCOLOR) != (prevFlags & CA_LINKCOLOR)) current = kNoColour;
      bool plainLinkText = (n->flags & CA_LINK) && !(n->flags & CA_LINKCOLOR);
      // A project keeps the colour of link text too: its own element starts
      // where link text starts and ends, or the colour before it would be lost.
      bool prevPlainLinkText = (prevFlags & CA_LINK) && !(prevFlags & CA_LINKCOLOR);
      if (documentForm && plainLinkText != prevPlainLinkText) current = kNoColour;
      if ((documentForm || !plainLinkText) && n->colour != current) {
        current = n->colour;
        // Text in the default colour needs no element, unless it is marked CA_LINKCOLOR.
        if (!(n->colour == defaultColour && !(n->flags & CA_LINKCOLOR))) {
          std::uint32_t mod = (n->flags & CA_LINKCOLOR) ? CA_LINKCOLOR : (n->flags & CA_LINK) ? CA_ALTCOLOR : 0;
          InsertBefore(new CFontElement(n->colour, mod), n);
        }
      }
    }
    // Only the first character of an underlined stretch gets an element. Its end needs no node,
    // because the first character without the bit ends the reach.
    if ((n->flags & CA_UNDERLINE) && !(prevFlags & CA_UNDERLINE)) InsertBefore(new CUnderlineElement, n);
    if ((n->flags & CA_REVERSE) && !(prevFlags & CA_REVERSE)) InsertBefore(new CReverseElement, n);
    prevFlags = n->flags;
  }
}

// Returns sorted times in milliseconds without duplicates, the caption's own begin and end among
// them.
std::vector<int> CCaptionText::ChangeTimes() const {
  long long b = MsOfFrame(begin), e = MsOfFrame(end);
  std::vector<long long> t{b, e};
  if (Scrolls()) {
    for (long long k = b + scrollDelay; k < e && t.size() < static_cast<size_t>(kMaxChangeTimes); k += scrollSpeed)
      t.push_back(k);
  }
  // One cursor runs through all the elements in list order, which is how a wait delays those
  // behind it.
  long long cursor = b;
  for (CCaptionElement* n = head; n; n = n->next) {
    if (n->IsElement()) n->ChangeTimes(cursor, e, &t);
  }
  // The elements add their times in list order, and unique removes only equal neighbours, so the
  // sort has to come first.
  std::sort(t.begin(), t.end());
  t.erase(std::unique(t.begin(), t.end()), t.end());
  while (t.size() > 2 && t.back() > e) t.pop_back();
  std::vector<int> out;
  out.reserve(t.size());
  for (long long v : t) out.push_back(static_cast<int>(std::clamp<long long>(v, INT_MIN, INT_MAX)));
  return out;
}

// Rewrites this caption in place into a still of how it looks at fromMs, valid until toMs.
// Scrolling becomes blanks, line breaks or removed characters, and each element writes its effect
// into the text. The animated form is lost, so a caller that still needs it has to work on a copy.
void CCaptionText::MaterializeAt(int fromMs, int toMs) {
  int beginMs = FramesToMs(begin);
  int rel = static_cast<int>(std::clamp<long long>(static_cast<long long>(fromMs) - beginMs, INT_MIN, INT_MAX));
  int remaining =
      static_cast<int>(std::clamp<long long>(static_cast<long long>(FramesToMs(end)) - beginMs, INT_MIN, INT_MAX));

  int colShift = 0, rowShift = 0;
  if (Scrolls()) {
    // Worked out before the walk, because waits lower rel on the way. With a delay of 500 and a
    // speed of 200, rel 1100 gives 3 steps.
    long long steps = (static_cast<long long>(rel) - scrollDelay) / scrollSpeed;
    if (steps > 0) {
      // A shift past the whole text shows the same as the text's own size.
      int lines = 1, longest = 0, len = 0;
      for (CCaptionElement* n = head; n; n = n->next) {
        if (StartsLine(n, len)) {
          ++lines;
          len = 0;
        }
        len += n->byteCount;
        longest = std::max(longest, len);
      }
      // Direction 0 moves the text left by cutting columns, 1 right by adding blanks, 2 up by
      // dropping lines and 3 down by putting line breaks in front.
      switch (scrollDirection) {
        case 0: colShift = -static_cast<int>(std::min<long long>(steps, longest)); break;
        // Past a whole line of blanks the text is off the screen whatever the shift.
        case 1: colShift = static_cast<int>(std::min<long long>(steps, std::max(columns, 1))); break;
        case 2: rowShift = -static_cast<int>(std::min<long long>(steps, lines)); break;
        case 3:
          for (long long k = 0; k < std::min<long long>(steps, rows); ++k)
            InsertBefore(new CCaptionElement(10, 0, 0), head);
          break;
        default: break;
      }
    }
  }

  // Lines to be dropped at the top are walked as well, so they are added to the rows: with 2 rows
  // and a shift up by 1, three lines are visited and two remain.
  int visibleRows = rows + (rowShift < 0 ? -rowShift : rowShift);
  int cut = -colShift;  // columns removed at the left
  int dropLines = -rowShift;
  int line = 0, column = 0;
  auto insertBlanks = [&](CCaptionElement* before) {
    if (colShift <= 0) return;
    int k = colShift;
    // An odd shift starts with one single-byte space and the rest are full-width ones: a shift of
    // 5 becomes one single and two double blanks.
    if (k % 2) {
      InsertBefore(new CCaptionElement(0x20, 0, 1), before);
      --k;
    }
    for (; k > 0; k -= 2) InsertBefore(new CCaptionElement(0x81, 0x40, 2), before);
  };
  bool stopped = false;
  CCaptionElement* n = head;
  insertBlanks(n);
  while (n) {
    CCaptionElement* following = n->next;
    // Tested before the node is placed, so that a character which wraps is counted on its new
    // line.
    if (n->IsLineBreak() || (n->IsChar() && wrap && column + n->byteCount > columns)) {
      bool endedDropped = line < dropLines;
      ++line;
      column = 0;
      if (line >= visibleRows) {
        stopped = true;
        break;
      }
      if (n->IsLineBreak()) {
        // A dropped line takes its break with it, or an empty line would stay at the top. A line
        // ended by wrapping has no break to remove.
        if (endedDropped) Remove(n);
        insertBlanks(following);
        n = following;
        continue;
      }
      insertBlanks(n);
    }
    if (n->IsChar()) {
      int width = n->byteCount;
      if (line < dropLines) {
        Remove(n);
      } else if (column < cut) {
        // The cut runs through the middle of this double-byte character, so its right half stays
        // as a single space and the columns after it do not move.
        if (width == 2 && column + 1 == cut) {
          n->character[0] = 0x20;
          n->character[1] = 0;
          n->byteCount = 1;
        } else {
          Remove(n);
        }
      }
      // Counts the width from before the cut, so lines still wrap where they did in the unshifted
      // text.
      column += width;
    } else if (n->IsElement()) {
      if (!n->ApplyAt(rel, remaining)) {
        stopped = true;
        n = following;
        break;
      }
    }
    n = following;
  }
  if (stopped) {
    while (n) {
      CCaptionElement* following = n->next;
      // Elements are kept because they may still cover text before this point; those left with
      // none go in NormalizeElements.
      if (!n->IsElement()) Remove(n);
      n = following;
    }
  }
  scroll = false;
  begin = MsToFrames(fromMs);
  end = MsToFrames(toMs);
  // Must come last: only now have the effects cleared their bits and the hidden text been removed,
  // so that elements without text can be recognised.
  NormalizeElements(0xFFFF);
}

// ---- sorted pointer arrays -------------------------------------------------

CSortedPtrArray::~CSortedPtrArray() { std::free(items); }

// Binary search that returns a matching index or else the place where the key belongs. The array
// must already be sorted by the same mode, and among equal items any one may be returned.
int CSortedPtrArray::Search(const void* key, int mode) const {
  int lo = 0, hi = count;
  while (lo < hi) {
    int mid = (lo + hi) / 2;
    int r = Compare(items[mid], key, mode);
    if (r == 0) return mid;
    if (r < 0) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

int CSortedPtrArray::Find(const void* key, int mode) const {
  int i = Search(key, mode);
  return i < count && Compare(items[i], key, mode) == 0 ? i : -1;
}

// Asking for no more than the present capacity doubles it: at capacity 8, n 8 gives 16 and n 20
// gives 20. If the allocation fails, the old block and its items stay valid.
bool CSortedPtrArray::Reserve(int n) {
  int want;
  if (capacity == 0) want = n == 0 ? 256 : n;
  else if (n <= capacity) want = capacity * 2;
  else want = n;
  void* grown = std::realloc(items, sizeof(void*) * static_cast<size_t>(want));
  if (!grown) return false;
  items = static_cast<void**>(grown);
  capacity = want;
  return true;
}

// An index outside the array is pulled to the nearer end. On false the item was not stored and
// still belongs to the caller.
bool CSortedPtrArray::InsertAt(int index, void* item) {
  if (count == capacity && !Reserve(capacity == 0 ? 256 : capacity)) return false;
  if (index < 0) index = 0;
  if (index >= count) index = count;
  std::memmove(items + index + 1, items + index, sizeof(void*) * static_cast<size_t>(count - index));
  items[index] = item;
  ++count;
  return true;
}

// An insertion sort that finds each place by binary search. Afterwards lookups work for this mode
// only.
void CSortedPtrArray::Resort(int mode) {
  for (int i = 1; i < count; ++i) {
    void* item = items[i];
    int saved = count;
    // Shortened for the moment so that Search sees just the part already sorted.
    count = i;
    int at = Search(item, mode);
    count = saved;
    std::memmove(items + at + 1, items + at, sizeof(void*) * static_cast<size_t>(i - at));
    items[at] = item;
  }
}

CColorCountArray::~CColorCountArray() {
  if (ownsItems)
    for (int i = 0; i < count; ++i) DeleteItem(items[i]);
  count = 0;
}

// Mode 0 sorts by rising colour. Mode 1 puts the higher count first: an item with 5 against a key
// with 3 gives -1.
int CColorCountArray::Compare(const void* item, const void* key, int mode) const {
  auto* a = static_cast<const ColorCount*>(item);
  auto* k = static_cast<const ColorCount*>(key);
  if (mode == 0) return a->colour < k->colour ? -1 : a->colour > k->colour ? 1 : 0;
  return k->count < a->count ? -1 : k->count > a->count ? 1 : 0;
}

// Raises the count of a known colour or adds a record starting at 1. The array has to be in colour
// order for the search to find it.
void CColorCountArray::Add(Colour c) {
  ColorCount key{c, 0};
  int i = Find(&key, 0);
  if (i >= 0) {
    ++static_cast<ColorCount*>(items[i])->count;
    return;
  }
  auto* rec = new ColorCount{c, 1};
  if (!InsertSorted(rec, 0)) delete rec;
}

// Returns kNoColour when nothing was counted. It leaves the array sorted by count, so Resort(0) is
// needed before another Add.
Colour CColorCountArray::MostFrequent() {
  if (count == 0) return kNoColour;
  Resort(1);
  return static_cast<ColorCount*>(items[0])->colour;
}

}  // namespace scriblet
