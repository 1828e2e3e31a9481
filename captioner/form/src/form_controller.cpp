/*
 * Runs the caption form as a state machine between the document, the view and the dialogs. in_,
 * out_ and span_ hold the edited times, editIndex_ the list entry being edited (-1: none) and
 * dirty_ an edit not yet settled. User actions change this state, show it in the view and refresh
 * the buttons from it. Select, Output and Preview first call Settle, so that a pending edit is
 * committed, given up or kept by cancelling. Document changes arrive as hint bits in OnUpdate.
 * Times are frames of 1/30 s.
 */
#include "scriblet/form_controller.h"

#include <platform/codepage.h>
#include <platform/msgbox.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "scriblet/movie_import.h"

namespace scriblet {

// ---- times ----------------------------------------------------------------------

TimeFields TimeFieldsOf(int t, int scale) {
  TimeFields f;
  if (t < 0) return f;
  // Integer division cuts off: frame 10 of a second shows as 1000 / 30 = 33 hundredths.
  const int last = scale ? (t % 30) * 100 / 30 : t % 30;
  // An hour is 108000 frames and a minute 1800: t = 110735 gives 1, 1, 31 and 5, so "01:01:31:05".
  // Hours do not wrap.
  const int v[4] = {t / 108000, t / 1800 % 60, t / 30 % 60, last};
  for (int i = 0; i < 4; ++i) {
    char b[16];
    std::snprintf(b, sizeof b, "%02d", v[i]);
    f[size_t(i)] = b;
  }
  return f;
}

std::string TimeText(int t, int scale) {
  const TimeFields f = TimeFieldsOf(std::max(t, 0), scale);
  return f[0] + ":" + f[1] + ":" + f[2] + (scale ? "." : ":") + f[3];
}

int ParseTimeFields(const TimeFields& f, int scale) {
  auto num = [](const std::string& s) {
    // Unsigned decimal: the leading digits count, anything else gives 0.
    long long v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') break;
      // The cap after each digit keeps a long run of digits from overflowing. Even a capped hours
      // field times 108000 fits long long, and the sum is cut to the int range at the end.
      v = std::min<long long>(v * 10 + (c - '0'), 1 << 24);
    }
    return v;
  };
  long long last = num(f[3]);
  if (scale) last = last * 30 / 100;
  // Fields are not held to their usual ranges: 90 in the seconds field simply adds 2700 frames.
  const long long t = last + num(f[2]) * 30 + num(f[1]) * 1800 + num(f[0]) * 108000;
  return int(std::min<long long>(t, 0x7FFFFFFF));
}

Colour ButtonTextColour(Colour documentText, Colour viewText, Colour background) {
  if (documentText != kNoColour) return documentText;
  auto part = [](Colour c, int shift) { return (c >> shift) & 0xFF; };
  int d = 0;
  // The limit of 32 is for the sum of all three channels. White on 0xF8F8F8 differs by 3 * 7 = 21,
  // so the button shows the inverted background, 0x070707.
  for (int s : {0, 8, 16}) d += std::abs(part(viewText, s) - part(background, s));
  return d <= 32 ? (background ^ 0xFFFFFF) : viewText;
}

// ---- the controller -------------------------------------------------------------

FormController::FormController(CSublinoDoc& doc, FormView& view, FormServices& services)
    : doc_(doc), view_(view), services_(services), clock_([this] { return services_.Tick(); }) {}

void FormController::SetTimeScale(int scale) {
  // Any nonzero scale becomes 1, since the value also decides the separators. Raising the hint
  // here redraws separators, fields and position at once.
  scale_ = scale ? 1 : 0;
  OnUpdate(kHintTimeScale, nullptr);
}

void FormController::showTimes() {
  view_.ShowTimeFields(0, TimeFieldsOf(in_, scale_));
  view_.ShowTimeFields(1, TimeFieldsOf(out_, scale_));
}

void FormController::UpdateButtons() {
  CaptionList& l = list();
  const int sel = view_.ListSelection();
  FormButtons b;
  b.add = span_ && l.CanInsert(in_, out_);
  // Replace needs the list selection to be on the edited caption; it then accepts either the
  // caption's own place or a free range elsewhere. Commit below does not depend on the selection.
  b.replace = editIndex_ >= 0 && editIndex_ == sel && (l.CanPlace(editIndex_, in_, out_) || l.CanInsert(in_, out_));
  b.select = sel >= 0 && sel < l.Count();
  b.del = l.HasText(sel);
  b.commit = b.add || (editIndex_ >= 0 && l.CanPlace(editIndex_, in_, out_));
  b.dirty = dirty_;
  b.save = doc_.Length() >= 1;
  b.preview = b.save && doc_.ImportOk();
  buttons_ = b;
  view_.SetButtons(b);
}

