// The caption text editor's rules without widgets: one caption of its own,
// a caret on the character grid, the selection kept in the nodes'
// CA_SELECTED bit, typed characters with the attributes at the caret, and
// colours and effects laid on the selection.  The Qt control (CCaptionEdit)
// feeds it keys, characters and clicks and paints what it holds.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "scriblet/caption_model.h"

namespace scriblet {

// Which texts the caption editor's controls show.  The application picks
// the language once at start-up.
void SetEnglishTexts(bool english);
bool EnglishTexts();

// Notification codes the editor reports to its owner.
constexpr int kEditChange = 0x300;     // text, attributes, effects or settings changed
constexpr int kEditSelChange = 0x702;  // the selection or the attributes at the caret changed

enum class CaretMove { Left, Right, Up, Down, PageUp, PageDown, Home, End };

class CaptionEditor {
public:
  CaptionEditor();

  // Called for every notification, in order (kEditChange / kEditSelChange).
  std::function<void(int code)> notify;

  // Caret to (0, 0), the caption copied in, the metrics applied, the
  // attributes at the caret read without notice.
  void SetCaption(const CCaptionText& caption);
  const CCaptionText& Caption() const { return caption_; }
  CCaptionText& Caption() { return caption_; }

  // The grid (columns x rows of half-width cells) and the cell size.
  void SetGrid(int columns, int rows);
  void SetCellSize(int cellWidth, int cellHeight);
  int Columns() const { return columns_; }
  int Rows() const { return rows_; }
  int CellWidth() const { return cellWidth_; }
  int CellHeight() const { return cellHeight_; }

  // Pixel origin of the cell at a text position (before scrolling).
  int CellX(int column) const { return (cellWidth_ + 1) * column + 4; }
  int CellY(int row) const { return (cellHeight_ + 6) * row + 4; }

  TextPosition Caret() const { return caret_; }
  TextPosition Anchor() const { return anchor_; }
  // Text position of a node (the end of the text for null).
  TextPosition PositionOf(const CCaptionElement* node) const;
  // The node at the caret (null at the end of the text).
  CCaptionElement* NodeAtCaret() const;

  // Caret keys; with extend (Shift) the range from the anchor is selected.
  void Move(CaretMove move, bool extend);
  void Backspace();
  void Delete();
  // One byte of typed text: a lead byte waits for its trail byte; control
  // characters other than 10 are ignored; a selection is replaced.
  void OnChar(unsigned char byte);
  // One whole character (b2 = 0 for a single byte, b1 = 10 a line break).
  void InsertChar(unsigned char b1, unsigned char b2);
  // CP932 bytes, each through OnChar (carriage returns drop out).
  void Paste(const std::string& bytes);
  // The selected characters as CP932 bytes, line breaks as 10.
  std::string SelectedText() const;

  // Mouse: a click at client pixels (scroll offsets added by the caller).
  void Click(int x, int y, bool extend);
  // Dragging to a pixel: the caret moves there and anchor-to-caret is
  // selected; true when the grid position changed.
  bool DragTo(int x, int y);
  // The button went up: a moved caret reads its attributes, a cleared
  // selection is reported.
  void EndClick();

  void SelectRange(TextPosition a, TextPosition b, bool notify);
  void ClearSelection(bool notify);
  void SelectAll();
  bool HasSelection() const { return hasSelection_; }

  void ApplyAttributes(std::uint32_t value, std::uint32_t mask);
  // Wait (CA_WAIT), blink, wipe or link (CA_LINK) with the element's
  // parameter block (GetParams/SetParams form).
  void SetEffect(std::uint32_t type, const void* params, int size);
  void RemoveEffect(std::uint32_t type);
  // The parameter block of the element of that type over the first selected
  // character carrying the bit, else over the character at the caret;
  // returns its size (0 when there is none).
  int GetEffectParams(std::uint32_t type, void* buffer, int size) const;
  // The link target under the selection or caret ("" when none).
  std::string LinkTarget() const;
  // Whether the caption already holds a link element (after gathering the
  // link elements).
  bool HasLinkElement();

  // Without a selection the attributes for typed text (mixed 0); else the OR
  // of the selected characters' flags, the differing bits in mixed.
  std::uint32_t GetSelectionAttributes(std::uint32_t* mixed) const;
  Colour GetSelectionColour() const;
  void SetColour(Colour colour);
  const CCaptionElement* FirstSelectedCharacter() const;

  std::uint32_t PendingFlags() const { return pendingFlags_; }
  Colour PendingColour() const { return pendingColour_; }
  void SetPendingColour(Colour c) { pendingColour_ = c; }

  // Reads the attributes at the caret; with notify reports kEditSelChange.
  void UpdatePendingAttributes(bool notify);

private:
  void Post(int code);
  void SetCaretTo(TextPosition p);
  CCaptionElement* NodeAt(TextPosition p) const;
  void DeleteNodes(CCaptionElement* first, CCaptionElement* last);
  void CleanElementsBefore(CCaptionElement* at);
  CCaptionElement* ElementCovering(const CCaptionElement* ch, std::uint32_t type) const;
  CCaptionElement* RunStart(CCaptionElement* node) const;
  void SetWait(const void* params, int size);

  CCaptionText caption_;
  int cellWidth_ = 0, cellHeight_ = 0;
  int columns_ = 0, rows_ = 0;
  TextPosition caret_, anchor_;
  bool hasSelection_ = false;
  int muted_ = 0;
  bool changeHeld_ = false;
  TextPosition clickCaret_;
  bool clickCleared_ = false;
  unsigned char pendingLead_ = 0;
  std::uint32_t pendingFlags_ = 0;
  Colour pendingColour_ = 0;
};

}  // namespace scriblet
