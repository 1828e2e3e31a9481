// scriblet-form: drives the caption editor's form headless, command by
// command, as the program's buttons and menus do.
//   scriblet-form [--japanese] COMMAND...
// Commands (each one word, arguments following it):
//   open PROJECT.qvl | import MOVIE.qvz | save PROJECT.qvl
//   in FRAMES | out FRAMES          the position, then the In or Out button
//   type TEXT (UTF-8) | select-all | blink | link ADDRESS
//   add | replace | commit | discard | pick INDEX | select | delete
//   output OUT.qvz|OUT.cuml | preview
//   answer yes|no|cancel|ok         the button of the next question
//   list | state
// Every message box is printed as "message: ID TEXT"; a question takes the
// next scripted answer (yes when none is left).
#include <spawn.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include <platform/codepage.h>
#include <platform/msgbox.h>
#include <platform/thread.h>

#include "scriblet/caption_editor.h"
#include "scriblet/form_controller.h"
#include "scriblet/form_texts.h"

extern char** environ;

using namespace scriblet;

namespace {

class View : public FormView {
public:
  CaptionEditor editor;
  int selection = -1;
  FormButtons buttons;

  void LoadEditor(const CCaptionText& c) override { editor.SetCaption(c); }
  const CCaptionText& EditorCaption() override { return editor.Caption(); }
  void CommitEditor() override {}
  void SetEditorColours(Colour t, Colour) override { editor.SetColour(t); }
  void SetEditorTextColour(Colour t) override { editor.SetColour(t); }
  void LoadLinkPanel() override {}
  void ShowTimeFields(int, const TimeFields&) override {}
  void SetSeparators(bool) override {}
  void SetSliderRange(int) override {}
  void ShowPosition(int, const std::string&) override {}
  void SetSelection(int, int) override {}
  void ShowThumb(int, int) override {}
  void RefreshList(int) override {}
  int ListSelection() override { return selection; }
  void SelectListEntry(int i) override { selection = i; }
  void SetListBackground(Colour) override {}
  void SetButtons(const FormButtons& b) override { buttons = b; }
  void ShowColours(Colour, Colour) override {}
  void SetPlaying(bool) override {}
  void EnableForm(bool) override {}
  void ShowPanes(bool) override {}
  CProgressSink* Progress() override { return nullptr; }
};

class Services : public FormServices {
public:
  bool english = true;
  std::deque<int> answers;
  std::string nextName;
  int Message(int id, unsigned style) override {
    std::printf("message: %d %s\n", id, vy::cp932ToUtf8(MessageString(id, english)).c_str());
    return answer(style);
  }
  int MessageText(const std::string& text, unsigned style) override {
    std::printf("message: %s\n", vy::cp932ToUtf8(text).c_str());
    return answer(style);
  }
  std::string OpenMovieName(const std::string&) override { return take(); }
  std::string OutputName(bool) override { return take(); }
  std::string ProjectName(bool, const std::string&) override { return take(); }
  bool ChooseColour(Colour&) override { return false; }
  void FileSave() override {}
  unsigned Tick() override { return vy::GetTickCount(); }
  std::string ProgramFolder() override {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string(".") : exe.parent_path().string();
  }
  bool English() override { return english; }
  bool Launch(const std::string& program, const std::vector<std::string>& args) override {
    std::string line = program;
    std::vector<std::string> a{program};
    for (const std::string& s : args) line += " [" + s + "]", a.push_back(s);
    std::printf("launch: %s\n", line.c_str());
    std::vector<char*> av;
    for (auto& s : a) av.push_back(s.data());
    av.push_back(nullptr);
    pid_t pid;
    return posix_spawn(&pid, av[0], nullptr, nullptr, av.data(), environ) == 0;
  }

private:
  int answer(unsigned style) {
    const unsigned kind = style & 0xF;
    if (kind == MB_OK) return IDOK;
    if (answers.empty()) return kind == MB_OKCANCEL ? IDOK : IDYES;
    const int a = answers.front();
    answers.pop_front();
    return a;
  }
  std::string take() {
    std::string s;
    s.swap(nextName);
    return s;
  }
};

int usage() {
  std::fprintf(stderr, "usage: scriblet-form [--japanese] COMMAND... (see the source's head)\n");
  return 2;
}

std::string text(const CCaptionText& c) {
  std::string s;
  for (const CCaptionElement* n = c.head; n; n = n->next) {
    if (n->IsChar()) s.append(reinterpret_cast<const char*>(n->character), size_t(n->byteCount));
    if (n->IsLineBreak()) s += "\\n";
  }
  return vy::cp932ToUtf8(s);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  View view;
  Services services;
  size_t i = 0;
  if (i < a.size() && a[i] == "--japanese") services.english = false, ++i;
  SetEnglishTexts(services.english);
  view.editor.SetGrid(kCaptionColumns, kCaptionRows);
  view.editor.SetCellSize(8, 16);
  FormController* formPtr = nullptr;
  DocumentHost host;
  host.message = [&](int id) { services.Message(id, MB_ICONWARNING); };
  host.error = [&](const std::string& t) { services.MessageText(t, MB_ICONWARNING); };
  host.update = [&](int hint, void* record) {
    if (formPtr) formPtr->OnUpdate(hint, record);
  };
  host.ask = [&](const std::string& t) { return services.MessageText(t, MB_YESNO) == IDYES; };
  CSublinoDoc doc(nullptr, host);
  FormController form(doc, view, services);
  formPtr = &form;
  doc.OnNewDocument();
  int failures = 0;
  auto arg = [&]() -> std::string {
    if (i >= a.size()) {
      std::fprintf(stderr, "scriblet-form: an argument is missing\n");
      std::exit(2);
    }
    return a[i++];
  };
  while (i < a.size()) {
    const std::string cmd = a[i++];
    bool ok = true;
    if (cmd == "open") {
      ok = doc.OnOpenDocument(arg());
    } else if (cmd == "import") {
      services.nextName = arg();
      form.Import();
      ok = doc.Length() > 0;
    } else if (cmd == "save") {
      ok = doc.FileSaveAs(arg());
    } else if (cmd == "in" || cmd == "out") {
      form.MoveTo(std::atoi(arg().c_str()));
      cmd == "in" ? form.InButton() : form.OutButton();
    } else if (cmd == "type") {
      view.editor.Paste(vy::utf8ToCp932(arg()));
      form.EditorChanged();
    } else if (cmd == "select-all") {
      view.editor.SelectAll();
    } else if (cmd == "blink") {
      CBlinkElement b;
      char p[16];
      b.GetParams(p, sizeof p);
      view.editor.SetEffect(CA_BLINK, p, sizeof p);
      form.EditorChanged();
    } else if (cmd == "link") {
      const std::string href = arg();
      view.editor.SetEffect(CA_LINK, href.c_str(), int(href.size() + 1));
      form.EditorChanged();
    } else if (cmd == "add") {
      ok = form.Add();
    } else if (cmd == "replace") {
      ok = form.Replace();
    } else if (cmd == "commit") {
      ok = form.Commit();
    } else if (cmd == "discard") {
      form.Discard();
    } else if (cmd == "pick") {
      view.selection = std::atoi(arg().c_str());
      form.ListSelectionChanged();
    } else if (cmd == "select") {
      form.Select();
    } else if (cmd == "delete") {
      form.Delete();
    } else if (cmd == "output") {
      services.nextName = arg();
      form.Output();
    } else if (cmd == "preview") {
      ok = form.Preview() != PreviewOutcome::Refused;
    } else if (cmd == "answer") {
      const std::string w = arg();
      services.answers.push_back(w == "no" ? IDNO : w == "cancel" ? IDCANCEL : w == "ok" ? IDOK : IDYES);
    } else if (cmd == "list") {
      CaptionList& l = doc.Captions();
      for (int k = 0; k < l.Count(); ++k)
        std::printf("caption: %d %d %d %s\n", k, l.GetAt(k)->begin, l.GetAt(k)->end, text(*l.GetAt(k)).c_str());
    } else if (cmd == "state") {
      const FormButtons& b = view.buttons;
      std::printf(
          "state: length %d in %d out %d span %d edit %d dirty %d add %d replace %d select %d delete %d commit %d\n",
          doc.Length(), form.In(), form.Out(), form.SpanValid(), form.EditIndex(), form.Dirty(), b.add, b.replace,
          b.select, b.del, b.commit);
    } else {
      return usage();
    }
    if (!ok) {
      std::printf("failed: %s\n", cmd.c_str());
      ++failures;
    }
  }
  return failures ? 1 : 0;
}