// Drops only the flag and the timeline's selection. in_ and out_ keep their values, so callers set
// them themselves.
void FormController::clearSpan() {
  span_ = false;
  view_.SetSelection(-1, -1);
}

bool FormController::takeSpan(int p, int q) {
  // ClampRange adjusts p and q, which are copies here; they reach in_ and out_ only after it
  // succeeds.
  if (!list().ClampRange(p, q, editIndex_)) return false;
  span_ = true;
  in_ = p;
  out_ = q;
  view_.SetSelection(in_, out_);
  return true;
}

void FormController::spanEdited() {
  showTimes();
  if (pictures_) {
    view_.ShowThumb(0, in_);
    view_.ShowThumb(1, out_);
  }
  EditorChanged();
}

void FormController::setIn(int t) {
  // An Out behind the new In is kept and the pair goes to the list, whose clamping may move In
  // away from t. Otherwise the old Out is given up and a new one proposed.
  if (!(out_ >= 0 && out_ > t && takeSpan(t, out_))) {
    clearSpan();
    in_ = t;
    // Out is proposed one minimum piece behind In; where the list has no
    // room for it, no Out is proposed.
    const int g = (list().MinimumPiece() + 33) * 3 / 100;
    int p = t, q = t + g + 1;
    // span_ stays false: the proposed pair becomes a span only when a later setIn or setOut passes
    // it through takeSpan.
    out_ = list().ClampRange(p, q, editIndex_) ? q : -1;
  }
  spanEdited();
}

void FormController::setOut(int t) {
  if (!(in_ >= 0 && t > in_ && takeSpan(in_, t))) {
    // A refused Out stays as the user set it, without a span.
    clearSpan();
    out_ = t;
  }
  spanEdited();
}

void FormController::InButton() {
  setIn(pos_);
  // Goes to in_, not to the old position, because the list may have clamped it.
  MoveTo(in_);
}

void FormController::OutButton() {
  setOut(pos_);
  MoveTo(out_);
}

void FormController::TimeFieldsEdited(int group, const TimeFields& f) {
  const int t = ParseTimeFields(f, scale_);
  const int old = group ? out_ : in_;
  // Emptied fields parse as 0 and leave the point alone. An unchanged time returns early too, so
  // it does not mark the caption changed.
  if (t == old || t < 1) return;
  const int v = std::min(t, doc_.Length());
  group ? setOut(v) : setIn(v);
}

void FormController::TimeFieldsLeft(int group) {
  // Typing "5" over "05" changes no time, so this redraw on leaving the field brings back the two
  // digits.
  view_.ShowTimeFields(group, TimeFieldsOf(group ? out_ : in_, scale_));
}

void FormController::EditorChanged() {
  dirty_ = true;
  UpdateButtons();
}

// Callers set editIndex_ first, because the clamping in setIn and setOut uses it.
void FormController::loadForEdit(const CCaptionText& c, int in, int out) {
  view_.LoadEditor(c);
  // Without this, setIn would pair the new In with the Out of the previous caption. In goes before
  // Out because setOut takes a span only with an In before it; it also replaces the Out that setIn
  // proposed.
  in_ = out_ = -1;
  clearSpan();
  if (in >= 0) setIn(in);
  if (out >= 0) setOut(out);
  showTimes();
  if (pictures_) {
    view_.ShowThumb(0, in_);
    view_.ShowThumb(1, out_);
  }
  // Must follow setIn and setOut, which mark the caption changed through spanEdited.
  dirty_ = false;
  view_.LoadLinkPanel();
  UpdateButtons();
}

void FormController::resetEditor() {
  in_ = out_ = -1;
  clearSpan();
  showTimes();
  view_.ShowThumb(0, -1);
  view_.ShowThumb(1, -1);
  editIndex_ = -1;
  // The saved copy becomes blank as well, so a later Discard loads an empty caption without times
  // and not the one edited before.
  saved_ = CCaptionText();
  saved_.SetMetrics(cellW_, cellH_, kCaptionColumns, kCaptionRows);
  savedIn_ = savedOut_ = -1;
  view_.LoadEditor(saved_);
  dirty_ = false;
  view_.LoadLinkPanel();
  UpdateButtons();
}

