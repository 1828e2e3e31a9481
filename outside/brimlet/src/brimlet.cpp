/*
 * Turns caption markup into a list of captions sorted by start time, picks the one that holds the
 * playing time, and paints a laid-out copy of it with image glyphs or the system font.
 * SetSyncPoint leaves the time in atomics and posts a notice; on the GUI thread the notice, or the
 * play timer, leads to Advance and from there to Show. Show replaces the copy, reports a change of
 * link to the parent and asks for a repaint, and Paint draws what Show left. Captions appear only
 * between Play and Stop, and painting and notices need the window made by Create.
 */
#include "brimlet/brimlet.h"

#include <QFont>
#include <QPaintEvent>
#include <QPainter>
#include <QPointer>
#include <QWidget>

#include <algorithm>
#include <atomic>
#include <climits>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "brimlet/image_font.h"
#include "platform/codepage.h"
#include "platform_qt/qt_platform.h"
#include "scriblet/draw_caption.h"
#include "scriblet/markup.h"

namespace {

using scriblet::CCaptionElement;
using scriblet::CCaptionText;

// Our caption window's own notice: the playing time moved.
constexpr UINT kSyncNotice = WM_USER + 1;
// Captions that name no end run to the movie's end, which the renderer is
// not told: one day stands for it.
constexpr int kOpenEndFrames = 24 * 60 * 60 * 30;
// The system font when the profile's face is not installed.
const char* const kFallbackFace = "Noto Sans Mono CJK JP";

// Link texts handed to the parent stay valid for the process's life, so a
// notice still queued when the renderer goes never points at freed text.
const char* InternText(const std::string& text) {
  // Inserting into a set does not move its elements, so pointers given out earlier stay good, and
  // equal texts share one entry. There is no lock: calls come from the GUI thread through Post.
  static std::set<std::string> texts;
  return texts.insert(text).first->c_str();
}

// Sizes, pitches and counts come out at least 1, so a column pitch of 0 becomes 1 and 1000 columns
// become 256. Margins may be negative, which puts the first cell outside the window.
TEXTFORM Bounded(const TEXTFORM& f) {
  auto clamp = [](std::int32_t v, std::int32_t lo, std::int32_t hi) { return std::clamp(v, lo, hi); };
  TEXTFORM b;
  b.FontWidth = clamp(f.FontWidth, 1, 256);
  b.FontHeight = clamp(f.FontHeight, 1, 256);
  b.ColPitch = clamp(f.ColPitch, 1, 512);
  b.RowPitch = clamp(f.RowPitch, 1, 512);
  b.LeftMargin = clamp(f.LeftMargin, -4096, 4096);
  b.TopMargin = clamp(f.TopMargin, -4096, 4096);
  b.Columns = clamp(f.Columns, 1, 256);
  b.Rows = clamp(f.Rows, 1, 64);
  return b;
}

// A caption and where it lies on the time line, ms.
struct Timed {
  std::unique_ptr<CCaptionText> caption;
  // The span is half open: a caption from 1000 to 2000 shows at 1000 and is gone at 2000.
  long long beginMs = 0, endMs = 0;
};

// The caption window: it paints what the renderer shows.
class CaptionWindow : public QWidget {
public:
  using Painter = std::function<void(QPainter&, const QRect&)>;
  CaptionWindow(QWidget* parent, Painter paint) : QWidget(parent), paint_(std::move(paint)) {
    setObjectName("Caption");
    // Qt does not clear the area before a paint event with this attribute, so the painter must
    // fill all of it itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
  }

protected:
  void paintEvent(QPaintEvent* e) override {
    QPainter p(this);
    paint_(p, e->rect());
  }

private:
  // Holds a plain pointer to the renderer's Impl, so the widget has to be deleted before the Impl
  // goes.
  Painter paint_;
};

}  // namespace

struct CBrimlet::Impl {
  TEXTFORM form;
  QFont font;
  std::optional<brimlet::ImageFont> imageFont;
  bool animate = false;

  std::vector<Timed> captions;  // by begin; file order among equal begins
  scriblet::MarkupHead head;

