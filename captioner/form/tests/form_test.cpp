// The form's rules over a 900-frame movie: button states, In and Out with
// their clamping, the time fields, the settle questions, Delete while a
// caption is edited, the colour rule, and the Output and Preview commands.
#include <gtest/gtest.h>

#include <platform/msgbox.h>

#include <filesystem>
#include <fstream>

#include "core_fixtures.h"
#include "form_fixtures.h"
#include "scriblet/caption_output.h"

using namespace formtest;

namespace {

// One 30-second movie (900 frames) for every test.
class FormTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    dir_ = new bwtest::TempDir;
    movie_ = coretest::makeMovie(*dir_, "m.qvz", 96, 80, 30.0, false);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    f_ = std::make_unique<Form>();
    f_->doc.OnNewDocument();
    ASSERT_TRUE(f_->doc.OpenSourceMovie(movie_, nullptr, false));
    ASSERT_EQ(f_->doc.Length(), 900);
  }
  // A listed caption with text.
  int place(const std::string& text, int begin, int end) {
    auto c = std::make_unique<CCaptionText>(TextCaption(text, begin, end));
    int index = -1;
    EXPECT_EQ(list().Place(c, &index), CaptionList::Placement::Placed);
    return index;
  }
  void setIn(int t) {
    form().MoveTo(t);
    form().InButton();
  }
  void setOut(int t) {
    form().MoveTo(t);
    form().OutButton();
  }
  int indexOf(int begin) { return list().IndexAt(begin); }
  std::string listedText(int index) {
    std::string s;
    for (auto* n = list().GetAt(index)->head; n; n = n->next)
      if (n->IsChar()) s += char(n->character[0]);
    return s;
  }
  FormController& form() { return f_->form; }
  FakeView& view() { return f_->view; }
  FakeServices& services() { return f_->services; }
  CaptionList& list() { return f_->doc.Captions(); }
  std::string file(const std::string& name) { return dir_->file(name); }

  static bwtest::TempDir* dir_;
  static std::string movie_;
  std::unique_ptr<Form> f_;
};
bwtest::TempDir* FormTest::dir_ = nullptr;
std::string FormTest::movie_;

TEST(FormTimes, TextFieldsAndParsing) {
  struct Case {
    int t, scale;
    const char* text;
  } cases[] = {{45, 0, "00:00:01:15"},     {45, 1, "00:00:01.50"},
               {107999, 0, "00:59:59:29"}, {108000 + 1800 + 31, 0, "01:01:01:01"},
               {29, 1, "00:00:00.96"},     {0, 0, "00:00:00:00"}};
  for (const Case& c : cases) {
    EXPECT_EQ(TimeText(c.t, c.scale), c.text) << c.t;
    const TimeFields f = TimeFieldsOf(c.t, c.scale);
    // Hundredths lose the frame they cannot show.
    EXPECT_EQ(ParseTimeFields(f, c.scale), c.scale ? c.t / 30 * 30 + (c.t % 30) * 100 / 30 * 30 / 100 : c.t);
  }
  EXPECT_EQ(TimeFieldsOf(-1, 0), TimeFields{});
  // Unsigned decimals: empty and non-digit fields count 0.
  EXPECT_EQ(ParseTimeFields({"", "", "1", "5"}, 0), 35);
  EXPECT_EQ(ParseTimeFields({"x", "01", "-3", "50"}, 1), 1800 + 15);
}

TEST(FormColours, ButtonTextColourRule) {
  struct Case {
    Colour doc, view, bg, want;
  } cases[] = {
      {0x123456, 0xFFFFFF, 0x000000, 0x123456},                                              // the document's own
      {kNoColour, 0xFFFFFF, 0x000000, 0xFFFFFF}, {kNoColour, 0x101010, 0x000000, 0x101010},  // 48 apart
      {kNoColour, 0x0A0A0C, 0x000000, 0xFFFFFF},  // 32 apart: the inverted background
      {kNoColour, 0xFFFFFF, 0xF0FFFF, 0x0F0000},  // 15 apart
  };
  for (const Case& c : cases) EXPECT_EQ(ButtonTextColour(c.doc, c.view, c.bg), c.want) << std::hex << c.view;
}

