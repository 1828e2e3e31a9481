/*
 * Edits a caption kept as a linked chain of characters, line breaks and effect elements. The caret
 * and the selection anchor are cell positions, turned into nodes by walking the chain, while the
 * selection itself is a flag on each node with hasSelection_ as its summary. An effect is an
 * element in the chain plus a bit on the characters it reaches, so edits have to keep both in
 * step. Typed text takes its flags and colour from pending values, which are read again from the
 * caret after a move or a deletion. Listeners hear of edits and selection changes through Post.
 */
#include "scriblet/caption_editor.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "platform/codepage.h"

namespace scriblet {

namespace {

// Shared by the whole process, and atomic so that a reader and a writer on different threads do
// not race.
std::atomic<bool> g_english{true};

// Reading order: the row decides first, so {19, 0} comes before {0, 1}.
bool Before(TextPosition a, TextPosition b) { return a.row < b.row || (a.row == b.row && a.column < b.column); }
bool Same(TextPosition a, TextPosition b) { return a.row == b.row && a.column == b.column; }

// The nodes the caret can stop at and a selection can mark. Effect elements are stepped over.
bool IsText(const CCaptionElement* n) { return n->IsChar() || n->IsLineBreak(); }
bool Selected(const CCaptionElement* n) { return (n->flags & CA_SELECTED) != 0; }

// A new element of an effect type, or null for a type without one.
CCaptionElement* NewElement(std::uint32_t type) {
  // The caller owns the result until it is put into a chain. SetEffect deletes it when an element
  // already there takes the parameters instead.
  switch (type) {
    case CA_WAIT: return new CWaitElement;
    case CA_BLINK: return new CBlinkElement;
    case CA_WIPE: return new CWipeElement;
    case CA_LINK: return new CLinkElement;
    default: return nullptr;
  }
}

// The mask that takes an effect's bits off characters: a link takes its
// link-colour mark with it.
std::uint32_t EffectBits(std::uint32_t type) { return type == CA_LINK ? (CA_LINK | CA_LINKCOLOR) : type; }

}  // namespace

void SetEnglishTexts(bool english) { g_english = english; }
bool EnglishTexts() { return g_english; }

CaptionEditor::CaptionEditor() = default;

// muted_ is a depth, raised and lowered around a compound edit. It holds back only kEditChange;
// other codes go straight through.
void CaptionEditor::Post(int code) {
  // Inside one compound edit the changes are reported once, at its end.
  if (muted_ && code == kEditChange) {
    changeHeld_ = true;
    return;
  }
  // Without a listener the notice is dropped, so an editor also works without an owner.
  if (notify) notify(code);
}

// Loads a caption without telling the listener: the caret goes to the start and a lead byte still
// waiting for its trail byte is forgotten.
void CaptionEditor::SetCaption(const CCaptionText& caption) {
  caret_ = anchor_ = {};
  caption_ = caption;
  pendingLead_ = 0;
  // The selection belongs to the editor that made it, not to the copy.
  for (CCaptionElement* n = caption_.head; n; n = n->next) n->flags &= ~CA_SELECTED;
  hasSelection_ = false;
  // A grid given through SetGrid wins over the size the caption brings along; until then the
  // caption keeps its own.
  if (columns_ > 0) caption_.SetMetrics(cellWidth_, cellHeight_, columns_, rows_);
  else caption_.SetMetrics(cellWidth_, cellHeight_, caption_.columns, caption_.rows);
  pendingFlags_ = 0;
  // Reads the first character's attributes. In an empty caption the flags stay 0, and the pending
  // colour is left as it was.
  UpdatePendingAttributes(false);
}

// A columns_ above 0 also marks that a grid was set, which SetCaption and SetCellSize test.
void CaptionEditor::SetGrid(int columns, int rows) {
  columns_ = columns;
  rows_ = rows;
  caption_.SetMetrics(cellWidth_, cellHeight_, columns_, rows_);
}

void CaptionEditor::SetCellSize(int cellWidth, int cellHeight) {
  cellWidth_ = cellWidth;
  cellHeight_ = cellHeight;
  caption_.SetMetrics(cellWidth_, cellHeight_, columns_ > 0 ? columns_ : caption_.columns,
                      columns_ > 0 ? rows_ : caption_.rows);
}

// Walks from the head and counts cells, one per byte of a character. Null, or a node that is not
// in the chain, gives the end position.
TextPosition CaptionEditor::PositionOf(const CCaptionElement* node) const {
  const bool wrap = caption_.wrap && caption_.columns > 0;
  int column = 0, row = 0;
  for (const CCaptionElement* n = caption_.head; n; n = n->next) {
    // A character that does not fit moves whole to the next row: with 20 columns, a double-byte
    // one at column 19 gives 21 > 20 and lands at {0, 1}. The wrap waits for the next node, so the
    // end after exactly 20 cells is {20, 0}.
    if (!n->IsLineBreak() && wrap && column + n->byteCount > caption_.columns) {
      ++row;
      column = 0;
    }
    if (n == node) return {column, row};
    if (n->IsLineBreak()) {
      ++row;
      column = 0;
    } else {
      column += n->byteCount;
    }
  }
  return {column, row};
}

// Callers take null as the place after the last node.
CCaptionElement* CaptionEditor::NodeAt(TextPosition p) const {
  CCaptionElement* n = nullptr;
  caption_.Locate(p.column, p.row, &n, false);
  return n;
}

CCaptionElement* CaptionEditor::NodeAtCaret() const { return NodeAt(caret_); }

// Reads the character after the caret, or the last node when the caret is at the end. On a line
// break the flags become 0 but the colour stays.
void CaptionEditor::UpdatePendingAttributes(bool notifyOwner) {
  CCaptionElement* n = NodeAtCaret();
  if (!n) n = caption_.tail;
  if (n && n->IsChar()) {
    // The selection bit is masked out so that typed text does not come in selected.
    pendingFlags_ = n->flags & ~CA_SELECTED;
    pendingColour_ = n->colour;
  } else {
    pendingFlags_ = 0;
  }
  if (notifyOwner) Post(kEditSelChange);
}

void CaptionEditor::SetCaretTo(TextPosition p) { caret_ = p; }

// An extending move keeps the anchor and selects from it to the new caret; a plain one drops the
// selection first. Both can post two selection notices, one for the range and one for the
// attributes at the caret.
void CaptionEditor::Move(CaretMove move, bool extend) {
  if (!extend && hasSelection_) ClearSelection(true);
  // The anchor must be taken before the caret moves, since it is the fixed end of the new range.
  if (extend && !hasSelection_) anchor_ = caret_;
  CCaptionElement* at = NodeAtCaret();
  switch (move) {
    case CaretMove::Left: {
      // At the end there is no node under the caret, so the search starts from the last one.
      CCaptionElement* p = at ? at->prev : caption_.tail;
      while (p && !IsText(p)) p = p->prev;
      // With no text before the caret it stays put, which is how Backspace knows there is nothing
      // to delete.
      if (p) SetCaretTo(PositionOf(p));
      break;
    }
    case CaretMove::Right:
      if (at) {
        CCaptionElement* n = at->next;
        while (n && !IsText(n)) n = n->next;
        // After the last text node n is null, and PositionOf turns that into the end position.
        SetCaretTo(PositionOf(n));
      }
      break;
    case CaretMove::Up:
    case CaretMove::PageUp: {
      if (caret_.row == 0) break;
      // A page is three rows, stopped at row 0: from row 2, PageUp goes to 0 and not to -1.
      int row = move == CaretMove::Up ? caret_.row - 1 : std::max(0, caret_.row - 3);
      SetCaretTo(caption_.Locate(caret_.column, row, nullptr, false));
      break;
    }
    case CaretMove::Down:
    case CaretMove::PageDown: {
      int row = caret_.row + (move == CaretMove::Down ? 1 : 3);
      // The row asked for may lie below the text. The caret takes the position Locate answers
      // with, not the one requested.
      SetCaretTo(caption_.Locate(caret_.column, row, nullptr, false));
      break;
    }
    case CaretMove::Home: SetCaretTo({0, 0}); break;
    case CaretMove::End: SetCaretTo(PositionOf(nullptr)); break;
  }
  if (extend) SelectRange(anchor_, caret_, true);
  UpdatePendingAttributes(true);
}

void CaptionEditor::Backspace() {
  if (hasSelection_) {
    Delete();
    return;
  }
  // Steps left and deletes the character now under the caret. An unchanged caret means the start
  // of the text; deleting there would take the character after it.
  TextPosition before = caret_;
  Move(CaretMove::Left, false);
  if (!Same(before, caret_)) Delete();
}

// Finds the first of the effect elements standing directly before a node: for b in "a[W][B]b" that
// is [W]. Without such elements the node itself comes back, null included.
CCaptionElement* CaptionEditor::RunStart(CCaptionElement* node) const {
  CCaptionElement* p = node ? node->prev : caption_.tail;
  CCaptionElement* start = node;
  while (p && p->IsElement()) {
    start = p;
    p = p->prev;
  }
  return start;
}

void CaptionEditor::OnChar(unsigned char byte) {
  unsigned char b1 = byte, b2 = 0;
  // Tested before anything else, because the trail byte of a double-byte character may also be a
  // valid lead byte or an ASCII code.
  if (pendingLead_) {
    b1 = pendingLead_;
    b2 = byte;
    pendingLead_ = 0;
  } else if (vy::isCp932LeadByte(byte)) {
    // Nothing changes yet: the selection, too, is replaced only when the character is complete.
    pendingLead_ = byte;
    return;
  } else if (byte < 32 && byte != 10) {
    // Control bytes other than line feed are dropped, so a carriage return and line feed pair
    // gives one line break.
    return;
  }
  if (hasSelection_) Delete();
  InsertChar(b1, b2);
}

void CaptionEditor::InsertChar(unsigned char b1, unsigned char b2) {
  // The number of cells the character takes. A line break takes none, and it is the only control
  // code let through.
  const int count = b2 ? 2 : (b1 < 32 ? 0 : 1);
  if (count == 0 && b1 != 10) return;
  auto* node = new CCaptionElement(b1, b2, count, pendingFlags_ & ~CA_SELECTED, pendingColour_);
  CCaptionElement* at = NodeAtCaret();
  if (node->IsLineBreak()) {
    // The break goes in front of the elements before the next character, so they stay next to the
    // character they open.
    caption_.InsertBefore(node, RunStart(at));
  } else {
    // A character goes behind those elements and so comes under their effect, matching the flags
    // it took from the caret.
    caption_.InsertBefore(node, at);
    // A wait belongs to the one character right after its element. The new character now stands
    // there, so the old one gives up the mark.
    if ((node->flags & CA_WAIT) && at && at->IsChar() && (at->flags & CA_WAIT)) at->flags &= ~CA_WAIT;
  }
  if (node->IsLineBreak()) {
    caret_ = {0, caret_.row + 1};
  } else {
    caret_.column += count;
    // The caret follows the wrap by arithmetic. With 20 columns, 18 + 2 = 20 becomes column 0 of
    // the next row.
    if (caption_.wrap && columns_ > 0 && caret_.column >= columns_) {
      caret_.column -= columns_;
      ++caret_.row;
      // From column 19 the sum is 21, which leaves 1. The character wrapped whole into cells 0 and
      // 1, so the caret belongs at 2.
      if (count == 2 && caret_.column == 1) caret_.column = 2;
    }
  }
  caption_.Layout();
  Post(kEditChange);
}

void CaptionEditor::Paste(const std::string& bytes) {
  // Going through OnChar pairs the bytes and drops carriage returns as in typing, and posts one
  // change for each character.
  for (unsigned char c : bytes) OnChar(c);
}

std::string CaptionEditor::SelectedText() const {
  std::string out;
  for (const CCaptionElement* n = caption_.head; n; n = n->next) {
    if (!Selected(n)) continue;
    // byteCount gives the length, as the character bytes are not treated as a terminated string.
    if (n->IsChar()) out.append(reinterpret_cast<const char*>(n->character), static_cast<size_t>(n->byteCount));
    else if (n->IsLineBreak()) out += '\n';
  }
  return out;
}

// Takes out the elements directly before `at` (the node after the removed
// text, null for the end) that no longer open anything.
void CaptionEditor::CleanElementsBefore(CCaptionElement* at) {
  CCaptionElement* e = at ? at->prev : caption_.tail;
  while (e && e->IsElement()) {
    // Read before e may be removed.
    CCaptionElement* prev = e->prev;
    const std::uint32_t bits = e->Type();
    const CCaptionElement* ch = e->next;
    bool sameBetween = false;
    // Looks for the character the element would open, passing line breaks and other elements. A
    // later element with equal flags makes this one redundant.
    while (ch && !ch->IsChar()) {
      if (ch->IsElement() && ch->flags == e->flags) sameBetween = true;
      ch = ch->next;
    }
    // After "bc" goes from "a[B]bcd" with a plain d, [B] opens nothing and is dropped. Had d
    // carried the blink bit, it would stay.
    bool drop = !ch || sameBetween || (bits != 0 && !(ch->flags & bits));
    if (drop) caption_.Remove(e);
    e = prev;
  }
}

// Takes out the selection, or else the node at the caret, then posts a change followed by a
// selection notice.
void CaptionEditor::Delete() {
  CCaptionElement* point = nullptr;
  bool removed = false;
  if (hasSelection_) {
    CCaptionElement* n = caption_.head;
    while (n) {
      CCaptionElement* next = n->next;
      if (IsText(n) && Selected(n)) {
        // Overwritten at each removal, so it ends as the node behind the last one removed.
        point = next;
        caption_.Remove(n);
        removed = true;
      }
      n = next;
    }
    hasSelection_ = false;
    // Selected text is one run: what followed its last node is the new caret.
    while (point && point->IsElement()) point = point->next;
    caret_ = anchor_ = PositionOf(point);
    if (removed) CleanElementsBefore(point);
  } else {
    CCaptionElement* at = NodeAtCaret();
    // At the end there is nothing to delete, and no notice is posted.
    if (!at) return;
    point = at->next;
    caption_.Remove(at);
    removed = true;
    CleanElementsBefore(point);
  }
  caption_.Layout();
  Post(kEditChange);
  UpdatePendingAttributes(true);
}

// Marks the text from a up to but not including b, in either order, and unmarks the rest. Caret
// and anchor are left alone, so callers set those themselves.
void CaptionEditor::SelectRange(TextPosition a, TextPosition b, bool notifyOwner) {
  if (Before(b, a)) std::swap(a, b);
  const bool wrap = caption_.wrap && caption_.columns > 0;
  bool any = false;
  int column = 0, row = 0;
  for (CCaptionElement* n = caption_.head; n; n = n->next) {
    // Must wrap exactly as PositionOf does, or the marked nodes would not match the caret
    // positions passed in.
    if (!n->IsLineBreak() && wrap && column + n->byteCount > caption_.columns) {
      ++row;
      column = 0;
    }
    if (IsText(n)) {
      TextPosition p{column, row};
      // Half open: {1, 0} to {3, 0} in "abcd" marks b and c. Equal ends mark nothing and leave
      // hasSelection_ false.
      bool in = !Before(p, a) && Before(p, b);
      if (in) n->flags |= CA_SELECTED;
      else n->flags &= ~CA_SELECTED;
      any = any || in;
    }
    if (n->IsLineBreak()) {
      ++row;
      column = 0;
    } else {
      column += n->byteCount;
    }
  }
  hasSelection_ = any;
  if (notifyOwner) Post(kEditSelChange);
}

void CaptionEditor::ClearSelection(bool notifyOwner) {
  bool was = false;
  for (CCaptionElement* n = caption_.head; n; n = n->next) {
    // Judged by the node flags, so a notice is posted only if something was really marked.
    was = was || Selected(n);
    n->flags &= ~CA_SELECTED;
  }
  hasSelection_ = false;
  if (was && notifyOwner) Post(kEditSelChange);
}

// The end is exclusive, so it lies far beyond the last row.
void CaptionEditor::SelectAll() { SelectRange({0, 0}, {32767, 32767}, true); }

void CaptionEditor::Click(int x, int y, bool extend) {
  TextPosition p = caption_.HitTest(x, y, nullptr);
  // Kept for EndClick, which compares it with the final caret to decide whether there is anything
  // to report.
  clickCaret_ = caret_;
  clickCleared_ = false;
  if (extend) {
    if (!hasSelection_) anchor_ = caret_;
    caret_ = p;
    SelectRange(anchor_, caret_, true);
  } else {
    // Read before ClearSelection resets it. The clearing is silent, and EndClick reports it.
    clickCleared_ = hasSelection_;
    ClearSelection(false);
    caret_ = anchor_ = p;
  }
}

bool CaptionEditor::DragTo(int x, int y) {
  TextPosition p = caption_.HitTest(x, y, nullptr);
  // Movement inside one cell changes nothing, so the range is not rebuilt and no notice goes out.
  if (Same(p, caret_)) return false;
  caret_ = p;
  SelectRange(anchor_, caret_, true);
  return true;
}

void CaptionEditor::EndClick() {
  // Gives one notice at most: a moved caret already covers a dropped selection, which is reported
  // alone only if the caret stayed.
  if (!Same(clickCaret_, caret_)) UpdatePendingAttributes(true);
  else if (clickCleared_) Post(kEditSelChange);
  clickCleared_ = false;
}

// Replaces the bits in mask by those of value and keeps the others; value 0 clears them. Pending
// flags follow too, without a notice of their own.
void CaptionEditor::ApplyAttributes(std::uint32_t value, std::uint32_t mask) {
  mask &= ~CA_SELECTED;
  bool changed = false;
  if (hasSelection_) {
    for (CCaptionElement* n = caption_.head; n; n = n->next) {
      if (!IsText(n) || !Selected(n)) continue;
      std::uint32_t f = (n->flags & ~mask) | (value & mask);
      if (f != n->flags) {
        n->flags = f;
        changed = true;
      }
    }
  }
  pendingFlags_ = (pendingFlags_ & ~mask) | (value & mask);
  if (changed) Post(kEditChange);
}

const CCaptionElement* CaptionEditor::FirstSelectedCharacter() const {
  for (const CCaptionElement* n = caption_.head; n; n = n->next)
    if (n->IsChar() && Selected(n)) return n;
  return nullptr;
}

// The element of `type` whose effect reaches the character `ch`: found
// walking back over the characters that carry the bit (a wait element only
// in the run directly before the character).
CCaptionElement* CaptionEditor::ElementCovering(const CCaptionElement* ch, std::uint32_t type) const {
  // The bit on the character decides first; an element without it does not count as covering.
  if (!ch || !(ch->flags & type)) return nullptr;
  for (CCaptionElement* p = ch->prev; p; p = p->prev) {
    if (p->IsElement()) {
      if (p->Type() == type) return p;
      continue;
    }
    // Effects run on over line breaks.
    if (p->IsLineBreak()) continue;
    // For a blink on b and c in "a[B]bcd", the walk from c passes b and finds [B]. A wait stops at
    // the first character it meets.
    if (type == CA_WAIT || !(p->flags & type)) return nullptr;
  }
  return nullptr;
}

int CaptionEditor::GetEffectParams(std::uint32_t type, void* buffer, int size) const {
  const CCaptionElement* ch = nullptr;
  for (const CCaptionElement* n = caption_.head; n; n = n->next)
    if (n->IsChar() && Selected(n) && (n->flags & type)) {
      ch = n;
      break;
    }
  // With no selected character carrying the effect, the one at the caret is asked.
  if (!ch) ch = NodeAtCaret();
  const CCaptionElement* e = ElementCovering(ch, type);
  return e ? e->GetParams(buffer, size) : 0;
}

std::string CaptionEditor::LinkTarget() const {
  // Called twice: with no buffer to learn the size, then to fetch the bytes.
  int size = GetEffectParams(CA_LINK, nullptr, 0);
  if (size <= 0) return {};
  std::vector<char> buf(static_cast<size_t>(size));
  GetEffectParams(CA_LINK, buf.data(), size);
  // The parameters may include a terminator. The text ends there, or at the end of the buffer if
  // there is none.
  return std::string(buf.data(), strnlen(buf.data(), buf.size()));
}

bool CaptionEditor::HasLinkElement() {
  // This query can alter the chain, so SetEffect makes it before looking up any nodes.
  caption_.NormalizeElements(CA_LINK);
  for (const CCaptionElement* n = caption_.head; n; n = n->next)
    if (n->IsElement() && n->Type() == CA_LINK) return true;
  return false;
}

std::uint32_t CaptionEditor::GetSelectionAttributes(std::uint32_t* mixed) const {
  if (!hasSelection_) {
    if (mixed) *mixed = 0;
    return pendingFlags_;
  }
  std::uint32_t orFlags = 0, andFlags = ~0u;
  bool any = false;
  for (const CCaptionElement* n = caption_.head; n; n = n->next) {
    if (!n->IsChar() || !Selected(n)) continue;
    orFlags |= n->flags;
    andFlags &= n->flags;
    any = true;
  }
  // With only line breaks selected nothing was combined, so no bit may be reported as mixed.
  if (!any) andFlags = 0;
  orFlags &= ~CA_SELECTED;
  // A bit is mixed when some characters have it and others do not. The selection bit is still in
  // andFlags but gone from orFlags, so it has to be masked once more.
  if (mixed) *mixed = (orFlags ^ andFlags) & ~CA_SELECTED;
  return orFlags;
}

Colour CaptionEditor::GetSelectionColour() const {
  if (!hasSelection_) return pendingColour_;
  bool first = true;
  Colour c = kNoColour;
  for (const CCaptionElement* n = caption_.head; n; n = n->next) {
    if (!n->IsChar() || !Selected(n)) continue;
    // A separate flag marks the first character, because its own colour may be kNoColour.
    if (first) {
      c = n->colour;
      first = false;
    } else if (n->colour != c) {
      return kNoColour;
    }
  }
  return c;
}

void CaptionEditor::SetColour(Colour colour) {
  if (!hasSelection_) {
    pendingColour_ = colour;
    // Link text given a colour carries this mark along with it; the loop below does the same for
    // selected link text.
    if (pendingFlags_ & CA_LINK) pendingFlags_ |= CA_LINKCOLOR;
    return;
  }
  bool changed = false;
  for (CCaptionElement* n = caption_.head; n; n = n->next) {
    if (!IsText(n) || !Selected(n)) continue;
    std::uint32_t f = n->flags;
    if ((f & CA_LINK) && !(f & CA_LINKCOLOR)) f |= CA_LINKCOLOR;
    if (n->colour != colour || f != n->flags) {
      n->colour = colour;
      n->flags = f;
      changed = true;
    }
  }
  if (changed) Post(kEditChange);
}

// Gives each selected character its own wait element, or just the one at the caret when nothing is
// selected. At a line break or the end it does nothing.
void CaptionEditor::SetWait(const void* params, int size) {
  CCaptionElement* start = nullptr;
  if (hasSelection_) start = const_cast<CCaptionElement*>(FirstSelectedCharacter());
  else start = NodeAtCaret();
  if (!start || !start->IsChar()) return;
  for (CCaptionElement* c = start; c; c = c->next) {
    if (!c->IsChar()) continue;
    if (c != start && (!hasSelection_ || !Selected(c))) break;
    CCaptionElement* wait = nullptr;
    CCaptionElement* runStart = c;
    // The search crosses line breaks back to the previous character, so a new wait for b in "a\nb"
    // goes before the break. The nearest wait found is reused.
    for (CCaptionElement* p = c->prev; p && !p->IsChar(); p = p->prev) {
      runStart = p;
      if (!wait && p->IsElement() && p->Type() == CA_WAIT) wait = p;
    }
    if (!wait) {
      wait = new CWaitElement;
      caption_.InsertBefore(wait, runStart);
    }
    wait->SetParams(params, size);
    c->flags |= CA_WAIT;
    if (!hasSelection_) break;
  }
  Post(kEditChange);
}

void CaptionEditor::SetEffect(std::uint32_t type, const void* params, int size) {
  if (type == CA_WAIT) {
    SetWait(params, size);
    return;
  }
  CCaptionElement* proto = NewElement(type);
  if (!proto) return;
  const bool linkExists = type == CA_LINK && HasLinkElement();
  CCaptionElement* first = const_cast<CCaptionElement*>(FirstSelectedCharacter());
  if (hasSelection_ && first && !linkExists) {
    // RemoveEffect and ApplyAttributes would each post a change; muting leaves the single one
    // below.
    ++muted_;
    RemoveEffect(type);
    // Looked up afresh, as RemoveEffect has reworked the chain.
    first = const_cast<CCaptionElement*>(FirstSelectedCharacter());
    proto->SetParams(params, size);
    caption_.InsertBefore(proto, first);
    // For a link the mask also clears CA_LINKCOLOR, so a new link starts without a colour of its
    // own.
    ApplyAttributes(type, type == CA_LINK ? (CA_LINK | CA_LINKCOLOR) : type);
    --muted_;
    changeHeld_ = false;
    Post(kEditChange);
    return;
  }
  CCaptionElement* target = nullptr;
  if (linkExists) {
    // One link per caption: its target changes, wherever it stands.
    for (CCaptionElement* n = caption_.head; n && !target; n = n->next)
      if (n->IsElement() && n->Type() == CA_LINK) target = n;
  } else {
    target = ElementCovering(NodeAtCaret(), type);
  }
  if (target) {
    // The element in the chain takes the new parameters, so the unused one is freed here.
    delete proto;
    target->SetParams(params, size);
  } else {
    proto->SetParams(params, size);
    caption_.InsertBefore(proto, NodeAtCaret());
    // No character carries the bit yet; text typed at the caret will.
    pendingFlags_ |= type;
  }
  Post(kEditChange);
}

void CaptionEditor::RemoveEffect(std::uint32_t type) {
  const std::uint32_t keep = ~EffectBits(type);
  bool changed = false;
  // Without a selection only a wait is taken from existing text. Other effects just stop applying
  // to what is typed next.
  if (!hasSelection_) {
    if (type == CA_WAIT) {
      CCaptionElement* at = NodeAtCaret();
      if (at && at->IsChar()) {
        for (CCaptionElement* p = at->prev; p && !p->IsChar();) {
          CCaptionElement* prev = p->prev;
          if (p->IsElement() && p->Type() == CA_WAIT) {
            caption_.Remove(p);
            changed = true;
          }
          p = prev;
        }
        if (at->flags & CA_WAIT) {
          at->flags &= ~CA_WAIT;
          changed = true;
        }
      }
    }
    pendingFlags_ &= keep;
    if (changed) Post(kEditChange);
    return;
  }
  CCaptionElement* first = const_cast<CCaptionElement*>(FirstSelectedCharacter());
  if (!first) {
    pendingFlags_ &= keep;
    return;
  }
  CCaptionElement* kept = nullptr;
  // A copy of the covering element can reopen the effect behind the selection: taking b out of
  // blinking "[B]abcd" gives "[B]ab[B]cd". A link is not copied, which keeps it to one element.
  if ((first->flags & type) && type != CA_LINK) {
    if (CCaptionElement* cover = ElementCovering(first, type)) kept = cover->Clone();
  }
  CCaptionElement* n = RunStart(first);
  bool passedFirst = false;
  while (n) {
    CCaptionElement* next = n->next;
    if (n == first) passedFirst = true;
    if (n->IsElement()) {
      if (n->Type() == type) {
        // A later element replaces the one held, since it is the one in force from here on. It is
        // unlinked rather than removed so that it can be put back.
        delete kept;
        caption_.Unlink(n);
        kept = n;
        changed = true;
      }
    } else if (Selected(n)) {
      if (n->flags & ~keep) changed = true;
      n->flags &= keep;
    } else if (n->IsChar() && passedFirst) {
      if (kept) {
        if (n->flags & type) caption_.InsertBefore(kept, n);
        else delete kept;
        // The chain owns the element now, so it must not reach the delete after the loop.
        kept = nullptr;
        break;
      }
      // With no element to reopen the effect, the characters behind lose the bit up to the first
      // without it. Taking b out of the link "[L]abcd" thus leaves only a linked.
      if (!(n->flags & type)) break;
      n->flags &= keep;
      changed = true;
    }
    n = next;
  }
  // Still held when no unselected character followed the selection.
  delete kept;
  pendingFlags_ &= keep;
  if (changed) Post(kEditChange);
}

}  // namespace scriblet
