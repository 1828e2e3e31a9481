// The main dialog's logic driven through a stand-in view, job and clock.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "fake_view.h"
#include "kobalt/dialog.h"
#include "kobalt/texts.h"
#include "platform/codepage.h"
#include "platform/tempfile.h"

namespace fs = std::filesystem;
using namespace kobalt;
using namespace kobalt::test;

namespace {

// The dialog hands its texts to the view in code page 932, while the expected strings here are
// UTF-8.
std::string u8(const std::string& cp932) { return vy::cp932ToUtf8(cp932); }

// Creates or truncates the file. The default content is one byte, which lets a test tell by size
// whether a file was overwritten.
void touch(const std::string& p, const std::string& content = "x") {
  std::ofstream(p, std::ios::binary) << content;
}

// Drives ConverterDialog without any window. FakeView holds what the widgets would show and the
// queued answers to questions and file dialogs, FakeJobs and FakeImporter stand in for the
// conversion work, and now is the clock. A test sets stored settings if it needs them, calls
// make(), sends commands and messages, and reads the view.
class DialogTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir = vy::makeTempFolder("kobalt-dialog-");
    ASSERT_FALSE(dir.empty());
    reg = std::make_unique<vy::Registry>(dir + "/reg.ini");
    // Imported files go here, apart from the inputs and outputs of the test.
    fs::create_directory(dir + "/tmp");
  }
  void TearDown() override {
    // The dialog refers to the registry and may still own a temporary file, so it goes before the
    // folder.
    dlg.reset();
    vy::removeTree(dir);
  }
  // Not part of SetUp, because some tests need to store settings first; onInit reads them. A test
  // may call it again to simulate another start.
  void make() {
    // The clock is read through the fixture at each call, so adding to now moves time forward for
    // the dialog.
    dlg = std::make_unique<ConverterDialog>(view, *reg, jobs, importer, [this] { return now; });
    dlg->setTempFolder(dir + "/tmp");
    dlg->onInit(dir);
  }
  // Types the names as a user would and leaves the edits.
  void names(const std::string& in, const std::string& out) {
    // The text goes into the view before the handler is called, because the handler reads it from
    // there and writes the completed name back.
    view.edits[IDC_INPUT] = in;
    dlg->onEditKillFocus(IDC_INPUT);
    view.edits[IDC_OUTPUT] = out;
    dlg->onEditKillFocus(IDC_OUTPUT);
    dlg->onEditChanged(IDC_OUTPUT);
  }
  // Output of the job: what the real writer would leave behind.
  void writesOutput(const std::string& content = "movie") {
    // Runs for each job made from now on, until a test assigns another setup.
    jobs.setup = [content](FakeJob& j, const JobParams& p) {
      j.written = !content.empty();
      // The file appears only when the job is destroyed, so the dialog has to release the job
      // before it looks for the output. Empty content stands for a job that leaves no file.
      j.onDestroy = [p, content] {
        if (!content.empty()) touch(p.output, content);
      };
    };
  }

  std::string dir;
  std::unique_ptr<vy::Registry> reg;
  FakeView view;
  FakeJobs jobs;
  FakeImporter importer;
  // Milliseconds; it stands still unless a test changes it, so time limits and estimates are
  // exact.
  DWORD now = 100000;
  std::unique_ptr<ConverterDialog> dlg;
};

// ---------------------------------------------------------------- start-up

TEST_F(DialogTest, FirstStartIsDownloadAt128x96StandardQualityWithSound) {
  // The settings file does not exist yet, so these are the built-in defaults, and the radios, menu
  // marks and settings must all agree on them.
  make();
  EXPECT_TRUE(view.menuChecked[ID_USE_DOWNLOAD]);
  EXPECT_TRUE(view.checked[IDC_DOWNLOAD]);
  EXPECT_TRUE(view.checked[IDC_SIZE_M]);
  EXPECT_TRUE(view.menuChecked[ID_SIZE_M]);
  EXPECT_FALSE(view.checked[IDC_SIZE_S]);
  EXPECT_EQ(dlg->settings().EncSize, kSizeM);
  EXPECT_EQ(dlg->settings().BitRate, kRateDownload);
  EXPECT_EQ(dlg->settings().AudioMode, 1);
  EXPECT_EQ(dlg->settings().ContentsDuration, kLimitStreamDownload);
  EXPECT_EQ(view.trackPos, 1);
  EXPECT_TRUE(view.menuChecked[ID_QUALITY1]);
  EXPECT_FALSE(view.checked[IDC_NOSOUND]);
  EXPECT_EQ(view.status(), "入力ファイル名を入れて下さい。");
  EXPECT_FALSE(view.enabled[IDC_START]);
  EXPECT_FALSE(view.enabled[IDC_STOP]);
  EXPECT_FALSE(view.menuEnabled[ID_TOOL_PLAYER]);
  // Placeholder range while idle; a conversion sets it to the duration of the source.
  EXPECT_EQ(view.progHi, 10);
}

struct Stored {
  // Values as stored in the settings; the three fields after them are what the dialog should make
  // of these.
  DWORD rate, mode, limit, size;
  int use;    // expected use
  int size_;  // expected EncSize
  int mode_;  // expected AudioMode
};

