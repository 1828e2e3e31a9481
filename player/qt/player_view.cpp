/*
 * Shows the control strip and passes mouse and timer events to core_, which decides what they
 * mean. The core answers through the ViewHost methods, and these hand the work to the panel, the
 * caption renderer, the timer or a message box. Painting asks the core afresh for texts, button
 * state and level, so a change shows only after Redraw or an update. Volume and mute go straight
 * to mixer_, which is null until OpenMixer succeeds and null again if opening fails.
 */
#include "player_view.h"

#include <QApplication>
#include <QEnterEvent>
#include <QFileDialog>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QProxyStyle>
#include <QSignalBlocker>
#include <QSlider>
#include <QToolTip>
#include <qdrawutil.h>

#include <algorithm>

#include <platform/codepage.h>
#include <platform/msgbox.h>
#include <platform/thread.h>

#include "mobile_panel.h"
#include "player_bitmaps.h"
#include "plyra/mixer_volume.h"
#include "plyra/player_settings.h"
#include "plyra/texts.h"

namespace plyra {
namespace {

// RECT's right and bottom lie just outside the area, so plain differences give the size: left 10
// and right 30 make a width of 20.
QRect toQRect(const RECT& r) {
  return QRect(static_cast<int>(r.left), static_cast<int>(r.top), static_cast<int>(r.right - r.left),
               static_cast<int>(r.bottom - r.top));
}

QString text(const std::string& cp932) { return QString::fromStdString(vy::cp932ToUtf8(cp932)); }

const QColor kFace(212, 208, 200);
const QColor kButtonBack(0x5E, 0x5E, 0x5E);
const QColor kInfoBack(0xE0, 0xE0, 0xE0);
const QColor kDisplayInk(0x00, 0xE0, 0x00);

// "MS PGothic" at 9 points where it is installed, else "Arial"; the system's
// Japanese face for what neither holds.
// 9 points on the 96-dpi screen the phone movies are made on: 12 pixels.
QFont textFont() {
  QFont f;
  f.setFamilies({"MS PGothic", "Arial", "Nimbus Sans", "Noto Sans CJK JP"});
  f.setPixelSize(12);
  return f;
}

QFont timeFont() {
  QFont f;
  f.setFamilies({"Arial", "Nimbus Sans", "DejaVu Sans"});
  f.setPixelSize(12);
  f.setBold(true);
  return f;
}

// The meter's window: it paints the view's level.
class LevelMeterWindow : public QWidget {
public:
  // The callback gets this widget as its paint target, so the view can draw the meter with its own
  // state while Qt treats the meter as a separate window with its own tooltip.
  LevelMeterWindow(QWidget* parent, std::function<void(QWidget*)> paint) : QWidget(parent), paint_(std::move(paint)) {
    setObjectName("LevelMeter");
    setAttribute(Qt::WA_OpaquePaintEvent);
  }

protected:
  void paintEvent(QPaintEvent*) override { paint_(this); }

private:
  std::function<void(QWidget*)> paint_;
};

// The view's tooltips show after 100 ms.
class QuickTips : public QProxyStyle {
public:
  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* data) const override {
    // Only the wake-up delay is replaced; other hints come from the underlying style.
    if (hint == SH_ToolTip_WakeUpDelay) return 100;
    return QProxyStyle::styleHint(hint, option, widget, data);
  }
};

}  // namespace

// Returns the chosen path in UTF-8, or an empty string when the dialog is cancelled, which callers
// take as "change nothing". The current movie, if there is one, is preselected.
std::string QtPlayerDialogs::OpenMovie(QWidget* parent, const std::string& folder, const std::string& current) {
  const QString title = IsEnglish() ? "Open Quvio File" : QString::fromUtf8("Quvioファイルを開く");
  QFileDialog dlg(parent, title, QString::fromStdString(folder), "Quvio Files (*.qvz)");
  dlg.setFileMode(QFileDialog::ExistingFile);
  dlg.setDefaultSuffix("qvz");
  if (!current.empty()) dlg.selectFile(QString::fromStdString(current));
  if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return {};
  return dlg.selectedFiles().front().toStdString();
}