  HWND parent = nullptr;
  // The parent widget owns the window too and may delete it first; the pointer then turns null by
  // itself.
  QPointer<QWidget> widget;
  std::unique_ptr<vy::QtMessageTarget> window;
  // The same target as `window`, in a form other threads may read. It is set last in Create and
  // nulled before the target is dropped.
  std::atomic<vy::QtMessageTarget*> windowForSync{nullptr};

  // Written by SetSyncPoint on any thread.
  std::atomic<std::uint32_t> syncMs{0};
  // Stays set until Advance takes it, so a later time given without a restart does not cancel one
  // still waiting.
  std::atomic<bool> restart{false};
  // True while a notice is under way, so a burst of sync calls puts one message in the queue and
  // not one per call.
  std::atomic<bool> updateQueued{false};

  // GUI thread only.
  bool playing = false;
  bool paused = false;
  // Whether shownAt counts; clearing it makes the next Show rebuild even for the same time.
  bool haveShown = false;
  std::uint32_t shownAt = 0;
  std::unique_ptr<CCaptionText> shown;
  std::string link;

  Impl() { MakeFont(""); }

  // Takes the size from `form`, so the form must be set first. With the default grid it is min(14,
  // 7 + 7) = 14 pixels; a height of 20 on the same columns still gives 14.
  void MakeFont(const std::string& face) {
    font = QFont();
    QStringList faces;
    if (!face.empty()) faces << QString::fromStdString(face);
    faces << kFallbackFace;
    font.setFamilies(faces);
    font.setStyleHint(QFont::Monospace);
    font.setStyleStrategy(QFont::NoAntialias);
    // A full-width glyph must fit its two columns.
    font.setPixelSize(std::max(1, std::min(form.FontHeight, form.FontWidth + form.ColPitch)));
  }

  scriblet::CaptionGrid Grid() const {
    scriblet::CaptionGrid g;
    g.left = form.LeftMargin;
    g.top = form.TopMargin;
    g.colPitch = form.ColPitch;
    g.rowPitch = form.RowPitch;
    g.glyphWidth = form.FontWidth;
    g.glyphHeight = form.FontHeight;
    // Both lines lie on the last pixel row of the glyph cell, row 13 for a height of 14.
    g.underline = g.linkLine = form.FontHeight - 1;
    g.columns = form.Columns;
    g.editor = false;
    return g;
  }

  const Timed* CaptionAt(std::uint32_t t) const {
    // The caption that began last among those that hold t.
    auto past = std::upper_bound(captions.begin(), captions.end(), static_cast<long long>(t),
                                 [](long long v, const Timed& c) { return v < c.beginMs; });
    // Walks back from the last caption begun, since a long one may outlast later ones. With A from
    // 0 to 10000 and B from 2000 to 3000, time 2500 gives B and 3500 gives A. Among equal begins
    // the later in the file wins.
    for (auto it = past; it != captions.begin();) {
      --it;
      if (static_cast<long long>(t) < it->endMs) return &*it;
    }
    return nullptr;
  }

  void Post(const std::string& text) {
    PostMessage(parent, kLinkMessage, reinterpret_cast<WPARAM>(window.get()),
                reinterpret_cast<LPARAM>(InternText(text)));
  }

  void SetLink(const std::string& href) {
    // One notice per change: captions in a row with the same link post nothing new, and clearing
    // an empty link is silent.
    if (href == link) return;
    link = href;
    Post(link);
  }

  void Repaint() {
    if (widget) widget->update();
  }

  // Shows the caption of time t.
  void Show(std::uint32_t t) {
    if (haveShown && t == shownAt) return;
    haveShown = true;
    shownAt = t;
    shown.reset();
    std::string href;
    if (const Timed* c = CaptionAt(t)) {
      // A copy, because wrap and MaterializeAt change the caption they work on and the stored one
      // is needed again for other times.
      shown = std::make_unique<CCaptionText>(*c->caption);
      shown->SetMetrics(form.FontWidth, form.FontHeight, form.Columns, form.Rows);
      // A phone breaks a line that is longer than its screen onto the next
      // row rather than cut it off; a scrolling caption moves instead.
      if (!shown->Scrolls()) shown->wrap = true;
      // Times above INT_MAX, about 24.8 days, would turn negative in the cast.
      const int at = static_cast<int>(std::min<std::uint32_t>(t, INT_MAX));
      // The end fits an int because SetCUML caps it at one day, 86,400,000 ms.
      shown->MaterializeAt(at, static_cast<int>(c->endMs));
      // The first link in the caption is the current one. Without a link, href stays empty and
      // SetLink ends the one before.
      for (CCaptionElement* n = shown->head; n; n = n->next) {
        if (auto* l = dynamic_cast<scriblet::CLinkElement*>(n)) {
          href = l->Href();
          break;
        }
      }
    }
    SetLink(href);
    Repaint();
  }