TEST_F(DialogTest, StoredSettingsAreRecognisedAtStartUp) {
  // The use is not stored but worked out from rate, audio mode and time limit. Rate 26000 with
  // mode 0 is mail at 20000 and streaming at 30000, mode 3 at that rate is streaming too, and the
  // other combinations here, even the unknown rate 12345, fall back to download. Sizes are stored
  // as 0 for 128x96, 1 for 176x144 and 2 for 96x80.
  const Stored table[] = {
      {26000, 0, 20000, 2, ConverterDialog::kMail, kSizeS, 0},
      {26000, 0, 20000, 0, ConverterDialog::kMail, kSizeM, 0},  // 128x96 under mail is allowed
      {26000, 0, 20000, 1, ConverterDialog::kMail, kSizeS, 0},  // 176x144 is not
      {26000, 0, 30000, 1, ConverterDialog::kStreaming, kSizeL, 0},
      {26000, 3, 20000, 2, ConverterDialog::kStreaming, kSizeS, 0},
      {44000, 1, 30000, 1, ConverterDialog::kDownload, kSizeL, 1},
      {32000, 2, 30000, 2, ConverterDialog::kDownload, kSizeS, 1},  // mode 2 stands for 1
      {26000, 1, 20000, 2, ConverterDialog::kDownload, kSizeS, 1},
      {12345, 0, 20000, 0, ConverterDialog::kDownload, kSizeM, 1},
  };
  for (const auto& s : table) {
    SCOPED_TRACE(testing::Message() << s.rate << "/" << s.mode << "/" << s.limit << "/" << s.size);
    reg->setDword("VyConvC", "BitRate", s.rate);
    reg->setDword("VyConvC", "AudioMode", s.mode);
    reg->setDword("VyConvC", "ContentsDuration", s.limit);
    reg->setDword("VyConvC", "EncSize", s.size);
    // Clears the marks of the previous row, which could otherwise satisfy the checks below.
    view = FakeView();
    make();
    EXPECT_EQ(dlg->use(), s.use);
    EXPECT_EQ(dlg->settings().EncSize, s.size_);
    EXPECT_EQ(dlg->settings().AudioMode, s.mode_);
    // Indexed by the stored size number, so the order has to be 128x96, 176x144, 96x80.
    const int sizeRadio[] = {IDC_SIZE_M, IDC_SIZE_L, IDC_SIZE_S};
    EXPECT_TRUE(view.checked[sizeRadio[s.size_]]);
    EXPECT_EQ(view.enabled[IDC_SIZE_L], s.use != ConverterDialog::kMail);
    if (s.use == ConverterDialog::kDownload) {
      // For download the rate is set again from the size, so a stored 12345 does not survive.
      EXPECT_EQ(dlg->settings().BitRate, s.size_ == kSizeS ? kRateDownloadS : kRateDownload);
    }
  }
}

TEST_F(DialogTest, StoredValuesOutOfRangeAreClampedAndSavedBack) {
  // Each value lies outside what the dialog accepts: quality ends at 2, the sound switch at 1, the
  // filter starts at 1, and the folder keeps its first 511 characters. The size 0xFFFFFFFF falls
  // back to 96x80.
  reg->setDword("VyConvC", "Quality", 7);
  reg->setDword("VyConvC", "EncSize", 0xFFFFFFFF);
  reg->setDword("VyConvC", "audioDisable", 5);
  reg->setDword("VyConvC", "FilterIdx", 0);
  reg->setString("VyConvC", "ReadFileDir", std::string(900, 'a'));
  make();
  EXPECT_EQ(dlg->settings().Quality, 2);
  EXPECT_EQ(view.trackPos, 2);
  EXPECT_TRUE(view.menuChecked[ID_QUALITY2]);
  EXPECT_EQ(dlg->settings().EncSize, kSizeS);
  EXPECT_TRUE(view.checked[IDC_NOSOUND]);
  EXPECT_TRUE(view.menuChecked[ID_NOSOUND]);
  EXPECT_EQ(dlg->settings().FilterIdx, 1);
  EXPECT_EQ(dlg->settings().ReadFileDir.size(), 511u);
  // Saving writes the corrected values back, including a rate that fits the corrected size.
  dlg->onDestroy();
  EXPECT_EQ(reg->getDword("VyConvC", "Quality"), 2u);
  EXPECT_EQ(reg->getDword("VyConvC", "EncSize"), 2u);
  EXPECT_EQ(reg->getDword("VyConvC", "BitRate"), kRateDownloadS);
  EXPECT_EQ(reg->getDword("VyConvC", "ContentsDuration"), kLimitStreamDownload);
  EXPECT_EQ(reg->getDword("VyConvC", "AudioMode"), 1u);
  EXPECT_EQ(reg->getDword("VyConvC", "audioDisable"), 1u);
}

// The settings and the window position are one save; a save that fails is
// told, not ignored.
TEST_F(DialogTest, SettingsSaveIsOneChangeAndAFailedOneIsShown) {
  make();
  dlg->onDestroy(RECT{10, 20, 330, 260});
  EXPECT_TRUE(view.boxes.empty());
  const auto pos = reg->getBinary("VyConvC", "WindowPos");
  ASSERT_TRUE(pos);
  // Four 32-bit numbers: left, top, right and bottom.
  EXPECT_EQ(pos->size(), 16u);
  EXPECT_EQ(reg->getDword("VyConvC", "FilterIdx"), 1u);

  // Nothing can be created at this place under /proc, so the save is bound to fail.
  reg = std::make_unique<vy::Registry>("/proc/vy-settings/Vy Pellwick.ini");
  dlg.reset();
  make();
  dlg->onDestroy(RECT{10, 20, 330, 260});
  // One box for the whole save, naming the file, rather than one for each value.
  ASSERT_EQ(view.boxes.size(), 1u);
  EXPECT_EQ(view.boxTexts()[0], "設定を保存できませんでした。\n/proc/vy-settings/Vy Pellwick.ini");
  EXPECT_NE(view.boxes[0].flags & MB_ICONWARNING, 0u);
}

// ---------------------------------------------------------------- uses and sizes

