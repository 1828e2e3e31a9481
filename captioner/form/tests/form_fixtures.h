// A form view and services for tests: the editor holds a plain caption, the
// list selection is a number, message boxes answer from a script and every
// call that matters is recorded.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "scriblet/form_controller.h"

namespace formtest {

using namespace scriblet;

// A caption of plain one-byte characters.
CCaptionText TextCaption(const std::string& text, int begin = 0, int end = 0);

class FakeView : public FormView {
public:
  CCaptionText editor;
  // -1 means no row is selected. Tests write this number to play the user's click, and
  // SelectListEntry overwrites it.
  int selection = -1;
  int listCount = 0;
  FormButtons buttons;
  // Index 0 holds the In fields and index 1 the Out fields.
  TimeFields fields[2];
  int position = -1;
  std::string positionText;
  int selIn = -1, selOut = -1;
  bool playing = false, enabled = false, panes = false, hundredths = false;
  // -2 is no RGB value, so a test can tell a colour that was never set from black, which is 0.
  Colour shownText = -2, shownBackground = -2, editorText = -2, editorBackground = -2, listBackground = -2;
  int linkLoads = 0;

  void LoadEditor(const CCaptionText& c) override { editor = c; }
  const CCaptionText& EditorCaption() override { return editor; }
  // Nothing to do: tests put the typed text straight into editor, where EditorCaption reads it.
  void CommitEditor() override {}
  void SetEditorColours(Colour t, Colour b) override { editorText = t, editorBackground = b; }
  void SetEditorTextColour(Colour t) override { editorText = t; }
  void LoadLinkPanel() override { ++linkLoads; }
  void ShowTimeFields(int g, const TimeFields& f) override { fields[g] = f; }
  void SetSeparators(bool h) override { hundredths = h; }
  void SetSliderRange(int) override {}
  void ShowPosition(int t, const std::string& text) override { position = t, positionText = text; }
  void SetSelection(int a, int b) override { selIn = a, selOut = b; }
  void ShowThumb(int, int) override {}
  void RefreshList(int n) override { listCount = n; }
  int ListSelection() override { return selection; }
  void SelectListEntry(int i) override { selection = i; }
  void SetListBackground(Colour b) override { listBackground = b; }
  void SetButtons(const FormButtons& b) override { buttons = b; }
  void ShowColours(Colour t, Colour b) override { shownText = t, shownBackground = b; }
  void SetPlaying(bool p) override { playing = p; }
  void EnableForm(bool on) override { enabled = on; }
  void ShowPanes(bool p) override { panes = p; }
  CProgressSink* Progress() override { return nullptr; }
};

class FakeServices : public FormServices {
public:
  std::deque<int> answers;  // buttons to press, in order (IDOK when empty)
  // Also receives the ids the document reports through its host, so back() is the latest from
  // either source.
  std::vector<int> asked;   // message ids shown
  std::vector<std::string> texts;
  std::string openName, outputName;
  std::deque<Colour> colours;
  std::vector<std::vector<std::string>> launched;
  std::function<void()> onFileSave;
  unsigned tick = 1000;
  bool english = true;

  // The id is recorded before an answer is chosen, so unscripted questions show up too. With
  // answers = {IDCANCEL} the first call returns IDCANCEL and the next returns 1.
  int Message(int id, unsigned) override {
    asked.push_back(id);
    if (answers.empty()) return 1;
    const int a = answers.front();
    answers.pop_front();
    return a;
  }
  // Takes nothing from answers, so a text box does not shift the scripted replies. The document's
  // error texts land in the same list.
  int MessageText(const std::string& t, unsigned) override {
    texts.push_back(t);
    return 6;  // IDYES
  }
  std::string OpenMovieName(const std::string&) override { return openName; }
  std::string OutputName(bool) override { return outputName; }
  std::string projectName;
  std::string ProjectName(bool, const std::string&) override { return projectName; }
  // An empty queue plays a cancelled dialog: false is returned and c keeps its value.
  bool ChooseColour(Colour& c) override {
    if (colours.empty()) return false;
    c = colours.front();
    colours.pop_front();
    return true;
  }
  // Without a handler nothing is saved, which is how the preview test plays a save the user
  // cancelled.
  void FileSave() override {
    if (onFileSave) onFileSave();
  }
  // Time stands still until a test changes tick. Adding 1000 during play moves a 30 fps movie from
  // frame 0 to frame 30.
  unsigned Tick() override { return tick; }
  std::string ProgramFolder() override { return "/opt/scriblet"; }
  bool English() override { return english; }
  // Starts no process. Each entry holds the program first and its arguments after it.
  bool Launch(const std::string& program, const std::vector<std::string>& args) override {
    std::vector<std::string> a{program};
    a.insert(a.end(), args.begin(), args.end());
    launched.push_back(a);
    return true;
  }
};

// A document with its form, joined the way the program joins them.
struct Form {
  // Members are built in this order and destroyed in reverse. The form is constructed from the
  // other three, so it has to stay last.
  FakeView view;
  FakeServices services;
  CSublinoDoc doc;
  FormController form;
  Form();
};

}  // namespace formtest
