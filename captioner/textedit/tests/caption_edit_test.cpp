// The caption text control offscreen: keys, the input method, the
// clipboard, the font fit and its notices.
#include "scriblet/caption_edit.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QTimer>
#include <QtTest/QTest>

#include "platform/codepage.h"
#include "scriblet/draw_caption.h"

#include <cstdlib>
#include <map>

namespace scriblet {
namespace {

// One application serves all tests. Its arguments are static because QApplication keeps referring
// to them as long as it lives.
QApplication* App() {
  static int argc = 1;
  static char name[] = "caption_edit_test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  return app;
}

// Gives the stored bytes with breaks as '\n' and leaves effect elements out, so comparisons see
// text only.
std::string Bytes(const CCaptionText& c) {
  std::string s;
  for (const CCaptionElement* n = c.head; n; n = n->next) {
    if (n->IsChar()) s.append(reinterpret_cast<const char*>(n->character), static_cast<size_t>(n->byteCount));
    else if (n->IsLineBreak()) s += '\n';
  }
  return s;
}

// Gives each test a new, visible control with a grid of 20 by 2, and counts its beeps and notices.
// The counters keep running during a test, so tests reset them where only later steps matter.
struct CaptionEditControl : ::testing::Test {
  CCaptionEdit* edit = nullptr;
  int beeps = 0, changes = 0, selChanges = 0;
  void SetUp() override {
    // Must come first: a widget cannot be created without an application object.
    App();
    edit = new CCaptionEdit;
    edit->resize(400, 80);
    edit->SetGrid(20, 2, true);
    // Refusals are counted here, which lets a test check how many characters were turned away.
    edit->SetBeeper([this] { ++beeps; });
    edit->onChanged = [this] { ++changes; };
    edit->onSelectionChanged = [this] { ++selChanges; };
    edit->show();
    edit->setFocus();
    // Lets the pending show and focus events arrive before a test sends its keys.
    QApplication::processEvents();
  }
  void TearDown() override { delete edit; }
  // Key presses that carry text (QTest's own clicks take ASCII only).
  void Keys(const QString& text) {
    // Goes by code point, so a character outside the basic plane is one key press and not two
    // surrogates. The key code is 0, leaving the text to say what was typed.
    for (char32_t cp : text.toUcs4()) {
      const QString s = QString::fromUcs4(&cp, 1);
      QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, s);
      QApplication::sendEvent(edit, &press);
      QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, s);
      QApplication::sendEvent(edit, &release);
    }
  }
  // An empty text with a preedit string opens or updates a composition; both empty ends it.
  void Commit(const QString& text, const QString& preedit = {}) {
    QInputMethodEvent e(preedit, {});
    e.setCommitString(text);
    QApplication::sendEvent(edit, &e);
  }
};

