// The document's caption list: captions with text and empty gap captions
// tile the movie's timeline [0, length) in frames; at most four captions
// have text.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "scriblet/caption_model.h"

namespace scriblet {

constexpr int kMaxTextCaptions = 4;
// Update hint the views get when the list changed.
constexpr int kHintCaptionsChanged = 16;

class CaptionList {
public:
  // How Place went: placed (the list owns the caption), refused (overlap,
  // empty time range, begin below 0) or full (the limit of captions with text).
  enum class Placement { Placed, Refused, Full };

  CaptionList() = default;
  CaptionList(const CaptionList&) = delete;
  CaptionList& operator=(const CaptionList&) = delete;

  // Places c; on success the list takes it (c becomes null) and `index`
  // tells where.  Otherwise c stays the caller's.
  Placement Place(std::unique_ptr<CCaptionText>& c, int* index = nullptr);
  // The caption's index; -1 when it cannot be placed; 0 without effect when
  // four captions have text (c then stays the caller's).  A null c repairs.
  int Insert(std::unique_ptr<CCaptionText>& c);
  // Makes the list tile [0, length) again.
  void Repair();
  // Only a caption with text; with `detach` it is handed over unmarked.
  bool Delete(int index, std::unique_ptr<CCaptionText>* detach = nullptr);
  int Replace(int index, std::unique_ptr<CCaptionText>& c);
  bool CanInsert(int begin, int end) const;
  bool CanPlace(int index, int begin, int end) const;
  int IndexAt(int frame) const;
  CCaptionText* GetAt(int index) const;
  bool HasText(int index) const;
  // Keeps two edited points of the caption at `index` (-1: not yet in the
  // list) inside the room the captions with text leave; false when none.
  bool ClampRange(int& p, int& q, int index) const;
  void RemoveAll();

  // The most captions with text the list takes: four in a project; the
  // player's renderer reads expanded markup of many pieces with no limit.
  void SetTextLimit(int n) { textLimit_ = n; }
  int TextLimit() const { return textLimit_; }

  int Count() const { return static_cast<int>(captions_.size()); }
  int TextCount() const { return textCount_; }
  int Length() const { return length_; }
  void SetLength(int frames) { length_ = frames; }
  // Shortest piece of an expanded caption, ms (the document mode's entry).
  int MinimumPiece() const { return minimumPiece_; }
  void SetMinimumPiece(int ms) { minimumPiece_ = ms; }
  bool Modified() const { return modified_; }
  void SetModified(bool m) { modified_ = m; }
  // Called with an update hint when the views must be told.
  std::function<void(int hint)> onUpdate;

private:
  void Tell(int hint) {
    if (onUpdate) onUpdate(hint);
  }
  std::unique_ptr<CCaptionText> MakeGap(int begin, int end) const;
  bool Free(int i, int index) const { return !captions_[static_cast<size_t>(i)]->HasText() || i == index; }

  std::vector<std::unique_ptr<CCaptionText>> captions_;
  int length_ = 0;
  int textCount_ = 0;
  int textLimit_ = kMaxTextCaptions;
  int minimumPiece_ = 1000;
  bool modified_ = false;
};

}  // namespace scriblet
