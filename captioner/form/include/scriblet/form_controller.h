// The caption editor's form without widgets: the In and Out points of the
// edited caption, its place in the caption list (select, add, replace,
// delete, commit, discard), the questions that settle an edit, the button
// states, the time fields, the colours, the transport and the Import,
// Output and Preview commands.  The widgets implement FormView and hand the
// user's actions to the controller; message boxes, file and colour dialogs,
// the player launch and the clock come in through FormServices, so the form
// runs in tests with scripted answers.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>

#include "scriblet/caption_model.h"
#include "scriblet/document.h"
#include "scriblet/preview_client.h"
#include "scriblet/transport_clock.h"

namespace scriblet {

// Message ids of the form.
constexpr int kMsgPreviewSave = 61204;
constexpr int kMsgApplyEdit = 61214;
constexpr int kMsgEntryFailed = 61215;
constexpr int kMsgImportTitle = 61217;
constexpr int kMsgOutputTitle = 61218;

// Hints of the form (besides the document's and the list's).
constexpr int kHintNewMovie = 2;
constexpr int kHintColours = 4;
constexpr int kHintTimeScale = 0x8000;

constexpr unsigned kMbIconExclamation = 0x30;

// The caption grid of the editor and of every listed caption.
constexpr int kCaptionColumns = 20;
constexpr int kCaptionRows = 2;

// ---- times --------------------------------------------------------------------

// TimeScale: 0 frames of 1/30 s, 1 hundredths of a second.
using TimeFields = std::array<std::string, 4>;
// Hours, minutes, seconds and frames (or hundredths), "%02d" each; t < 0
// gives four empty fields.
TimeFields TimeFieldsOf(int t, int scale);
// "hh:mm:ss:ff" or "hh:mm:ss.hh".
std::string TimeText(int t, int scale);
// Frames of four fields read as unsigned decimal numbers.
int ParseTimeFields(const TimeFields& f, int scale);

// The text colour the colour button shows: the document's; without one the
// view's; the background inverted when that is within 32 of it.
Colour ButtonTextColour(Colour documentText, Colour viewText, Colour background);

struct FormButtons {
  bool add = false, replace = false, select = false, del = false, commit = false;
  bool dirty = false;  // discard and commit shown
  bool save = false;   // Save, Save As and Output
  bool preview = false;
  bool operator==(const FormButtons&) const = default;
};

// What the form's widgets do for the controller.
class FormView {
public:
  virtual ~FormView() = default;
  // ---- the caption text editor ----
  virtual void LoadEditor(const CCaptionText& caption) = 0;
  virtual const CCaptionText& EditorCaption() = 0;
  // Commits a running input and gathers the caption's elements.
  virtual void CommitEditor() = 0;
  virtual void SetEditorColours(Colour text, Colour background) = 0;
  virtual void SetEditorTextColour(Colour text) = 0;
  virtual void LoadLinkPanel() = 0;
  // ---- times and the timeline ----
  virtual void ShowTimeFields(int group, const TimeFields& fields) = 0;  // 0 In, 1 Out
  virtual void SetSeparators(bool hundredths) = 0;
  virtual void SetSliderRange(int length) = 0;
  // The slider, the time text and the preview picture at t.
  virtual void ShowPosition(int t, const std::string& text) = 0;
  virtual void SetSelection(int in, int out) = 0;  // -1, -1: none
  virtual void ShowThumb(int group, int t) = 0;    // t < 0: blank
  // ---- the list ----
  virtual void RefreshList(int count) = 0;
  virtual int ListSelection() = 0;
  virtual void SelectListEntry(int index) = 0;
  virtual void SetListBackground(Colour background) = 0;
  // ---- the rest ----
  virtual void SetButtons(const FormButtons& b) = 0;
  virtual void ShowColours(Colour text, Colour background) = 0;
  virtual void SetPlaying(bool playing) = 0;  // the bitmaps and the 15 ms timer
  virtual void EnableForm(bool on) = 0;
  virtual void ShowPanes(bool pictures) = 0;  // laid out for a movie with or without pictures
  virtual CProgressSink* Progress() = 0;
};

// Dialogs, the player and the clock.
class FormServices : public PlayerLauncher {
public:
  // A message box by string id; the button pressed (IDOK...).
  virtual int Message(int id, unsigned style) = 0;
  // A message box with its own text (CP932); the button pressed.
  virtual int MessageText(const std::string& text, unsigned style) = 0;
  // Empty: cancelled.
  virtual std::string OpenMovieName(const std::string& initial) = 0;
  virtual std::string OutputName(bool withMovie) = 0;
  // The project file to open, or (save) to save as.
  virtual std::string ProjectName(bool save, const std::string& current) = 0;
  virtual bool ChooseColour(Colour& colour) = 0;
  // The frame's File Save command.
  virtual void FileSave() = 0;
  virtual unsigned Tick() = 0;
  virtual std::string ProgramFolder() = 0;
  virtual bool English() = 0;
};

class FormController {
public:
  FormController(CSublinoDoc& doc, FormView& view, FormServices& services);

