// The link panel and the mail-link dialog offscreen, over a caption text
// control.
#include "scriblet/link_panel.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QtTest/QTest>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/codepage.h"
#include "scriblet/caption_edit.h"
#include "scriblet/mailto_dialog.h"

namespace scriblet {
namespace {

// Qt allows one application object per process and keeps references to argc and argv, so all of
// them are static and outlive the tests.
QApplication* App() {
  static int argc = 1;
  static char name[] = "link_panel_test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  return app;
}

// Sends one key press per code point with the text attached. This gets characters into a field
// that have no key of their own, such as kana.
void Keys(QWidget* w, const QString& text) {
  for (char32_t cp : text.toUcs4()) {
    const QString s = QString::fromUcs4(&cp, 1);
    QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, s);
    QApplication::sendEvent(w, &press);
  }
}

int CountLinks(const CCaptionText& c) {
  int n = 0;
  for (const CCaptionElement* e = c.head; e; e = e->next)
    if (e->IsElement() && e->Type() == CA_LINK) ++n;
  return n;
}

// Builds an editor and a panel in one window and records what the panel reports. The window is the
// parent given to both, so holder is the one owner the fixture keeps.
struct LinkPanel : ::testing::Test {
  std::unique_ptr<QWidget> holder;
  QWidget* win = nullptr;
  CCaptionEdit* edit = nullptr;
  CLinkPanel* panel = nullptr;
  std::vector<int> messages;
  std::vector<QString> tabTexts;
  int edits = 0;

  void SetUp() override {
    App();
    // The panel reads its labels in its constructor, so the language has to be set first.
    SetEnglishTexts(true);
    holder = std::make_unique<QWidget>();
    win = holder.get();
    edit = new CCaptionEdit(win);
    edit->setGeometry(0, 0, 400, 80);
    edit->SetGrid(20, 2, true);
    panel = new CLinkPanel(edit, win);
    panel->setGeometry(0, 90, 400, 80);
    // Recording the id instead of opening a message box lets the tests run without a user.
    panel->SetMessageFn([this](int id, unsigned) {
      messages.push_back(id);
      return 1;
    });
    panel->onTabTextChanged = [this](const QString& t) { tabTexts.push_back(t); };
    panel->onEdited = [this] { ++edits; };
    // This is the link from editor to panel: moving the caret or selecting text makes the panel
    // load.
    edit->onSelectionChanged = [this] { panel->LoadLinkPanel(); };
    win->resize(400, 180);
    // isVisible is true only when the parents are shown as well, so the visibility checks need a
    // shown window.
    win->show();
    QApplication::processEvents();
  }
  template <typename T>
  T* Find(const char* id) {
    T* w = win->findChild<T*>(id);
    // A missing control is reported by its id here. ASSERT cannot be used in a function that
    // returns a value.
    EXPECT_NE(w, nullptr) << id;
    return w;
  }
  QCheckBox* Check() { return Find<QCheckBox>("1050"); }
  QComboBox* Type() { return Find<QComboBox>("1052"); }
  QLineEdit* Web() { return Find<QLineEdit>("1089"); }
  QLineEdit* Mail() { return Find<QLineEdit>("1090"); }
  QLineEdit* Tel() { return Find<QLineEdit>("1091"); }

