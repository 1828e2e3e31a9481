/*
 * Builds and paints the phone-shaped window. Loading a profile drives the whole rebuild: skin
 * images and outline regions first, then the link picture, then a layout pass with the flags used
 * last. Upright and turned versions of the skin and its region are prepared together, so layout
 * and painting only pick one by layout_.landscape. The still lies inside the picture window, and
 * left clicks on the child windows reach the same onClick as clicks on the skin.
 */
#include "mobile_panel.h"

#include <QCloseEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPolygon>
#include <QWindow>

#include <platform/codepage.h>
#include <platform/msgbox.h>

#include "plyra/skin_image.h"
#include "plyra/texts.h"
#include "player_bitmaps.h"

namespace plyra {

namespace {

// The top byte is forced to FF because Format_RGB32 expects opaque pixels: 0x123456 is stored as
// 0xFF123456.
QImage toQImage(const SkinImage& s) {
  QImage img(s.width, s.height, QImage::Format_RGB32);
  for (int y = 0; y < s.height; ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(img.scanLine(y));
    for (int x = 0; x < s.width; ++x) row[x] = 0xFF000000u | s.at(x, y);
  }
  return img;
}

// A skin without a contour gives an empty region, which Layout treats as "no mask". With the
// odd-even rule, an area the outline encloses twice counts as outside.
QRegion outlineRegion(const SkinImage& s) {
  const auto points = TraceSkinContour(s);
  if (points.empty()) return {};
  QPolygon poly;
  poly.reserve(static_cast<int>(points.size()));
  for (const POINT& p : points) poly << QPoint(static_cast<int>(p.x), static_cast<int>(p.y));
  return QRegion(poly, Qt::OddEvenFill);
}

QRect toQRect(const RECT& r) {
  return QRect(static_cast<int>(r.left), static_cast<int>(r.top), static_cast<int>(r.right - r.left),
               static_cast<int>(r.bottom - r.top));
}

void cantOpen() { vy::MessageBox(nullptr, "Can't open image file.", "Profile Error", MB_OK | MB_ICONWARNING); }

// Presents a picture of 0xAARRGGBB rows (top row first) into the sink.
void presentImage(vy::QtPictureSink* sink, const QImage& image) {
  // The local image must live until present returns, as the sink is handed a bare pointer to its
  // pixels.
  const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
  sink->present(rgb.constBits(), rgb.width(), rgb.height(), static_cast<int>(rgb.bytesPerLine()), false,
                RECT{0, 0, rgb.width(), rgb.height()});
}

}  // namespace

CMobilePanel::CMobilePanel(QWidget* owner) : QWidget(owner, Qt::Window | Qt::FramelessWindowHint) {
  setObjectName("MobilePanel");
  setAttribute(Qt::WA_OpaquePaintEvent);
  picture_ = new QWidget(this);
  picture_->setObjectName("PanelPicture");
  // The black background shows round a still that is smaller than the picture window.
  picture_->setAutoFillBackground(true);
  QPalette black = picture_->palette();
  black.setColor(QPalette::Window, Qt::black);
  picture_->setPalette(black);
  picture_->hide();
  still_ = new vy::QtPictureSink(picture_);
  still_->setObjectName("PanelStill");
  link_ = new QLabel(this);
  link_->setObjectName("PanelLink");
  link_->hide();
  // The filter lets eventFilter see clicks on these windows; the caption window gets its own in
  // SetCaptionWindow.
  for (QWidget* w : {static_cast<QWidget*>(picture_), static_cast<QWidget*>(still_), static_cast<QWidget*>(link_)})
    w->installEventFilter(this);
  // This has to come last, because Layout moves picture_, still_ and link_.
  LoadProfile(PhoneProfile{});
}

CMobilePanel::~CMobilePanel() = default;

QWidget* CMobilePanel::linkWindow() const { return link_; }

void CMobilePanel::LoadProfile(const std::string& path) { LoadProfile(ReadPhoneProfile(path)); }

// The order matters: Layout reads the areas and regions made by buildSkin and centres the label by
// the size buildLinkImage gave it.
void CMobilePanel::LoadProfile(const PhoneProfile& profile) {
  profile_ = profile;
  buildSkin();
  buildLinkImage();
  Layout(flags_);
}

// A skin that can't be loaded brings up the message and then gets the same plain look as a profile
// that names no skin.
void CMobilePanel::buildSkin() {
  std::optional<SkinImage> img;
  if (!profile_.skinFile.empty()) {
    std::string error;
    img = LoadBmpFile(profile_.skinFile, &error);
    if (!img) cantOpen();
  }
  skinLoaded_ = img.has_value();
  // Both regions are emptied first, so the outline of the previous phone can't mask a skin without
  // clipping.
  region_ = turnedRegion_ = QRegion();
  // setWindowFlags hides a window, so its visibility is noted here and restored at the end.
  const bool visible = isVisible();
  if (img) {
    areas_ = ComputePanelAreas(profile_, std::make_pair(img->width, img->height));
    const SkinImage turned = TurnSkin(*img, profile_.rotation);
    skin_ = toQImage(*img);
    turned_ = toQImage(turned);
    if (profile_.clipRegion) {
      region_ = outlineRegion(*img);
      turnedRegion_ = outlineRegion(turned);
    }
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
  } else {
    // The plain look: grey with the screen in yellow, in a captioned window.
    areas_ = ComputePanelAreas(profile_, std::nullopt);
    const SkinImage plain = PlainSkin(areas_.skinWidth, areas_.skinHeight, areas_.lcd);
    skin_ = toQImage(plain);
    turned_ = toQImage(TurnSkin(plain, profile_.rotation));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::CustomizeWindowHint);
    setWindowTitle(QString::fromStdString(vy::cp932ToUtf8(AppTitle())));
  }
  if (visible) show();
}