// The same character comes in once as a key press and once from the input method, and both must
// give the same two bytes. Two changes show that notices count characters, not bytes.
TEST_F(CaptionEditControl, TypedAndCommittedTextIsStoredInCp932) {
  Keys(QString::fromUtf8("あ"));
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

TEST_F(CaptionEditControl, ACharacterWithoutCp932FormIsRefusedWithABeep) {
  // A refused character does not stop the ones after it: the a and the half-width kana, stored as
  // the single byte 0xB1, both get in. The second beep comes from the key press below.
  Commit(QString::fromUtf8("a😀ｱ"));
  Keys(QString::fromUtf8("€"));
  EXPECT_EQ(Bytes(edit->Caption()), "a\xB1");
  EXPECT_EQ(beeps, 2);
}

TEST_F(CaptionEditControl, PreeditIsShownButNotStoredUntilCommitted) {
  QTest::keyClicks(edit, "ab");
  // Forgets the two typed letters, so the zero below speaks for the composition alone.
  changes = 0;
  Commit({}, QString::fromUtf8("かな"));
  EXPECT_EQ(Bytes(edit->Caption()), "ab");
  EXPECT_EQ(changes, 0);
  // The composition window goes where the caret is: cell 2 of row 0.
  const QRect caret = static_cast<QWidget*>(edit)->inputMethodQuery(Qt::ImCursorRectangle).toRect();
  // Each cell is its width plus 1 pixel, behind a margin of 4. Two letters put the caret two cells
  // in.
  EXPECT_EQ(caret.left(), edit->viewport()->x() + (edit->CellWidth() + 1) * 2 + 4);
  EXPECT_EQ(caret.top(), edit->viewport()->y() + 4);
  EXPECT_EQ(caret.height(), edit->CellHeight());
  EXPECT_TRUE(static_cast<QWidget*>(edit)->inputMethodQuery(Qt::ImEnabled).toBool());
  // Committing the text for the form takes a composition that is still open.
  edit->CommitText();
  EXPECT_EQ(Bytes(edit->Caption()), vy::utf8ToCp932("abかな"));
  // The input method's closing event comes after the text was already taken and must not add or
  // remove anything.
  Commit({}, {});
  EXPECT_EQ(Bytes(edit->Caption()), vy::utf8ToCp932("abかな"));
}

TEST_F(CaptionEditControl, WrapCaretRuleAtColumn19Of20) {
  CCaptionText c;
  // Wrapping is a property of the caption, so it is switched on by loading an empty one.
  c.wrap = true;
  edit->SetCaption(c);
  QTest::keyClicks(edit, QString(19, 'a'));
  // One cell is left in the row and the character needs two, so it moves whole to row 1 and the
  // caret stands behind it at column 2.
  Keys(QString::fromUtf8("あ"));
  EXPECT_EQ(edit->Editor().Caret().column, 2);
  EXPECT_EQ(edit->Editor().Caret().row, 1);
}

TEST_F(CaptionEditControl, KeysEditAndSelect) {
  QTest::keyClick(edit, Qt::Key_Backspace);  // at the start: nothing
  EXPECT_EQ(changes, 0);
  QTest::keyClicks(edit, "abcd");
  QTest::keyClick(edit, Qt::Key_Home);
  QTest::keyClick(edit, Qt::Key_Right, Qt::ShiftModifier);
  QTest::keyClick(edit, Qt::Key_Right, Qt::ShiftModifier);
  EXPECT_EQ(edit->Editor().SelectedText(), "ab");
  // More presses than characters left: the selection stops at the end of the text.
  for (int i = 0; i < 5; ++i) QTest::keyClick(edit, Qt::Key_Right, Qt::ShiftModifier);
  EXPECT_EQ(edit->Editor().SelectedText(), "abcd");
  // Shrinks the selection to "abc", so Backspace leaves only d with the caret before it.
  QTest::keyClick(edit, Qt::Key_Left, Qt::ShiftModifier);
  QTest::keyClick(edit, Qt::Key_Backspace);
  EXPECT_EQ(Bytes(edit->Caption()), "d");
  QTest::keyClick(edit, Qt::Key_Return);
  // Return put a break before d and the caret after the break, so Delete takes d and keeps the
  // break.
  QTest::keyClick(edit, Qt::Key_Delete);
  EXPECT_EQ(Bytes(edit->Caption()), "\n");
}

// Effects over selections made with the keyboard.
TEST_F(CaptionEditControl, BlinkAndLinkOverKeyboardSelections) {
  // Shows a character by its first byte only, which is enough for the ASCII text here.
  auto chain = [this] {
    std::string s;
    for (const CCaptionElement* n = edit->Caption().head; n; n = n->next)
      s += n->IsChar()             ? std::string(1, static_cast<char>(n->character[0]))
           : n->Type() == CA_BLINK ? "[B]"
           : n->Type() == CA_LINK  ? "[L]"
                                   : "[?]";
    return s;
  };
  // Home drops the old selection, plain steps reach the start, and shifted steps then extend from
  // there.
  auto select = [this](int from, int count) {
    QTest::keyClick(edit, Qt::Key_Home);
    for (int i = 0; i < from; ++i) QTest::keyClick(edit, Qt::Key_Right);
    for (int i = 0; i < count; ++i) QTest::keyClick(edit, Qt::Key_Right, Qt::ShiftModifier);
  };
  QTest::keyClicks(edit, "abcdef");
  CBlinkElement blink;
  char params[16];
  // Borrows the parameters of a default element as valid input for SetEffect.
  blink.GetParams(params, 16);
  select(2, 4);
  edit->SetEffect(CA_BLINK, params, 16);
  select(0, 4);  // over the start of the blinking part
  edit->SetEffect(CA_BLINK, params, 16);
  // The new element opens at a. The old one, which stood before c, moves to e because e and f
  // still blink.
  EXPECT_EQ(chain(), "[B]abcd[B]ef");
  select(0, 1);
  edit->SetEffect(CA_LINK, "http://a", 9);
  // The text e and f is not linked; only the target of the link on a changes, which is still one
  // change.
  select(4, 2);
  changes = 0;
  edit->SetEffect(CA_LINK, "http://b", 9);  // refused as a second link: the first one changes
  EXPECT_EQ(changes, 1);
  edit->CommitText();  // as the form takes the caption: wider effects open first
  EXPECT_EQ(chain(), "[B][L]abcd[B]ef");
  // LinkTarget reads the character at the caret when no link text is selected, and Home puts the
  // caret before the linked a.
  QTest::keyClick(edit, Qt::Key_Home);
  EXPECT_EQ(edit->Editor().LinkTarget(), "http://b");
}

TEST_F(CaptionEditControl, ClipboardCarriesUtf8AndPasteTakesOneBreakPerCrLf) {
  QClipboard* cb = QApplication::clipboard();
  cb->setText(QString::fromUtf8("あい\r\nう\r\n"));
  QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier);
  EXPECT_EQ(Bytes(edit->Caption()), vy::utf8ToCp932("あい\nう\n"));
  edit->SelectAll();
  // Emptied first, so the text read back can only come from Copy.
  cb->clear();
  edit->Copy();
  EXPECT_EQ(cb->text(), QString::fromUtf8("あい\nう\n"));
  // Cutting must leave an empty chain, and the same text on the clipboard as Copy did.
  QTest::keyClick(edit, Qt::Key_X, Qt::ControlModifier);
  EXPECT_EQ(edit->Caption().head, nullptr);
  EXPECT_EQ(cb->text(), QString::fromUtf8("あい\nう\n"));
  // Nothing selected: Copy leaves the clipboard alone.
  cb->setText("kept");
  edit->Copy();
  EXPECT_EQ(cb->text(), "kept");
  EXPECT_TRUE(CCaptionEdit::ClipboardHasText());
}

