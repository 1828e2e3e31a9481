/*
 * Turns Qt events into calls on editor_ and paints the caption it holds. Printable keys,
 * input-method commits and pasted text go through TypeText, which hands the editor CP932 bytes.
 * The editor answers through notify, and OnNotify repaints, refits the scroll bars after a change
 * and calls the owner's callbacks. Editor coordinates ignore scrolling, so mouse input adds the
 * scroll values, while painting and caret rectangles sent to Qt subtract them. Cell sizes come
 * from the font, so a font change must pass through SetCaptionFont to keep drawing, caret and
 * scroll steps in agreement.
 */
#include "scriblet/caption_edit.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QInputMethod>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QScrollBar>
#include <QWheelEvent>

#include <algorithm>

#include "platform/codepage.h"
#include "scriblet/draw_caption.h"

namespace scriblet {

namespace {

// The face the caption grid is drawn in, and the one the system has when it
// lacks it.
const char* const kGridFace = "ＭＳ ゴシック";
const char* const kGridFallbackFace = "Noto Sans Mono CJK JP";

}  // namespace

std::string EncodeCp932Char(char32_t cp) {
  QString s = QString::fromUcs4(&cp, 1);
  std::string utf8 = s.toStdString();
  std::string bytes = vy::utf8ToCp932(utf8);
  // A "?" result counts as a failed conversion unless "?" itself was typed; without the second
  // test a real question mark would be refused.
  if (bytes == "?" && cp != U'?') return {};
  // The decoder's stand-ins for undecodable bytes are not typed text.
  if (cp >= 0xDC80 && cp <= 0xDCFF) return {};
  return bytes;
}

CCaptionEdit::CCaptionEdit(QWidget* parent) : QAbstractScrollArea(parent) {
  setObjectName("1043");
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_InputMethodEnabled, true);
  viewport()->setAttribute(Qt::WA_InputMethodEnabled, true);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  editor_.notify = [this](int code) { OnNotify(code); };
  beep_ = [] { QApplication::beep(); };
  font_ = QFont(QString::fromUtf8(kGridFace));
  font_.setFamilies({QString::fromUtf8(kGridFace), QString::fromUtf8(kGridFallbackFace)});
  font_.setStyleHint(QFont::Monospace);
  font_.setFixedPitch(true);
  font_.setPixelSize(16);
  // Gives the editor a cell size from the start, so the caret rectangle and scroll steps have real
  // values before the owner sets a font or grid.
  SetCaptionFont(font_);
}

CCaptionEdit::~CCaptionEdit() = default;

void CCaptionEdit::OnNotify(int code) {
  viewport()->update();
  // The input method's window follows the caret.
  if (hasFocus()) QGuiApplication::inputMethod()->update(Qt::ImCursorRectangle | Qt::ImFont);
  if (code == kEditChange) {
    UpdateScrollBars();
    if (onChanged) onChanged();
  } else if (code == kEditSelChange) {
    if (onSelectionChanged) onSelectionChanged();
  }
}

// Drops any composition first, so that a later CommitText cannot type text begun in the old
// caption into the new one. Scroll bars and repaint are handled here because loading does not
// count on a notification.
void CCaptionEdit::SetCaption(const CCaptionText& caption) {
  preedit_.clear();
  editor_.SetCaption(caption);
  UpdateScrollBars();
  viewport()->update();
}

void CCaptionEdit::CommitText() {
  if (!preedit_.isEmpty()) {
    QGuiApplication::inputMethod()->commit();
    // A platform without an input method leaves the pre-edit with us.
    if (!preedit_.isEmpty()) {
      // Copied before clearing because TypeText takes a reference: passing preedit_ and clearing
      // it would lose the text, and leaving it set would commit it again next time.
      QString text = preedit_;
      preedit_.clear();
      TypeText(text);
    }
  }
  // Must follow the commit, so that the characters just typed are part of the text when the
  // elements are gathered.
  editor_.Caption().NormalizeElements(kTypeMask);
  viewport()->update();
}

void CCaptionEdit::Reset() { SetCaption(CCaptionText{}); }