// Works like OpenMovie, but has no current file to preselect.
std::string QtPlayerDialogs::OpenProfile(QWidget* parent, const std::string& folder) {
  const QString title = IsEnglish() ? "Open Mobile Profile" : QString::fromUtf8("移動機プロファイルの読み込み");
  QFileDialog dlg(parent, title, QString::fromStdString(folder), "Mobile Profiles (*.mpf)");
  dlg.setFileMode(QFileDialog::ExistingFile);
  dlg.setDefaultSuffix("mpf");
  if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return {};
  return dlg.selectedFiles().front().toStdString();
}

CImageButton::CImageButton(QWidget* parent) : QAbstractButton(parent) {
  setCursor(Qt::PointingHandCursor);
  setAttribute(Qt::WA_Hover);
}

void CImageButton::SetState(int base) {
  // The clamp keeps stateIndex within 0..8, the range of the mute bitmap table; a base of 5
  // becomes 2.
  base_ = std::clamp(base, 0, 2);
  update();
}

// Hover adds 3 and a press adds 3 more, but only with the mouse inside. Base 2 while pressed gives
// 8, which MuteBitmapId maps to 198. A button held down with the mouse outside shows its base
// state.
int CImageButton::stateIndex() const {
  int i = base_;
  if (hover_ && inside_) i += 3;
  if (hover_ && inside_ && isDown()) i += 3;
  return i;
}

void CImageButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.drawImage(0, 0, PlayerBitmap(MuteBitmapId(stateIndex())));
}

void CImageButton::enterEvent(QEnterEvent* e) {
  inside_ = true;
  update();
  QAbstractButton::enterEvent(e);
}

void CImageButton::leaveEvent(QEvent* e) {
  inside_ = false;
  update();
  QAbstractButton::leaveEvent(e);
}

// The slider, meter and mute button must exist before setMute and RefreshTooltips run, because
// those two use them without a test. The mixer is still absent here, which setMute allows for.
CPlayerView::CPlayerView(ViewEngine& engine, CMobilePanel& panel, CaptionRenderer& captions, PlayerDialogs& dialogs,
                         HWND owner, QWidget* parent)
    : QWidget(parent), core_(engine, *this), panel_(panel), captions_(captions), dialogs_(dialogs), owner_(owner) {
  setObjectName("PlayerView");
  const ControlStrip& strip = PlayerControlStrip();
  setFixedSize(strip.width, strip.height);
  // Without tracking, move events would come only while a button is held, and hovered_ would not
  // follow the mouse.
  setMouseTracking(true);
  setAttribute(Qt::WA_OpaquePaintEvent);

  // While started, the timer calls the core about ten times a second.
  playTimer_.setInterval(100);
  QObject::connect(&playTimer_, &QTimer::timeout, [this] { core_.OnTimer(); });

  slider_ = new QSlider(Qt::Horizontal, this);
  slider_->setObjectName("Volume");
  slider_->setRange(0, 255);
  slider_->setGeometry(toQRect(strip.slider));
  // valueChanged also fires when code sets the slider. Places that only show the mixer's volume
  // therefore block the slider's signals first.
  QObject::connect(slider_, &QSlider::valueChanged, [this](int position) {
    if (mixer_) mixer_->SetVolume(SliderToVolume(position));
  });

  meter_ = new LevelMeterWindow(this, [this](QWidget* w) { paintMeter(w); });
  meter_->setGeometry(toQRect(strip.meter));
  meter_->setToolTip(text(LoadString(54)));

  mute_ = new CImageButton(this);
  mute_->setObjectName("Mute");
  mute_->setGeometry(toQRect(strip.mute));
  QObject::connect(mute_, &QAbstractButton::clicked, [this] { ToggleMute(); });
  setMute(1);

  // setStyle doesn't take ownership, so the view is made the parent that deletes the style. Child
  // widgets don't inherit a style set this way, hence the loop over each of them.
  auto* tips = new QuickTips;
  tips->setParent(this);
  for (QWidget* w : {static_cast<QWidget*>(this), static_cast<QWidget*>(slider_), meter_, static_cast<QWidget*>(mute_)})
    w->setStyle(tips);

  pauseText_ = LoadString(34);
  RefreshTooltips();
}

