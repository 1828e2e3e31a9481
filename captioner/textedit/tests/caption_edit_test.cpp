// The caption text control offscreen: keys, the input method, the
// clipboard, the font fit and its notices.
#include "scriblet/caption_edit.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QInputMethodEvent>
#include <QtTest/QTest>

#include "platform/codepage.h"

namespace scriblet {
namespace {

QApplication* App() {
  static int argc = 1;
  static char name[] = "caption_edit_test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  return app;
}

std::string Bytes(const CCaptionText& c) {
  std::string s;
  for (const CCaptionElement* n = c.head; n; n = n->next) {
    if (n->IsChar()) s.append(reinterpret_cast<const char*>(n->character), static_cast<size_t>(n->byteCount));
    else if (n->IsLineBreak()) s += '\n';
  }
  return s;
}

struct Edit : ::testing::Test {
  CCaptionEdit* edit = nullptr;
  int beeps = 0, changes = 0, selChanges = 0;
  void SetUp() override {
    App();
    edit = new CCaptionEdit;
    edit->resize(400, 80);
    edit->SetGrid(20, 2, true);
    edit->SetBeeper([this] { ++beeps; });
    edit->onChanged = [this] { ++changes; };
    edit->onSelectionChanged = [this] { ++selChanges; };
    edit->show();
    edit->setFocus();
    QApplication::processEvents();
  }
  void TearDown() override { delete edit; }
  void Commit(const QString& text, const QString& preedit = {}) {
    QInputMethodEvent e(preedit, {});
    e.setCommitString(text);
    QApplication::sendEvent(edit, &e);
  }
};

TEST_F(Edit, TypedAndCommittedTextIsStoredInCp932) {
  QTest::keyClicks(edit, QString::fromUtf8("あ"));
  Commit(QString::fromUtf8("あ"));
  const CCaptionElement* n = edit->Caption().head;
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->byteCount, 2);
  EXPECT_EQ(n->character[0], 0x82);
  EXPECT_EQ(n->character[1], 0xA0);
  EXPECT_EQ(Bytes(edit->Caption()), "\x82\xA0\x82\xA0");
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(beeps, 0);
}

TEST_F(Edit, ACharacterWithoutCp932FormIsRefusedWithABeep) {
  Commit(QString::fromUtf8("a😀ｱ"));
  QTest::keyClicks(edit, QString::fromUtf8("€"));
  EXPECT_EQ(Bytes(edit->Caption()), "a\xB1");
  EXPECT_EQ(beeps, 2);
}

TEST_F(Edit, PreeditIsShownButNotStoredUntilCommitted) {
  Commit({}, QString::fromUtf8("かな"));
  EXPECT_EQ(edit->Caption().head, nullptr);
  EXPECT_EQ(changes, 0);
  // Committing the text for the form takes a composition that is still open.
  edit->CommitText();
  EXPECT_EQ(Bytes(edit->Caption()), vy::utf8ToCp932("かな"));
  Commit({}, {});
  EXPECT_EQ(Bytes(edit->Caption()), vy::utf8ToCp932("かな"));
}

TEST_F(Edit, WrapCaretRuleAtColumn19Of20) {
  CCaptionText c;
  c.wrap = true;
  edit->SetCaption(c);
  QTest::keyClicks(edit, QString(19, 'a'));
  QTest::keyClicks(edit, QString::fromUtf8("あ"));
  EXPECT_EQ(edit->Editor().Caret().column, 2);
  EXPECT_EQ(edit->Editor().Caret().row, 1);
}

TEST_F(Edit, KeysEditAndSelect) {
  QTest::keyClick(edit, Qt::Key_Backspace);  // at the start: nothing
  EXPECT_EQ(changes, 0);
  QTest::keyClicks(edit, "abcd");
  QTest::keyClick(edit, Qt::Key_Home);
  QTest::keyClick(edit, Qt::Key_Right, Qt::ShiftModifier);
  QTest::keyClick(edit, Qt::Key_Right, Qt::ShiftModifier);
  EXPECT_EQ(edit->Editor().SelectedText(), "ab");
  for (int i = 0; i < 5; ++i) QTest::keyClick(edit, Qt::Key_Right, Qt::ShiftModifier);
  EXPECT_EQ(edit->Editor().SelectedText(), "abcd");
  QTest::keyClick(edit, Qt::Key_Left, Qt::ShiftModifier);
  QTest::keyClick(edit, Qt::Key_Backspace);
  EXPECT_EQ(Bytes(edit->Caption()), "d");
  QTest::keyClick(edit, Qt::Key_Return);
  QTest::keyClick(edit, Qt::Key_Delete);
  EXPECT_EQ(Bytes(edit->Caption()), "\n");
}

TEST_F(Edit, ClipboardCarriesUtf8AndPasteTakesOneBreakPerCrLf) {
  QClipboard* cb = QApplication::clipboard();
  cb->setText(QString::fromUtf8("あい\r\nう\r\n"));
  QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier);
  EXPECT_EQ(Bytes(edit->Caption()), vy::utf8ToCp932("あい\nう\n"));
  edit->SelectAll();
  cb->clear();
  edit->Copy();
  EXPECT_EQ(cb->text(), QString::fromUtf8("あい\nう\n"));
  QTest::keyClick(edit, Qt::Key_X, Qt::ControlModifier);
  EXPECT_EQ(edit->Caption().head, nullptr);
  EXPECT_EQ(cb->text(), QString::fromUtf8("あい\nう\n"));
  // Nothing selected: Copy leaves the clipboard alone.
  cb->setText("kept");
  edit->Copy();
  EXPECT_EQ(cb->text(), "kept");
  EXPECT_TRUE(CCaptionEdit::ClipboardHasText());
}

TEST_F(Edit, NoticesOfTypingMovingAndLoading) {
  QTest::keyClicks(edit, "ab");
  QTest::keyClick(edit, Qt::Key_Left);
  QTest::keyClick(edit, Qt::Key_Left, Qt::ShiftModifier);
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(selChanges, 3);  // the move; the shift move: its range and the caret attributes
  changes = selChanges = 0;
  CCaptionText c;
  edit->SetCaption(c);  // loading reports nothing
  edit->Reset();
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(selChanges, 0);
}

TEST_F(Edit, FittedFontIsAtLeastOnePixelHigh) {
  struct Case {
    int w, h;
  };
  for (Case c : {Case{400, 80}, Case{30, 10}, Case{1, 1}}) {
    edit->resize(c.w, c.h);
    edit->SetGrid(20, 2, true);
    EXPECT_GE(edit->CaptionFont().pixelSize(), 1) << c.w;
    EXPECT_GE(edit->CellHeight(), 1) << c.w;
  }
  edit->resize(400, 80);
  edit->SetGrid(20, 2, true);
  // The cell grid of 20 x 2 fits the client area it was fitted to.
  const Extent e = edit->Caption().CellExtent(20, 2);
  EXPECT_LE(e.height, edit->viewport()->height() + 8);
}

TEST_F(Edit, BackgroundGivesTheSurround) {
  struct Case {
    Colour bg, surround;
  };
  const Case cases[] = {
      {0x000000, 0x606060},  // dark: averaged with 192
      {0xFFFFFF, 0x9F9F9F},  // light: averaged with 64
      {0x0000FF, 0x60609F},  // sum 255: dark
  };
  for (const Case& c : cases) {
    edit->SetBackground(c.bg);
    EXPECT_EQ(edit->Surround(), c.surround) << std::hex << c.bg;
  }
}

}  // namespace
}  // namespace scriblet