TEST_F(DialogTest, UseAndSizeTransitionsKeepRatesPrefixAndEnabling) {
  // The output name goes from clip to S_clip (mail), stays there when mail is chosen again, then
  // becomes clip (128x96), S_clip (96x80) and clip again (download). The prefix belongs to mail
  // and 96x80 together, not to either of them alone.
  make();
  const std::string in = dir + "/clip.avi";
  touch(in);
  view.edits[IDC_INPUT] = in;
  // A drop also derives the output name, next to the input and with the .qvz ending.
  dlg->onDropFiles({in});
  EXPECT_EQ(view.edits[IDC_OUTPUT], dir + "/clip.qvz");

  // Starts from the size that mail does not allow, so the next command has to replace it.
  dlg->onCommand(ID_SIZE_L);
  // Mail while 176x144 is chosen: 96x80, the large size disabled, "S_" added.
  dlg->onCommand(ID_USE_MAIL);
  EXPECT_TRUE(view.checked[IDC_MAIL]);
  EXPECT_TRUE(view.checked[IDC_SIZE_S]);
  EXPECT_FALSE(view.checked[IDC_SIZE_L]);
  EXPECT_FALSE(view.enabled[IDC_SIZE_L]);
  EXPECT_FALSE(view.menuEnabled[ID_SIZE_L]);
  EXPECT_EQ(view.edits[IDC_OUTPUT], dir + "/S_clip.qvz");
  // Rate, time limit and audio mode change together; stored as a set, they are what identifies the
  // use at the next start.
  EXPECT_EQ(dlg->settings().BitRate, kRateMailStreaming);
  EXPECT_EQ(dlg->settings().ContentsDuration, kLimitMail);
  EXPECT_EQ(dlg->settings().AudioMode, 0);
  // Choosing the mail use again does nothing (no second prefix).
  dlg->onCommand(ID_USE_MAIL);
  EXPECT_EQ(view.edits[IDC_OUTPUT], dir + "/S_clip.qvz");

  // 128x96 under mail drops the prefix; 96x80 adds it again.
  dlg->onCommand(ID_SIZE_M);
  EXPECT_EQ(view.edits[IDC_OUTPUT], dir + "/clip.qvz");
  EXPECT_EQ(dlg->settings().EncSize, kSizeM);
  dlg->onCommand(ID_SIZE_S);
  EXPECT_EQ(view.edits[IDC_OUTPUT], dir + "/S_clip.qvz");

  // Download after mail: stays 96x80, prefix removed, large size enabled.
  dlg->onCommand(ID_USE_DOWNLOAD);
  EXPECT_TRUE(view.checked[IDC_SIZE_S]);
  EXPECT_EQ(view.edits[IDC_OUTPUT], dir + "/clip.qvz");
  EXPECT_TRUE(view.enabled[IDC_SIZE_L]);
  EXPECT_TRUE(view.menuEnabled[ID_SIZE_L]);
  EXPECT_EQ(dlg->settings().AudioMode, 1);
  EXPECT_EQ(dlg->settings().ContentsDuration, kLimitStreamDownload);
  // Size changes under download switch the rate.
  dlg->onCommand(ID_SIZE_S);
  EXPECT_EQ(dlg->settings().BitRate, kRateDownloadS);
  // The radio button's number this time; it must have the same effect as the menu item.
  dlg->onCommand(IDC_SIZE_L);
  EXPECT_EQ(dlg->settings().BitRate, kRateDownload);
  EXPECT_TRUE(view.menuChecked[ID_SIZE_L]);

  // Streaming while 128x96 is chosen: 96x80, no prefix.
  dlg->onCommand(ID_SIZE_M);
  dlg->onCommand(ID_USE_STREAMING);
  EXPECT_TRUE(view.checked[IDC_SIZE_S]);
  EXPECT_EQ(dlg->settings().EncSize, kSizeS);
  EXPECT_EQ(view.edits[IDC_OUTPUT], dir + "/clip.qvz");
  EXPECT_EQ(dlg->settings().BitRate, kRateMailStreaming);
  EXPECT_EQ(dlg->settings().AudioMode, 0);
}

TEST_F(DialogTest, PrefixThatCameWithTheInputStays) {
  make();
  const std::string in = dir + "/S_talk.avi";
  touch(in);
  // Mail at 128x96 adds no prefix, so the one seen after the drop can only come from the input's
  // own name.
  dlg->onCommand(ID_USE_MAIL);
  dlg->onCommand(ID_SIZE_M);
  dlg->onDropFiles({in});
  EXPECT_EQ(view.edits[IDC_OUTPUT], dir + "/S_talk.qvz");
  dlg->onCommand(ID_USE_DOWNLOAD);  // leaves 128x96 for 96x80 without a prefix change
  dlg->onCommand(ID_USE_MAIL);
  // Mail selects 96x80 and adds its prefix although the name already begins with one.
  EXPECT_EQ(view.edits[IDC_OUTPUT], dir + "/S_S_talk.qvz");
  // Only the added prefix is taken off: S_S_talk becomes S_talk, not talk.
  dlg->onCommand(ID_USE_STREAMING);
  EXPECT_EQ(view.edits[IDC_OUTPUT], dir + "/S_talk.qvz");
  // Under mail at 96x80 with the input's own prefix: leaving mail keeps it.
  dlg->onCommand(ID_USE_MAIL);
  // Put in place of S_S_talk, as if the user had removed the added prefix. What is left belongs to
  // the input S_talk.avi, so dropping it would give a name that no longer matches the source.
  view.edits[IDC_OUTPUT] = dir + "/S_talk.qvz";
  dlg->onCommand(ID_USE_DOWNLOAD);
  EXPECT_EQ(view.edits[IDC_OUTPUT], dir + "/S_talk.qvz");
}

TEST_F(DialogTest, QualityFollowsTheTrackbarWhicheverWayItMoves) {
  make();
  // Only the view changes here; the handler has to read the position itself and not rely on how
  // the move was made.
  view.trackPos = 2;  // a keyboard move
  dlg->onQualityTrackbar();
  EXPECT_EQ(dlg->settings().Quality, 2);
  EXPECT_TRUE(view.menuChecked[ID_QUALITY2]);
  EXPECT_FALSE(view.menuChecked[ID_QUALITY1]);
  // The other direction: the menu sets the value and the trackbar must follow.
  dlg->onCommand(ID_QUALITY0);
  EXPECT_EQ(view.trackPos, 0);
  EXPECT_EQ(dlg->settings().Quality, 0);
  EXPECT_TRUE(view.menuChecked[ID_QUALITY0]);
}

TEST_F(DialogTest, NoSoundBoxAndMenuItemStayInStep) {
  make();
  // A check box has already changed when its command arrives, so the handler reads it. The menu
  // item has no such state of its own and must flip the setting and then update the box.
  view.checked[IDC_NOSOUND] = true;
  dlg->onCommand(IDC_NOSOUND);
  EXPECT_TRUE(view.menuChecked[ID_NOSOUND]);
  EXPECT_EQ(dlg->settings().audioDisable, 1);
  dlg->onCommand(ID_NOSOUND);
  EXPECT_FALSE(view.menuChecked[ID_NOSOUND]);
  EXPECT_FALSE(view.checked[IDC_NOSOUND]);
  EXPECT_EQ(dlg->settings().audioDisable, 0);
}

// ---------------------------------------------------------------- names