CPlayerView::~CPlayerView() = default;

void CPlayerView::state(const std::string& what, const std::string& detail) {
  if (onState) onState(what, detail);
}

// --- the mixer and the mute button ---

void CPlayerView::OpenMixer(std::unique_ptr<MixerDevice> device, DWORD savedVolume) {
  // A nonzero result from Open means failure. The mixer is then dropped, and the slider and mute
  // button go on working without one.
  mixer_ = std::make_unique<CMixerVolume>();
  if (mixer_->Open(std::move(device)) != 0) {
    mixer_.reset();
    ShowMessage(kMixerOpenError, true);
  } else {
    const long volume = StartVolume(savedVolume, *mixer_);
    // A negative start volume means there is none to apply, so the mixer's own volume is left as
    // it is.
    if (volume >= 0) {
      mixer_->SetVolume(static_cast<std::uint32_t>(volume));
      // If the signal got through, the slider would write its 0..255 position back to the mixer
      // and replace the exact volume with a rounded one.
      const QSignalBlocker quiet(slider_);
      slider_->setValue(VolumeToSlider(volume));
    }
    mixer_->SetMute(0);
  }
  // Runs after success and failure alike, so the button, its tooltip and the core agree on
  // "audible". With a mixer it also sets the slider from the volume read back.
  setMute(1);
}

// Gives false when there is no mixer. The plyra:: prefix is needed to reach the free function, as
// the plain name would find this member.
bool CPlayerView::VolumeAtExit(DWORD* volume) { return mixer_ && plyra::VolumeAtExit(*mixer_, volume); }

// State 2 is muted and anything else is handled as audible. The mixer, the button's picture, its
// tooltip and the core are all changed here, so callers should not set any of them alone.
void CPlayerView::setMute(int state) {
  muteState_ = state;
  if (state == 2) {
    if (mixer_) mixer_->SetMute(1);
    mute_->SetState(2);
    mute_->setToolTip(text(LoadString(56)));
  } else {
    if (mixer_) {
      mixer_->SetMute(0);
      const QSignalBlocker quiet(slider_);
      slider_->setValue(VolumeToSlider(mixer_->GetVolume()));
    }
    mute_->SetState(1);
    mute_->setToolTip(text(LoadString(55)));
  }
  core_.SetMuteState(state);
  mute_->update();
  meter_->update();
}

// Switches 1 to 2 and any other state to 1.
void CPlayerView::ToggleMute() { setMute(muteState_ == 1 ? 2 : 1); }

// --- commands ---

void CPlayerView::OnOpen() {
  // The core may refuse, and then no dialog appears.
  if (!core_.CanOpen()) return;
  const std::string chosen = SelectMovieFile();
  if (chosen.empty()) return;
  // The name has to be set first, because LoadMovie takes no argument and works from the core's
  // state. A cancelled dialog has already returned above, leaving the current movie alone.
  core_.SetMovieFile(chosen);
  core_.LoadMovie();
  Redraw(kRedrawInfo | kRedrawButtons);
}

// The folder is remembered and reported only after a real choice, so cancelling doesn't move the
// starting point of the next dialog.
std::string CPlayerView::SelectMovieFile() {
  const std::string chosen = dialogs_.OpenMovie(window(), readFolder, core_.movieFile());
  if (chosen.empty()) return {};
  readFolder = FolderOf(chosen);
  if (onReadFolder) onReadFolder(readFolder);
  return chosen;
}

