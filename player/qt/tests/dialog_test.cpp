// The property dialog shows the core's rows read-only and closes.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "movie_info_dialog.h"

namespace {
// Builds the input behind the strings checked below: 64000 becomes "V:64kbit/s" and 123456 becomes
// "123456 Bytes".
plyra::MovieFileInfo sampleInfo() {
  plyra::MovieFileInfo info;
  info.title = "Sea";
  info.fileName = "sea.qvz";
  info.fileSize = 123456;
  info.videoAvgBitrate = 64000;
  // An MPEG audio frame header: the sync bits, version 2 (MPEG-2), layer bits 1 (Layer III),
  // bitrate index 8 (64 kbit/s), sample rate index 0 (22.05 kHz) and channel mode 1 (joint
  // stereo). These give "A:64kbit/s 22.05kHz JS MP3".
  info.audioMode = static_cast<int>(0xFFE00000u | (2u << 19) | (1u << 17) | (8u << 12) | (1u << 6));
  return info;
}
}  // namespace

TEST(PropertyDialogWidget, ShowsTheRowsReadOnlyAndCloses) {
  // QApplication keeps a reference to argc and uses argv for its whole life, so both are declared
  // before it and outlive it.
  int argc = 1;
  char name[] = "plyra_qt_test";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  plyra::CMovieInfoDlg en(sampleInfo(), true);
  EXPECT_EQ(en.windowTitle(), "QVZ File Property");
  ASSERT_NE(en.field(1023), nullptr);
  EXPECT_EQ(en.field(1023)->text(), "Sea");
  EXPECT_TRUE(en.field(1023)->isReadOnly());
  EXPECT_EQ(en.field(1011)->text(), "123456 Bytes");
  EXPECT_EQ(en.field(1036)->text(), "V:64kbit/s, A:64kbit/s 22.05kHz JS MP3");
  auto* close = en.findChild<QPushButton*>("1029");
  ASSERT_NE(close, nullptr);
  EXPECT_EQ(close->text(), "&Close");
  en.show();
  // click() runs the button's handlers before it returns, so the result can be checked without an
  // event loop.
  close->click();
  EXPECT_EQ(en.result(), QDialog::Accepted);
  EXPECT_FALSE(en.isVisible());

  plyra::CMovieInfoDlg ja(sampleInfo(), false);
  EXPECT_EQ(ja.windowTitle(), QString::fromUtf8("QVZファイルプロパティ"));
  EXPECT_EQ(ja.field(1011)->text(), QString::fromUtf8("123456 バイト"));
  bool labelled = false;
  for (auto* l : ja.findChildren<QLabel*>()) labelled |= l->text() == QString::fromUtf8("タイトル：");
  EXPECT_TRUE(labelled);
}
