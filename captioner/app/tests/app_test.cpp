// The caption editor offscreen: start-up and its command lines, the
// language of the menus, the settings dialog, OpenFile from an outside
// peer, and the whole road: import a movie, add a blinking caption and a
// linked one, output a movie and a markup file, and preview into the real
// player, which plays the preview to its end.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QSlider>
#include <QMenuBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QtTest/QTest>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "core_fixtures.h"
#include "form_fixtures.h"
#include "form_view.h"
#include "main_frame.h"
#include "scriblet/caption_edit.h"
#include "scriblet/link_panel.h"
#include <vytest/child_process.h>

using namespace scriblet;

namespace {

// One application object serves every test in the process and is never deleted. QApplication keeps
// references to argc and argv, so these are static too.
QApplication* App() {
  static int argc = 1;
  static char name[] = "scriblet_app_test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  return app;
}

// A file that cannot be opened reads as an empty string, so the checks on its contents fail
// instead.
std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

using Child = vytest::ChildProcess;

// Scripted dialogs; the player is started for real.
class Services : public formtest::FakeServices {
public:
  std::vector<std::string> env;
  std::unique_ptr<Child> player;
  std::string ProgramFolder() override { return VY_BIN_DIR; }
  bool Launch(const std::string& program, const std::vector<std::string>& args) override {
    // The fake is called first so that the call is recorded in launched for the test; then the
    // program really starts, with its own path as the first item.
    FakeServices::Launch(program, args);
    std::vector<std::string> a{program};
    a.insert(a.end(), args.begin(), args.end());
    // Keeping the child in a member lets the test wait for its output after Launch has returned.
    player = std::make_unique<Child>(a, env);
    return true;
  }
};

class AppTest : public ::testing::Test {
protected:
  // Each test gets fresh runtime and config folders inside its temporary folder, so tests do not
  // see each other's service or settings. The runtime folder is limited to its owner, as
  // XDG_RUNTIME_DIR requires.
  void SetUp() override {
    App();
    runtime_ = dir_.file("run");
    std::filesystem::create_directory(runtime_);
    std::filesystem::permissions(runtime_, std::filesystem::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", dir_.file("config").c_str(), 1);
    // Lets the player run without a screen or a sound device.
    services_.env = {"QT_QPA_PLATFORM=offscreen", "SDL_AUDIODRIVER=dummy", "LANG=C"};
  }
  // Takes the program's own start-up path, but with scripted dialogs and a private store. Null is
  // passed on when the start-up fails. The frame is shown because visibility checks and mouse
  // clicks need it.
  std::unique_ptr<CMainFrame> start(const std::vector<std::string>& args, bool english = true) {
    EditorSettings s;
    s.english = english;
    auto f = StartEditor(args, store_, s, &services_, true);
    if (f) f->show();
    return f;
  }
  template <class W>
  W* child(QWidget* in, int id) {
    // Finds a control by its number, which is its object name. A missing one is reported here, but
    // the test goes on, so callers must expect null.
    W* w = in->findChild<W*>(QString::number(id));
    EXPECT_NE(w, nullptr) << id;
    return w;
  }
  void click(QWidget* in, int id) {
    auto* b = child<QAbstractButton>(in, id);
    ASSERT_TRUE(b);
    // A click on a disabled button would simply do nothing, so this is checked first. A failed
    // ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(b->isEnabled()) << id;
    QTest::mouseClick(b, Qt::LeftButton);
  }
  // Declared first, so the folder exists before the store is opened in it and is removed after the
  // store is gone.
  bwtest::TempDir dir_;
  std::string runtime_;
  vy::Registry store_{dir_.file("store.ini")};
  Services services_;
};

TEST_F(AppTest, CommandLinesAndMenus) {
  coretest::makeMovie(dir_, "m.qvz", 96, 80, 1.0, false);
  const std::string project = dir_.file("a.qvl");
  {
    // This frame only makes the project file. It ends with its block, which frees the service name
    // for the frames that follow.
    auto f = start({});
    ASSERT_TRUE(f);
    f->Doc().OpenSourceMovie(dir_.file("m.qvz"), nullptr, false);
    ASSERT_TRUE(f->Doc().OnSaveDocument(project));
  }
  // The two switches alone leave the project untitled; a switch before a path does not hide the
  // path.
  struct Case {
    std::vector<std::string> args;
    bool opens;
  } cases[] = {{{"/q"}, false}, {{"-q"}, false}, {{"/q", project}, true}, {{project}, true}};
  for (const Case& c : cases) {
    auto f = start(c.args);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Doc().PathName(), c.opens ? project : "") << c.args.back();
    EXPECT_EQ(f->windowTitle().toStdString(), std::string(c.opens ? "a.qvl" : "Untitled") + " - Quvio Sublino Lite");
  }
  // A project that cannot be opened ends the start-up, after its message.
  services_.asked.clear();
  EXPECT_EQ(start({dir_.file("missing.qvl")}), nullptr);
  // Exactly one message is asked for: the one OpenProject gives for a file it cannot read.
  EXPECT_EQ(services_.asked, (std::vector<int>{61210}));