// --- ViewHost ---

void CPlayerView::SetCaptionMarkup(const char* cuml) {
  captions_.SetCUML(cuml);
  // Forgetting the last text makes CaptionsPaint report the first caption of the new markup even
  // if it reads the same as the old one.
  shown_.clear();
}
void CPlayerView::CaptionsPlay() { captions_.Play(); }
void CPlayerView::CaptionsPause() { captions_.Pause(); }
void CPlayerView::CaptionsStop() { captions_.Stop(); }
// ms must not be negative, as the cast would turn it into a very large time.
void CPlayerView::CaptionsSync(int ms, bool reset) { captions_.SetSyncPoint(static_cast<std::uint32_t>(ms), reset); }

// Runs on each caption repaint but reports only a changed text, with the elapsed time in front:
// "Hello" at 1500 ms is reported as "1500 Hello".
void CPlayerView::CaptionsPaint() {
  captions_.OnPaint();
  const std::string shown = captions_.ShownText();
  if (shown != shown_) {
    shown_ = shown;
    state("caption", std::to_string(core_.elapsedMs()) + " " + shown);
  }
}

void CPlayerView::PanelHidePicture() { panel_.HidePicture(); }
void CPlayerView::PanelSetPictureSize(int width, int height) { panel_.SetPictureSize(width, height); }
void CPlayerView::PanelShow() { panel_.show(); }
void CPlayerView::PanelLayout(int flags) { panel_.Layout(flags); }
void CPlayerView::PanelSetStill(const StillPicture* picture) { panel_.SetStill(picture); }
void CPlayerView::PanelShowLinkImage() {
  panel_.ShowLinkImage();
  state("link-shown", core_.linkText());
}
void CPlayerView::PanelHideLinkImage() { panel_.HideLinkImage(); }

void CPlayerView::ShowMessage(const std::string& message, bool exclamation) {
  vy::MessageBox(owner_, message, AppTitle(), MB_OK | (exclamation ? MB_ICONWARNING : 0));
}

void CPlayerView::Beep() { QApplication::beep(); }
void CPlayerView::StartTimer() { playTimer_.start(); }
void CPlayerView::StopTimer() { playTimer_.stop(); }
void CPlayerView::SetPauseMenuText(const std::string& t) { pauseText_ = t; }

// Sets the slider's tip for the current playing state. A tip already open over the view is then
// rewritten in place, because its button may mean something else now; if the new text is empty, it
// is hidden.
void CPlayerView::RefreshTooltips() {
  slider_->setToolTip(text(SliderTooltip(core_.playing())));
  if (QToolTip::isVisible() && underMouse()) {
    const QPoint at = mapFromGlobal(QCursor::pos());
    const std::string tip = TooltipAt(at);
    if (tip.empty())
      QToolTip::hideText();
    else
      QToolTip::showText(QCursor::pos(), text(tip), this);
  }
}

// The parts are bits and can be combined. The first three are areas of this widget, while the
// meter and the panel are windows of their own and need their own update calls.
void CPlayerView::Redraw(int parts) {
  const ControlStrip& s = PlayerControlStrip();
  if (parts & kRedrawInfo) update(toQRect(s.info));
  if (parts & kRedrawStrip) update(toQRect(s.display));
  if (parts & kRedrawButtons) update(toQRect(s.buttons));
  if (parts & kRedrawMeter) meter_->update();
  if (parts & kRedrawPanel) panel_.update();
}

DWORD CPlayerView::Now() { return vy::GetTickCount(); }

void CPlayerView::Report(const std::string& what, const std::string& detail) {
  // Playback start shows the mixer's volume on the slider.
  if (what == "playing" && mixer_) {
    // Only the slider is to move; the blocked signal keeps the mixer's volume from being written
    // back to it.
    const QSignalBlocker quiet(slider_);
    slider_->setValue(VolumeToSlider(mixer_->GetVolume()));
  }
  state(what, detail);
}