  // ---- settings ----
  void SetTimeScale(int scale);
  int TimeScale() const { return scale_; }
  // The view's own text colour (Settings\TextColor).
  void SetViewTextColour(Colour c) { viewText_ = c; }
  Colour ViewTextColour() const { return viewText_; }
  // Measured from the caption font and the list.
  void SetCellSize(int w, int h) { cellW_ = w, cellH_ = h; }
  void SetStillSize(int w, int h) { stillW_ = w, stillH_ = h; }

  // The document's update hints.
  void OnUpdate(int hint, void* record);

  // ---- In and Out ----
  void InButton();
  void OutButton();
  // Every change of a group's fields (0 In, 1 Out) and the focus leaving it.
  void TimeFieldsEdited(int group, const TimeFields& f);
  void TimeFieldsLeft(int group);

  // ---- editing ----
  void Select();
  bool Add();
  bool Replace();
  void Delete();
  bool Commit();
  void Discard();
  void EditorChanged();
  void ListSelectionChanged() { UpdateButtons(); }
  // Settles a pending edit; false when the caller must not go on.
  bool Settle(bool discardOnNo);
  void ColourClicked(bool background);
  // The link panel shows the colour of the text at the caret (none: kept).
  void ShowCaretColour(Colour c);

  // ---- transport ----
  void Play();
  void Pause();
  void Step() { Pause(), MoveTo(pos_ + 1); }
  void BackStep() { Pause(), MoveTo(pos_ - 1); }
  void Top();
  void Tail();
  void Timer();
  // The user dragged the slider to p.
  void Scrub(int p);
  void MoveTo(int p);

  // ---- commands ----
  void Import();
  void Output();
  PreviewOutcome Preview();

  int In() const { return in_; }
  int Out() const { return out_; }
  bool SpanValid() const { return span_; }
  int EditIndex() const { return editIndex_; }
  bool Dirty() const { return dirty_; }
  bool Playing() const { return playing_; }
  bool PicturesOn() const { return pictures_; }
  int Position() const { return pos_; }
  const FormButtons& Buttons() const { return buttons_; }
  Colour ButtonText() const { return text_; }
  Colour ButtonBackground() const { return background_; }
  void UpdateButtons();

private:
  CaptionList& list() { return doc_.Captions(); }
  void setIn(int t);
  void setOut(int t);
  void clearSpan();
  // In and Out become (p, q) as the list clamps them, with a span; false
  // when the list has no room, nothing changed.
  bool takeSpan(int p, int q);
  // Shows the changed In/Out and marks the edited caption changed.
  void spanEdited();
  void showTimes();
  void resetEditor();
  void loadForEdit(const CCaptionText& c, int in, int out);
  bool place(bool replace);

  CSublinoDoc& doc_;
  FormView& view_;
  FormServices& services_;
  int scale_ = 0;
  int in_ = -1, out_ = -1;
  bool span_ = false;
  int editIndex_ = -1;
  bool dirty_ = false;
  CCaptionText saved_;
  int savedIn_ = -1, savedOut_ = -1;
  bool playing_ = false, spanPlay_ = false;
  int pos_ = 0;
  bool pictures_ = false;
  Colour viewText_ = 0xFFFFFF;
  Colour text_ = 0xFFFFFF, background_ = 0;
  int cellW_ = 8, cellH_ = 16, stillW_ = 40, stillH_ = 30;
  unsigned lastScrub_ = 0;
  bool scrubbed_ = false;
  CTransportClock clock_;
  FormButtons buttons_;
};

}  // namespace scriblet