void FormController::Select() {
  if (!Settle(false)) return;
  // Read only after Settle, since a commit there can change the list and its indices.
  const int sel = view_.ListSelection();
  CCaptionText* c = list().GetAt(sel);
  if (!c) return;
  view_.SelectListEntry(sel);
  // An entry without text lends only its times: with editIndex_ at -1 the next Commit adds a
  // caption instead of replacing one.
  editIndex_ = c->HasText() ? sel : -1;
  saved_ = *c;
  savedIn_ = c->begin;
  savedOut_ = c->end;
  loadForEdit(saved_, savedIn_, savedOut_);
  MoveTo(in_);
}

// Builds a finished copy of the editor's caption and offers it to the list. The editor is reset
// only after the list has taken the copy, so a refusal leaves the edit as it was.
bool FormController::place(bool replace) {
  if (!span_ || in_ >= out_) return false;
  if (replace && editIndex_ < 0) return false;
  // Comes before the copy, or text still being typed would be missing from it.
  view_.CommitEditor();
  auto copy = std::make_unique<CCaptionText>(view_.EditorCaption());
  copy->NormalizeElements(0xFFFF);
  // The editor's selection stays in the editor.
  for (CCaptionElement* n = copy->head; n; n = n->next) n->flags &= ~CA_SELECTED;
  copy->SetMetrics(cellW_, cellH_, kCaptionColumns, kCaptionRows);
  copy->begin = in_;
  copy->end = out_;
  doc_.MakeStills(*copy, stillW_, stillH_);
  // Remembers the caption by address, because copy gives up ownership when the list takes it.
  CCaptionText* placed = copy.get();
  int index = -1;
  if (replace) {
    index = list().Replace(editIndex_, copy);
    // A pointer that still holds the caption means the list did not take it, whatever index it
    // gave.
    if (index < 0 || copy) return false;
  } else {
    // Only a caption the list took counts as added (a full list gives
    // index 0 without taking it).
    std::unique_ptr<CCaptionText> c = std::move(copy);
    if (list().Place(c, &index) != CaptionList::Placement::Placed) return false;
    list().SetModified(true);
  }
  resetEditor();
  // Finds the entry by address, so the selection follows the new caption wherever it now stands in
  // the list.
  for (int i = 0; i < list().Count(); ++i)
    if (list().GetAt(i) == placed) index = i;
  view_.SelectListEntry(index);
  UpdateButtons();
  return true;
}

bool FormController::Add() { return place(false); }
bool FormController::Replace() { return place(true); }

void FormController::Delete() {
  const int sel = view_.ListSelection();
  if (!list().HasText(sel)) return;
  // The edited caption is kept by identity: the list merges gaps and tells
  // the views to forget their edit index.
  CCaptionText* edited = editIndex_ != sel ? list().GetAt(editIndex_) : nullptr;
  list().Delete(sel);
  // If the edited caption itself was deleted, edited is null and the index stays -1. The editor
  // keeps its text, and the next Commit adds it as a new caption.
  editIndex_ = -1;
  for (int i = 0; edited && i < list().Count(); ++i)
    if (list().GetAt(i) == edited) editIndex_ = i;
  // Selects the entry before the deleted one; entry 0 stays at 0, and an empty list gives -1.
  view_.SelectListEntry(std::min(std::max(sel - 1, 0), list().Count() - 1));
  UpdateButtons();
}

bool FormController::Commit() { return editIndex_ < 0 ? Add() : Replace(); }

// editIndex_ is left alone, so after a discard the same entry is still being edited.
void FormController::Discard() {
  const CCaptionText saved = saved_;
  loadForEdit(saved, savedIn_, savedOut_);
}

