/*
 * Lays out the caption editor's form at fixed positions and joins its widgets to a FormController.
 * User actions become controller calls such as Scrub, Commit or TimeFieldsEdited, and the
 * controller answers through the FormView overrides, which set the widgets. Setting a widget can
 * raise the same signal as a user action, so overrides that risk this hold showing_ true meanwhile
 * and the handlers then do nothing. The picture panes and the list rows read the document when
 * they paint. ShowPanes reshapes the panes and stills to the video, and measure passes the
 * resulting sizes back to the controller.
 */
#include "form_view.h"

#include <QApplication>
#include <QEvent>
#include <QFocusEvent>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTabWidget>
#include <QTimer>

#include "scriblet/caption_edit.h"
#include "scriblet/document.h"
#include "scriblet/draw_caption.h"
#include "scriblet/form_texts.h"
#include "scriblet/link_panel.h"

namespace scriblet {

namespace {

QString ui(Ui id, bool english) { return QString::fromStdString(UiText(id, english)); }

// A bottom-up 24-bit picture of the document's store as an image.
QImage pictureAt(CSublinoDoc& doc, int t, int w, int h) {
  // Checked before the casts below, where a negative height would turn into a huge buffer size.
  if (w <= 0 || h <= 0) return {};
  std::vector<std::uint8_t> buf(size_t(RgbRowBytes(w)) * size_t(h));
  // A failed read gives a null image, which drawImage later ignores, so the pane keeps its plain
  // background.
  if (doc.GetPicture(t, buf.data(), w, h) < 0) return {};
  QImage img(buf.data(), w, h, RgbRowBytes(w), QImage::Format_BGR888);
  // The flip turns the bottom-up rows top-down. It also puts them into a new image, which is
  // needed because img merely borrows buf, and buf is gone once the function returns.
  return img.mirrored(false, true);
}

// The caption font: a fixed-pitch Japanese font.
QFont captionFont() {
  QFont f(QStringLiteral("Noto Sans Mono CJK JP"));
  // The hint and the fixed pitch steer Qt to another monospaced font when the named family is not
  // installed; the caption grid relies on equal cell widths.
  f.setStyleHint(QFont::Monospace);
  f.setFixedPitch(true);
  f.setPixelSize(12);
  return f;
}

QFont smallFont() {
  QFont f = QApplication::font();
  f.setPixelSize(9);
  return f;
}

}  // namespace

// ---- picture pane -------------------------------------------------------------------------

PicturePane::PicturePane(CSublinoDoc& doc, QWidget* parent) : QWidget(parent), doc_(doc) {
  // Tells Qt not to erase the pane before painting, so paintEvent has to fill the whole rectangle
  // itself, even when there is no picture to show.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void PicturePane::SetTime(int t) {
  if (t == time_) return;
  time_ = t;
  update();
}

void PicturePane::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), palette().window());
  CDecodedVideo* v = doc_.Video();
  // A store without pictures draws nothing.
  if (time_ < 0 || !v || v->Count() == 0) return;
  // Many times can fall on one stored picture, so the cache is keyed by the picture's own time and
  // not by time_. Conversion runs again when that time or the pane's size changes. After a failed
  // conversion image_ is null and its size differs from the pane's, so the next paint tries again.
  const int shown = v->GetPictureTime(time_);
  if (shown != converted_ || image_.size() != size()) {
    image_ = pictureAt(doc_, time_, width(), height());
    converted_ = shown;
  }
  p.drawImage(0, 0, image_);
}

// ---- timeline -----------------------------------------------------------------------------------

TimelineSlider::TimelineSlider(QWidget* parent) : QSlider(Qt::Horizontal, parent) {}

void TimelineSlider::SetSpan(int in, int out) {
  in_ = in;
  out_ = out;
  update();
}

void TimelineSlider::paintEvent(QPaintEvent* e) {
  // Besides hiding an unset or reversed span, this keeps x() from dividing by zero while the
  // slider still has its initial 0 to 0 range.
  if (in_ >= 0 && out_ > in_ && maximum() > minimum()) {
    QPainter p(this);
    const int margin = 6, w = width() - 2 * margin;
    // Maps a slider value to a pixel between the 6-pixel margins. With a width of 288, w is 276,
    // so value 5000 in a range of 0 to 10000 lands at 6 + 138 = 144. The product is taken in long
    // long because a long timeline times the width can exceed an int.
    auto x = [&](int v) { return margin + int((long long)(v - minimum()) * w / (maximum() - minimum())); };
    // A span too short to cover a pixel still gets a band one pixel wide.
    p.fillRect(QRect(x(in_), height() - 5, std::max(1, x(out_) - x(in_)), 4), palette().highlight());
  }
  // The slider paints last so that its groove and handle lie over the band. The painter above has
  // already ended with its block, as two painters may not be active on one widget.
  QSlider::paintEvent(e);
}

