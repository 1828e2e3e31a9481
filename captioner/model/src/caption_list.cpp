/*
 * Keeps captions in frame order on one timeline, where empty captions serve as the gaps between
 * those with text. Place puts a caption in by cutting it out of a gap, and Insert maps its outcome
 * to an index. Delete takes a caption out and relies on Repair to fill the hole and join gaps that
 * now touch; Replace is a Delete followed by an Insert, with the old caption held back in case the
 * new one is refused. CanInsert, CanPlace and ClampRange only answer what would fit. textCount_
 * counts the captions with text and is checked against textLimit_.
 */
#include "scriblet/caption_list.h"

#include <algorithm>

namespace scriblet {

std::unique_ptr<CCaptionText> CaptionList::MakeGap(int begin, int end) const {
  auto g = std::make_unique<CCaptionText>();
  g->begin = begin;
  g->end = end;
  return g;
}

// Takes ownership of c only when it returns Placed; on Refused or Full the caller still holds the
// caption and *index is left as it was.
CaptionList::Placement CaptionList::Place(std::unique_ptr<CCaptionText>& c, int* index) {
  if (!c || c->begin < 0 || c->begin >= c->end) return Placement::Refused;
  if (textCount_ >= textLimit_) return Placement::Full;
  bool text = c->HasText();
  auto at = [&](size_t i) -> CCaptionText& { return *captions_[i]; };
  size_t pos;
  if (captions_.empty()) {
    pos = 0;
    captions_.push_back(std::move(c));
  } else {
    // Ends are exclusive: a caption that ends at frame 30 is skipped for one that begins at 30.
    size_t g = 0;
    while (g < captions_.size() && at(g).end <= c->begin) ++g;
    if (g == captions_.size()) {
      CCaptionText& last = *captions_.back();
      // An empty caption may only follow a caption with text directly; any
      // other place would leave two gaps side by side.
      if (!text && (!last.HasText() || last.end != c->begin)) return Placement::Refused;
      if (last.end < c->begin) {
        if (last.HasText()) captions_.push_back(MakeGap(last.end, c->begin));
        else last.end = c->begin;
      }
      pos = captions_.size();
      captions_.push_back(std::move(c));
      if (text) ++textCount_;
      if (index) *index = static_cast<int>(pos);
      return Placement::Placed;
    }
    CCaptionText& G = at(g);
    if (G.HasText()) return Placement::Refused;
    // A caption longer than the gap is accepted only when that gap is the last entry, since
    // nothing behind it can be overlapped.
    if (G.end < c->end && g + 1 != captions_.size()) return Placement::Refused;
    if (!text && (G.begin != c->begin || G.end != c->end)) return Placement::Refused;
    // Copied now because c is empty after the move below, while its range is still needed to trim
    // the gap.
    int cEnd = c->end, cBegin = c->begin;
    // Splits the gap around the caption: placing 30-50 into a gap of 0-100 leaves a gap 0-30, the
    // caption, and the old gap cut down to 50-100. A side with no frames left gets no gap.
    if (G.begin < cBegin) {
      captions_.insert(captions_.begin() + static_cast<long>(g), MakeGap(G.begin, cBegin));
      ++g;
    }
    pos = g;
    captions_.insert(captions_.begin() + static_cast<long>(g), std::move(c));
    CCaptionText& gap = at(g + 1);
    if (cEnd >= gap.end) captions_.erase(captions_.begin() + static_cast<long>(g + 1));
    else gap.begin = cEnd;
  }
  if (text) ++textCount_;
  modified_ = true;
  Tell(kHintCaptionsChanged);
  if (index) *index = static_cast<int>(pos);
  return Placement::Placed;
}

// A null c asks for a Repair only. Since 0 is also the answer for a full list, a caller has to
// look at whether c was emptied to know that it went in.
int CaptionList::Insert(std::unique_ptr<CCaptionText>& c) {
  if (!c) {
    Repair();
    return 0;
  }
  int index = -1;
  switch (Place(c, &index)) {
    case Placement::Placed: return index;
    case Placement::Full: return 0;
    case Placement::Refused: return -1;
  }
  return -1;
}

// Walks the list with p as the frame covered so far and pending as the gap just passed, if any.
// Texts at 0-10 and 30-40 on a length of 50 come out with gaps 10-30 and 40-50 added.
void CaptionList::Repair() {
  int p = 0;
  CCaptionText* pending = nullptr;
  for (size_t i = 0; i < captions_.size();) {
    CCaptionText& c = *captions_[i];
    if (c.HasText()) {
      if (c.begin > p) {
        if (pending) {
          pending->end = c.begin;
        } else {
          captions_.insert(captions_.begin() + static_cast<long>(i), MakeGap(p, c.begin));
          ++i;
        }
      }
      p = captions_[i]->end;
      pending = nullptr;
      ++i;
    } else if (pending) {
      // Two gaps in a row become one: the first is stretched and the second erased. The index
      // stays put because the next entry moves into this slot.
      pending->end = c.end;
      p = c.end;
      captions_.erase(captions_.begin() + static_cast<long>(i));
    } else {
      pending = &c;
      if (c.begin > p) c.begin = p;
      p = c.end;
      ++i;
    }
  }
  if (p < length_) {
    if (pending) pending->end = length_;
    else captions_.push_back(MakeGap(p, length_));
  }
}

// With detach the caption goes to the caller and modified_ is left alone; without it the caption
// is destroyed.
bool CaptionList::Delete(int index, std::unique_ptr<CCaptionText>* detach) {
  if (!HasText(index)) return false;
  std::unique_ptr<CCaptionText> c = std::move(captions_[static_cast<size_t>(index)]);
  captions_.erase(captions_.begin() + index);
  --textCount_;
  if (detach) {
    *detach = std::move(c);
  } else {
    c.reset();
    modified_ = true;
  }
  Repair();
  Tell(kHintCaptionsChanged);
  return true;
}

int CaptionList::Replace(int index, std::unique_ptr<CCaptionText>& c) {
  std::unique_ptr<CCaptionText> old;
  // The old caption has to leave first, so that its frames and its place in the count are free for
  // the new one.
  if (!Delete(index, &old)) return -1;
  int r = Insert(c);
  if (r >= 0 && !c) {
    old.reset();
    modified_ = true;
  } else {
    Insert(old);
  }
  return r;
}

// Only the first caption ending after begin matters, and it must be a gap that reaches end: a gap
// 10-30 accepts 12-30 but not 12-31.
bool CaptionList::CanInsert(int begin, int end) const {
  if (textCount_ >= textLimit_ || begin < 0 || end > length_) return false;
  for (const auto& c : captions_)
    if (c->end > begin) return !c->HasText() && c->end >= end;
  return false;
}

// A caption may spread over its own range and the gaps beside it: 30-50 between gaps 10-30 and
// 50-80 may take any range within 10-80.
bool CaptionList::CanPlace(int index, int begin, int end) const {
  if (index < 0 || index >= Count()) return false;
  size_t i = static_cast<size_t>(index);
  int lo = captions_[i]->begin, hi = captions_[i]->end;
  if (i > 0 && !captions_[i - 1]->HasText()) lo = captions_[i - 1]->begin;
  if (i + 1 < captions_.size() && !captions_[i + 1]->HasText()) hi = captions_[i + 1]->end;
  return begin >= lo && end <= hi;
}

int CaptionList::IndexAt(int frame) const {
  for (size_t i = 0; i < captions_.size(); ++i)
    if (captions_[i]->end > frame) return static_cast<int>(i);
  return -1;
}

CCaptionText* CaptionList::GetAt(int index) const {
  return index >= 0 && index < Count() ? captions_[static_cast<size_t>(index)].get() : nullptr;
}

bool CaptionList::HasText(int index) const {
  CCaptionText* c = GetAt(index);
  return c && c->HasText();
}

// p is the end that stays and q the one being moved: q > p looks for room forward from p,
// otherwise backward. The results keep a distance of G from the begins of neighbours that are not
// Free. Both values may already be clamped to the timeline when false is returned.
bool CaptionList::ClampRange(int& p, int& q, int index) const {
  if (captions_.empty()) return false;
  const int G = (minimumPiece_ + 33) * 3 / 100;
  const int n = Count();
  auto cap = [&](int i) -> const CCaptionText& { return *captions_[static_cast<size_t>(i)]; };
  p = std::clamp(p, 0, std::max(length_, 0));
  q = std::clamp(q, 0, std::max(length_, 0));
  if (q > p) {
    // Starting B at -G and N at length_ + G makes the limits fall on 0 and length_ when there is
    // no neighbour on that side.
    int B = -G, i = 0;
    for (; i < n && cap(i).end < p; ++i)
      if (!Free(i, index)) B = cap(i).begin;
    for (; i < n && !Free(i, index); ++i) B = cap(i).begin;
    if (i >= n || cap(i).begin > q) return false;
    int first = i, E = cap(i).end;
    for (; i < n && Free(i, index); ++i) E = cap(i).end;
    int N = length_ + G;
    for (; i < n; ++i)
      if (!Free(i, index)) {
        N = cap(i).begin;
        break;
      }
    int lower = std::max(cap(first).begin, B + G), upper = N - G;
    if (lower > upper || lower > E) return false;
    if (p < lower) p = lower;
    else if (p > upper) p = upper;
    if (q > E) q = E;
    return true;
  }
  int i = IndexAt(p);
  if (i < 0) i = n - 1;
  int N = length_ + G;
  for (int k = i + 1; k < n; ++k)
    if (!Free(k, index)) {
      N = cap(k).begin;
      break;
    }
  for (; i >= 0 && !Free(i, index); --i) N = cap(i).begin;
  if (i < 0 || cap(i).end < q) return false;
  int E = cap(i).end, S = cap(i).begin, B = -G;
  for (--i; i >= 0; --i) {
    if (!Free(i, index)) {
      B = cap(i).begin;
      break;
    }
    S = cap(i).begin;
  }
  int lower = std::max(S, B + G), upper = N - G;
  if (lower > upper || E < lower) return false;
  q = std::clamp(q, lower, upper);
  if (p > E) p = E;
  return true;
}

void CaptionList::RemoveAll() {
  captions_.clear();
  textCount_ = 0;
}

}  // namespace scriblet
