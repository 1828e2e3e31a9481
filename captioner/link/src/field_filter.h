// Line edits that hold CP932 text: reading and writing their text, and
// running a filter on every edit while the caret keeps its place.
#pragma once

#include <QString>

#include <functional>
#include <string>

#include "scriblet/link_rules.h"

class QLineEdit;
class QWidget;

namespace scriblet {

// The text in CP932 (characters the code page lacks are dropped) and the
// caret as a byte offset into it.
struct Cp932Text {
  std::string text;
  int caret = 0;
  bool dropped = false;
};
Cp932Text ToCp932(const QString& text, int cursor);
QString FromCp932(const std::string& bytes);

// Filters the edit's text; maxBytes > 0 also cuts what goes beyond that
// many bytes at the caret.  True when the text was changed.
using TextFilter = std::function<FilteredText(const std::string& text, int caret)>;
bool FilterLineEdit(QLineEdit* edit, const TextFilter& filter, size_t maxBytes = 0);
// The same on any text and cursor (QChar offsets): true when `text` and
// `cursor` were changed.
bool FilterField(QString& text, int& cursor, const TextFilter& filter, size_t maxBytes = 0);

// A field the input method stays out of.
void SwitchInputMethodOff(QWidget* field);

}  // namespace scriblet