TEST_F(CaptionEditControl, NoticesOfTypingMovingAndLoading) {
  // Typing posts changes only, so all three selection notices counted below come from the two
  // moves.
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

TEST_F(CaptionEditControl, FittedFontIsAtLeastOnePixelHigh) {
  struct Case {
    int w, h;
  };
  // The last sizes are far too small for 20 columns, which tries the lower limit of the fit.
  for (Case c : {Case{400, 80}, Case{30, 10}, Case{1, 1}}) {
    edit->resize(c.w, c.h);
    edit->SetGrid(20, 2, true);
    EXPECT_GE(edit->CaptionFont().pixelSize(), 1) << c.w;
    EXPECT_GE(edit->CellHeight(), 1) << c.w;
  }
  // Back to a usable size, so that the height taken next can serve as the reference for the hidden
  // control.
  edit->resize(400, 80);
  edit->SetGrid(20, 2, true);
  const int fitted = edit->CellHeight();
  // A control not shown yet is fitted to the same size.
  CCaptionEdit hidden;
  hidden.resize(400, 80);
  hidden.SetGrid(20, 2, true);
  EXPECT_EQ(hidden.CellHeight(), fitted);
  QApplication::processEvents();  // scroll bars of the smaller sizes go
  // The cell grid of 20 x 2 fits the client area it was fitted to.
  const Extent e = edit->Caption().CellExtent(20, 2);
  EXPECT_LE(e.height, edit->viewport()->height());
  EXPECT_LE(e.width, edit->viewport()->width());
}

TEST_F(CaptionEditControl, BackgroundGivesTheSurround) {
  // Colours hold red in the lowest byte. Each channel is averaged in whole numbers: (0 + 192) / 2
  // = 0x60, (255 + 64) / 2 = 0x9F and (255 + 192) / 2 = 0xDF.
  struct Case {
    Colour bg, surround;
  };
  const Case cases[] = {
      {0x000000, 0x606060},  // dark: averaged with 192
      {0xFFFFFF, 0x9F9F9F},  // light: averaged with 64
      {0x0000FF, 0x6060DF},  // red, sum 255: dark
  };
  for (const Case& c : cases) {
    edit->SetBackground(c.bg);
    EXPECT_EQ(edit->Surround(), c.surround) << std::hex << c.bg;
  }
}

TEST_F(CaptionEditControl, ContextMenuGraysWhatCannotRun) {
  QTest::keyClicks(edit, "ab");
  struct Case {
    bool select, clipboard;
    std::map<QString, bool> want;  // by command id
  };
  const Case cases[] = {
      {false, false, {{"57635", false}, {"57634", false}, {"57637", false}, {"57632", false}, {"57642", true}}},
      {true, true, {{"57635", true}, {"57634", true}, {"57637", true}, {"57632", true}, {"57642", true}}},
  };
  for (const Case& c : cases) {
    if (c.select) edit->SelectAll();
    else edit->Editor().ClearSelection(false);
    if (c.clipboard) QApplication::clipboard()->setText("x");
    else QApplication::clipboard()->clear();
    std::map<QString, bool> seen;
    // Queued before the event is sent, because the open menu keeps sendEvent from returning. The
    // timer fires while the menu is up.
    QTimer::singleShot(0, [&] {
      auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
      ASSERT_NE(menu, nullptr);
      for (QAction* a : menu->actions())
        if (!a->isSeparator()) seen[a->objectName()] = a->isEnabled();
      // Closing the menu lets sendEvent below return.
      menu->close();
    });
    QContextMenuEvent e(QContextMenuEvent::Mouse, QPoint(5, 5), edit->viewport()->mapToGlobal(QPoint(5, 5)));
    QApplication::sendEvent(edit->viewport(), &e);
    // Compares whole maps, so a missing or an extra command fails as well as a wrong state.
    EXPECT_EQ(seen, c.want) << c.select;
  }
}

// Counts the pixels of an image near a colour.
int CountNear(const QImage& img, QColor want) {
  int n = 0;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) {
      QColor c = img.pixelColor(x, y);
      // The three channel differences are summed, so blended edge pixels still count: (230, 20,
      // 10) is 25 + 20 + 10 = 55 away from pure red and is taken.
      if (std::abs(c.red() - want.red()) + std::abs(c.green() - want.green()) + std::abs(c.blue() - want.blue()) < 60)
        ++n;
    }
  return n;
}