TEST_F(DialogTest, TypedNamesAreCompleted) {
  make();
  fs::create_directory(dir + "/conv");
  // The folder used for a bare output name; it differs from the input's folder so that the two
  // cannot be confused.
  dlg->settings().WriteFileDir = dir + "/conv";
  touch(dir + "/clip.avi");
  // A foreign ending is replaced, while .QVZ counts as correct in upper case and is kept as typed.
  // An existing folder, with or without the final slash, gets the base name of the input.
  struct Case {
    std::string typed, expect;
  } cases[] = {
      {"out", dir + "/conv/out.qvz"},
      {dir + "/conv/out.MP4", dir + "/conv/out.qvz"},
      {dir + "/conv/out.QVZ", dir + "/conv/out.QVZ"},
      {dir + "/conv", dir + "/conv/clip.qvz"},
      {dir + "/conv/", dir + "/conv/clip.qvz"},
      {dir + "/my.folder/out", dir + "/my.folder/out.qvz"},  // a dot in a folder is no extension
  };
  // Names are completed without changing the working directory of the process, which would affect
  // the rest of the program.
  const auto cwd = fs::current_path();
  // The input comes first, because the two folder cases take their base name from it.
  view.edits[IDC_INPUT] = dir + "/clip.avi";
  dlg->onEditKillFocus(IDC_INPUT);
  for (const auto& c : cases) {
    view.edits[IDC_OUTPUT] = c.typed;
    dlg->onEditKillFocus(IDC_OUTPUT);
    EXPECT_EQ(view.edits[IDC_OUTPUT], c.expect) << c.typed;
  }
  EXPECT_EQ(fs::current_path(), cwd);
  // A bare input name gets the remembered folder.
  view.edits[IDC_INPUT] = "clip.avi";
  dlg->onEditKillFocus(IDC_INPUT);
  EXPECT_EQ(view.edits[IDC_INPUT], dir + "/clip.avi");
}

TEST_F(DialogTest, BrowsingAndDroppingSetTheNames) {
  make();
  fs::create_directory(dir + "/in");
  touch(dir + "/in/a.avi");
  // Answers for the open dialog, used in place of a real one.
  view.openAnswers = {dir + "/in/a.avi"};
  dlg->onCommand(ID_FILE_INPUT);
  EXPECT_EQ(view.edits[IDC_INPUT], dir + "/in/a.avi");
  EXPECT_EQ(view.edits[IDC_OUTPUT], dir + "/in/a.qvz");
  // Browsing remembers the folder of the input for reading and for writing.
  EXPECT_EQ(dlg->settings().ReadFileDir, dir + "/in");
  EXPECT_EQ(dlg->settings().WriteFileDir, dir + "/in");
  EXPECT_EQ(dlg->settings().FilterIdx, 5);
  EXPECT_EQ(view.status(), "スタートボタンで変換が開始されます。");
  EXPECT_TRUE(view.enabled[IDC_START]);
  // Cancelling keeps the old input.
  view.openAnswers = {""};
  dlg->onCommand(IDC_BROWSE_INPUT);
  EXPECT_EQ(view.edits[IDC_INPUT], dir + "/in/a.avi");
  // Two files dropped: a warning, nothing changes.
  dlg->onDropFiles({dir + "/x.avi", dir + "/y.avi"});
  ASSERT_EQ(view.boxes.size(), 1u);
  EXPECT_EQ(view.boxTexts()[0], "ドロップファイルは１ファイルのみです。");
  EXPECT_EQ(view.edits[IDC_INPUT], dir + "/in/a.avi");
  // An existing output made from the input asks before it is kept.
  touch(dir + "/in/b.avi");
  touch(dir + "/in/b.qvz");
  // Answering No opens the save dialog, whose name becomes the output. It counts as confirmed, so
  // Start does not ask about it again.
  view.answers = {IDNO};
  view.saveAnswers = {dir + "/in/b2.qvz"};
  dlg->onDropFiles({dir + "/in/b.avi"});
  EXPECT_EQ(view.boxTexts().back(), dir + "/in/b.qvz は既に存在します。\n上書きしますか？");
  EXPECT_EQ(view.edits[IDC_OUTPUT], dir + "/in/b2.qvz");
  EXPECT_EQ(dlg->confirmedOutput(), dir + "/in/b2.qvz");
}

// ---------------------------------------------------------------- checks before Start

TEST_F(DialogTest, StartChecksTheNamesInOrder) {
  // Each block repairs the fault found by the one before, so the next check in the order is
  // reached: no input, missing input, a folder as input, no output, and the same file twice.
  make();
  dlg->onCommand(IDC_START);
  EXPECT_EQ(view.status(), "入力ファイル名を入れて下さい。");
  EXPECT_TRUE(view.boxes.empty());

  names(dir + "/missing.avi", dir + "/out.qvz");
  dlg->onCommand(IDC_START);
  EXPECT_EQ(view.status(), "入力ファイル名を確認して下さい。");
  EXPECT_EQ(view.boxTexts().back(), "入力ファイルが存在しません。ファイル名を確認してください。");
  EXPECT_EQ(u8(view.boxes.back().caption), "Quvioコンバータ Lite -- Input File Not Found --");

  fs::create_directory(dir + "/afolder");
  view.edits[IDC_INPUT] = dir + "/afolder";
  dlg->onCommand(IDC_START);
  EXPECT_EQ(view.boxTexts().back(), "入力ファイルが不正です。ファイル名を確認してください。");

  touch(dir + "/in.avi");
  view.edits[IDC_INPUT] = dir + "/in.avi";
  view.edits[IDC_OUTPUT] = "";
  dlg->onCommand(IDC_START);
  EXPECT_EQ(view.status(), "出力ファイル名を入れて下さい。");
  EXPECT_FALSE(view.enabled[IDC_START]);

  // The same file as input and output is refused before anything is opened.
  view.edits[IDC_OUTPUT] = dir + "/./in.avi";
  // Boxes from the earlier checks are still in the list, so only the increase counts.
  const size_t boxes = view.boxes.size();
  dlg->onCommand(IDC_START);
  EXPECT_EQ(view.boxes.size(), boxes + 1);
  EXPECT_EQ(view.boxTexts().back(),
            "入力ファイルと出力ファイルが同じです。ファイル名を確認してください。");
  EXPECT_TRUE(jobs.made.empty());
  // Still the single byte written by touch, so the input was not opened for writing.
  EXPECT_TRUE(fs::file_size(dir + "/in.avi") == 1);
}