TEST_F(FormTest, ButtonStatesAroundOneCaption) {
  const int listed = place("ABC", 300, 600);
  struct Case {
    int in, out;
    bool edit;  // the listed caption is loaded for editing
    int sel;    // -2: the listed caption
    int wantIn, wantOut;
    bool span, add, replace, select, del, commit;
  } cases[] = {
      {100, 200, false, -1, 100, 200, true, true, false, false, false, true},
      {280, 700, false, -1, 270, 300, true, true, false, false, false, true},
      {400, 500, false, -1, 400, 500, false, false, false, false, false, false},
      {650, 900, false, -2, 650, 900, true, true, false, true, true, true},
      {300, 600, true, -2, 300, 600, true, false, true, true, true, true},
      {250, 650, true, -2, 250, 650, true, false, true, true, true, true},
      {300, 600, true, 0, 300, 600, true, false, false, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.in << "-" << c.out << (c.edit ? " edit" : ""));
    f_->form.OnUpdate(kHintNewDocument, nullptr);
    if (c.edit) {
      view().selection = listed;
      form().Select();
      ASSERT_EQ(form().EditIndex(), listed);
    }
    setIn(c.in);
    setOut(c.out);
    view().selection = c.sel == -2 ? listed : c.sel;
    form().UpdateButtons();
    EXPECT_EQ(form().In(), c.wantIn);
    EXPECT_EQ(form().Out(), c.wantOut);
    EXPECT_EQ(form().SpanValid(), c.span);
    const FormButtons& b = view().buttons;
    EXPECT_EQ(b.add, c.add);
    EXPECT_EQ(b.replace, c.replace);
    EXPECT_EQ(b.select, c.select);
    EXPECT_EQ(b.del, c.del);
    EXPECT_EQ(b.commit, c.commit);
    EXPECT_TRUE(b.save);
    EXPECT_TRUE(b.preview);
    if (c.span) {
      EXPECT_EQ(view().selIn, c.wantIn);
      EXPECT_EQ(view().selOut, c.wantOut);
    } else {
      EXPECT_EQ(view().selIn, -1);
    }
  }
}

TEST_F(FormTest, InAfterOutProposesOutAndRefusalsLeaveNoSpan) {
  place("ABC", 300, 600);
  setIn(100);
  setOut(150);
  ASSERT_TRUE(form().SpanValid());
  // In after Out: Out is proposed one minimum piece (31 frames) on, and
  // Add waits until Out is set again.
  setIn(200);
  EXPECT_EQ(form().Out(), 231);
  EXPECT_FALSE(form().SpanValid());
  EXPECT_FALSE(view().buttons.add);
  setOut(250);
  EXPECT_TRUE(view().buttons.add);
  // Near the next caption the proposal is clamped to its begin.
  setIn(280);
  EXPECT_EQ(form().Out(), 300);
  // An In inside the listed caption leaves no room: no proposal, no span.
  setIn(400);
  EXPECT_EQ(form().In(), 400);
  EXPECT_EQ(form().Out(), -1);
  EXPECT_FALSE(form().SpanValid());
  // A refused Out stays where the user put it, without a span.
  setOut(500);
  EXPECT_EQ(form().Out(), 500);
  EXPECT_FALSE(form().SpanValid());
  EXPECT_FALSE(view().buttons.commit);
}

TEST_F(FormTest, TimeFieldsTypingAndFocusLoss) {
  // A typed 0 does not move In; the In button at position 0 does.
  form().TimeFieldsEdited(0, {"0", "", "", ""});
  EXPECT_EQ(form().In(), -1);
  setIn(0);
  EXPECT_EQ(form().In(), 0);
  form().TimeFieldsEdited(0, {"00", "00", "01", "1"});
  EXPECT_EQ(form().In(), 31);
  // The focus leaving the group shows the fields normalised.
  form().TimeFieldsLeft(0);
  EXPECT_EQ(view().fields[0], (TimeFields{"00", "00", "01", "01"}));
  // Past the movie's end the time is clamped to its length.
  form().TimeFieldsEdited(1, {"00", "40", "00", "00"});
  EXPECT_EQ(form().Out(), 900);
  EXPECT_TRUE(form().SpanValid());
  // Hundredths: 1.50 s is 45 frames, and the time texts follow the scale.
  form().SetTimeScale(1);
  EXPECT_TRUE(view().hundredths);
  form().TimeFieldsEdited(0, {"00", "00", "01", "50"});
  EXPECT_EQ(form().In(), 45);
  EXPECT_EQ(view().fields[0], (TimeFields{"00", "00", "01", "50"}));
  form().MoveTo(45);
  EXPECT_EQ(view().positionText, "00:00:01.50");
}