// ---- colour button ----------------------------------------------------------------------------

ColourButton::ColourButton(QWidget* parent) : QWidget(parent) {}

void ColourButton::SetColours(Colour text, Colour background) {
  text_ = text;
  background_ = background;
  update();
}

// The two squares overlap in the middle. On the form's 40 by 40 button the text square covers
// pixels 2 to 25 each way and the background square 14 to 37.
QRect ColourButton::textSquare() const { return QRect(2, 2, width() * 3 / 5, height() * 3 / 5); }
QRect ColourButton::backgroundSquare() const {
  return QRect(width() * 2 / 5 - 2, height() * 2 / 5 - 2, width() * 3 / 5, height() * 3 / 5);
}

void ColourButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setPen(Qt::black);
  // The background square goes first so that the text square covers it where they overlap. The
  // outlines are shrunk by one because drawRect with a one-pixel pen reaches one pixel beyond the
  // given width and height.
  p.fillRect(backgroundSquare(), ToQColor(background_));
  p.drawRect(backgroundSquare().adjusted(0, 0, -1, -1));
  p.fillRect(textSquare(), ToQColor(text_));
  p.drawRect(textSquare().adjusted(0, 0, -1, -1));
}

void ColourButton::mousePressEvent(QMouseEvent* e) {
  const QPoint at = e->position().toPoint();
  // The text square is tested first, matching what is drawn on top: a press at (20, 20) lies in
  // both squares and counts as text.
  pressed_ = textSquare().contains(at) ? 0 : backgroundSquare().contains(at) ? 1 : -1;
}

void ColourButton::mouseReleaseEvent(QMouseEvent* e) {
  const QPoint at = e->position().toPoint();
  const int on = textSquare().contains(at) ? 0 : backgroundSquare().contains(at) ? 1 : -1;
  // A click counts when press and release hit the same square, so dragging off cancels it. The on
  // >= 0 test is needed because a press and a release that both miss would compare equal at -1.
  if (on >= 0 && on == pressed_ && onClicked) onClicked(on == 1);
  pressed_ = -1;
}

// ---- progress -----------------------------------------------------------------------------------

class CSublinoFView::BarSink : public CProgressSink {
public:
  explicit BarSink(QProgressBar* bar) : bar_(bar) {}
  void SetRange(int lo, int hi) override { bar_->setRange(lo, hi); }
  bool SetPos(int pos) override {
    bar_->setValue(pos);
    // repaint draws at once instead of queuing an update, so the bar moves even while a long job
    // keeps the event loop from running.
    bar_->repaint();
    return true;
  }

private:
  // Not owned: the bar is a child widget of the form.
  QProgressBar* bar_;
};

// ---- the caption list ---------------------------------------------------------------------------

class CSublinoFView::ListDelegate : public QStyledItemDelegate {
public:
  // The form is the delegate's QObject parent and so deletes it; an item view does not take
  // ownership of its delegate.
  ListDelegate(CSublinoFView* view) : QStyledItemDelegate(view), view_(view) {}

  QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const override {
    // The list items are empty, so the row number serves as the index into the document's
    // captions.
    const CCaptionText* c = view_->doc_.Captions().GetAt(index.row());
    const int line = QFontMetrics(smallFont()).height();
    // A caption without text takes one line of times. Otherwise the row must hold the taller of
    // two things: the still with its time below, or the caption scaled as paint will scale it.
    if (!c || !c->HasText()) return QSize(100, line + 4);
    return QSize(100, std::max(view_->stillH_ + line + 6, captionHeight(*c) + 6));
  }

  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const CCaptionText* c = view_->doc_.Captions().GetAt(index.row());
    if (!c) return;
    const QRect r = option.rect;
    const bool selected = option.state & QStyle::State_Selected;
    p->save();
    p->fillRect(r, selected ? option.palette.highlight() : QBrush(ToQColor(view_->listBackground_)));
    p->setFont(smallFont());
    // XOR with 0xFFFFFF inverts each colour channel, so a black list background gets white times
    // and a white one gets black.
    p->setPen(selected ? option.palette.highlightedText().color() : ToQColor(view_->listBackground_ ^ 0xFFFFFF));
    const int scale = view_->form_->TimeScale();
    const QString in = QString::fromStdString(TimeText(c->begin, scale));
    const QString out = QString::fromStdString(TimeText(c->end, scale));
    const int line = QFontMetrics(smallFont()).height();
    if (!c->HasText()) {
      p->drawText(r.adjusted(4, 2, 0, 0), Qt::AlignLeft | Qt::AlignTop, in + "  -  " + out);
      p->restore();
      return;
    }
    const int w = view_->stillW_, h = view_->stillH_;
    auto still = [&](const std::vector<unsigned char>& px, int x) {
      // A still is drawn only if its buffer is big enough for the current still size. An empty or
      // too small one leaves the column blank instead of letting QImage read past its end.
      if (px.size() >= size_t(RgbRowBytes(w)) * size_t(h)) {
        QImage img(px.data(), w, h, RgbRowBytes(w), QImage::Format_BGR888);
        p->drawImage(r.left() + x, r.top() + 2, img.mirrored(false, true));
      }
    };
    still(c->beginStill, view_->columnX_[0]);
    still(c->endStill, view_->columnX_[1]);
    const int textW = view_->columnX_[1] - view_->columnX_[0];
    p->drawText(QRect(r.left() + view_->columnX_[0], r.top() + h + 3, textW, line), Qt::AlignLeft, in);
    p->drawText(QRect(r.left() + view_->columnX_[1], r.top() + h + 3, textW, line), Qt::AlignLeft, out);
    // The caption as the editor draws it, scaled into its column.
    const Extent e = c->CellExtent(kCaptionColumns, kCaptionRows);
    const int avail = r.width() - view_->columnX_[2] - 4;
    if (e.width > 0 && avail > 0) {
      // Shrinks a wide caption to its column but never enlarges a small one. A caption 240 wide
      // with 124 pixels available gives 124 / 248 = 0.5. captionHeight must use the same formula
      // or rows would cut off their captions.
      const double k = std::min(1.0, double(avail) / double(e.width + 8));
      // Translating before scaling keeps the offset in unscaled pixels; the other way round, k
      // would shrink the column position too.
      p->translate(r.left() + view_->columnX_[2], r.top() + 2);
      p->scale(k, k);
      p->setFont(view_->editor_->CaptionFont());
      p->setPen(Qt::gray);
      DrawCaption(*p, *c, view_->doc_.Background(), true);
    }
    // Drops the scale, offset, font and pen, which would otherwise carry over into the next row
    // painted with this painter.
    p->restore();
  }

private:
  int captionHeight(const CCaptionText& c) const {
    const Extent e = c.CellExtent(kCaptionColumns, kCaptionRows);
    // sizeHint has no laid-out row rectangle to go by, so the viewport width stands for the row
    // width that paint uses.
    const int avail = view_->list_->viewport()->width() - view_->columnX_[2] - 4;
    if (e.width <= 0 || avail <= 0) return e.height;
    const double k = std::min(1.0, double(avail) / double(e.width + 8));
    return int((e.height + 8) * k);
  }
  CSublinoFView* view_;
};

// ---- the form -----------------------------------------------------------------------------------

QPushButton* CSublinoFView::button(int id, const QString& text, const QRect& r) {
  auto* b = new QPushButton(text, this);
  // SetButtons looks buttons up by this name, so the id has to be unique among the form's direct
  // children.
  b->setObjectName(QString::number(id));
  b->setGeometry(r);
  return b;
}

QLabel* CSublinoFView::label(int id, const QString& text, const QRect& r) {
  auto* l = new QLabel(text, this);
  if (id != -1) l->setObjectName(QString::number(id));
  l->setGeometry(r);
  return l;
}