TEST_F(DialogTest, OverwriteQuestionAtStartUnlessTheNameWasConfirmed) {
  make();
  // The job writes the output again, so the file exists at the second Start.
  writesOutput();
  touch(dir + "/in.avi");
  touch(dir + "/out.qvz");
  view.saveAnswers = {dir + "/out.qvz"};  // chosen in the save dialog: confirmed
  view.edits[IDC_INPUT] = dir + "/in.avi";
  dlg->onCommand(IDC_BROWSE_OUTPUT);
  EXPECT_EQ(dlg->confirmedOutput(), dir + "/out.qvz");
  dlg->onCommand(IDC_START);
  ASSERT_EQ(jobs.made.size(), 1u);
  EXPECT_TRUE(view.boxes.empty());  // no question
  dlg->onMessage(WM_CONV_LIMIT, 0, 0);
  EXPECT_EQ(view.boxTexts(), std::vector<std::string>{"ファイル変換が完了しました。"});
  // A second Start with the same name asks; No then cancel abandons the Start.
  view.answers = {IDNO};
  dlg->onCommand(IDC_START);
  EXPECT_EQ(view.boxTexts().back(), dir + "/out.qvz は既に存在します。\n上書きしますか？");
  EXPECT_EQ(jobs.made.size(), 1u);
}

// ---------------------------------------------------------------- conversion