  // This editor stays alive while the next one starts, so the service name is already taken for
  // the second.
  auto ja = start({}, false);
  EXPECT_EQ(ja->menuBar()->actions().at(0)->text().toStdString(), "ファイル(&F)");
  EXPECT_EQ(child<QPushButton>(ja.get(), 1018)->text().toStdString(), "追加(&A) >>");
  auto en = start({}, true);
  EXPECT_EQ(en->menuBar()->actions().at(0)->text().toStdString(), "&File");
  // The second editor runs without the service.
  EXPECT_TRUE(ja->serving());
  EXPECT_FALSE(en->serving());
}

TEST_F(AppTest, SettingsDialogRoundTrip) {
  auto f = start({});
  ASSERT_TRUE(f);
  bool greyed = false, shown = false;
  // RunSettings blocks until the dialog closes, so the checks are queued beforehand and run inside
  // the dialog's own event loop.
  QTimer::singleShot(0, [&] {
    QWidget* d = QApplication::activeModalWidget();
    ASSERT_TRUE(d);
    auto* expand = child<QCheckBox>(d, 1025);
    // Without ExSetting the expansion box is greyed and shows Transtags.
    greyed = !expand->isEnabled();
    shown = expand->isChecked();
    child<QRadioButton>(d, 1061)->setChecked(true);
    // Setting SCRIBLET_SHOT keeps a picture of the dialog under that name plus ".settings.png".
    if (const char* keep = getenv("SCRIBLET_SHOT")) d->grab().save(QString(keep) + ".settings.png");
    // This click is what lets RunSettings return, with the changed time scale accepted.
    QTest::mouseClick(child<QPushButton>(d, 1), Qt::LeftButton);
  });
  f->RunSettings();
  EXPECT_TRUE(greyed);
  EXPECT_TRUE(shown);
  EXPECT_EQ(store_.getDword("VyTelop", "Settings\\TimeScale"), 1u);
  EXPECT_EQ(store_.getDword("VyTelop", "Settings\\Transtags"), 1u);
  // Hint 0x8000 reached the form: hundredths use "." before the last field.
  EXPECT_EQ(child<QLabel>(f.get(), 1072)->text(), ".");
  EXPECT_EQ(child<QLineEdit>(f.get(), 1017)->text(), "00:00:00.00");
}

TEST_F(AppTest, OutsidePeerOpensAProjectAfterTheModalDialog) {
  coretest::makeMovie(dir_, "m.qvz", 96, 80, 1.0, false);
  auto f = start({});
  ASSERT_TRUE(f && f->serving());
  f->Doc().OpenSourceMovie(dir_.file("m.qvz"), nullptr, false);
  const std::string project = dir_.file("peer project.qvl");
  ASSERT_TRUE(f->Doc().OnSaveDocument(project));
  // The project was just saved, so no question is asked. From here on a path in the document can
  // only come from the peer.
  f->FileNew();
  ASSERT_TRUE(f->Doc().PathName().empty());
  // Single quotes are for the shell, double quotes belong to the command itself. The space in the
  // project name checks that the path arrives whole.
  const std::string cmd = "python3 '" VY_SOURCE_DIR "/platform/tests/command_peer.py' '" +
                          vy::commandServicePath("qvzTelop") + "' 'System=OpenFile(\"" + project +
                          "\")' 'Other=OpenFile(\"x\")'";
  // The peer's request arrives while the settings dialog is open: it is
  // answered at once, and the project opens once the dialog has closed.
  std::string reply;
  bool openedDuringDialog = true;
  QTimer::singleShot(0, [&] {
    // The peer waits for its answers, so it runs on another thread while this one keeps handling
    // events.
    auto peer = std::async(std::launch::async, [&] { return bwtest::run(cmd).out; });
    while (peer.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) QApplication::processEvents();
    reply = peer.get();
    // Waits at least 400 ms with the dialog still open, four times the service's 100 ms retry
    // delay, so a project opened too early would be noticed.
    for (int i = 0; i < 40; ++i) {
      QTest::qWait(10);
      QApplication::processEvents();
    }
    openedDuringDialog = !f->Doc().PathName().empty();
    // Closing counts as cancelling, so RunSettings returns without changing the settings.
    QApplication::activeModalWidget()->close();
  });
  f->RunSettings();
  // One line per request: the first answers System, the second answers Other.
  EXPECT_EQ(reply, "32768\n0\n");
  EXPECT_FALSE(openedDuringDialog);
  // The project opens some time after the dialog has closed, so this waits up to five seconds but
  // stops as soon as a path appears.
  for (int i = 0; i < 500 && f->Doc().PathName().empty(); ++i) QTest::qWait(10);
  EXPECT_EQ(f->Doc().PathName(), project);
  // A project that is not there leaves the open one.
  services_.asked.clear();
  EXPECT_FALSE(f->OpenProject(dir_.file("gone.qvl")));
  EXPECT_EQ(services_.asked, (std::vector<int>{61210}));
  EXPECT_EQ(f->Doc().PathName(), project);
}

TEST_F(AppTest, ADamagedMovieIsRefusedWithItsMessage) {
  auto f = start({});
  ASSERT_TRUE(f);
  // 200 bytes of "A", which is no movie. The refused import must give one message and leave the
  // length at 0 and the In button and Output item disabled.
  bwtest::writeFile(dir_.file("bad.qvz"), bwtest::Bytes(200, 0x41));
  services_.openName = dir_.file("bad.qvz");
  f->Command(32772);
  EXPECT_EQ(services_.asked, (std::vector<int>{61210}));
  EXPECT_EQ(f->Doc().Length(), 0);
  EXPECT_FALSE(child<QPushButton>(&f->View(), 1002)->isEnabled());
  EXPECT_FALSE(f->Action(32773)->isEnabled());
}

TEST_F(AppTest, TimeFieldsTakeTwoDigitsEachAndMoveOn) {
  const std::string movie = coretest::makeMovie(dir_, "m.qvz", 96, 80, 3.0, false);
  auto f = start({});
  ASSERT_TRUE(f);
  services_.openName = movie;
  f->Command(32772);
  CSublinoFView& view = f->View();
  auto* first = child<QLineEdit>(&view, 1066);
  QApplication::setActiveWindow(f.get());
  first->setFocus();
  // Eight digits fill four fields: 00, 00, 01 and 15. The focus moves on after each pair, so the
  // widget is looked up again for each key.
  for (char c : std::string("00000115")) {
    QWidget* w = QApplication::focusWidget();
    ASSERT_TRUE(w);
    QTest::keyClick(w, c);
  }
  EXPECT_EQ(QApplication::focusWidget(), child<QLineEdit>(&view, 1069));
  // At 30 frames a second, 1 second and 15 frames make frame 45.
  EXPECT_EQ(view.Form().In(), 45);
  // The Out proposed for the first In (1 s) is kept, now with a span;
  // leaving the fields shows them again.
  EXPECT_EQ(view.Form().Out(), 61);
  EXPECT_TRUE(view.Form().SpanValid());
  // A single digit put in this way does not change In. When the focus leaves, the field shows 15
  // again; the Out field shows 01, since frame 61 is 2 seconds and 1 frame.
  child<QLineEdit>(&view, 1069)->setText("7");
  child<QPushButton>(&view, 1002)->setFocus();
  EXPECT_EQ(child<QLineEdit>(&view, 1069)->text(), "15");
  EXPECT_EQ(child<QLineEdit>(&view, 1077)->text(), "01");
}

TEST_F(AppTest, ImportCaptionOutputAndPreviewInThePlayer) {
  const std::string movie = coretest::makeMovie(dir_, "source movie.qvz", 176, 144, 3.0, true);
  auto f = start({});
  ASSERT_TRUE(f);
  CSublinoFView& view = f->View();
  services_.openName = movie;
  f->Command(32772);
  // Three seconds at 30 frames a second; the frame numbers used below must stay within these 90.
  ASSERT_EQ(f->Doc().Length(), 90);
  EXPECT_TRUE(child<QWidget>(&view, 1006)->isVisible());
  CCaptionEdit* editor = view.Editor();
  // Both buttons take the slider's current position, so the slider has to be moved before each
  // click.
  auto inOut = [&](int in, int out) {
    QSlider* slider = child<QSlider>(&view, 1001);
    slider->setValue(in);
    click(&view, 1002);
    slider->setValue(out);
    click(&view, 1003);
  };

  // A blinking caption.
  inOut(0, 60);
  auto* timeline = static_cast<TimelineSlider*>(child<QSlider>(&view, 1001));
  EXPECT_EQ(timeline->SpanIn(), 0);
  EXPECT_EQ(timeline->SpanOut(), 60);
  editor->setFocus();
  QTest::keyClicks(editor, "Blink");
  // The effect is applied to the selection, so the whole word is selected first.
  editor->SelectAll();
  // Edit > Copy goes to the control with the focus.
  QApplication::setActiveWindow(f.get());
  editor->setFocus();
  f->Command(57634);
  EXPECT_EQ(QApplication::clipboard()->text(), "Blink");
  CBlinkElement blink;
  // The parameter block is filled from a default blink element, so the test does not depend on its
  // layout.
  char params[16];
  blink.GetParams(params, sizeof params);
  editor->SetEffect(CA_BLINK, params, sizeof params);
  // Walks the caption's linked list and counts the blink elements. A count of one shows that the
  // effect was stored once for the word, not once per letter.
  auto blinks = [](const CCaptionText& c) {
    int n = 0;
    for (auto* e = c.head; e; e = e->next) n += e->IsElement() && e->Type() == CA_BLINK;
    return n;
  };
  EXPECT_EQ(blinks(editor->Caption()), 1);
  EXPECT_TRUE(child<QWidget>(&view, 1082)->isVisible());  // unsaved changes
  click(&view, 1018);
  EXPECT_EQ(f->Doc().Captions().TextCount(), 1);
  // The effect must survive the way from the editor into the document.
  EXPECT_EQ(blinks(*f->Doc().Captions().GetAt(0)), 1);

  // A caption with a web link.
  inOut(65, 88);
  editor->setFocus();
  QTest::keyClicks(editor, "Go");
  editor->SelectAll();
  auto* web = child<QLineEdit>(view.LinkPanel(), 1089);
  web->setText("example.com/a");
  click(view.LinkPanel(), 1050);
  click(&view, 1018);
  ASSERT_EQ(f->Doc().Captions().TextCount(), 2);
  EXPECT_EQ(child<QListWidget>(&view, 1000)->count(), f->Doc().Captions().Count());

  // Output a movie and a markup file.
  services_.outputName = dir_.file("out.qvz");
  // The same button writes both kinds of file; here only the output name differs between the two
  // clicks.
  click(&view, 1057);
  services_.outputName = dir_.file("out.cuml");
  click(&view, 1057);
  const std::string markup = read(dir_.file("out.cuml"));
  // Effects are expanded: the blink shows, then hides for a second.
  EXPECT_NE(markup.find("<telop begin=\"0\" end=\"1000\">Blink</telop>"), std::string::npos) << markup;
  // Frames 0 to 60 last 2000 ms, cut here into a shown and a hidden second. The hidden part has
  // five spaces for the five letters of "Blink".
  EXPECT_NE(markup.find("<telop begin=\"1000\" end=\"2000\">&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;</telop>"), std::string::npos)
      << markup;
  EXPECT_NE(markup.find("http://example.com/a"), std::string::npos) << markup;
  const auto out = bwtest::readFile(dir_.file("out.qvz"));
  // The captions inside the movie must equal the markup file exactly, so both outputs agree.
  EXPECT_EQ(coretest::captionBox(out), markup);
  const bwtest::RunResult probe =
      bwtest::run("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + dir_.file("out.qvz") + "'");
  EXPECT_EQ(probe.status, 0) << probe.err;
  EXPECT_NE(probe.out.find("mpeg4"), std::string::npos) << probe.out;
  // The movie's packets are the source's.
  auto packets = [](const std::string& file) {
    // Copies the streams without decoding and prints a checksum for each packet. The "#" lines are
    // dropped because they describe the file and not its packets.
    return bwtest::run("ffmpeg -v error -i '" + file + "' -map 0 -c copy -f framemd5 - | grep -v '^#'").out;
  };
  EXPECT_EQ(packets(dir_.file("out.qvz")), packets(movie));
  // Without this, two failed runs would both give empty text and pass as equal.
  EXPECT_FALSE(packets(movie).empty());
  const bwtest::RunResult decode =
      bwtest::run("ffmpeg -v error -i '" + dir_.file("out.qvz") + "' -map 0:v -f null - 2>&1");
  EXPECT_EQ(decode.status, 0) << decode.out;

  // A screenshot of the editor with a caption over a picture.
  QListWidget* list = child<QListWidget>(&view, 1000);
  // Selects the row of the caption that covers frame 65, which is the one with the link.
  list->setCurrentRow(f->Doc().Captions().IndexAt(65));
  click(&view, 1023);
  QApplication::processEvents();
  const QImage shot = f->grab().toImage();
  EXPECT_FALSE(shot.isNull());
  if (const char* keep = getenv("SCRIBLET_SHOT")) shot.save(keep);
  EXPECT_FALSE(static_cast<PicturePane*>(child<QWidget>(&view, 1006))->Picture().isNull());

  // Preview: the untitled project is saved first, then the player is
  // started on the preview, which it plays to the end.
  services_.projectName = dir_.file("my project.qvl");
  // Does what the program's own services do: the save goes to the frame, which turns to Save As
  // because the project has no name yet and gets projectName as the answer.
  services_.onFileSave = [&] { f->FileSave(); };
  services_.answers = {IDOK};
  click(&view, 1061);
  ASSERT_EQ(services_.launched.size(), 1u);
  // The preview file lies beside the project with the suffix replaced: "my project.qvl" gives "my
  // project.tmp". The space also checks that the path reaches the player as one argument.
  const std::string tmp = dir_.file("my project.tmp");
  EXPECT_EQ(services_.launched[0], (std::vector<std::string>{std::string(VY_BIN_DIR) + "/plyra", "/play", tmp}));
  // The preview carries the same captions as the two files written by Output.
  EXPECT_EQ(coretest::captionBox(bwtest::readFile(tmp)), markup);
  ASSERT_TRUE(services_.player);
  // The player must report that it is playing before it reports the end, so a player that fails at
  // once does not pass.
  EXPECT_TRUE(services_.player->waitFor("state: playing"));
  EXPECT_TRUE(services_.player->waitFor("state: ended"));
}

}  // namespace