void CCaptionEdit::SetGrid(int columns, int rows, bool fit) {
  editor_.SetGrid(columns, rows);
  if (fit && columns > 0 && rows > 0) {
    // The client area the grid is fitted to; known before the control is
    // first shown and laid out.
    const QSize client = maximumViewportSize();
    const int w = client.width(), h = client.height();
    // Inverts the cell pitch: a column takes cell width + 1 and a full-width character two cells,
    // so its size is twice the column pitch less 2; a row takes cell height + 6. With w = 412, h =
    // 246, 40 columns and 10 rows, both sides give 18: 400 / 40 * 2 - 2 and 240 / 10 - 6. The
    // smaller side wins, so both directions fit.
    int height = std::min((w - 12) / columns * 2 - 2, (h - 6) / rows - 6);
    // The height is that of the character cell, which is more than the
    // font's em size: the size is brought down until the cell fits.
    height = std::max(1, height);
    QFont f = font_;
    f.setPixelSize(height);
    int cell = QFontMetrics(f).height();
    // Scales the size by the ratio of wanted to actual line height: for height 18 and a measured
    // 24 this gives 18 * 18 / 24 = 13. The loop below then removes what rounding leaves over,
    // stopping at 1 pixel.
    if (cell > height) f.setPixelSize(std::max(1, height * height / cell));
    while (f.pixelSize() > 1 && QFontMetrics(f).height() > height) f.setPixelSize(f.pixelSize() - 1);
    SetCaptionFont(f);
  } else {
    UpdateScrollBars();
    viewport()->update();
  }
}

void CCaptionEdit::SetCaptionFont(const QFont& font) {
  font_ = font;
  QFontMetrics fm(font_);
  const int width = fm.horizontalAdvance(QString::fromUtf8("あ"));
  // Rounds up, so two cells are never narrower than the full-width character: an advance of 17
  // gives cells of 9.
  editor_.SetCellSize((width + 1) / 2, fm.height());
  UpdateScrollBars();
  viewport()->update();
}

void CCaptionEdit::SetBackground(Colour colour) {
  if (colour == background_) return;
  background_ = colour;
  auto v = static_cast<std::uint32_t>(colour);
  int r = static_cast<int>(v & 0xFF), g = static_cast<int>((v >> 8) & 0xFF), b = static_cast<int>((v >> 16) & 0xFF);
  // Pulls each channel halfway towards a light grey for dark backgrounds and a dark grey for light
  // ones, so the surround stands apart from the box. 385 is just over half of the largest sum,
  // 765. Black becomes 96 per channel, white (255 + 64) / 2 = 159.
  const int with = r + g + b < 385 ? 192 : 64;
  r = (r + with) / 2;
  g = (g + with) / 2;
  b = (b + with) / 2;
  surround_ = static_cast<Colour>(r | (g << 8) | (b << 16));
  viewport()->update();
}

bool CCaptionEdit::ClipboardHasText() {
  const QMimeData* data = QGuiApplication::clipboard()->mimeData();
  return data && data->hasText() && !data->text().isEmpty();
}

void CCaptionEdit::Copy() {
  const std::string bytes = editor_.SelectedText();
  bool anyChar = editor_.FirstSelectedCharacter() != nullptr;
  // With no character selected the clipboard keeps its former content.
  if (!anyChar) return;
  QGuiApplication::clipboard()->setText(QString::fromStdString(vy::cp932ToUtf8(bytes)));
}

void CCaptionEdit::Cut() {
  if (!editor_.FirstSelectedCharacter()) return;
  // Copy has to come first, since it reads the selection that Delete removes.
  Copy();
  editor_.Delete();
}

void CCaptionEdit::Paste() {
  const QString text = QGuiApplication::clipboard()->text();
  if (!text.isEmpty()) TypeText(text);
}

void CCaptionEdit::DeleteSelection() { editor_.Delete(); }

void CCaptionEdit::SelectAll() { editor_.SelectAll(); }

// Typed, committed or pasted text: each character in CP932 through the
// editor's character input; a character CP932 lacks is refused.
void CCaptionEdit::TypeText(const QString& text) {
  // toUcs4 joins surrogate pairs, so a character beyond the 16-bit range is refused once, with one
  // beep. A refusal skips that character only; the rest of the text still goes in.
  for (char32_t cp : text.toUcs4()) {
    std::string bytes = EncodeCp932Char(cp);
    if (bytes.empty()) {
      if (beep_) beep_();
      continue;
    }
    // A two-byte character needs both bytes in succession, because the editor holds the lead byte
    // until the trail byte comes: "あ" arrives as 0x82, then 0xA0.
    for (unsigned char c : bytes) editor_.OnChar(c);
  }
  EnsureCaretVisible();
}