void CSublinoFView::buildTimeGroup(int group, int x, int y) {
  // Group 0 is In and group 1 is Out. Each takes a run of ids: for Out the frame is 1073, the four
  // fields 1074 to 1077 and the three separators 1078 to 1080.
  const int frameId = group ? 1073 : 1065, first = group ? 1074 : 1066, sep = group ? 1078 : 1070;
  auto* frame = new QFrame(this);
  frame->setObjectName(QString::number(frameId));
  frame->setFrameShape(QFrame::Box);
  frame->setGeometry(x, y, 142, 104);
  for (int i = 0; i < 4; ++i) {
    auto* e = new QLineEdit(this);
    e->setObjectName(QString::number(first + i));
    e->setGeometry(x + 6 + 32 * i, y + 6, 24, 22);
    e->setMaxLength(2);
    e->setAlignment(Qt::AlignCenter);
    // With input methods off, typed digits reach the field directly instead of going through a
    // Japanese composition window.
    e->setAttribute(Qt::WA_InputMethodEnabled, false);
    // The filter watches for focus leaving the field, which eventFilter turns into TimeFieldsLeft
    // once it leaves the whole group.
    e->installEventFilter(this);
    connect(e, &QLineEdit::textEdited, this, [this, group, i] { fieldEdited(group, i); });
    fields_[group][size_t(i)] = e;
    if (i < 3) {
      QLabel* l = label(sep + i, ":", QRect(x + 31 + 32 * i, y + 6, 6, 22));
      l->setAutoFillBackground(true);  // painted on the window background
      // The separator before the fourth field is kept because SetSeparators switches it between a
      // colon and a point.
      if (i == 2) lastSeparators_[group] = l;
    }
  }
  QPushButton* b =
      button(group ? 1003 : 1002, ui(group ? Ui::OutButton : Ui::InButton, english_), QRect(x + 6, y + 36, 52, 24));
  connect(b, &QPushButton::clicked, this, [this, group] { group ? form_->OutButton() : form_->InButton(); });
  auto* f = new QFrame(this);
  f->setObjectName(QString::number(group ? 1019 : 1016));
  f->setFrameShape(QFrame::Box);
  f->setGeometry(x + 64, y + 34, 72, 62);
  // Index 0 belongs to the preview's frame, so the In and Out frames are 1 and 2.
  frames_[group + 1] = f;
  thumbs_[group] = new PicturePane(doc_, this);
  thumbs_[group]->setObjectName(QString::number(group ? 1008 : 1007));
  // ShowPanes works out this same rectangle again from its own constants, so a change to the
  // group's position or to these offsets has to be made there as well.
  thumbs_[group]->setGeometry(x + 66, y + 36, 68, 58);
}