TEST_F(FormTest, AddSelectReplaceDelete) {
  setIn(30);
  setOut(90);
  view().editor = TextCaption("HI");
  form().EditorChanged();
  EXPECT_TRUE(view().buttons.dirty);
  ASSERT_TRUE(form().Add());
  const int i = indexOf(30);
  EXPECT_EQ(view().selection, i);
  EXPECT_EQ(listedText(i), "HI");
  EXPECT_EQ(list().GetAt(i)->begin, 30);
  EXPECT_EQ(list().GetAt(i)->end, 90);
  // The editor is reset after the add.
  EXPECT_EQ(form().In(), -1);
  EXPECT_FALSE(form().Dirty());
  EXPECT_FALSE(view().editor.HasText());

  form().Select();
  EXPECT_EQ(form().EditIndex(), i);
  EXPECT_EQ(form().In(), 30);
  EXPECT_EQ(form().Out(), 90);
  EXPECT_FALSE(form().Dirty());
  EXPECT_EQ(view().position, 30);
  view().editor = TextCaption("HO");
  setOut(120);
  ASSERT_TRUE(form().Replace());
  EXPECT_EQ(list().TextCount(), 1);
  EXPECT_EQ(listedText(indexOf(30)), "HO");
  EXPECT_EQ(list().GetAt(indexOf(30))->end, 120);

  view().selection = indexOf(30);
  form().UpdateButtons();
  EXPECT_TRUE(view().buttons.del);
  form().Delete();
  EXPECT_EQ(list().TextCount(), 0);
  EXPECT_EQ(view().selection, 0);
}

TEST_F(FormTest, AddIntoAFullListKeepsTheEdit) {
  for (int k = 0; k < 4; ++k) place("X", 100 * k, 100 * k + 50);
  setIn(600);
  setOut(700);
  view().editor = TextCaption("FIFTH");
  form().EditorChanged();
  EXPECT_FALSE(view().buttons.add);  // the list says so before the press
  EXPECT_FALSE(form().Add());
  EXPECT_EQ(list().TextCount(), 4);
  EXPECT_TRUE(form().Dirty());
  EXPECT_EQ(form().In(), 600);
  EXPECT_TRUE(view().editor.HasText());
}

TEST_F(FormTest, DeletingAnotherCaptionKeepsTheEditedOne) {
  place("A", 100, 200);
  const int b = place("B", 300, 600);
  view().selection = b;
  form().Select();
  view().editor = TextCaption("B2");
  form().EditorChanged();
  // The user deletes the other caption while B is being edited.
  view().selection = indexOf(100);
  form().Delete();
  ASSERT_EQ(list().TextCount(), 1);
  EXPECT_EQ(form().EditIndex(), indexOf(300));
  EXPECT_TRUE(form().Dirty());
  EXPECT_TRUE(view().buttons.commit);
  ASSERT_TRUE(form().Commit());
  EXPECT_EQ(list().TextCount(), 1);
  EXPECT_EQ(listedText(indexOf(300)), "B2");
}