QSize CCaptionEdit::sizeHint() const {
  Extent e = editor_.Caption().CellExtent(std::max(1, editor_.Columns()), std::max(1, editor_.Rows()));
  return {e.width + 8 + 2 * frameWidth(), e.height + 6 + 2 * frameWidth()};
}

void CCaptionEdit::UpdateScrollBars() {
  CCaptionText& c = editor_.Caption();
  // The layout must be current before pixelWidth and pixelHeight are read for the ranges. A
  // caption 500 pixels wide in a 300 pixel viewport scrolls from 0 to 200; one that fits gets a
  // range of 0.
  c.Layout();
  const int vw = viewport()->width(), vh = viewport()->height();
  horizontalScrollBar()->setRange(0, std::max(0, c.pixelWidth - vw));
  horizontalScrollBar()->setPageStep(std::max(1, vw));
  horizontalScrollBar()->setSingleStep(editor_.CellWidth() + 1);
  verticalScrollBar()->setRange(0, std::max(0, c.pixelHeight - vh));
  verticalScrollBar()->setPageStep(std::max(1, vh));
  verticalScrollBar()->setSingleStep(editor_.CellHeight() + 6);
  EnsureCaretVisible();
}

// In caption pixels, before scrolling; callers that need viewport or widget coordinates shift the
// result themselves.
QRect CCaptionEdit::CaretRect() const {
  const TextPosition p = editor_.Caret();
  return QRect(editor_.CellX(p.column), editor_.CellY(p.row), 2, editor_.CellHeight());
}

// Scrolls just far enough to keep 4 pixels around the caret. In a viewport 300 wide at scroll 0, a
// caret at 364 ends at 366, so x becomes 366 - 300 + 4 = 70. The left and top tests run last and
// win when the viewport is too small for both margins. setValue clamps to the range, so the ranges
// must be up to date.
void CCaptionEdit::EnsureCaretVisible() {
  const QRect r = CaretRect();
  const int vw = viewport()->width(), vh = viewport()->height();
  QScrollBar* hb = horizontalScrollBar();
  QScrollBar* vb = verticalScrollBar();
  int x = hb->value(), y = vb->value();
  if (r.right() + 1 > x + vw - 4) x = r.right() + 1 - vw + 4;
  if (r.left() < x + 4) x = std::max(0, r.left() - 4);
  if (r.bottom() + 1 > y + vh - 4) y = r.bottom() + 1 - vh + 4;
  if (r.top() < y + 4) y = std::max(0, r.top() - 4);
  hb->setValue(x);
  vb->setValue(y);
}

void CCaptionEdit::scrollContentsBy(int, int) { viewport()->update(); }

void CCaptionEdit::paintEvent(QPaintEvent*) {
  QPainter p(viewport());
  QColor surround = ToQColor(surround_);
  if (!surround.isValid()) surround = palette().color(QPalette::Window);
  p.fillRect(viewport()->rect(), surround);
  // From here on drawing uses caption pixels; the surround is filled before this so that it covers
  // the viewport at any scroll position.
  p.translate(-horizontalScrollBar()->value(), -verticalScrollBar()->value());
  p.setFont(font_);
  const bool enabled = isEnabled();
  const Colour box = background_ == kNoColour ? 0xFFFFFF : background_;
  DrawCaption(p, editor_.Caption(), enabled ? box : 0xC0C0C0, enabled);
  if (hasFocus()) {
    const QRect caret = CaretRect();
    if (!preedit_.isEmpty()) {
      // The composition is shown at the caret, underlined, not stored.
      QFontMetrics fm(font_);
      const QRect composition(caret.left(), caret.top(), fm.horizontalAdvance(preedit_) + 2, editor_.CellHeight());
      p.fillRect(composition, palette().color(QPalette::Base));
      p.setPen(palette().color(QPalette::Text));
      p.drawText(composition, Qt::AlignLeft | Qt::AlignVCenter, preedit_);
      p.drawLine(composition.bottomLeft(), composition.bottomRight());
    } else if (caretOn_) {
      // Uses the same brightness limit as SetBackground: a white caret on dark backgrounds, black
      // on light ones or when no background is set.
      auto v = static_cast<std::uint32_t>(background_);
      const int sum = static_cast<int>((v & 0xFF) + ((v >> 8) & 0xFF) + ((v >> 16) & 0xFF));
      p.fillRect(caret, background_ != kNoColour && sum < 385 ? Qt::white : Qt::black);
    }
  }
}