  // Catches up with the last playing time given.
  void Advance() {
    // Cleared before the time is read: a time stored after the read then posts a new notice. In
    // the other order that time could go unnoticed.
    updateQueued.store(false);
    if (restart.exchange(false)) haveShown = false;
    // The time stays in syncMs, from where Pause picks it up on resuming.
    if (!playing || paused) return;
    Show(syncMs.load());
  }

  // Back to nothing shown.
  void Clear() {
    shown.reset();
    haveShown = false;
    SetLink({});
    Repaint();
  }

  void Refresh() {
    // A new grid or markup changes the picture though the time is the same, so the check in Show
    // must be passed.
    haveShown = false;
    if (playing && !paused) Show(syncMs.load());
    Repaint();
  }

  void Paint(QPainter& p, const QRect& area) {
    p.fillRect(area, scriblet::ToQColor(head.background));
    if (!shown) return;
    int frame = 0;
    // The frame follows the playing time, so the animation stands still in a pause. At 750 ms with
    // 200 ms frames it is 3, which Glyph wraps to 1 in a font of two. Parse refuses a zero frame
    // time when there are several frames.
    if (imageFont && animate && imageFont->Frames() > 1)
      frame = static_cast<int>(shownAt / static_cast<std::uint32_t>(imageFont->FrameMs()));
    p.setFont(font);
    scriblet::DrawCaption(
        p, *shown, head.background, true, Grid(),
        [&](QPainter& q, const CCaptionElement& ch, const QRect& box, const QColor& ink) {
          // Packs the bytes as the font's code table does: 0x82 0xA0 becomes 0x82A0.
          unsigned code = ch.byteCount == 2 ? (ch.character[0] << 8 | ch.character[1]) : ch.character[0];
          if (imageFont) {
            QImage g = imageFont->Glyph(code, frame);
            if (!g.isNull()) {
              // QImage copies its data on change, so the ink colour is set on this copy and the
              // font's own glyph keeps its black. A character the font lacks falls through to the
              // system font.
              g.setColor(1, ink.rgba());
              q.drawImage(box, g);
              return;
            }
          }
          std::string bytes(reinterpret_cast<const char*>(ch.character), static_cast<size_t>(ch.byteCount));
          q.drawText(box, Qt::AlignHCenter | Qt::AlignVCenter | Qt::TextDontClip,
                     QString::fromStdString(vy::cp932ToUtf8(bytes)));
        });
  }
};

CBrimlet::CBrimlet(HINSTANCE) : impl_(std::make_unique<Impl>()) {}

CBrimlet::~CBrimlet() {
  // Other threads lose the target before it is destroyed, and the widget goes last. If the parent
  // has already deleted the widget, this deletes null.
  impl_->windowForSync.store(nullptr);
  impl_->window.reset();
  delete impl_->widget.data();
}

HWND CBrimlet::Create(HWND parent) {
  auto* target = dynamic_cast<vy::QtMessageTarget*>(parent);
  if (!target || !target->widget()) return nullptr;
  // A second call replaces the window. The checks above come first, so a bad parent leaves the old
  // one in place.
  impl_->windowForSync.store(nullptr);
  impl_->window.reset();
  delete impl_->widget.data();
  impl_->parent = parent;
  Impl* impl = impl_.get();
  auto* w = new CaptionWindow(target->widget(), [impl](QPainter& p, const QRect& area) { impl->Paint(p, area); });
  w->hide();
  impl_->widget = w;
  impl_->window = std::make_unique<vy::QtMessageTarget>(
      [impl](UINT msg, WPARAM, LPARAM) -> LRESULT {
        if (msg == kSyncNotice) impl->Advance();
        return 0;
      },
      w);
  impl_->windowForSync.store(impl_->window.get());
  return impl_->window.get();
}

