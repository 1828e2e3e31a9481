// A caption window on an offscreen parent, markup made with the caption
// editor's writer, and a small writer of image-font files.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QWidget>

#include <cstdio>
#include <string>
#include <vector>

#include "brimlet/brimlet.h"
#include "caption_fixtures.h"
#include "platform/codepage.h"
#include "platform_qt/qt_platform.h"
#include "platform_qt/test_app.h"
#include "vytest/temp_folder.h"

namespace brimlet::testing {

inline QApplication& App() { return vy::qttest::App("brimlet_test"); }
using vy::qttest::ProcessUntil;
using vy::qttest::Pump;

// One link notice the parent got.
struct Notice {
  WPARAM window;
  std::string text;
  bool null;
};

// The phone's default grid: 7 x 14 cells, 2-pixel margins, 20 columns, 2 rows.
constexpr TEXTFORM kForm = {7, 14, 7, 14, 2, 2, 20, 2};

class Window {
public:
  Window() : target_([this](UINT m, WPARAM w, LPARAM l) { return Handle(m, w, l); }, Parent()) {
    caption_ = brimlet_.Create(&target_);
    if (QWidget* w = brimlet_.Window()) {
      w->setGeometry(0, 0, 2 + 7 * 20 + 2, 2 + 14 * 2 + 2);
      w->show();
    }
    parent_->show();
    brimlet_.SetTextForm(&kForm, "\x82\x6c\x82\x72 \x83\x53\x83\x56\x83\x62\x83\x4e");  // "ＭＳ ゴシック"
  }
  ~Window() { delete parent_; }

  CBrimlet& B() { return brimlet_; }
  HWND Caption() const { return caption_; }
  std::vector<Notice>& Notices() { return notices_; }

  // The caption window at time t, as shown once the update has run.
  QImage At(std::uint32_t t) {
    brimlet_.SetSyncPoint(t, false);
    Pump();
    return Grab();
  }
  QImage Grab() { return brimlet_.Window()->grab().toImage().convertToFormat(QImage::Format_RGB32); }

private:
  QWidget* Parent() {
    App();
    parent_ = new QWidget;
    parent_->resize(200, 60);
    return parent_;
  }
  LRESULT Handle(UINT m, WPARAM w, LPARAM l) {
    if (m == CBrimlet::kLinkMessage) {
      const char* s = reinterpret_cast<const char*>(l);
      notices_.push_back({w, s ? s : "", s == nullptr});
    }
    return 0;
  }

  QWidget* parent_ = nullptr;
  vy::QtMessageTarget target_;
  CBrimlet brimlet_;
  HWND caption_ = nullptr;
  std::vector<Notice> notices_;
};

// A caption [beginMs, endMs) holding CP932 `text` (one node per character,
// '\n' a line break) with `flags` on every character, coloured `colour`.
inline std::unique_ptr<scriblet::CCaptionText> Caption(int beginMs, int endMs, const std::string& text,
                                                       std::uint32_t flags = 0, scriblet::Colour colour = 0x000000) {
  auto c = std::make_unique<scriblet::CCaptionText>();
  c->begin = scriblet::MsToFrames(beginMs);
  c->end = scriblet::MsToFrames(endMs);
  for (size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    size_t n = vy::cp932CharLength(text, i);
    if (b == '\n')
      c->Append(new scriblet::CCaptionElement(10, 0, 0, flags, colour));
    else
      c->Append(new scriblet::CCaptionElement(b, n == 2 ? static_cast<unsigned char>(text[i + 1]) : 0,
                                              static_cast<int>(n), flags, colour));
    i += n;
  }
  return c;
}

// The phone markup of some captions on a movie of `lengthMs`, white on
// `background`... as the editor writes it for a movie (flags 0).
inline std::string Markup(std::vector<std::unique_ptr<scriblet::CCaptionText>> captions, int lengthMs = 10000,
                          scriblet::Colour background = 0xFFFFFF, int flags = 0) {
  scriblet::CaptionList list;
  list.SetLength(scriblet::MsToFrames(lengthMs));
  list.Repair();
  for (auto& c : captions) EXPECT_GE(list.Insert(c), 0);
  return scriblet::WriteCaptionDocument(list, background, flags, scriblet::kNoColour, {});
}

// Pixels of cell (column, row) of the default grid, `columns` wide.
inline QImage Cell(const QImage& img, int column, int row = 0, int columns = 1) {
  return img.copy(kForm.LeftMargin + kForm.ColPitch * column, kForm.TopMargin + kForm.RowPitch * row,
                  kForm.ColPitch * columns, kForm.RowPitch);
}

// How many pixels of an image are `colour`; and how many are not.
inline int Count(const QImage& img, QRgb colour) {
  int n = 0;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) n += (img.pixel(x, y) & 0xFFFFFF) == (colour & 0xFFFFFF);
  return n;
}
inline int Ink(const QImage& img, QRgb background = 0xFFFFFF) {
  return img.width() * img.height() - Count(img, background);
}

// Saves a picture for a look when BRIMLET_PNG names a folder.
inline void Keep(const QImage& img, const char* name) {
  if (const char* dir = std::getenv("BRIMLET_PNG")) img.save(QString(dir) + "/" + name + ".png");
}

// An image-font file: glyphs of `w` x `h` pixels (double-byte ones twice as
// wide), each frame given as rows of '#' (ink) and '.'.
struct FontGlyph {
  unsigned code;
  std::vector<std::vector<std::string>> frames;
};
inline std::string ImageFontBytes(int w, int h, int frames, int frameMs, const std::vector<FontGlyph>& glyphs) {
  std::string b = "VYIF";
  auto u8 = [&](unsigned v) { b += static_cast<char>(v & 0xFF); };
  auto u16 = [&](unsigned v) { u8(v), u8(v >> 8); };
  u16(1);
  u8(static_cast<unsigned>(w)), u8(static_cast<unsigned>(h)), u8(static_cast<unsigned>(frames)), u8(0);
  u16(static_cast<unsigned>(frameMs));
  u16(static_cast<unsigned>(glyphs.size()));
  u16(0);
  for (const auto& g : glyphs) u16(g.code);
  for (const auto& g : glyphs)
    for (const auto& rows : g.frames)
      for (const std::string& row : rows) {
        for (size_t x = 0; x < row.size(); x += 8) {
          unsigned byte = 0;
          for (size_t k = 0; k < 8; ++k)
            if (x + k < row.size() && row[x + k] == '#') byte |= 0x80u >> k;
          u8(byte);
        }
      }
  return b;
}

inline std::string WriteTemp(const std::string& bytes) {
  std::string name = vytest::TempRoot() + "/brimlet-font-XXXXXX";
  char* path = name.data();
  int fd = mkstemp(path);
  if (fd < 0) return {};
  FILE* f = fdopen(fd, "wb");
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
  return path;
}

}  // namespace brimlet::testing