void CCaptionEdit::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  UpdateScrollBars();
}

void CCaptionEdit::keyPressEvent(QKeyEvent* event) {
  const bool shift = event->modifiers() & Qt::ShiftModifier;
  const bool ctrl = event->modifiers() & Qt::ControlModifier;
  auto move = [&](CaretMove m) {
    editor_.Move(m, shift);
    EnsureCaretVisible();
    viewport()->update();
  };
  switch (event->key()) {
    case Qt::Key_Left: move(CaretMove::Left); return;
    case Qt::Key_Right: move(CaretMove::Right); return;
    case Qt::Key_Up: move(CaretMove::Up); return;
    case Qt::Key_Down: move(CaretMove::Down); return;
    case Qt::Key_PageUp: move(CaretMove::PageUp); return;
    case Qt::Key_PageDown: move(CaretMove::PageDown); return;
    case Qt::Key_Home: move(CaretMove::Home); return;
    case Qt::Key_End: move(CaretMove::End); return;
    case Qt::Key_Backspace:
      editor_.Backspace();
      EnsureCaretVisible();
      return;
    case Qt::Key_Delete: editor_.Delete(); return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      editor_.OnChar(10);
      EnsureCaretVisible();
      return;
    case Qt::Key_Insert:
      if (ctrl) Copy();
      else if (shift) Paste();
      return;
    default: break;
  }
  if (ctrl) {
    switch (event->key()) {
      case Qt::Key_C: Copy(); return;
      case Qt::Key_X: Cut(); return;
      case Qt::Key_V: Paste(); return;
      default: break;
    }
    QAbstractScrollArea::keyPressEvent(event);
    return;
  }
  const QString text = event->text();
  // Keys whose text is a control character, such as Escape, go to the base class instead of being
  // typed; Enter has already been handled above as 10.
  if (!text.isEmpty() && !text.at(0).isNull() && text.at(0).unicode() >= 32) {
    TypeText(text);
    return;
  }
  QAbstractScrollArea::keyPressEvent(event);
}

void CCaptionEdit::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) {
    QAbstractScrollArea::mousePressEvent(event);
    return;
  }
  setFocus(Qt::MouseFocusReason);
  const QPoint at = event->position().toPoint();
  editor_.Click(at.x() + horizontalScrollBar()->value(), at.y() + verticalScrollBar()->value(),
                event->modifiers() & Qt::ShiftModifier);
  dragging_ = true;
  EnsureCaretVisible();
  viewport()->update();
}

void CCaptionEdit::mouseMoveEvent(QMouseEvent* event) {
  if (!dragging_) return;
  const QPoint at = event->position().toPoint();
  // DragTo returns true only when the grid position changed, so movement within a cell costs no
  // repaint. Scrolling to the caret lets a drag run past the visible edge.
  if (editor_.DragTo(at.x() + horizontalScrollBar()->value(), at.y() + verticalScrollBar()->value())) {
    EnsureCaretVisible();
    viewport()->update();
  }
}

void CCaptionEdit::mouseReleaseEvent(QMouseEvent* event) {
  // Only a press that began here is ended, so each EndClick follows a Click.
  if (!dragging_ || (event->button() != Qt::LeftButton && event->button() != Qt::RightButton)) return;
  dragging_ = false;
  editor_.EndClick();
}

void CCaptionEdit::wheelEvent(QWheelEvent* event) {
  const int delta = event->angleDelta().y();
  if (delta == 0) return;
  // One row per 60 units, rounded up: a usual notch of 120 scrolls 2 rows, and a small step of 15
  // still scrolls 1.
  const int lines = (std::abs(delta) - 1) / 60 + 1;
  QScrollBar* vb = verticalScrollBar();
  vb->setValue(vb->value() + (delta > 0 ? -lines : lines) * (editor_.CellHeight() + 6));
  event->accept();
}

