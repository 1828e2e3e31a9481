// The Qt dialog, offscreen: controls, texts, tooltips, menu items, enabling,
// and a conversion driven through its widgets and its message target.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QRadioButton>
#include <QSlider>
#include <QTest>

#include <filesystem>
#include <fstream>

#include "fake_view.h"
#include "main_dialog.h"
#include "platform/codepage.h"
#include "platform/msgbox.h"
#include "platform/tempfile.h"
#include "platform_qt/test_app.h"

using namespace kobalt;
using namespace kobalt::test;

namespace {

// The literals are UTF-8 bytes; QString compares by character, so they are decoded first.
QString u(const char* s) { return QString::fromUtf8(s); }

// Runs the real MainDialog on fake jobs and a fake importer, with settings and instance locks in a
// new folder for each test. Message boxes are caught in boxes instead of being shown, so tests act
// on widgets or menu items, let events run, and then look at the widgets, the logic and boxes.
class AppTest : public ::testing::Test {
protected:
  // Qt needs its application object before the first widget, so this runs once ahead of all tests
  // in the suite.
  static void SetUpTestSuite() { vy::qttest::App("kobalt_app_tests"); }
  void SetUp() override {
    dir = vy::makeTempFolder("kobalt-app-");
    reg = std::make_unique<vy::Registry>(dir + "/reg.ini");
    instances = std::make_unique<InstanceRegistry>(dir + "/locks");
    // The callback captures this fixture, so TearDown has to put the previous presenter back
    // before the fixture goes away.
    prev = vy::setMessageBoxPresenter(
        [this](HWND, const std::string& t, const std::string& c, unsigned f) {
          boxes.push_back({vy::cp932ToUtf8(t), vy::cp932ToUtf8(c), f});
          return (f & 0xF) == MB_YESNO ? IDYES : IDOK;
        });
    // The dialog is given the settings, jobs, importer and instance registry by reference or
    // pointer, so all of them must outlive it.
    dlg = std::make_unique<MainDialog>(*reg, jobs, &importer, instances.get());
    dlg->show();
    QCoreApplication::processEvents();
  }
  void TearDown() override {
    // The dialog goes first, while its settings file and the message box callback still exist; the
    // folder is removed last.
    dlg.reset();
    vy::setMessageBoxPresenter(prev);
    vy::removeTree(dir);
  }
  QWidget* c(int id) { return dlg->control(id); }
  QAction* m(int id) { return dlg->menuItem(id); }
  // Buttons and labels have text to compare. Other widgets give an empty string, and the table of
  // controls passes nullptr for them.
  QString text(int id) {
    if (auto* b = qobject_cast<QAbstractButton*>(c(id))) return b->text();
    if (auto* l = qobject_cast<QLabel*>(c(id))) return l->text();
    return {};
  }
  // The bound only ends a test that is stuck.
  void waitFor(const std::function<bool()>& pred, int ms = 30000) {
    // Running out of time is not reported here, so the caller has to check its condition again
    // afterwards.
    QElapsedTimer t;
    t.start();
    while (!pred() && t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }

  std::string dir;
  std::unique_ptr<vy::Registry> reg;
  std::unique_ptr<InstanceRegistry> instances;
  FakeJobs jobs;
  FakeImporter importer;
  std::vector<Box> boxes;
  vy::MessageBoxPresenter prev;
  // Declared last, so it is also destroyed before the objects it refers to if TearDown has not
  // done so.
  std::unique_ptr<MainDialog> dlg;
};

TEST_F(AppTest, ControlsTextsAndTooltips) {
  EXPECT_EQ(dlg->windowTitle(), u("Quvioコンバータ Lite"));
  EXPECT_EQ(dlg->objectName(), "102");
  // A null text means the text is not compared. A null tip is a real expectation: the tooltip must
  // be empty.
  struct {
    int id;
    const char* text;
    const char* tip;
  } t[] = {
      {1000, nullptr, nullptr},
      {1001, "参照", "入力ファイルを指定"},
      {1003, nullptr, "Sサイズ作成時は、ファイル名の頭に「S_」が自動的に付与されます。"},
      {1004, "参照", "出力ファイル保存先を指定"},
      {1007, "Ｅメール添付用", "Ｅメール添付用ファイルを作成（最大20秒、約100kB以下）"},
      {1010, "ショートストリーミング用",
       "コンテンツ向けショートストリーミングファイルを作成（ダウンロード用よりファイルサイズを小さく抑え"
       "ます。 最大30秒、約140ｋＢ以下）"},
      {1009, "ダウンロード用",
       "コンテンツ向けダウンロードファイルを作成（ショートストリーミング用より画質・音声とも良好、最大30秒 "
       "約240kB以下）"},
      {1013, "S (96×80)", "SサイズはQuvio対応機種共通で再生可能"},
      {1011, "M SQCIF(128×96)", "M/Lサイズ再生対応機種のみ再生可能"},
      {1012, "L QCIF(176×144)", "M/Lサイズ再生対応機種のみ再生可能"},
      {1031, nullptr,
       "コマ数を多くしたい場合には動き優先を、また、画質を上げたい場合には画質優先を選択"},
      {1032, "動き優先", nullptr},
      {1041, "標準", nullptr},
      {1033, "画質優先", nullptr},
      {1034, "音声無し", "音声が不要の場合のみチェック"},
      {1005, "Start", nullptr},
      {1006, "Stop", nullptr},
      {1002, nullptr, nullptr},
      {1014, nullptr, nullptr},
      {1025, "V", nullptr},
      {1026, "A", nullptr},
  };
  for (const auto& x : t) {
    SCOPED_TRACE(x.id);
    QWidget* w = c(x.id);
    // Stops here, because the checks below use the pointer.
    ASSERT_NE(w, nullptr);
    // Widgets carry their control number as object name, which is how the tests for the other
    // dialogs find them.
    EXPECT_EQ(w->objectName(), QString::number(x.id));
    if (x.text) {
      EXPECT_EQ(text(x.id), u(x.text));
    }
    EXPECT_EQ(w->toolTip(), x.tip ? u(x.tip) : QString());
  }
  EXPECT_EQ(qobject_cast<QLabel*>(c(1014))->text(), u("入力ファイル名を入れて下さい。"));
}

TEST_F(AppTest, MenuItemsAndStartUpState) {
  // Order matters as well as text; the & marks the keyboard letter and is part of the string.
  const QStringList menus = {u("ファイル(&F)"), u("操作(&C)"), u("設定(&S)"), u("ツール(&T)"),
                             u("ヘルプ(&H)")};
  QStringList seen;
  for (QAction* a : dlg->menuBar()->actions()) seen << a->text();
  EXPECT_EQ(seen, menus);
  // State of a first start. One item is marked in each group (download, 128x96, standard quality),
  // while Start, Stop and the player are disabled as no file names are set.
  struct {
    int id;
    const char* text;
    bool enabled, checked;
  } t[] = {
      {32771, "読み込みファイルの設定(&O)", true, false},
      {32772, "変換後ファイルの設定(&W)", true, false},
      {32774, "終了(&X)", true, false},
      {32775, "変換開始(&R)", false, false},
      {32776, "変換中止(&S)", false, false},
      {32781, "メール添付用(&M)", true, false},
      {32780, "ショートストリーミング用(&H)", true, false},
      {32779, "ダウンロード用(&D)", true, true},
      {32784, "小 (96 x 80) (&9)", true, false},
      {32782, "中 (SQCIF: 128×96) (&S)", true, true},
      {32783, "大 (QCIF: 176×144) (&Q)", true, false},
      {32788, "動き優先(&1)", true, false},
      {32789, "標準(&2)", true, true},
      {32790, "画質優先(&3)", true, false},
      {32787, "音声無し(&N)", true, false},
      {32785, "QuvioプレーヤLite の起動(&P)", false, false},
      {32778, "Quvioコンバータ Liteについて(&A)", true, false},
  };
  for (const auto& x : t) {
    SCOPED_TRACE(x.id);
    QAction* a = m(x.id);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->text(), u(x.text));
    EXPECT_EQ(a->isEnabled(), x.enabled);
    EXPECT_EQ(a->isChecked(), x.checked);
  }
  EXPECT_TRUE(qobject_cast<QRadioButton*>(c(1009))->isChecked());
  EXPECT_TRUE(qobject_cast<QRadioButton*>(c(1011))->isChecked());
  EXPECT_FALSE(c(1005)->isEnabled());
  EXPECT_FALSE(c(1006)->isEnabled());
  EXPECT_EQ(qobject_cast<QSlider*>(c(1031))->value(), 1);
  // The lock folder is new for each test, so this dialog is the first instance.
  EXPECT_EQ(dlg->instanceNumber(), 1);
}

TEST_F(AppTest, WidgetsAndMenuStayInStep) {
  // One click on the radio has to move the menu mark, change the size from 128x96 to 96x80 and
  // disable the large size in both places.
  QTest::mouseClick(c(IDC_MAIL), Qt::LeftButton);
  EXPECT_TRUE(m(ID_USE_MAIL)->isChecked());
  EXPECT_FALSE(m(ID_USE_DOWNLOAD)->isChecked());
  EXPECT_TRUE(qobject_cast<QRadioButton*>(c(IDC_SIZE_S))->isChecked());
  EXPECT_TRUE(m(ID_SIZE_S)->isChecked());
  EXPECT_FALSE(c(IDC_SIZE_L)->isEnabled());
  EXPECT_FALSE(m(ID_SIZE_L)->isEnabled());
  // The menu item selects the radio and keeps one mark per group.
  m(ID_USE_STREAMING)->trigger();
  EXPECT_TRUE(qobject_cast<QRadioButton*>(c(IDC_STREAMING))->isChecked());
  EXPECT_TRUE(m(ID_USE_STREAMING)->isChecked());
  EXPECT_FALSE(m(ID_USE_MAIL)->isChecked());
  EXPECT_TRUE(c(IDC_SIZE_L)->isEnabled());
  // Triggering the marked item again changes nothing.
  m(ID_USE_STREAMING)->trigger();
  EXPECT_TRUE(m(ID_USE_STREAMING)->isChecked());
  // The quality follows a keyboard move at once.
  auto* slider = qobject_cast<QSlider*>(c(IDC_QUALITY));
  slider->setFocus();
  // One step right from the starting position 1 gives 2. No mouse is involved, so the setting has
  // to follow the value itself.
  QTest::keyClick(slider, Qt::Key_Right);
  EXPECT_EQ(dlg->logic().settings().Quality, 2);
  EXPECT_TRUE(m(ID_QUALITY2)->isChecked());
  EXPECT_FALSE(m(ID_QUALITY1)->isChecked());
  m(ID_QUALITY0)->trigger();
  EXPECT_EQ(slider->value(), 0);
  // No sound from the menu ticks the box.
  m(ID_NOSOUND)->trigger();
  EXPECT_TRUE(qobject_cast<QAbstractButton*>(c(IDC_NOSOUND))->isChecked());
  EXPECT_TRUE(m(ID_NOSOUND)->isChecked());
  // Esc and Enter do not close the dialog.
  QTest::keyClick(dlg.get(), Qt::Key_Escape);
  QTest::keyClick(dlg.get(), Qt::Key_Return);
  EXPECT_TRUE(dlg->isVisible());
}

TEST_F(AppTest, ConversionThroughTheDialog) {
  const std::string in = dir + "/clip.avi";
  std::ofstream(in) << "x";
  // Configures the job made by Start. The output file appears only when the job is destroyed, so
  // completion can be reported only after the dialog has let go of the job.
  jobs.setup = [this](FakeJob& j, const JobParams& p) {
    j.written = true;
    // Takes the parameters by value, because the callback runs long after this function has
    // returned.
    j.onDestroy = [p] { std::ofstream(p.output) << "movie"; };
    // The pipeline's notices arrive through the dialog's window.
    HWND w = dlg->window();
    PostMessage(w, KOBALT_WM_VENC_FRAMELOADED, 0, 0);
    PostMessage(w, KOBALT_WM_VENC_FRAMECODED, 0, 0);
    PostMessage(w, WM_CONV_PROGRESS, 10000, 0);
    PostMessage(w, WM_CONV_LIMIT, 0, 1);
  };
  auto* edit = qobject_cast<QLineEdit*>(c(IDC_INPUT));
  edit->setFocus();
  QTest::keyClicks(edit, QString::fromStdString(in));
  // Names are completed when an edit loses the focus, so the test moves the focus instead of
  // calling the handler.
  c(IDC_OUTPUT)->setFocus();  // leaving the input edit
  QCoreApplication::processEvents();
  // A typed input name leaves the output empty, unlike a dropped one, which fills it in.
  EXPECT_EQ(qobject_cast<QLineEdit*>(c(IDC_OUTPUT))->text().toStdString(), "");
  QTest::keyClicks(qobject_cast<QLineEdit*>(c(IDC_OUTPUT)), "out");
  c(IDC_INPUT)->setFocus();
  QCoreApplication::processEvents();
  // A bare "out" gets the folder of the input and the .qvz ending.
  EXPECT_EQ(qobject_cast<QLineEdit*>(c(IDC_OUTPUT))->text().toStdString(), dir + "/out.qvz");
  EXPECT_TRUE(c(IDC_START)->isEnabled());
  QTest::mouseClick(c(IDC_START), Qt::LeftButton);
  EXPECT_TRUE(dlg->logic().converting());
  EXPECT_FALSE(c(IDC_INPUT)->isEnabled());
  EXPECT_TRUE(c(IDC_STOP)->isEnabled());
  EXPECT_TRUE(c(IDC_INDICATOR_V)->property("lit").toBool());
  // Returns once the posted limit notice has ended the conversion and the completion box has been
  // caught.
  waitFor([&] { return !boxes.empty(); });
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "ファイル変換が完了しました。");
  EXPECT_EQ(jobs.made.size(), 1u);
  EXPECT_FALSE(dlg->logic().converting());
  EXPECT_TRUE(c(IDC_INPUT)->isEnabled());
  // The player had been disabled since the start and becomes available with a finished movie.
  EXPECT_TRUE(m(ID_TOOL_PLAYER)->isEnabled());
  EXPECT_FALSE(c(IDC_INDICATOR_V)->property("lit").toBool());
}