TEST_F(FormTest, SettleQuestionsBeforeOutput) {
  const std::string out = file("settle.cuml");
  services().outputName = out;
  const int listed = place("OLD", 300, 600);
  auto editListed = [&](const std::string& text) {
    view().selection = listed;
    form().Select();
    view().editor = TextCaption(text);
    form().EditorChanged();
  };
  std::filesystem::remove(out);

  // Cancel stops the output.
  editListed("NEW");
  services().answers = {IDCANCEL};
  form().Output();
  EXPECT_EQ(services().asked.back(), kMsgApplyEdit);
  EXPECT_FALSE(std::filesystem::exists(out));
  EXPECT_TRUE(form().Dirty());

  // No discards the edit, and the output goes on.
  services().answers = {IDNO};
  form().Output();
  EXPECT_FALSE(form().Dirty());
  EXPECT_EQ(listedText(listed), "OLD");
  ASSERT_TRUE(std::filesystem::exists(out));
  std::filesystem::remove(out);

  // Yes commits it first.
  editListed("NEW");
  services().answers = {IDYES};
  form().Output();
  EXPECT_EQ(listedText(indexOf(300)), "NEW");
  std::ifstream in(out);
  std::string markup((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(markup.find("NEW"), std::string::npos);
  std::filesystem::remove(out);

  // Yes when the caption cannot be placed: 61215, and nothing is written.
  view().selection = -1;
  form().OnUpdate(kHintNewDocument, nullptr);
  setIn(400);
  view().editor = TextCaption("X");
  form().EditorChanged();
  services().answers = {IDYES};
  form().Output();
  EXPECT_EQ(services().asked.back(), kMsgEntryFailed);
  EXPECT_FALSE(std::filesystem::exists(out));

  // A save asks the same question; Cancel cancels the save.
  services().answers = {IDCANCEL};
  EXPECT_FALSE(f_->doc.FileSaveAs(file("p.qvl")));
  EXPECT_FALSE(std::filesystem::exists(file("p.qvl")));
}

TEST_F(FormTest, OutputFailureShows61220) {
  services().outputName = file("no/such/folder/out.qvz");
  form().Output();
  ASSERT_FALSE(services().asked.empty());
  EXPECT_EQ(services().asked.back(), kMsgSaveFailed);
  // A name ending in ".CUML" writes the markup alone.
  place("M", 30, 60);
  services().outputName = file("x.CUML");
  form().Output();
  std::ifstream in(file("x.CUML"));
  std::string markup((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(markup.rfind("<cuml", 0), 0u) << markup;
}

TEST_F(FormTest, ColourClickAndHints) {
  f_->doc.SetBackground(0x000000);
  form().SetViewTextColour(0x050505);
  form().OnUpdate(kHintColours, nullptr);
  EXPECT_EQ(view().shownText, 0xFFFFFF);  // too near the background
  EXPECT_EQ(view().shownBackground, 0);
  services().colours = {0x336699};
  form().ColourClicked(true);
  EXPECT_EQ(f_->doc.Background(), 0x336699);
  EXPECT_EQ(view().listBackground, 0x336699);
  EXPECT_EQ(view().editorText, 0xFFFFFF);
  services().colours = {0x00FF00};
  form().ColourClicked(false);
  EXPECT_EQ(view().editorText, 0x00FF00);
  // The caret's text colour shows on the button; text without one keeps it.
  form().ShowCaretColour(0x0000FF);
  form().ShowCaretColour(kNoColour);
  EXPECT_EQ(view().shownText, 0x0000FF);
  form().OnUpdate(kHintBeforeSave, nullptr);
  EXPECT_EQ(f_->doc.TextColour(), 0x0000FF);
  services().colours = {0x00FF00};
  form().ColourClicked(false);
  // A save stores the button's text colour in the document.
  form().OnUpdate(kHintBeforeSave, nullptr);
  EXPECT_EQ(f_->doc.TextColour(), 0x00FF00);
}

TEST_F(FormTest, TransportWithoutSoundRunsOnTicks) {
  services().tick = 5000;
  form().Play();
  ASSERT_TRUE(form().Playing());
  services().tick += 1000;
  form().Timer();
  EXPECT_EQ(form().Position(), 30);
  services().tick += 60000;
  form().Timer();
  EXPECT_FALSE(form().Playing());
  EXPECT_EQ(form().Position(), 900);
  // Top and Tail go to In and Out when they are set.
  setIn(100);
  setOut(200);
  form().Top();
  EXPECT_EQ(form().Position(), 100);
  form().Tail();
  EXPECT_EQ(form().Position(), 200);
  form().Step();
  EXPECT_EQ(form().Position(), 201);
  form().BackStep();
  form().BackStep();
  EXPECT_EQ(form().Position(), 199);
  // In span mode the play ends at Out.
  form().MoveTo(150);
  form().Play();
  services().tick += 10000;
  form().Timer();
  EXPECT_EQ(form().Position(), 200);
}

TEST_F(FormTest, PreviewOfAnUntitledProjectAsksToSaveFirst) {
  services().answers = {IDCANCEL};
  EXPECT_EQ(form().Preview(), PreviewOutcome::Refused);
  EXPECT_EQ(services().asked.back(), kMsgPreviewSave);
  EXPECT_TRUE(services().launched.empty());
  // OK runs File Save; a save that was cancelled leaves no path.
  services().answers = {IDOK};
  EXPECT_EQ(form().Preview(), PreviewOutcome::Refused);
  EXPECT_TRUE(services().launched.empty());
}

}  // namespace

namespace {

TEST(FormSound, AMovieWithoutPicturesShowsNoPanes) {
  bwtest::TempDir dir;
  bwtest::MovieInput in;
  in.audio = coretest::tonePackets(100);
  const std::string movie = dir.file("sound.qvz");
  ASSERT_EQ(bwtest::writeMovie(movie, in), 0);
  Form f;
  f.doc.OnNewDocument();
  ASSERT_TRUE(f.doc.OpenSourceMovie(movie, nullptr, false));
  EXPECT_EQ(f.doc.Length(), 60);
  EXPECT_TRUE(f.view.enabled);
  EXPECT_FALSE(f.view.panes);
  EXPECT_FALSE(f.form.PicturesOn());
  // Captions are placed over the sound alone.
  f.form.MoveTo(0);
  f.form.InButton();
  f.form.MoveTo(40);
  f.form.OutButton();
  f.view.editor = TextCaption("S");
  EXPECT_TRUE(f.form.Add());
}

}  // namespace
