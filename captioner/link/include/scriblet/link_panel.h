// CLinkPanel: the "Link" tab page under the caption text editor.  It shows
// the link under the editor's caret or selection (a web address, a mail
// address with its fields, or a phone number) and writes the link back on
// the editor's selected text.  Each control's object name is its id
// ("1050" check box, "1052" type combo, "1089" web, "1090" mail, "1091"
// phone, "1088" Parameter).
#pragma once

#include <QString>
#include <QWidget>

#include <functional>
#include <string>

#include "scriblet/caption_model.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;

namespace scriblet {

class CCaptionEdit;
struct MailtoFields;

// A message box: id and flags (MB_...); returns the button.  The default
// shows the text in the chosen language through the platform's box.
using MessageFn = std::function<int(int id, unsigned flags)>;
MessageFn DefaultMessageFn();

class CLinkPanel : public QWidget {
public:
  CLinkPanel(CCaptionEdit* editor, QWidget* parent = nullptr);

  // From the editor's state at the caret or selection (after the editor
  // reports a caret or selection change, and after a caption was loaded).
  void LoadLinkPanel();
  // Builds the address and sets it as the link of the editor's selection.
  void ApplyLinkPanel();
  // Shows the field of the current type.
  void ShowLinkFields();

  // The page's tab text: "*Link" while the check box shows a link or a
  // mixed state, "Link" otherwise.
  QString TabText() const;
  int CheckState() const { return state_; }

  void SetMessageFn(MessageFn fn) { message_ = std::move(fn); }
  // Runs the mail-link dialog on the fields; true when the user confirmed
  // (tests replace it with a scripted answer).
  using MailDialogFn = std::function<bool(QWidget* parent, MailtoFields& fields)>;
  void SetMailDialogFn(MailDialogFn fn) { mailDialog_ = std::move(fn); }

  // The tab text changed (the form sets it on tab 0 of its tab control 1022).
  std::function<void(const QString& text)> onTabTextChanged;
  // The colour of the text at the caret, for the colour button.
  std::function<void(Colour colour)> onColourAtCaret;
  // A field changed: the edited caption counts as changed.
  std::function<void()> onEdited;

protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  void SetState(int state);
  void OnCheckClicked();
  void OnParameter();
  void OnFieldEdited(QLineEdit* field);

  CCaptionEdit* editor_;
  QCheckBox* check_;
  QComboBox* type_;
  QLineEdit* web_;
  QLineEdit* mail_;
  QLineEdit* tel_;
  QPushButton* parameter_;
  int state_ = 0;
  bool loading_ = false;
  // The loaded address had a prefix not among the types: the web field holds
  // the whole address.
  bool webWhole_ = false;
  // Nothing was edited since the link was loaded: it is not rewritten.
  bool untouched_ = false;
  MessageFn message_;
  MailDialogFn mailDialog_;
};

}  // namespace scriblet
