/*
 * Carries a field's text and caret into CP932, where character rules and length limits work in
 * bytes, and back into QChar offsets. FilterLineEdit wraps FilterField, which converts, runs the
 * filter, applies the byte limit and converts back. An edit that needs no change leaves the widget
 * alone.
 */
#include "field_filter.h"

#include <QLineEdit>

#include <vector>

#include "platform/codepage.h"
#include "scriblet/caption_edit.h"

namespace scriblet {

Cp932Text ToCp932(const QString& text, int cursor) {
  Cp932Text r;
  const QList<uint> prefix = text.left(cursor).toUcs4();
  const QList<uint> all = text.toUcs4();
  for (int i = 0; i < all.size(); ++i) {
    std::string bytes = EncodeCp932Char(static_cast<char32_t>(all[i]));
    if (bytes.empty()) r.dropped = true;
    r.text += bytes;
    // The caret counts the bytes written so far, so "aあb" with cursor 2 gives caret 3. Cursor 0
    // matches no i and keeps the default 0.
    if (i + 1 == prefix.size()) r.caret = static_cast<int>(r.text.size());
  }
  return r;
}

QString FromCp932(const std::string& bytes) { return QString::fromStdString(vy::cp932ToUtf8(bytes)); }

namespace {

// Cuts a text to maxBytes, taking the excess out just before the caret,
// whole characters only.
void LimitBytes(FilteredText& f, size_t maxBytes) {
  if (!maxBytes || f.text.size() <= maxBytes) return;
  const size_t excess = f.text.size() - maxBytes;
  size_t start = 0, cut = 0;
  // Characters before the caret, latest first, until the excess is gone.
  std::vector<size_t> starts;
  for (size_t i = 0; i < static_cast<size_t>(f.caret) && i < f.text.size(); i += vy::cp932CharLength(f.text, i))
    starts.push_back(i);
  // With "abcdef", caret 4 and a limit of 4, this steps back over "d" and "c", erases them and
  // leaves "abef" with caret 2. A double-byte character can make the cut one byte larger than the
  // excess.
  while (!starts.empty() && cut < excess) {
    start = starts.back();
    starts.pop_back();
    cut = static_cast<size_t>(f.caret) - start;
  }
  if (cut < excess) {  // the caret stood too near the start: cut the end
    size_t keep = 0;
    while (keep < f.text.size() && keep + vy::cp932CharLength(f.text, keep) <= maxBytes)
      keep += vy::cp932CharLength(f.text, keep);
    f.text.resize(keep);
    f.caret = std::min<int>(f.caret, static_cast<int>(keep));
  } else {
    f.text.erase(start, cut);
    f.caret = static_cast<int>(start);
  }
  f.changed = true;
}

}  // namespace

bool FilterField(QString& text, int& cursor, const TextFilter& filter, size_t maxBytes) {
  Cp932Text in = ToCp932(text, cursor);
  FilteredText out = filter ? filter(in.text, in.caret) : FilteredText{in.text, in.caret, false};
  LimitBytes(out, maxBytes);
  // A character lost in ToCp932 counts as a change even if the filter kept everything, since the
  // field still shows it.
  if (!out.changed && !in.dropped) return false;
  text = FromCp932(out.text);
  // Decoding the bytes before the caret and counting their QChars turns the byte offset back into
  // a cursor.
  cursor = static_cast<int>(FromCp932(out.text.substr(0, static_cast<size_t>(out.caret))).size());
  return true;
}

bool FilterLineEdit(QLineEdit* edit, const TextFilter& filter, size_t maxBytes) {
  QString text = edit->text();
  int cursor = edit->cursorPosition();
  if (!FilterField(text, cursor, filter, maxBytes)) return false;
  // setText emits no textEdited, so a slot on that signal is not entered again. It also moves the
  // cursor to the end, hence the next call.
  edit->setText(text);
  edit->setCursorPosition(cursor);
  return true;
}

void SwitchInputMethodOff(QWidget* field) {
  field->setAttribute(Qt::WA_InputMethodEnabled, false);
  field->setInputMethodHints(Qt::ImhPreferLatin | Qt::ImhNoPredictiveText);
}

}  // namespace scriblet