// --- painting ---

void CPlayerView::paintMeter(QWidget* w) {
  QPainter p(w);
  p.fillRect(w->rect(), kButtonBack);
  // Without a hold_ callback the hold value is 0.
  const int hold = hold_ ? hold_() : 0;
  const int top = 2, height = w->height() - 4;
  for (const MeterLine& line : MeterPattern(w->width(), core_.level(), hold, core_.playing(), core_.paused())) {
    QColor c = Qt::black;
    if (line.colour == MeterColour::Green) c = QColor(0x20, 0xE0, 0x20);
    if (line.colour == MeterColour::Red) c = QColor(0xF0, 0x20, 0x20);
    // Each line is two pixels wide and starts 5 pixels in: x = 10 fills columns 15 and 16.
    p.fillRect(5 + line.x, top, 2, height, c);
  }
}

void CPlayerView::paintEvent(QPaintEvent*) {
  const ControlStrip& s = PlayerControlStrip();
  QPainter p(this);
  // WA_OpaquePaintEvent stops Qt from erasing the widget, so this fill has to cover all of it
  // first.
  p.fillRect(rect(), kFace);

  // The information panel.
  const QRect info = toQRect(s.info);
  p.fillRect(info, kInfoBack);
  p.setFont(textFont());
  // The clip keeps long lines inside the panel, and restore() lifts it again. The font was set
  // before save(), so it survives the restore and serves the status text below.
  p.save();
  p.setClipRect(info);
  for (const InfoLine& line : InformationLines(core_.infoState())) {
    QColor ink = Qt::black;
    if (line.colour == InfoColour::Red) ink = QColor(0xE0, 0, 0);
    if (line.colour == InfoColour::Blue) ink = QColor(0, 0, 0xE0);
    p.setPen(ink);
    p.drawText(InfoRow(line.halfRow), Qt::AlignLeft | Qt::AlignVCenter, text(line.text));
  }
  p.restore();

  // The display strip: the status at the left, the elapsed time at the right.
  const QRect display = toQRect(s.display);
  p.fillRect(display, Qt::black);
  p.setPen(kDisplayInk);
  p.drawText(display.adjusted(8, 0, -8, 0), Qt::AlignLeft | Qt::AlignVCenter, text(core_.statusText()));
  p.setFont(timeFont());
  p.drawText(display.adjusted(8, 0, -8, 0), Qt::AlignRight | Qt::AlignVCenter, text(core_.elapsedText()));

  // The buttons.
  const QRect buttons = toQRect(s.buttons);
  p.fillRect(buttons, kButtonBack);
  // The same hovered_ and pressed_ values drive the pictures, the tooltips and the clicks, so the
  // mouse handlers must keep them up to date.
  const ButtonState bs = core_.buttonState(hovered_, pressed_);
  const std::pair<const RECT*, int> circles[] = {
      {&s.stop, kButtonStop}, {&s.play, kButtonPlay}, {&s.pause, kButtonPause}};
  for (const auto& [r, id] : circles) {
    const QImage bitmap = PlayerBitmap(ButtonBitmap(id, bs));
    const QRect c = toQRect(*r);
    // The bitmap sits at the left of its rectangle and is centred vertically: 32 pixels in a
    // height of 36 start 2 pixels down.
    p.drawImage(c.left(), c.top() + (c.height() - bitmap.height()) / 2, bitmap);
  }

  p.drawImage(QPoint(static_cast<int>(s.banner.x), static_cast<int>(s.banner.y)), PlayerBitmap(247));

  // Sunken edges round the strip, the meter, the buttons and the panel.
  for (const RECT& r : {s.info, s.display, s.buttons, s.meter})
    qDrawShadePanel(&p, toQRect(r).adjusted(-1, -1, 1, 1), palette(), true, 1);
}