CSublinoFView::CSublinoFView(CSublinoDoc& doc, FormServices& services, bool english, QWidget* parent)
    : QWidget(parent), doc_(doc), services_(services), english_(english) {
  setObjectName("105");
  // The controller receives this view while the widget pointers are still null, so calls that
  // touch a control have to wait until it has been built below.
  form_ = std::make_unique<FormController>(doc_, *this, services_);
  captionFont_ = captionFont();

  // ---- the movie ----
  frames_[0] = new QFrame(this);
  frames_[0]->setObjectName("1015");
  frames_[0]->setFrameShape(QFrame::Box);
  frames_[0]->setGeometry(8, 8, 288, 196);
  preview_ = new PicturePane(doc_, this);
  preview_->setObjectName("1006");
  preview_->setGeometry(10, 10, 284, 192);
  slider_ = new TimelineSlider(this);
  slider_->setObjectName("1001");
  slider_->setGeometry(8, 208, 288, 20);
  slider_->setRange(0, 0);
  // ShowPosition moves the slider too; without the guard each such move would come back to the
  // controller as a scrub by the user.
  connect(slider_, &QSlider::valueChanged, this, [this](int v) {
    if (!showing_) form_->Scrub(v);
  });
  struct Transport {
    int id;
    QStyle::StandardPixmap icon;
    Ui tip;
    void (FormController::*act)();
  } transport[] = {{1009, QStyle::SP_MediaSkipBackward, Ui::Top, &FormController::Top},
                   {1010, QStyle::SP_MediaSeekBackward, Ui::BackStep, &FormController::BackStep},
                   {1011, QStyle::SP_MediaPause, Ui::PauseButton, &FormController::Pause},
                   {1012, QStyle::SP_MediaPlay, Ui::PlayButton, &FormController::Play},
                   {1013, QStyle::SP_MediaSeekForward, Ui::StepButton, &FormController::Step},
                   {1014, QStyle::SP_MediaSkipForward, Ui::Tail, &FormController::Tail}};
  for (int i = 0; i < 6; ++i) {
    QPushButton* b = button(transport[i].id, QString(), QRect(8 + 30 * i, 232, 28, 24));
    b->setIcon(style()->standardIcon(transport[i].icon));
    b->setToolTip(ui(transport[i].tip, english_));
    b->setCheckable(transport[i].id == 1011 || transport[i].id == 1012);
    // Copied out because transport is a local array, while the connected lambda lives on after the
    // constructor returns.
    const auto act = transport[i].act;
    connect(b, &QPushButton::clicked, this, [this, act] { ((*form_).*act)(); });
    if (transport[i].id == 1011) pause_ = b;
    if (transport[i].id == 1012) play_ = b;
  }
  position_ = new QLineEdit(this);
  position_->setObjectName("1017");
  position_->setReadOnly(true);
  position_->setGeometry(196, 232, 100, 24);
  buildTimeGroup(0, 8, 262);
  buildTimeGroup(1, 154, 262);
  timer_ = new QTimer(this);
  // The timer is only prepared here; SetPlaying starts and stops it, and each tick hands control
  // to the controller.
  timer_->setInterval(15);
  connect(timer_, &QTimer::timeout, this, [this] { form_->Timer(); });

  // ---- the caption ----
  label(-1, ui(Ui::CaptionHeading, english_), QRect(8, 372, 200, 16));
  editor_ = new CCaptionEdit(this);
  editor_->setObjectName("1043");
  editor_->SetCaptionFont(captionFont_);
  editor_->setGeometry(8, 390, 288, 84);
  editor_->SetGrid(kCaptionColumns, kCaptionRows, true);
  editor_->onChanged = [this] { form_->EditorChanged(); };
  hiddenEditor_ = new CCaptionEdit(this);
  hiddenEditor_->setObjectName("1093");
  hiddenEditor_->SetGrid(kCaptionColumns, kCaptionRows, false);
  hiddenEditor_->hide();
  button(1044, "R", QRect(0, 0, 20, 20))->hide();
  button(1045, "U", QRect(0, 0, 20, 20))->hide();
  colour_ = new ColourButton(this);
  colour_->setObjectName("1042");
  colour_->setGeometry(8, 480, 40, 40);
  colour_->onClicked = [this](bool background) { form_->ColourClicked(background); };
  QPushButton* discard = button(1081, QString(), QRect(56, 488, 24, 24));
  discard->setIcon(style()->standardIcon(QStyle::SP_DialogDiscardButton));
  discard->setToolTip("x");
  connect(discard, &QPushButton::clicked, this, [this] { form_->Discard(); });
  QPushButton* commit = button(1082, QString(), QRect(84, 488, 24, 24));
  commit->setIcon(style()->standardIcon(QStyle::SP_DialogApplyButton));
  connect(commit, &QPushButton::clicked, this, [this] { form_->Commit(); });

  // ---- the list and its commands ----
  struct Cmd {
    int id;
    Ui text;
    int y;
  } cmds[] = {{1023, Ui::SelectButton, 90},
              {1020, Ui::ReplaceButton, 130},
              {1018, Ui::AddButton, 170},
              {1021, Ui::DeleteButton, 240}};
  for (const Cmd& c : cmds) {
    QPushButton* b = button(c.id, ui(c.text, english_), QRect(304, c.y, 112, 28));
    // The id is captured by value, since c refers to an array that is gone when the button is
    // clicked.
    connect(b, &QPushButton::clicked, this, [this, id = c.id] {
      switch (id) {
        case 1023: form_->Select(); break;
        case 1020: form_->Replace(); break;
        case 1018: form_->Add(); break;
        case 1021: form_->Delete(); break;
      }
    });
  }
  columnX_[0] = 4;
  // Each still column is as wide as a still plus a 30-pixel gap. With the initial width of 44 the
  // columns start at 4, 78 and 152; ShowPanes repeats the sum when the still width changes.
  columnX_[1] = 4 + stillW_ + 30;
  columnX_[2] = columnX_[1] + stillW_ + 30;
  label(1032, ui(Ui::ListIn, english_), QRect(424 + columnX_[0], 8, 60, 16));
  label(1033, ui(Ui::ListOut, english_), QRect(424 + columnX_[1], 8, 60, 16));
  label(1034, ui(Ui::ListCaption, english_), QRect(424 + columnX_[2], 8, 120, 16));
  list_ = new QListWidget(this);
  list_->setObjectName("1000");
  list_->setGeometry(424, 26, 408, 336);
  list_->setItemDelegate(new ListDelegate(this));
  // Rows with and without text differ in height, so Qt must ask the delegate about each row
  // instead of reusing the first answer.
  list_->setUniformItemSizes(false);
  connect(list_, &QListWidget::currentRowChanged, this, [this] {
    if (!showing_) form_->ListSelectionChanged();
  });
  connect(list_, &QListWidget::itemDoubleClicked, this, [this] { form_->Select(); });

  // ---- the link panel ----
  tabs_ = new QTabWidget(this);
  tabs_->setObjectName("1022");
  tabs_->setGeometry(304, 372, 528, 112);
  // The panel works on the visible editor, so the editor has to exist first. Edits made through
  // the panel report to EditorChanged just like typing, and a changed selection in the editor
  // reloads the panel.
  link_ = new CLinkPanel(editor_, tabs_);
  tabs_->addTab(link_, ui(Ui::LinkTab, english_));
  link_->onTabTextChanged = [this](const QString& t) { tabs_->setTabText(0, t); };
  link_->onColourAtCaret = [this](Colour c) { form_->ShowCaretColour(c); };
  link_->onEdited = [this] { form_->EditorChanged(); };
  editor_->onSelectionChanged = [this] { link_->LoadLinkPanel(); };

  // ---- the rest ----
  label(1094, ui(Ui::Preview, english_), QRect(0, 0, 10, 10))->hide();
  label(1095, "LIGHT", QRect(0, 0, 10, 10))->hide();
  label(1036, QString(), QRect(304, 300, 112, 16));
  progressBar_ = new QProgressBar(this);
  progressBar_->setObjectName("1038");
  progressBar_->setGeometry(304, 494, 300, 18);
  progressBar_->setRange(0, 100);
  progressBar_->setValue(0);
  progress_ = std::make_unique<BarSink>(progressBar_);
  QPushButton* preview = button(1061, ui(Ui::PreviewButton, english_), QRect(612, 490, 100, 28));
  connect(preview, &QPushButton::clicked, this, [this] { form_->Preview(); });
  QPushButton* create = button(1057, ui(Ui::CreateButton, english_), QRect(716, 490, 116, 28));
  connect(create, &QPushButton::clicked, this, [this] { form_->Output(); });

  // The controls sit at absolute coordinates with no layout, so the form must not be resized.
  setFixedSize(840, 528);
  // Comes last because it needs the editor's caption font to be set and the controller to exist.
  measure();
}