QWidget* CBrimlet::Window() const { return impl_->widget.data(); }

void CBrimlet::SetTextForm(const TEXTFORM* form, const char* fontName) {
  // A null form keeps the grid, but the font is made anew either way, after the form because its
  // size depends on it.
  if (form) impl_->form = Bounded(*form);
  impl_->MakeFont(fontName ? vy::cp932ToUtf8(fontName) : std::string());
  impl_->Refresh();
}

bool CBrimlet::LoadImageFont(const char* path, bool animate) {
  // A failed load also drops the image font loaded before.
  impl_->imageFont = brimlet::ImageFont::Load(path ? path : "");
  impl_->animate = animate;
  impl_->Repaint();
  return impl_->imageFont.has_value();
}

void CBrimlet::SetCUML(const char* markup) {
  impl_->captions.clear();
  impl_->head = scriblet::MarkupHead{};
  if (markup) {
    scriblet::MarkupLexer lx = scriblet::MarkupLexer::FromText(markup);
    std::vector<Timed> read;
    // Markup cut short still shows the captions read before the cut.
    scriblet::ReadCaptionDocument(lx, kOpenEndFrames, impl_->head,
                                  [&](std::unique_ptr<CCaptionText> c) {
                                    c->end = std::min(c->end, kOpenEndFrames);
                                    // Captions without length or text are left out, so they cannot
                                    // hide an earlier one that is still running.
                                    if (c->begin >= c->end || !c->HasText()) return;
                                    Timed t;
                                    // The product can exceed a 32-bit int: the cap of 2,592,000
                                    // frames times 1000 is 2,592,000,000. Both times must be read
                                    // before the caption is moved away.
                                    t.beginMs = scriblet::MulDiv64(c->begin, 1000, scriblet::kFramesPerSecond);
                                    t.endMs = scriblet::MulDiv64(c->end, 1000, scriblet::kFramesPerSecond);
                                    t.caption = std::move(c);
                                    read.push_back(std::move(t));
                                  },
                                  {});
    // CaptionAt searches by begin and relies on file order among equals, hence the stable sort.
    std::stable_sort(read.begin(), read.end(), [](const Timed& a, const Timed& b) { return a.beginMs < b.beginMs; });
    impl_->captions = std::move(read);
  }
  if (impl_->head.background == scriblet::kNoColour) impl_->head.background = 0xFFFFFF;
  impl_->shown.reset();
  impl_->SetLink({});
  impl_->Refresh();
}

void CBrimlet::Play() {
  impl_->playing = true;
  impl_->paused = false;
  // syncMs may still hold a time from the last run, so nothing is shown until the next Advance.
  impl_->Clear();
}

void CBrimlet::SetSyncPoint(std::uint32_t ms, bool restart) {
  impl_->syncMs.store(ms);
  if (restart) impl_->restart.store(true);
  if (impl_->updateQueued.exchange(true)) return;
  vy::QtMessageTarget* w = impl_->windowForSync.load();
  // Without a window, or when the post fails, no notice will come to clear the flag; left set, it
  // would block all later ones.
  if (!w || !w->post(kSyncNotice, 0, 0)) impl_->updateQueued.store(false);
}

void CBrimlet::OnPaint() { impl_->Advance(); }

void CBrimlet::Pause() {
  impl_->paused = !impl_->paused;
  if (!impl_->paused) impl_->Advance();
}

void CBrimlet::Stop() {
  impl_->playing = false;
  impl_->paused = false;
  impl_->Clear();
}

std::string CBrimlet::ShownText() const {
  std::string s;
  if (!impl_->shown) return s;
  for (CCaptionElement* n = impl_->shown->head; n; n = n->next) {
    if (n->IsLineBreak())
      s += '\n';
    else if (n->IsChar())
      s.append(reinterpret_cast<const char*>(n->character), static_cast<size_t>(n->byteCount));
  }
  // Converted in one piece, after the bytes of double-byte characters have been joined.
  return vy::cp932ToUtf8(s);
}

std::string CBrimlet::CurrentLink() const { return impl_->link; }