// Rows are counted in halves so that lines can stand half a line apart. The pitch is 12 * 130 /
// 100 = 15; half row 3 adds 3 * 15 / 2 = 22 and the margin of 4, so it starts 26 below the panel's
// top. Multiplying before halving keeps the rounding error under one pixel.
QRect CPlayerView::InfoRow(int halfRow) const {
  const QRect info = toQRect(PlayerControlStrip().info);
  // The text height of the phone's face, its 12 pixels (faces here with
  // taller line boxes would not let the fullest panel fit).
  const int pitch = textFont().pixelSize() * 130 / 100;
  return QRect(info.left() + 6, info.top() + 4 + halfRow * pitch / 2, info.width() - 12, pitch);
}

// --- the mouse ---

std::string CPlayerView::TooltipAt(QPoint at) const {
  const int button = HitButton(PlayerControlStrip(), POINT{at.x(), at.y()});
  // Mute is a widget with a tooltip of its own, so the view gives none for it.
  if (button == kButtonNone || button == kButtonMute) return {};
  return ButtonTooltip(button, core_.buttonState(button, pressed_), core_.movieFile()).value_or(std::string());
}

// Tooltips are handled here because one widget covers several buttons and the text depends on the
// position. Returning true keeps QWidget from showing its own fixed tip.
bool CPlayerView::event(QEvent* e) {
  if (e->type() == QEvent::ToolTip) {
    auto* help = static_cast<QHelpEvent*>(e);
    const std::string tip = TooltipAt(help->pos());
    if (tip.empty())
      QToolTip::hideText();
    else
      QToolTip::showText(help->globalPos(), text(tip), this);
    return true;
  }
  return QWidget::event(e);
}

// A click on the information panel acts at once, on the press. Stop, Play and Pause are only
// marked here and act on release.
void CPlayerView::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  const ControlStrip& s = PlayerControlStrip();
  const POINT at{e->position().toPoint().x(), e->position().toPoint().y()};
  if (toQRect(s.info).contains(e->position().toPoint())) {
    core_.OnPanelClick();
    return;
  }
  const int button = HitButton(s, at);
  if (button == kButtonStop || button == kButtonPlay || button == kButtonPause) {
    pressed_ = hovered_ = button;
    update(toQRect(s.buttons));
  }
}

// The core gets the button under the mouse at release, or kButtonNone if the mouse was dragged
// off. pressed_ is cleared before that call, so repaints during it show the button up. A release
// that didn't begin on a button does nothing more than repaint.
void CPlayerView::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  const bool wasPressed = pressed_ != kButtonNone;
  pressed_ = kButtonNone;
  update(toQRect(PlayerControlStrip().buttons));
  if (wasPressed) core_.OnButtonUp(hovered_);
}

void CPlayerView::mouseMoveEvent(QMouseEvent* e) {
  const ControlStrip& s = PlayerControlStrip();
  const QPoint at = e->position().toPoint();
  int button = HitButton(s, POINT{at.x(), at.y()});
  if (button == kButtonMute) button = kButtonNone;
  // Repaints and changes the tip only when the mouse crosses to another button, not on each move.
  // An open tip follows at once, without a new wake-up delay.
  if (button != hovered_) {
    hovered_ = button;
    update(toQRect(s.buttons));
    if (QToolTip::isVisible()) {
      const std::string tip = TooltipAt(at);
      if (tip.empty())
        QToolTip::hideText();
      else
        QToolTip::showText(e->globalPosition().toPoint(), text(tip), this);
    }
  }
  // The hand is shown over the whole button area, gaps included, but only while playing.
  setCursor(core_.playing() && toQRect(s.buttons).contains(at) ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

// No move event comes after the mouse has left, so the highlight has to be cleared here.
void CPlayerView::leaveEvent(QEvent* e) {
  if (hovered_ != kButtonNone) {
    hovered_ = kButtonNone;
    update(toQRect(PlayerControlStrip().buttons));
  }
  QWidget::leaveEvent(e);
}

}  // namespace plyra