// Defined here and not in the header because destroying progress_ needs the full BarSink class,
// which the header only declares.
CSublinoFView::~CSublinoFView() = default;

void CSublinoFView::measure() {
  // One full-width character is two cells.
  form_->SetCellSize(std::max(1, editor_->CellWidth()), std::max(1, editor_->CellHeight()));
  form_->SetStillSize(stillW_, stillH_);
}

void CSublinoFView::EditCommand(int id) {
  // Null when nothing has the focus. Both casts then fail and the command does nothing, as it does
  // for other kinds of widget.
  QWidget* w = QApplication::focusWidget();
  if (auto* e = dynamic_cast<CCaptionEdit*>(w)) {
    if (id == kCmdCut) e->Cut();
    if (id == kCmdCopy) e->Copy();
    if (id == kCmdPaste) e->Paste();
  } else if (auto* l = dynamic_cast<QLineEdit*>(w)) {
    if (id == kCmdCut) l->cut();
    if (id == kCmdCopy) l->copy();
    if (id == kCmdPaste) l->paste();
  }
}

void CSublinoFView::fieldEdited(int group, int index) {
  if (showing_) return;
  TimeFields f;
  // The controller gets all four fields of the group, not just the edited one, since together they
  // make up one time.
  for (int i = 0; i < 4; ++i) f[size_t(i)] = fields_[group][size_t(i)]->text().toStdString();
  QLineEdit* e = fields_[group][size_t(index)];
  // Taken before the controller runs. A cursor at position 2 means the field is full, so typing
  // flows on into the next one; the fourth field has no successor.
  const bool advance = index < 3 && e->cursorPosition() >= 2;
  // The group being typed in keeps its text until the focus leaves it.
  typing_ = group;
  form_->TimeFieldsEdited(group, f);
  typing_ = -1;
  // This raises a focus-out event on the old field, but eventFilter sees the new focus inside the
  // same group and does not report the group as left.
  if (advance) fields_[group][size_t(index + 1)]->setFocus();
}