bool FormController::Settle(bool discardOnNo) {
  if (!dirty_) return true;
  const int sel = view_.ListSelection();
  const CCaptionText* selected = list().GetAt(sel);
  // The selection is remembered by its start time, as a commit can shift the indices; it is looked
  // up again at the end.
  const int selBegin = selected ? selected->begin : -1;
  const int answer = services_.Message(kMsgApplyEdit, MB_YESNOCANCEL | MB_ICONQUESTION);
  if (answer == IDCANCEL) {
    view_.SelectListEntry(editIndex_);
    UpdateButtons();
    return false;
  }
  if (answer == IDYES) {
    // Brings buttons_.commit up to date with the list before it is tested below.
    UpdateButtons();
    // A caption the list does not take is not settled: the user sets its
    // In and Out first.
    if (!buttons_.commit || !Commit()) {
      services_.Message(kMsgEntryFailed, MB_ICONINFORMATION);
      view_.SelectListEntry(editIndex_);
      UpdateButtons();
      return false;
    }
  } else if (discardOnNo) {
    // Without discardOnNo, a No returns true with the editor and dirty_ unchanged; Select then
    // loads over them.
    Discard();
  }
  if (selBegin >= 0) view_.SelectListEntry(list().IndexAt(selBegin));
  UpdateButtons();
  return true;
}

void FormController::ColourClicked(bool background) {
  Colour c = background ? background_ : text_;
  // A cancelled dialog keeps the old colour, yet the steps below still run with it.
  if (services_.ChooseColour(c)) (background ? background_ : text_) = c;
  view_.ShowColours(text_, background_);
  view_.SetEditorTextColour(text_);
  // Only the background goes to the document here. The text colour is stored when the before-save
  // hint reaches OnUpdate.
  if (background_ != doc_.Background()) {
    doc_.SetBackground(background_);
    view_.SetEditorColours(text_, background_);
    view_.SetListBackground(background_);
  }
}

void FormController::ShowCaretColour(Colour c) {
  if (c == kNoColour) return;
  text_ = c;
  view_.ShowColours(text_, background_);
}

// The hint is a set of bits, and several branches can run in one call, in this order. A new
// document disables the form before a new movie enables it, so both together leave it enabled.
void FormController::OnUpdate(int hint, void* record) {
  if (hint & kHintNewDocument) {
    view_.EnableForm(false);
    Pause();
    view_.RefreshList(0);
    in_ = out_ = -1;
    clearSpan();
    view_.SetListBackground(doc_.Background());
    view_.SetEditorColours(text_, doc_.Background());
    resetEditor();
    MoveTo(0);
  }
  if (hint & kHintNewMovie) {
    Pause();
    view_.EnableForm(true);
    CDecodedVideo* v = doc_.Video();
    // False for a movie with sound alone; the thumbs are then left out when times change.
    pictures_ = v && v->Width() > 0 && v->Count() > 0;
    view_.ShowPanes(pictures_);
    in_ = out_ = -1;
    clearSpan();
    showTimes();
    view_.SetSliderRange(doc_.Length());
    MoveTo(0);
    if (CProgressSink* p = view_.Progress()) {
      p->SetRange(0, 100);
      p->SetPos(0);
    }
  }
  if (hint & kHintColours) {
    background_ = doc_.Background();
    text_ = ButtonTextColour(doc_.TextColour(), viewText_, background_);
    view_.ShowColours(text_, background_);
    view_.SetEditorColours(text_, background_);
    view_.SetListBackground(background_);
    resetEditor();
    MoveTo(0);
  }
  if (hint & kHintBeforeSave) doc_.SetTextColour(text_);
  if (hint & kHintCaptionsChanged) {
    const int n = doc_.ApplyMetricsToAll(stillW_, stillH_, cellW_, cellH_, kCaptionColumns, kCaptionRows);
    view_.RefreshList(n);
    // The old index may no longer fit the changed list. Text left in the editor is then committed
    // as a new caption.
    editIndex_ = -1;
    view_.SelectListEntry(-1);
  }
  if (hint & kHintTimeScale) {
    view_.SetSeparators(scale_ == 1);
    showTimes();
    MoveTo(pos_);
  }
  if (hint & kHintSettle) {
    auto* r = static_cast<SettleRecord*>(record);
    // The record carries the refusal back to the caller; it may be null, and then the answer is
    // dropped.
    if (!Settle(false) && r) r->cancel = true;
  }
  UpdateButtons();
}

// ---- transport ------------------------------------------------------------------------

void FormController::MoveTo(int p) {
  // The length itself is a valid position, the end. The inner max keeps the bounds in order should
  // the length be negative.
  pos_ = std::clamp(p, 0, std::max(doc_.Length(), 0));
  view_.ShowPosition(pos_, TimeText(pos_, scale_));
}