void CCaptionEdit::BuildMenuTexts(QMenu& menu) {
  const bool en = EnglishTexts();
  const bool sel = editor_.HasSelection();
  struct Item {
    int id;
    const char* english;
    const char* japanese;
    bool enabled;
  };
  const Item items[] = {
      {kCmdCut, "Cu&t", "切り取り(&T)", sel},
      {kCmdCopy, "&Copy", "コピー(&C)", sel},
      {kCmdPaste, "&Paste", "貼り付け(&P)", ClipboardHasText()},
      {kCmdDelete, "&Delete", "削除(&D)", sel},
      {0, nullptr, nullptr, true},
      {kCmdSelectAll, "Select &All", "全て選択(&A)", true},
  };
  for (const Item& it : items) {
    if (!it.id) {
      menu.addSeparator();
      continue;
    }
    QAction* a = menu.addAction(QString::fromUtf8(en ? it.english : it.japanese));
    a->setObjectName(QString::number(it.id));
    a->setEnabled(it.enabled);
    // The lambda needs its own copy: it runs from menu.exec, after this function has returned and
    // items is gone.
    const int id = it.id;
    QObject::connect(a, &QAction::triggered, this, [this, id] {
      switch (id) {
        case kCmdCut: Cut(); break;
        case kCmdCopy: Copy(); break;
        case kCmdPaste: Paste(); break;
        case kCmdDelete: DeleteSelection(); break;
        case kCmdSelectAll: SelectAll(); break;
        default: break;
      }
    });
  }
}

void CCaptionEdit::contextMenuEvent(QContextMenuEvent* event) {
  QMenu menu(this);
  menu.setObjectName("151");
  BuildMenuTexts(menu);
  menu.exec(event->globalPos());
}

void CCaptionEdit::focusInEvent(QFocusEvent* event) {
  QAbstractScrollArea::focusInEvent(event);
  caretOn_ = true;
  // The guard keeps a second focus-in from starting another timer. The flash time covers a whole
  // on-and-off cycle, so the caret toggles at half of it.
  if (!blinkTimer_)
    blinkTimer_ = startTimer(QApplication::cursorFlashTime() > 0 ? QApplication::cursorFlashTime() / 2 : 500);
  viewport()->update();
}

void CCaptionEdit::focusOutEvent(QFocusEvent* event) {
  QAbstractScrollArea::focusOutEvent(event);
  if (blinkTimer_) killTimer(blinkTimer_);
  blinkTimer_ = 0;
  viewport()->update();
}

void CCaptionEdit::timerEvent(QTimerEvent* event) {
  if (event->timerId() != blinkTimer_) {
    QAbstractScrollArea::timerEvent(event);
    return;
  }
  caretOn_ = !caretOn_;
  viewport()->update(CaretRect().translated(-horizontalScrollBar()->value(), -verticalScrollBar()->value()));
}

void CCaptionEdit::inputMethodEvent(QInputMethodEvent* event) {
  // Each event carries the whole current composition, so it replaces the old one; an empty string
  // ends it. It is set before the commit text is typed, so repaints and caret queries see the new
  // state.
  preedit_ = event->preeditString();
  if (!event->commitString().isEmpty()) TypeText(event->commitString());
  viewport()->update();
  event->accept();
}

QVariant CCaptionEdit::inputMethodQuery(Qt::InputMethodQuery query) const {
  switch (query) {
    case Qt::ImEnabled: return true;
    case Qt::ImFont: return font_;
    case Qt::ImCursorRectangle:
    case Qt::ImAnchorRectangle:
      // Qt expects widget coordinates here, so the viewport's offset within the control is added
      // after the scroll values are taken off.
      return CaretRect().translated(-horizontalScrollBar()->value() + viewport()->x(),
                                    -verticalScrollBar()->value() + viewport()->y());
    case Qt::ImHints: return static_cast<int>(Qt::ImhMultiLine);
    default: return QAbstractScrollArea::inputMethodQuery(query);
  }
}

}  // namespace scriblet