  // A caption "abcdef" whose first two characters link to `target`.
  void LoadLinked(const std::string& target) {
    CCaptionText c;
    edit->SetCaption(c);
    edit->Editor().Paste("abcdef");
    // The end column is not included, so {0, 0} to {2, 0} covers "ab".
    edit->Editor().SelectRange({0, 0}, {2, 0}, false);
    // The length includes the terminating zero, as in ApplyLinkPanel.
    edit->SetEffect(CA_LINK, target.c_str(), static_cast<int>(target.size()) + 1);
    edit->Editor().ClearSelection(false);
    edit->Editor().Move(CaretMove::Home, false);  // the caret in the link: loads the panel
  }
  // Focus through a field and out again: the panel applies on focus loss.
  void Leave(QWidget* field) {
    // The event goes straight to the widget and its event filter, so the field need not have had
    // the focus before.
    QFocusEvent out(QEvent::FocusOut);
    QApplication::sendEvent(field, &out);
  }
};

TEST_F(LinkPanel, LoadTable) {
  struct Case {
    const char* target;
    const char* type;
    const char* field;
    const char* text;
  };
  // The last row has a scheme the panel has no type for: the first type is shown and the web field
  // holds the whole address.
  const Case cases[] = {
      {"tel:%2A123", "tel:", "1091", "*123"},
      {"mailto:a@b?subject=x", "mailto:", "1090", "a@b?subject=x"},
      {"http://x", "http://", "1089", "x"},
      {"https://x", "http://", "1089", "https://x"},
  };
  for (const Case& c : cases) {
    LoadLinked(c.target);
    EXPECT_EQ(panel->CheckState(), 1) << c.target;
    EXPECT_EQ(Check()->checkState(), Qt::Checked) << c.target;
    EXPECT_EQ(panel->TabText(), "*Link");
    EXPECT_EQ(Type()->currentText().toStdString(), c.type) << c.target;
    QLineEdit* field = Find<QLineEdit>(c.field);
    EXPECT_EQ(field->text().toStdString(), c.text) << c.target;
    // Checking the three fields for every case proves that the two others are hidden, not just
    // that the right one is shown.
    for (const char* id : {"1089", "1090", "1091"})
      EXPECT_EQ(Find<QLineEdit>(id)->isVisible(), std::string(id) == c.field) << c.target << " " << id;
    EXPECT_EQ(Find<QPushButton>("1088")->isEnabled(), std::string(c.type) == "mailto:") << c.target;
  }
  // Caret outside the link: no link, the plain tab text; an empty combo
  // selection falls back to the first type.
  edit->Editor().Move(CaretMove::End, false);
  EXPECT_EQ(panel->CheckState(), 0);
  EXPECT_EQ(panel->TabText(), "Link");
  ASSERT_FALSE(tabTexts.empty());
  EXPECT_EQ(tabTexts.back(), "Link");
  // Clearing the index already runs ShowLinkFields through currentIndexChanged; the call below
  // checks the method directly too.
  Type()->setCurrentIndex(-1);
  panel->ShowLinkFields();
  EXPECT_EQ(Type()->currentText(), "http://");
  // A selection over linked and plain text is mixed and locks the fields.
  edit->Editor().SelectRange({1, 0}, {4, 0}, true);
  EXPECT_EQ(panel->CheckState(), 2);
  EXPECT_EQ(Check()->checkState(), Qt::PartiallyChecked);
  EXPECT_FALSE(Web()->isEnabled());
}

TEST_F(LinkPanel, CheckBoxSetsAndRemovesTheLinkAndRefusesASecondOne) {
  CCaptionText c;
  edit->SetCaption(c);
  edit->Editor().Paste("abcdef");
  edit->Editor().SelectRange({0, 0}, {2, 0}, true);
  // setText does not count as an edit. The click below is what marks the fields as changed and
  // writes the address.
  Web()->setText("example.jp/a b");
  QTest::mouseClick(Check(), Qt::LeftButton);
  EXPECT_EQ(panel->CheckState(), 1);
  EXPECT_EQ(CountLinks(edit->Caption()), 1);
  EXPECT_EQ(edit->Editor().LinkTarget(), "http://example.jp/a%20b");

  // Another range: the check box refuses a second link.
  edit->Editor().SelectRange({4, 0}, {6, 0}, true);
  EXPECT_EQ(panel->CheckState(), 0);
  QTest::mouseClick(Check(), Qt::LeftButton);
  EXPECT_EQ(messages, std::vector<int>{kMsgOneLink});
  EXPECT_EQ(panel->CheckState(), 0);
  EXPECT_EQ(CountLinks(edit->Caption()), 1);

  // Over the link again: a click takes it off.
  edit->Editor().SelectRange({0, 0}, {2, 0}, true);
  EXPECT_EQ(panel->CheckState(), 1);
  QTest::mouseClick(Check(), Qt::LeftButton);
  EXPECT_EQ(panel->CheckState(), 0);
  EXPECT_EQ(panel->TabText(), "Link");
  EXPECT_FALSE(edit->Editor().HasLinkElement());
}

TEST_F(LinkPanel, FieldsFilterWhatIsTypedAndKeepTheCaret) {
  LoadLinked("tel:9");
  QLineEdit* tel = Tel();
  // Neither clear nor setText emits textEdited, so the filter starts with the typing below.
  tel->clear();
  tel->setFocus();
  // The hyphen is taken out the moment it is typed and the caret steps back with it, so "34" lands
  // behind "12".
  QTest::keyClicks(tel, "12-34");
  EXPECT_EQ(tel->text(), "1234");
  EXPECT_EQ(tel->cursorPosition(), 4);
  // From between "12" and "34", 'x' is dropped and "*#P" goes in, which moves the caret from 2 to
  // 5. The full-width digit is double-byte and disappears as well.
  tel->setCursorPosition(2);
  QTest::keyClicks(tel, "x*#P");
  Keys(tel, QString::fromUtf8("５"));
  EXPECT_EQ(tel->text(), "12*#P34");
  EXPECT_EQ(tel->cursorPosition(), 5);
  EXPECT_GT(edits, 0);
  Leave(tel);
  // Storing escapes '#' as "%23" and leaves '*' as it is.
  EXPECT_EQ(edit->Editor().LinkTarget(), "tel:12*%23P34");

  LoadLinked("http://x");
  QLineEdit* web = Web();
  web->setFocus();
  web->setCursorPosition(1);
  // The kana is removed and the caret returns to 1, so 'y' follows 'x' and the caret ends at 2.
  Keys(web, QString::fromUtf8("あy"));
  EXPECT_EQ(web->text(), "xy");
  EXPECT_EQ(web->cursorPosition(), 2);
  // The link fields keep the input method out.
  for (QLineEdit* f : {Web(), Mail(), Tel()}) EXPECT_FALSE(f->testAttribute(Qt::WA_InputMethodEnabled));
}

TEST_F(LinkPanel, AnAddressStaysAsLoadedUntilEdited) {
  // Writing this address again would turn the scheme into the lower-case spelling of the type
  // table, so an unwanted write would show.
  LoadLinked("HTTP://x");
  Leave(Web());
  EXPECT_EQ(edit->Editor().LinkTarget(), "HTTP://x");
  LoadLinked("sms:123");
  EXPECT_EQ(Web()->text(), "sms:123");
  Leave(Web());
  Leave(Type());
  EXPECT_EQ(edit->Editor().LinkTarget(), "sms:123");
  Web()->setFocus();
  // The cursor goes to the end without selecting, so that the digit is appended.
  Web()->end(false);
  QTest::keyClicks(Web(), "4");
  Leave(Web());
  EXPECT_EQ(edit->Editor().LinkTarget(), "sms:1234");
}

TEST_F(LinkPanel, LongWebAddressIsStoredCutAtAnEscape) {
  LoadLinked("http://x");
  // 247 characters and a blank: the blank's escape would end past 249.
  Web()->setText(QString(247, 'w') + " ");
  Leave(Web());  // not edited yet: the link stays
  EXPECT_EQ(edit->Editor().LinkTarget(), "http://x");
  Web()->end(false);
  // The text is now 249 characters, but 251 once the blank has become "%20". A cut at 249 would
  // leave "%2", so it moves back to 247 and the 'z' is lost with the escape.
  QTest::keyClicks(Web(), "z");
  Leave(Web());
  EXPECT_EQ(edit->Editor().LinkTarget(), "http://" + std::string(247, 'w'));
}

TEST_F(LinkPanel, ParameterButtonRunsTheMailDialog) {
  LoadLinked("mailto:a@b");
  MailtoFields seen;
  // The replacement keeps what the panel passed in and fills in two fields, as a user pressing OK
  // would.
  panel->SetMailDialogFn([&](QWidget*, MailtoFields& f) {
    seen = f;
    f.subject = vy::utf8ToCp932("件名");
    f.body = "x\r\ny";
    return true;
  });
  QTest::mouseClick(Find<QPushButton>("1088"), Qt::LeftButton);
  EXPECT_EQ(seen.to, "a@b");
  // The subject is escaped from its CP932 bytes, 8c 8f and 96 bc, so the field itself holds plain
  // ASCII.
  EXPECT_EQ(Mail()->text().toStdString(), "a@b?subject=%8c%8f%96%bc&body=x%0d%0ay");
  // Storing the address does not escape the existing escapes a second time.
  EXPECT_EQ(edit->Editor().LinkTarget(), "mailto:a@b?subject=%8c%8f%96%bc&body=x%0d%0ay");
  // A picture of the window is saved only when the variable names a directory.
  if (const char* dir = std::getenv("SCRIBLET_SHOT_DIR")) win->grab().save(QString(dir) + "/link_panel.png");
  // Cancelled: nothing changes.
  panel->SetMailDialogFn([](QWidget*, MailtoFields&) { return false; });
  QTest::mouseClick(Find<QPushButton>("1088"), Qt::LeftButton);
  EXPECT_EQ(edit->Editor().LinkTarget(), "mailto:a@b?subject=%8c%8f%96%bc&body=x%0d%0ay");
}

TEST(MailDialog, FieldsMessagesAndFilters) {
  App();
  SetEnglishTexts(true);
  CMailtoDialog d;
  std::vector<int> messages;
  d.SetMessageFn([&](int id, unsigned) {
    messages.push_back(id);
    return 1;
  });
  // The text covers an escaped '@' in the addressee, an "&amp;" separator and an escaped line
  // break.
  d.ParseMailto("a%40b@c?subject=Hi%20there&amp;body=x%0d%0ay");
  auto* to = d.findChild<QLineEdit*>("1084");
  auto* subject = d.findChild<QLineEdit*>("1083");
  auto* body = d.findChild<QPlainTextEdit*>("1087");
  ASSERT_TRUE(to && subject && body);
  EXPECT_EQ(d.windowTitle(), "Mailto:");
  EXPECT_EQ(to->text(), "a@b@c");
  EXPECT_EQ(subject->text(), "Hi there");
  EXPECT_EQ(body->toPlainText(), "x\ny");
  EXPECT_FALSE(to->testAttribute(Qt::WA_InputMethodEnabled));

  // The addressee drops blanks and double-byte characters as they are typed.
  to->setText("ab");
  to->setCursorPosition(1);
  QTest::keyClicks(to, " ");
  // One double-byte and one half-width kana are typed, each falling under a different rule. Both
  // vanish and the caret stays at 1.
  Keys(to, QString::fromUtf8("あｱ"));
  EXPECT_EQ(to->text(), "ab");
  EXPECT_EQ(to->cursorPosition(), 1);
  // The subject drops half-width kana but accepts double-byte characters, and the cursor was left
  // at its end when the text was set.
  Keys(subject, QString::fromUtf8("ｱ件"));
  EXPECT_EQ(subject->text(), QString::fromUtf8("Hi there件"));

  struct Case {
    QString to;
    int message;  // 0: accepted
  };
  // 128 and 129 bytes lie on the two sides of the limit.
  const Case cases[] = {
      {"", kMsgToRequired},
      {QString(129, 'a'), kMsgAddressTooLong},
      {QString(128, 'a'), 0},
  };
  for (const Case& c : cases) {
    messages.clear();
    // The result is reset, so a refused address cannot pass or fail on the result of an earlier
    // case.
    d.setResult(0);
    to->setText(c.to);
    // Calling accept directly runs the check without starting the modal loop.
    d.accept();
    if (c.message) {
      EXPECT_EQ(messages, std::vector<int>{c.message}) << c.to.size();
      EXPECT_EQ(d.result(), 0) << c.to.size();
    } else {
      EXPECT_TRUE(messages.empty());
      EXPECT_EQ(d.result(), QDialog::Accepted);
    }
  }
  // The last case was accepted, so the stored fields hold its 128 characters and the filtered
  // subject. The line feed shown in the body is back to CRLF.
  EXPECT_EQ(d.BuildMailto(), std::string(128, 'a') + "?subject=Hi%20there%8c%8f&body=x%0d%0ay");
}

TEST(MailDialog, JapaneseLabels) {
  App();
  SetEnglishTexts(false);
  CMailtoDialog d;
  // The language is switched back straight after construction. The Japanese texts below show that
  // the labels were read by the constructor.
  SetEnglishTexts(true);
  EXPECT_EQ(d.windowTitle(), "Mailto:");
  EXPECT_EQ(d.findChild<QPushButton*>("2")->text(), QString::fromUtf8("ｷｬﾝｾﾙ"));
  EXPECT_EQ(d.findChild<QPushButton*>("1")->text(), "OK");
  std::vector<QString> labels;
  // The labels made by the form layout have no object name, so they are looked up by their text.
  for (QLabel* l : d.findChildren<QLabel*>()) labels.push_back(l->text());
  EXPECT_NE(std::find(labels.begin(), labels.end(), QString::fromUtf8("件名:")), labels.end());
  EXPECT_NE(std::find(labels.begin(), labels.end(), QString::fromUtf8("本文:")), labels.end());
}

}  // namespace
}  // namespace scriblet
