// CCaptionEdit: the control in which the user types and marks up the text of
// one caption on the phone's character grid.  It owns a CaptionEditor (the
// rules) and adds painting, scrolling, the caret, keys, mouse, the context
// menu, the clipboard (UTF-8 text) and the input method: committed text is
// taken character by character in CP932; a character CP932 lacks is refused
// with a beep; the pre-edit text is drawn at the caret and never stored.
#pragma once

#include <QAbstractScrollArea>
#include <QFont>
#include <QString>

#include <functional>

#include "scriblet/caption_editor.h"

class QMenu;

namespace scriblet {

// Command ids of the edit commands (menu items and their actions).
constexpr int kCmdDelete = 57632;
constexpr int kCmdCopy = 57634;
constexpr int kCmdCut = 57635;
constexpr int kCmdPaste = 57637;
constexpr int kCmdSelectAll = 57642;

// One typed character in CP932: its one or two bytes, empty when the code
// page has no such character.
std::string EncodeCp932Char(char32_t cp);

class CCaptionEdit : public QAbstractScrollArea {
public:
  explicit CCaptionEdit(QWidget* parent = nullptr);
  ~CCaptionEdit() override;

  // --- what the form view calls ---
  // Loads a copy of the caption (caret to the start, attributes at the caret
  // read without notice).
  void SetCaption(const CCaptionText& caption);
  // The edited caption (the form copies it out).
  const CCaptionText& Caption() const { return editor_.Caption(); }
  // Commits a running input-method composition, then gathers the caption's
  // elements (all kinds), as before the caption is added or replaced.
  void CommitText();
  // An empty caption.
  void Reset();
  // The grid; with fit and a non-zero grid a font is built that fills the
  // client area (at least 1 pixel high).
  void SetGrid(int columns, int rows, bool fit);
  // The display font; the cell is half a full-width character wide.
  void SetCaptionFont(const QFont& font);
  QFont CaptionFont() const { return font_; }
  int CellWidth() const { return editor_.CellWidth(); }
  int CellHeight() const { return editor_.CellHeight(); }
  int Columns() const { return editor_.Columns(); }
  int Rows() const { return editor_.Rows(); }
  // The caption's background; the area around the caption box is painted in
  // a colour derived from it.
  void SetBackground(Colour colour);
  Colour Background() const { return background_; }
  Colour Surround() const { return surround_; }
  // The current text colour: for typed text, or laid on the selection.
  void SetColour(Colour colour) { editor_.SetColour(colour); }
  Colour GetSelectionColour() const { return editor_.GetSelectionColour(); }
  std::uint32_t GetSelectionAttributes(std::uint32_t* mixed) const { return editor_.GetSelectionAttributes(mixed); }
  void ApplyAttributes(std::uint32_t value, std::uint32_t mask) { editor_.ApplyAttributes(value, mask); }
  void SetEffect(std::uint32_t type, const void* params, int size) { editor_.SetEffect(type, params, size); }
  void RemoveEffect(std::uint32_t type) { editor_.RemoveEffect(type); }
  int GetEffectParams(std::uint32_t type, void* buffer, int size) const {
    return editor_.GetEffectParams(type, buffer, size);
  }
  const CCaptionElement* FirstSelectedCharacter() const { return editor_.FirstSelectedCharacter(); }
  static bool ClipboardHasText();

  // The rules behind the control (for the link panel and tests).
  CaptionEditor& Editor() { return editor_; }
  const CaptionEditor& Editor() const { return editor_; }

  // Edit commands (the context menu and the form's Edit menu).
  void Copy();
  void Cut();
  void Paste();
  void DeleteSelection();
  void SelectAll();

  // How a refused character is signalled (QApplication::beep by default).
  void SetBeeper(std::function<void()> beep) { beep_ = std::move(beep); }

  QSize sizeHint() const override;

  // Text, attributes, effects or settings changed (code 0x300).
  std::function<void()> onChanged;
  // The selection or the attributes at the caret changed (code 0x702).
  std::function<void()> onSelectionChanged;

protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void inputMethodEvent(QInputMethodEvent* event) override;
  QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;
  void scrollContentsBy(int dx, int dy) override;
  void timerEvent(QTimerEvent* event) override;

private:
  void OnNotify(int code);
  void TypeText(const QString& text);
  void UpdateScrollBars();
  void EnsureCaretVisible();
  QRect CaretRect() const;
  void BuildMenuTexts(QMenu& menu);

  CaptionEditor editor_;
  QFont font_;
  Colour background_ = kNoColour;
  Colour surround_ = kNoColour;
  QString preedit_;
  bool dragging_ = false;
  bool caretOn_ = true;
  int blinkTimer_ = 0;
  std::function<void()> beep_;
};

}  // namespace scriblet