bool CSublinoFView::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::FocusOut) {
    for (int g = 0; g < 2; ++g) {
      const auto& group = fields_[g];
      if (std::find(group.begin(), group.end(), watched) == group.end()) continue;
      // By the time the focus-out event arrives, Qt has already recorded the new focus widget. It
      // is null if the whole application lost the focus, which counts as leaving the group.
      QWidget* next = QApplication::focusWidget();
      if (std::find(group.begin(), group.end(), next) == group.end()) form_->TimeFieldsLeft(g);
    }
  }
  // The event is only observed and still goes on to the field itself.
  return QWidget::eventFilter(watched, event);
}

// ---- FormView ------------------------------------------------------------------------------------

void CSublinoFView::LoadEditor(const CCaptionText& caption) {
  editor_->SetCaption(caption);
  editor_->update();
}

const CCaptionText& CSublinoFView::EditorCaption() { return editor_->Caption(); }
void CSublinoFView::CommitEditor() { editor_->CommitText(); }

void CSublinoFView::SetEditorColours(Colour text, Colour background) {
  editor_->SetBackground(background);
  editor_->SetColour(text);
  // The hidden editor follows the background but not the text colour.
  hiddenEditor_->SetBackground(background);
  editor_->update();
}

void CSublinoFView::SetEditorTextColour(Colour text) { editor_->SetColour(text); }
void CSublinoFView::LoadLinkPanel() { link_->LoadLinkPanel(); }

void CSublinoFView::ShowTimeFields(int group, const TimeFields& f) {
  // Rewriting a field in mid-entry would move the cursor and alter what the user is typing, so the
  // group is skipped until fieldEdited resets typing_.
  if (group == typing_) return;
  // showing_ is a plain flag, not a counter: an override called from inside this stretch would
  // clear it early and let later signals through to the controller.
  showing_ = true;
  for (int i = 0; i < 4; ++i) {
    QLineEdit* e = fields_[group][size_t(i)];
    // Unchanged fields are left alone because setText moves the cursor to the end and drops the
    // selection.
    if (e->text().toStdString() != f[size_t(i)]) e->setText(QString::fromStdString(f[size_t(i)]));
  }
  showing_ = false;
}

void CSublinoFView::SetSeparators(bool hundredths) {
  for (QLabel* l : lastSeparators_) l->setText(hundredths ? "." : ":");
  list_->viewport()->update();  // the list's times too
}

void CSublinoFView::SetSliderRange(int length) {
  showing_ = true;
  // A negative length becomes an empty range. Shrinking the range can clamp the slider's value and
  // emit valueChanged, hence the guard.
  slider_->setRange(0, std::max(length, 0));
  showing_ = false;
}

void CSublinoFView::ShowPosition(int t, const std::string& text) {
  showing_ = true;
  slider_->setValue(t);
  showing_ = false;
  position_->setText(QString::fromStdString(text));
  // Without a video the pane gets -1, which it shows as blank, while the slider and the time text
  // still follow t.
  preview_->SetTime(doc_.Video() ? t : -1);
}

void CSublinoFView::SetSelection(int in, int out) { slider_->SetSpan(in, out); }

void CSublinoFView::ShowThumb(int group, int t) { thumbs_[group]->SetTime(form_->PicturesOn() ? t : -1); }

// Rebuilds the list as count blank items. The delegate fetches the captions by row, so count
// should match the document's caption list; a row without a caption paints nothing.
void CSublinoFView::RefreshList(int count) {
  showing_ = true;
  list_->clear();
  for (int i = 0; i < count; ++i) list_->addItem(new QListWidgetItem);
  list_->setCurrentRow(-1);
  showing_ = false;
  // Lays the rows out now, so that their heights come from the current captions and still size.
  list_->doItemsLayout();
  list_->viewport()->update();
}

// -1 when no row is selected.
int CSublinoFView::ListSelection() { return list_->currentRow(); }

void CSublinoFView::SelectListEntry(int index) {
  showing_ = true;
  list_->setCurrentRow(index);
  showing_ = false;
}

void CSublinoFView::SetListBackground(Colour background) {
  listBackground_ = background;
  list_->viewport()->update();
}