void FormController::Play() {
  if (playing_) return;
  const int p = pos_;
  // Starting inside the span plays up to Out only; Out itself counts as outside, so starting there
  // plays on to the end of the movie.
  spanPlay_ = span_ && in_ <= p && p < out_;
  CDecodedAudio* a = doc_.Audio();
  if (a) {
    const bool ok = spanPlay_ ? a->PlaySpan(p, out_ - p, 30) : a->PlayFrom(p, 30);
    // When the sound does not start, playing_ and the buttons have not been touched yet.
    if (!ok) return;
  }
  clock_.Start(p, a);
  playing_ = true;
  view_.SetPlaying(true);
}

void FormController::Pause() {
  // Makes the call harmless when nothing plays, so other commands call it without asking.
  if (!playing_) return;
  playing_ = false;
  view_.SetPlaying(false);
  if (CDecodedAudio* a = doc_.Audio()) a->Pause();
}

void FormController::Timer() {
  if (!playing_) return;
  int t = clock_.Now();
  const int end = spanPlay_ && out_ >= 0 ? out_ : doc_.Length();
  CDecodedAudio* a = doc_.Audio();
  // Playback ends when the sound stops or the clock reaches the end, and the position is set to
  // the end exactly: with Out at 90, a late tick at 92 shows 90.
  if ((a && !a->Playing()) || t >= end) {
    Pause();
    t = end;
  }
  MoveTo(t);
}

void FormController::Top() {
  Pause();
  MoveTo(in_ >= 0 ? in_ : 0);
}

void FormController::Tail() {
  Pause();
  MoveTo(out_ >= 0 ? out_ : doc_.Length());
}

void FormController::Scrub(int p) {
  Pause();
  const int old = pos_;
  MoveTo(p);
  if (pos_ == old) return;
  const unsigned now = services_.Tick();
  // While dragging, a piece of four frames sounds at most once in 100 ticks. The unsigned
  // difference stays right when the counter wraps, and scrubbed_ lets the first drag sound at
  // once.
  if (!scrubbed_ || now - lastScrub_ > 100) {
    if (CDecodedAudio* a = doc_.Audio()) a->PlaySpan(pos_, 4, 30);
    lastScrub_ = now;
    scrubbed_ = true;
  }
}

// ---- commands -------------------------------------------------------------------------

void FormController::Import() {
  const std::string path = services_.OpenMovieName(doc_.SourcePath());
  if (path.empty()) return;
  Pause();
  doc_.OpenSourceMovie(path, view_.Progress(), true);
  UpdateButtons();
}

void FormController::Output() {
  // A No discards the edit, so the editor agrees with the captions that are written.
  if (!Settle(true)) return;
  const std::string path = services_.OutputName(doc_.Video() || doc_.Audio());
  if (path.empty()) return;
  // The last five characters decide, in any case: "A.CUML" writes markup, every other name a
  // movie.
  std::string ext = path.size() >= 5 ? path.substr(path.size() - 5) : std::string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  const int r = ext == ".cuml" ? doc_.WriteMarkupFile(path) : doc_.WriteMovieWithCaptions(path);
  if (r < 0) services_.Message(kMsgSaveFailed, kMbIconExclamation);
}

PreviewOutcome FormController::Preview() {
  if (!Settle(true)) return PreviewOutcome::Refused;
  if (doc_.PathName().empty()) {
    if (services_.Message(kMsgPreviewSave, MB_OKCANCEL | MB_ICONQUESTION) != IDOK) return PreviewOutcome::Refused;
    services_.FileSave();
    // FileSave returns nothing, so a path that is still empty is the sign that nothing was saved.
    if (doc_.PathName().empty()) return PreviewOutcome::Refused;
  }
  // The player opens the sound device itself.
  Pause();
  if (CDecodedAudio* a = doc_.Audio()) a->Close();
  PreviewHost host;
  host.message = [this](int id) { services_.Message(id, kMbIconExclamation); };
  // The path is appended without conversion, while the Japanese text is turned into CP932 first;
  // the path must therefore be CP932 already.
  host.badPath = [this](const std::string& path) {
    services_.MessageText(
        services_.English()
            ? "The preview cannot be sent to the player: its path holds \" or ).\n" + path
            : vy::utf8ToCp932("プレビューをプレーヤーに渡せません。パスに \" か ) が含まれています。\n") + path,
        kMbIconExclamation);
  };
  return RunPreview(doc_, services_, services_.ProgramFolder(), host);
}

}  // namespace scriblet