TEST_F(AppTest, AboutBoxAndProgressDialog) {
  AboutDialog about(dlg.get());
  EXPECT_EQ(about.windowTitle(), u("Quvioコンバータ Liteについて"));
  EXPECT_EQ(about.findChild<QLabel*>("1018")->text(), u("Quvioコンバータ Lite"));
  EXPECT_TRUE(about.findChild<QLabel*>("1016")->text().startsWith("ver. "));
  EXPECT_FALSE(about.findChild<QLabel*>("1017")->text().isEmpty());

  ImportProgressDialog* p = dlg->importProgress();
  EXPECT_EQ(p->windowTitle(), u("QuickTimeファイルの処理中"));
  p->show();
  // Showing the progress window blocks the main dialog, and hiding it gives it back, as checked at
  // the end.
  EXPECT_FALSE(dlg->isEnabled());
  EXPECT_EQ(p->findChild<QProgressBar*>("1002")->maximum(), 256);
  // This call also runs waiting events, so it has to be repeated during an import; the cancel
  // click is seen by the next call.
  EXPECT_FALSE(p->pumpAndCheckCancel());
  QTest::mouseClick(p->findChild<QAbstractButton*>("1042"), Qt::LeftButton);
  EXPECT_TRUE(p->pumpAndCheckCancel());
  EXPECT_TRUE(p->isVisible());  // the dialog does not close itself
  p->hide();
  EXPECT_TRUE(dlg->isEnabled());
}

TEST_F(AppTest, CloseBoxEndsTheDialogAndSavesTheSettings) {
  // Only a non-empty saved rectangle is checked below, not this exact position.
  dlg->move(40, 50);
  m(ID_USE_MAIL)->trigger();
  dlg->close();
  QCoreApplication::processEvents();
  EXPECT_FALSE(dlg->isVisible());
  EXPECT_EQ(reg->getDword("VyConvC", "BitRate"), kRateMailStreaming);
  // 2 is the stored form of 96x80, which the mail use selected in place of 128x96.
  EXPECT_EQ(reg->getDword("VyConvC", "EncSize"), 2u);
  // The position is read back through the same registry object that the dialog saved to.
  auto pos = readWindowPos(*reg);
  ASSERT_TRUE(pos);
  EXPECT_NE(pos->right, pos->left);
}

}  // namespace