TEST_F(CaptionEditControl, PaintsTheStyledCaptionOnItsBackground) {
  edit->resize(420, 90);
  edit->SetGrid(20, 2, true);
  edit->SetBackground(0x402000);  // dark blue
  edit->SetColour(0xFFFFFF);
  Keys(QString::fromUtf8("赤い字 link"));
  QTest::keyClick(edit, Qt::Key_Return);
  Keys(QString::fromUtf8("またたき"));
  CaptionEditor& ed = edit->Editor();
  // Double-byte characters take two cells each, so columns 0 to 3 are the first two characters.
  ed.SelectRange({0, 0}, {4, 0}, false);
  ed.SetColour(0x0000FF);  // red text
  // Three double-byte characters and a space fill columns 0 to 6, so "link" starts at 7 and ends
  // before 11.
  ed.SelectRange({7, 0}, {11, 0}, false);
  // The size counts the terminator: 17 characters and one zero byte.
  ed.SetEffect(CA_LINK, "http://example.jp", 18);
  ed.SelectRange({0, 1}, {8, 1}, false);
  CBlinkElement blink;
  char params[16];
  blink.GetParams(params, 16);
  ed.SetEffect(CA_BLINK, params, 16);
  // Leaves the second character of the blinking row selected, so the picture contains a selection
  // too.
  ed.SelectRange({2, 1}, {4, 1}, false);
  const QImage img = edit->viewport()->grab().toImage();
  // The picture is written out only when the variable names a directory; the checks below do not
  // depend on it.
  if (const char* dir = std::getenv("SCRIBLET_SHOT_DIR")) img.save(QString(dir) + "/caption_edit.png");
  // This corner lies in the margin outside the caption box, where only the surround is painted.
  EXPECT_EQ(img.pixelColor(1, 1), ToQColor(edit->Surround()));
  EXPECT_GT(CountNear(img, QColor(0, 0x20, 0x40)), 1000);  // the caption box
  EXPECT_GT(CountNear(img, QColor(255, 0, 0)), 20);        // the red characters
  EXPECT_GT(CountNear(img, QColor(0, 0, 255)), 20);        // the link
}

}  // namespace
}  // namespace scriblet