void CMobilePanel::buildLinkImage() {
  QImage picture;
  if (!profile_.linkImage.empty()) {
    if (auto img = LoadBmpFile(profile_.linkImage))
      picture = toQImage(*img);
    else
      cantOpen();
  }
  // Bitmap 231 stands in both when no link image is named and when loading it failed.
  if (picture.isNull()) picture = PlayerBitmap(231);
  link_->setPixmap(QPixmap::fromImage(picture));
  link_->resize(picture.size());
}

void CMobilePanel::Layout(int flags) {
  flags_ = flags;
  layout_ = LayoutPanel(areas_, profile_.rotation, flags);
  setFixedSize(layout_.width, layout_.height);
  const QRegion& mask = layout_.landscape ? turnedRegion_ : region_;
  if (skinLoaded_ && !mask.isEmpty())
    setMask(mask);
  else
    clearMask();
  const QRect pic = toQRect(layout_.picture);
  picture_->setGeometry(pic);
  if (caption_) caption_->setGeometry(toQRect(layout_.caption));
  // The rectangle starts at 0, 0 because still_ is a child of picture_ and is placed in its
  // coordinates.
  const RECT still = CentredIn(RECT{0, 0, pic.width(), pic.height()}, stillWidth_, stillHeight_);
  still_->setGeometry(toQRect(still));
  // The link picture is centred on the picture area in landscape and on the whole screen area
  // otherwise. A 96 x 40 label goes 48 pixels left and 20 up from that centre.
  const QRect screen = layout_.landscape ? pic : toQRect(areas_.lcd);
  link_->move(screen.center() - QPoint(link_->width() / 2, link_->height() / 2));
  update();
}

// The size is kept in the members so that later Layout calls centre the still the same way.
void CMobilePanel::SetPictureSize(int width, int height) {
  stillWidth_ = width;
  stillHeight_ = height;
  const QRect pic = picture_->geometry();
  still_->setGeometry(toQRect(CentredIn(RECT{0, 0, pic.width(), pic.height()}, width, height)));
}

// Only the null case sets the still's size. For a real picture the still window keeps the size
// last given to SetPictureSize.
void CMobilePanel::SetStill(const StillPicture* picture) {
  if (caption_) caption_->setVisible((flags_ & kLayoutCaptions) != 0);
  picture_->show();
  if (!picture) {
    SetPictureSize(128, 96);
    presentImage(still_, PlayerBitmap(236));
  } else {
    // Bottom-up rows of B, G, R.
    QImage img(picture->width, picture->height, QImage::Format_RGB32);
    for (int y = 0; y < picture->height; ++y) {
      // The rows are flipped: with a height of 96, output row 0 reads source row 95.
      const std::uint8_t* src = picture->pixels.data() + static_cast<size_t>(picture->height - 1 - y) * picture->stride;
      auto* row = reinterpret_cast<std::uint32_t*>(img.scanLine(y));
      for (int x = 0; x < picture->width; ++x)
        row[x] = 0xFF000000u | (src[3 * x + 2] << 16) | (src[3 * x + 1] << 8) | src[3 * x];
    }
    presentImage(still_, img);
  }
  still_->update();
}

void CMobilePanel::HidePicture() { picture_->hide(); }

void CMobilePanel::ShowLinkImage() {
  link_->show();
  link_->raise();
}

void CMobilePanel::HideLinkImage() {
  link_->hide();
  picture_->update();
  if (caption_) caption_->update();
}

// setParent makes the panel the window's owner and hides it until SetStill shows it again. It is
// placed at once, since no Layout call need follow. Null just forgets the window.
void CMobilePanel::SetCaptionWindow(QWidget* window) {
  caption_ = window;
  if (caption_) {
    caption_->setParent(this);
    caption_->installEventFilter(this);
    caption_->setGeometry(toQRect(layout_.caption));
  }
}

void CMobilePanel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.drawImage(0, 0, layout_.landscape ? turned_ : skin_);
}

void CMobilePanel::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  if (onClick) onClick();
  // There is no window handle before the native window exists.
  if (windowHandle()) windowHandle()->startSystemMove();
}

bool CMobilePanel::eventFilter(QObject* watched, QEvent* e) {
  // A click on a screen window is one click on the panel; it does not move it.
  if (e->type() == QEvent::MouseButtonPress && static_cast<QMouseEvent*>(e)->button() == Qt::LeftButton &&
      watched != this) {
    if (onClick) onClick();
    // Returning true ends the event here, so it can't travel on to mousePressEvent and start a
    // move.
    return true;
  }
  return QWidget::eventFilter(watched, e);
}

// Refuses every close request, so the panel goes away only by being hidden or destroyed.
void CMobilePanel::closeEvent(QCloseEvent* e) { e->ignore(); }

}  // namespace plyra