TEST_F(DialogTest, CreateJobResults) {
  make();
  touch(dir + "/in.avi");
  names(dir + "/in.avi", dir + "/out.qvz");
  // What the dialog shows for each way in which creating a job can fail. The status of the middle
  // row is not compared, because there the names are checked again and give the ordinary status.
  struct Case {
    HRESULT result;
    const char* status;
    const char* box;  // nullptr: none
  } cases[] = {
      {E_FAIL, "入力ファイルを確認して下さい。", "入力ファイルが処理対象外のフォーマットです。"},
      {kJobOutputNotCreated, "", nullptr},
      {static_cast<HRESULT>(0x80040154), "ファイル変換の準備をしています。", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    jobs.result = c.result;
    view.boxes.clear();
    // Only the output case asks a question; No keeps the name, so the next round starts from the
    // same state.
    view.answers = {IDNO};
    dlg->onCommand(IDC_START);
    // Whatever the failure, the controls that Start had locked must be usable again.
    EXPECT_FALSE(dlg->converting());
    EXPECT_TRUE(view.enabled[IDC_START]);
    EXPECT_TRUE(view.enabled[IDC_INPUT]);
    EXPECT_TRUE(view.menuEnabled[ID_USE_MAIL]);
    if (c.result == kJobOutputNotCreated) {
      ASSERT_EQ(view.boxes.size(), 1u);
      EXPECT_EQ(
          view.boxTexts()[0],
          dir +
              "/out.qvz を作成出来ません。\nファイルが使われているか、フォルダーがありません。"
              "\n別のファイルに指定し直しますか？");
      EXPECT_EQ(u8(view.boxes[0].caption), "Quvioコンバータ Lite -- Output File Error --");
      EXPECT_EQ(view.status(), "スタートボタンで変換が開始されます。");  // re-checked
    } else if (c.box) {
      ASSERT_EQ(view.boxes.size(), 1u);
      EXPECT_EQ(view.boxTexts()[0], c.box);
      EXPECT_EQ(u8(view.boxes[0].caption), "Quvioコンバータ Lite -- Input File Error --");
      EXPECT_EQ(view.status(), c.status);
    } else {
      EXPECT_TRUE(view.boxes.empty());
      EXPECT_EQ(view.status(), c.status);
    }
  }
  // An output that cannot be created and Yes: the name chosen in the save
  // dialog becomes the output.
  jobs.result = kJobOutputNotCreated;
  view.answers = {IDYES};
  view.saveAnswers = {dir + "/other.qvz"};
  dlg->onCommand(IDC_START);
  // The new name only replaces the old one here; no job has been made with it yet.
  EXPECT_EQ(view.edits[IDC_OUTPUT], dir + "/other.qvz");
  EXPECT_EQ(dlg->confirmedOutput(), dir + "/other.qvz");
}

TEST_F(DialogTest, ConversionRunsAndEndsWithTheCompletionBox) {
  make();
  writesOutput();
  touch(dir + "/in.avi");
  names(dir + "/in.avi", dir + "/out.qvz");
  dlg->onCommand(IDC_START);
  ASSERT_TRUE(dlg->converting());
  ASSERT_EQ(jobs.made.size(), 1u);
  EXPECT_EQ(jobs.made[0].input, dir + "/in.avi");
  EXPECT_EQ(jobs.made[0].output, dir + "/out.qvz");
  EXPECT_EQ(view.status(), "ファイル変換中...");
  // The progress bar counts in milliseconds of the source, 20000 for the fake job.
  EXPECT_EQ(view.progHi, 20000);
  EXPECT_TRUE(view.enabled[IDC_STOP]);
  EXPECT_FALSE(view.enabled[IDC_START]);
  EXPECT_FALSE(view.enabled[IDC_INPUT]);
  EXPECT_FALSE(view.menuEnabled[ID_USE_MAIL]);
  EXPECT_FALSE(view.drops);
  // Start is disabled during a conversion, so the keyboard focus moves to the one button that
  // still works.
  EXPECT_EQ(view.focus, IDC_STOP);
  EXPECT_TRUE(view.videoLit);
  EXPECT_TRUE(view.audioLit);

  // Each notice is passed on to the job once: a loaded frame asks it to convert, a coded frame to
  // drain.
  dlg->onMessage(KOBALT_WM_VENC_FRAMELOADED, 0, 0);
  dlg->onMessage(KOBALT_WM_VENC_FRAMECODED, 0, 0);
  EXPECT_EQ(jobs.last->converted, 1);
  EXPECT_EQ(jobs.last->drains, 1);
  // The end of the graph finishes the conversion within this call: the job is released, the
  // controls return and the box is shown.
  dlg->onMessage(WM_GRAPHNOTIFY, 0, 256);
  EXPECT_FALSE(dlg->converting());
  ASSERT_EQ(view.boxes.size(), 1u);
  EXPECT_EQ(view.boxTexts()[0], "ファイル変換が完了しました。");
  EXPECT_EQ(u8(view.boxes[0].caption), "Quvioコンバータ Lite");
  EXPECT_EQ(view.status(), "スタートボタンで変換が開始されます。");
  EXPECT_TRUE(view.menuEnabled[ID_TOOL_PLAYER]);
  EXPECT_FALSE(view.videoLit);
  EXPECT_EQ(view.progPos, 0);
  // Late notices after the end are ignored.
  dlg->onMessage(KOBALT_WM_VENC_FRAMECODED, 0, 0);
  dlg->onMessage(WM_CONV_LIMIT, 0, 1);
  EXPECT_EQ(view.boxes.size(), 1u);
}

TEST_F(DialogTest, MailAt96x80EndsWithBothTextsInOneBox) {
  make();
  writesOutput();
  touch(dir + "/in.avi");
  dlg->onCommand(ID_USE_MAIL);
  dlg->onDropFiles({dir + "/in.avi"});
  // Mail has already chosen 96x80, so the dropped name gets its prefix at once.
  EXPECT_EQ(view.edits[IDC_OUTPUT], dir + "/S_in.qvz");
  dlg->onCommand(IDC_START);
  dlg->onMessage(WM_CONV_LIMIT, 0, 1);
  ASSERT_EQ(view.boxes.size(), 1u);
  EXPECT_EQ(view.boxTexts()[0],
            "ファイル変換が完了しました。作成したファイル名に「S_」を追加しました。");
  // Unlocking after a conversion must not simply enable everything.
  EXPECT_FALSE(view.enabled[IDC_SIZE_L]);  // still the mail use
  // A mail movie whose name was typed without the prefix gets no such line.
  view.boxes.clear();
  // Written straight into the view, so no prefix is added; the closing text goes by the name
  // actually used.
  view.edits[IDC_OUTPUT] = dir + "/plain.qvz";
  dlg->onCommand(IDC_START);
  dlg->onMessage(WM_CONV_LIMIT, 0, 1);
  ASSERT_EQ(view.boxes.size(), 1u);
  EXPECT_EQ(view.boxTexts()[0], "ファイル変換が完了しました。");
}

TEST_F(DialogTest, FailuresAreNeverReportedAsCompletion) {
  make();
  touch(dir + "/in.avi");
  names(dir + "/in.avi", dir + "/out.qvz");
  // The movie writer reports an error during the conversion.
  writesOutput();
  dlg->onCommand(IDC_START);
  // The error box comes at once, but the conversion goes on until the limit notice. The error has
  // to be remembered, since the job does write a file and would otherwise look finished.
  dlg->onMessage(WM_MP4W_ERROR, 0, 11);
  dlg->onMessage(WM_CONV_LIMIT, 0, 0);
  ASSERT_EQ(view.boxes.size(), 2u);
  EXPECT_EQ(view.boxTexts()[0], "MP4 Write Error");
  // Compares only the beginning, as the text after it gives the cause.
  EXPECT_EQ(view.boxTexts()[1].rfind("ファイル変換に失敗しました。", 0), 0u);
  EXPECT_NE(view.boxes[1].flags & MB_ICONERROR, 0u);
  // The job leaves no output.
  fs::remove(dir + "/out.qvz");
  writesOutput("");
  view.boxes.clear();
  dlg->onCommand(IDC_START);
  dlg->onMessage(WM_GRAPHNOTIFY, 0, 256);
  ASSERT_EQ(view.boxes.size(), 1u);
  EXPECT_EQ(view.boxTexts()[0],
            "ファイル変換に失敗しました。\n出力ファイルが作成されませんでした。");
  EXPECT_EQ(view.status(), "スタートボタンで変換が開始されます。");
  // A job whose graph never ran ends at once with its warning and a failure.
  jobs.setup = [](FakeJob& j, const JobParams&) {
    j.running = false;
    j.warning = cp("QCELP");
  };
  view.boxes.clear();
  dlg->onCommand(IDC_START);
  EXPECT_FALSE(dlg->converting());
  ASSERT_EQ(view.boxes.size(), 2u);
  EXPECT_EQ(view.boxTexts()[0], "QCELP");
  EXPECT_EQ(view.boxTexts()[1], "ファイル変換に失敗しました。\n変換できるトラックがありません。");
}

// A source that gave less than it announced keeps its movie, and the message
// says it holds only what could be read; without a movie it is a failure.
TEST_F(DialogTest, ShortenedSourceIsToldNotCompleted) {
  make();
  touch(dir + "/in.avi");
  names(dir + "/in.avi", dir + "/out.qvz");
  // The source is cut short in both rounds; only whether a movie was written decides between a
  // warning and a failure.
  for (bool written : {true, false}) {
    SCOPED_TRACE(written);
    jobs.setup = [written](FakeJob& j, const JobParams&) {
      j.written = written;
      j.shortened = true;
      // The job's own error text is added as the last line of either message.
      j.error = "Internal data stream error.";
    };
    view.boxes.clear();
    dlg->onCommand(IDC_START);
    dlg->onMessage(WM_GRAPHNOTIFY, 0, 256);
    ASSERT_EQ(view.boxes.size(), 1u);
    if (written) {
      EXPECT_EQ(view.boxTexts()[0],
                "入力ファイルを最後まで読み込めませんでした。\n"
                "作成したファイルには、読み込めた部分だけが入っています。\n"
                "Internal data stream error.");
      EXPECT_NE(view.boxes[0].flags & MB_ICONWARNING, 0u);
      // Set only when a shortened movie was kept, not for the failure.
      EXPECT_TRUE(dlg->lastShortened());
    } else {
      EXPECT_EQ(view.boxTexts()[0], "ファイル変換に失敗しました。\nInternal data stream error.");
      EXPECT_FALSE(dlg->lastShortened());
    }
  }
}

TEST_F(DialogTest, AudioOnlySourceClearsNoSound) {
  make();
  writesOutput();
  touch(dir + "/in.wav");
  names(dir + "/in.wav", dir + "/out.qvz");
  view.checked[IDC_NOSOUND] = true;
  dlg->onCommand(IDC_NOSOUND);
  // Without video, leaving out the sound would leave nothing to convert, so the dialog clears the
  // option, in the settings as well as in both controls.
  jobs.hasVideo = 0;
  dlg->onCommand(IDC_START);
  EXPECT_FALSE(view.checked[IDC_NOSOUND]);
  EXPECT_FALSE(view.menuChecked[ID_NOSOUND]);
  EXPECT_EQ(dlg->settings().audioDisable, 0);
  EXPECT_FALSE(view.videoLit);
  EXPECT_TRUE(view.audioLit);
}

TEST_F(DialogTest, ProgressTexts) {
  make();
  writesOutput();
  touch(dir + "/in.avi");
  names(dir + "/in.avi", dir + "/out.qvz");
  dlg->onCommand(IDC_START);
  // Estimates count from the moment of Start.
  const DWORD t0 = now;
  // Remaining time is elapsed * (duration - pos) / pos, shown as whole seconds plus one. At 5000
  // ms and position 2000 that is 45000 ms, so "30 or more"; at 4000 it is 20000 ms, so 21, shown
  // as 25. At position 0 there is nothing to divide by, and infinity is shown.
  struct Step {
    DWORD elapsed, pos;
    const char* text;
    int bar;
  } steps[] = {
      {500, 1000, "ファイル変換中...", 1000},  // too early for an estimate
      {2000, 0, "ファイル変換中...  残り時間\t∞ 秒", 1000},
      {5000, 2000, "ファイル変換中...  残り時間 30 秒 以上", 2000},
      {5000, 4000, "ファイル変換中...  残り時間 約 25 秒", 4000},  // 20000 ms: s = 21
      {6000, 3000, "ファイル変換中...  残り時間 約 25 秒", 4000},  // a larger estimate is not shown
      {12000, 15000, "ファイル変換中...  残り時間 5 秒", 15000},
      {20000, 25000, "ファイル変換中...  残り時間 1 秒", 20000},  // clamped to the duration
  };
  for (const auto& s : steps) {
    now = t0 + s.elapsed;
    dlg->onMessage(WM_CONV_PROGRESS, s.pos, 0);
    EXPECT_EQ(view.status(), s.text) << s.elapsed << " " << s.pos;
    // The bar never goes back: position 3000 after 4000 leaves it where it was.
    EXPECT_EQ(view.progPos, s.bar);
  }
}

TEST_F(DialogTest, RemainingTimeBands) {
  make();
  writesOutput();
  touch(dir + "/in.avi");
  names(dir + "/in.avi", dir + "/out.qvz");
  // Replaces the setup from writesOutput, so these jobs write no file and the repeated Starts find
  // no output to ask about.
  jobs.setup = [](FakeJob& j, const JobParams&) { j.duration = 100000; };
  struct Band {
    DWORD remainingMs;
    const char* text;
  } bands[] = {
      {29999, "ファイル変換中...  残り時間 約 30 秒"},  // s = 30
      {25000, "ファイル変換中...  残り時間 約 30 秒"},  // s = 26
      {24999, "ファイル変換中...  残り時間 約 25 秒"},
      {15000, "ファイル変換中...  残り時間 約 20 秒"},
      {10000, "ファイル変換中...  残り時間 約 15 秒"},
      {9999, "ファイル変換中...  残り時間 10 秒"},
  };
  for (const auto& b : bands) {
    dlg->onCommand(IDC_START);
    ASSERT_TRUE(dlg->converting());
    // At half of 100000 ms the remaining time equals the elapsed time.
    now += b.remainingMs;
    dlg->onMessage(WM_CONV_PROGRESS, 50000, 0);
    EXPECT_EQ(view.status(), b.text) << b.remainingMs;
    // Ends this run so that the next Start is accepted and measures from a new beginning.
    dlg->onMessage(WM_CONV_LIMIT, 0, 0);
  }
}

TEST_F(DialogTest, StopThenCloseWaitsForTheEnd) {
  make();
  writesOutput();
  touch(dir + "/in.avi");
  names(dir + "/in.avi", dir + "/out.qvz");
  dlg->onCommand(IDC_START);
  // Stop is only a request: the job is told once, and the conversion counts as running until the
  // end is reported.
  dlg->onCommand(IDC_STOP);
  EXPECT_EQ(jobs.last->stops, 1);
  EXPECT_EQ(view.status(), "強制終了処理中..");
  EXPECT_FALSE(view.enabled[IDC_STOP]);
  // Stop has just been disabled, so the focus leaves it.
  EXPECT_EQ(view.focus, IDC_START);
  // Progress while stopping changes no text.
  now += 5000;
  dlg->onMessage(WM_CONV_PROGRESS, 3000, 0);
  EXPECT_EQ(view.status(), "強制終了処理中..");
  dlg->onClose();
  EXPECT_FALSE(view.ended);  // refused while stopping
  // The same kind of notice that ends a normal run, but after a Stop the box speaks of an
  // interruption instead of completion.
  dlg->onMessage(WM_CONV_LIMIT, 0, 2);
  ASSERT_EQ(view.boxes.size(), 1u);
  EXPECT_EQ(view.boxTexts()[0], "ファイル変換を中断しました。");
  EXPECT_FALSE(dlg->stopping());
  dlg->onClose();
  EXPECT_TRUE(view.ended);
}

TEST_F(DialogTest, StopGivesUpAfterABoundedTime) {
  make();
  writesOutput();
  touch(dir + "/in.avi");
  names(dir + "/in.avi", dir + "/out.qvz");
  dlg->onCommand(IDC_START);
  dlg->onCommand(IDC_STOP);
  // Half the allowed time is not enough. The second step brings the wait to one and a half times
  // the limit, and the timer then ends the conversion without any notice from the job.
  now += kStopGiveUpMs / 2;
  dlg->onTimer();
  EXPECT_TRUE(dlg->converting());
  now += kStopGiveUpMs;
  dlg->onTimer();
  EXPECT_FALSE(dlg->converting());
  ASSERT_EQ(view.boxes.size(), 1u);
  EXPECT_EQ(view.boxTexts()[0], "ファイル変換を中断しました。");
}

TEST_F(DialogTest, ClosingDuringAConversionStopsItAndPumpsUntilTheEnd) {
  make();
  writesOutput();
  touch(dir + "/in.avi");
  names(dir + "/in.avi", dir + "/out.qvz");
  dlg->onCommand(IDC_START);
  bool destroyed = false;
  // Takes the place of the callback from writesOutput, so this test sees the job being destroyed
  // and no file is written.
  jobs.last->onDestroy = [&] { destroyed = true; };
  int pumped = 0;
  // Stands for the message loop that onClose runs while it waits. Messages therefore reach the
  // dialog while onClose is still active, and the result tells it whether the wait is over.
  view.pump = [&](const std::function<bool()>& pred, DWORD) {
    // The encoder's notices still run; then the graph reports its end.
    dlg->onMessage(KOBALT_WM_VENC_FRAMECODED, 0, 0);
    ++pumped;
    dlg->onMessage(WM_GRAPHNOTIFY, 0, 256);
    return pred();
  };
  // The job is destroyed inside onClose, so it has to be prepared before that call and not used
  // after it.
  FakeJob* job = jobs.last;
  job->graphEndAt = 1;
  dlg->onClose();
  EXPECT_EQ(pumped, 1);
  EXPECT_TRUE(destroyed);
  EXPECT_TRUE(view.ended);
  EXPECT_TRUE(view.boxes.empty());  // no end-of-conversion box when closing
}

// ---------------------------------------------------------------- QuickTime step

TEST_F(DialogTest, MovieSourcesAreImportedOnceAndTheTemporaryFileDeleted) {
  make();
  writesOutput();
  // Upper case, so recognising a QuickTime source must not depend on the case of the ending.
  touch(dir + "/Clip.MOV");
  touch(dir + "/other.avi");
  names(dir + "/Clip.MOV", dir + "/out.qvz");
  dlg->onCommand(IDC_START);
  ASSERT_EQ(importer.calls.size(), 1u);
  const std::string tmp = importer.calls[0].second;
  // The temporary name follows from the source name, which lets the test ask for it again.
  EXPECT_EQ(tmp, dlg->temporaryName(dir + "/Clip.MOV"));
  EXPECT_EQ(tmp.rfind(dir + "/tmp/Clip", 0), 0u);
  EXPECT_EQ(tmp.substr(tmp.size() - 4), ".tmp");
  ASSERT_EQ(jobs.made.size(), 1u);
  // The job reads the imported file, not the movie the user chose.
  EXPECT_EQ(jobs.made[0].input, tmp);
  dlg->onMessage(WM_CONV_LIMIT, 0, 0);
  EXPECT_TRUE(fs::exists(tmp));  // kept for another use or size

  // The same source again: no second import.
  view.answers = {IDYES};
  dlg->onCommand(IDC_START);
  EXPECT_EQ(importer.calls.size(), 1u);
  ASSERT_EQ(jobs.made.size(), 2u);
  EXPECT_EQ(jobs.made[1].input, tmp);
  dlg->onMessage(WM_CONV_LIMIT, 0, 0);

  // Another source: the temporary file goes.
  view.edits[IDC_INPUT] = dir + "/other.avi";
  view.answers = {IDYES};
  dlg->onCommand(IDC_START);
  // Removed as soon as a Start uses a different source, so at most one imported file is kept.
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_EQ(jobs.made.back().input, dir + "/other.avi");
  dlg->onMessage(WM_CONV_LIMIT, 0, 0);

  // Imported again, then closing deletes it.
  view.edits[IDC_INPUT] = dir + "/Clip.MOV";
  view.answers = {IDYES};
  dlg->onCommand(IDC_START);
  // The earlier import is gone, so going back to the first movie has to import it again.
  EXPECT_EQ(importer.calls.size(), 2u);
  dlg->onMessage(WM_CONV_LIMIT, 0, 0);
  EXPECT_TRUE(fs::exists(tmp));
  dlg->onClose();
  EXPECT_FALSE(fs::exists(tmp));
}

TEST_F(DialogTest, FailedImportTellsTheUserAndKeepsNoFile) {
  make();
  touch(dir + "/a.mov");
  names(dir + "/a.mov", dir + "/out.qvz");
  // Makes the import report failure. Start then ends before any job is created and the controls
  // are unlocked again.
  importer.result = 0;
  dlg->onCommand(IDC_START);
  EXPECT_TRUE(jobs.made.empty());
  ASSERT_EQ(view.boxes.size(), 1u);
  EXPECT_EQ(view.boxTexts()[0], "QuickTimeファイルの処理を中断しました。");
  EXPECT_TRUE(view.enabled[IDC_START]);
  EXPECT_TRUE(view.enabled[IDC_INPUT]);
  EXPECT_EQ(view.status(), "スタートボタンで変換が開始されます。");
  // A partly written import must not stay behind, or it could be taken for a finished one.
  EXPECT_FALSE(fs::exists(dlg->temporaryName(dir + "/a.mov")));
}

TEST_F(DialogTest, MenuCommandsReachTheShell) {
  make();
  dlg->onCommand(ID_TOOL_PLAYER);
  EXPECT_TRUE(view.launched.empty());  // no output name
  // Only a name is needed: this file does not exist, and the player is started all the same.
  view.edits[IDC_OUTPUT] = dir + "/x.qvz";
  dlg->onCommand(ID_TOOL_PLAYER);
  ASSERT_EQ(view.launched.size(), 1u);
  EXPECT_EQ(view.launched[0], dir + "/x.qvz");
  dlg->onCommand(ID_HELP_ABOUT);
  EXPECT_EQ(view.abouts, 1);
  dlg->onCommand(ID_FILE_EXIT);
  EXPECT_TRUE(view.ended);
}

TEST_F(DialogTest, ParameterFileWarningIsShown) {
  make();
  // The message carries a pointer to the text, which has to stay valid during the call; a literal
  // does.
  dlg->onMessage(KOBALT_WM_VENC_PARAMERROR, 0,
                 reinterpret_cast<LPARAM>("Cannot Find Parameter File."));
  ASSERT_EQ(view.boxes.size(), 1u);
  // Plain ASCII is the same in code page 932 and UTF-8, so no conversion is needed here.
  EXPECT_EQ(view.boxes[0].text, "Cannot Find Parameter File.");
}

}  // namespace