void CSublinoFView::SetButtons(const FormButtons& b) {
  struct {
    int id;
    bool on;
  } states[] = {{1018, b.add},    {1020, b.replace}, {1023, b.select}, {1021, b.del},
                {1082, b.commit}, {1057, b.save},    {1061, b.preview}};
  for (const auto& s : states) {
    // Searching direct children only keeps a control inside the link panel with the same name from
    // being picked up.
    auto* w = findChild<QPushButton*>(QString::number(s.id), Qt::FindDirectChildrenOnly);
    if (!w) continue;
    // A control that loses its enabled state hands the focus on first.
    if (!s.on && w->hasFocus()) focusNextChild();
    w->setEnabled(s.on);
  }
  // Discard and commit are shown only while the caption is dirty. Commit is also in the table
  // above, so it can be visible yet disabled.
  for (int id : {1081, 1082}) {
    auto* w = findChild<QPushButton*>(QString::number(id), Qt::FindDirectChildrenOnly);
    if (w) w->setVisible(b.dirty);
  }
}

void CSublinoFView::ShowColours(Colour text, Colour background) { colour_->SetColours(text, background); }

void CSublinoFView::SetPlaying(bool playing) {
  // A checkable button toggles itself when clicked, so both are set explicitly here: play mirrors
  // the real state and pause always springs back up.
  play_->setChecked(playing);
  pause_->setChecked(false);
  playing ? timer_->start() : timer_->stop();
}

void CSublinoFView::EnableForm(bool on) {
  // Passing true enables all direct children, including buttons that SetButtons had turned off, so
  // button states have to be set again afterwards.
  for (QWidget* w : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) w->setEnabled(on);
  editor_->setEnabled(on);
}

void CSublinoFView::ShowPanes(bool pictures) {
  for (QWidget* w :
       {static_cast<QWidget*>(preview_), static_cast<QWidget*>(thumbs_[0]), static_cast<QWidget*>(thumbs_[1]),
        static_cast<QWidget*>(frames_[0]), static_cast<QWidget*>(frames_[1]), static_cast<QWidget*>(frames_[2])})
    w->setVisible(pictures);
  // Past this point the video is used without a check: passing true requires a loaded video with
  // non-zero width and height.
  if (!pictures) return;
  // The picture fitted into the preview area keeping its aspect ratio, the
  // frames 2 pixels around the panes, the list's stills of the same shape.
  CDecodedVideo* v = doc_.Video();
  const QRect area(10, 10, 284, 192);
  // The smaller ratio makes both sides fit. A 640 by 480 picture gives min(0.444, 0.4) = 0.4, so
  // it becomes 256 by 192 and is centred at x = 24, y = 10.
  const double k = std::min(double(area.width()) / v->Width(), double(area.height()) / v->Height());
  const int w = std::max(1, int(v->Width() * k)), h = std::max(1, int(v->Height() * k));
  const QRect pic(area.x() + (area.width() - w) / 2, area.y() + (area.height() - h) / 2, w, h);
  preview_->setGeometry(pic);
  frames_[0]->setGeometry(pic.adjusted(-2, -2, 2, 2));
  for (int g = 0; g < 2; ++g) {
    // The same box buildTimeGroup gave the thumbnail: the groups start at x = 8 and x = 154, hence
    // the step of 146.
    const QRect box(8 + 146 * g + 66, 262 + 36, 68, 58);
    const double t = std::min(double(box.width()) / v->Width(), double(box.height()) / v->Height());
    const int tw = std::max(1, int(v->Width() * t)), th = std::max(1, int(v->Height() * t));
    const QRect r(box.x() + (box.width() - tw) / 2, box.y() + (box.height() - th) / 2, tw, th);
    thumbs_[g]->setGeometry(r);
    frames_[g + 1]->setGeometry(r.adjusted(-2, -2, 2, 2));
  }
  stillH_ = 36;
  // Stills keep a height of 36 and take their width from the video, rounded up to a multiple of 4.
  // A 720 by 480 video gives 54, then (54 + 3) & ~3 = 56, and the columns move to 90 and 176.
  stillW_ = std::max(1, (v->Width() * stillH_ / v->Height() + 3) & ~3);
  columnX_[1] = 4 + stillW_ + 30;
  columnX_[2] = columnX_[1] + stillW_ + 30;
  // The controller must learn the new still size, since the list leaves out stills whose buffers
  // are too small for it.
  measure();
}

// The form keeps ownership, so the pointer is good only as long as the form lives.
CProgressSink* CSublinoFView::Progress() { return progress_.get(); }

}  // namespace scriblet
