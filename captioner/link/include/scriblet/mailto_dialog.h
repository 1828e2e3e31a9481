// CMailtoDialog: edits the parameter text of a mail link (after "mailto:")
// as its addressee, subject and body.  Object names: "160" (the dialog),
// "1083" subject, "1084" to, "1087" body, "1" OK, "2" Cancel.
#pragma once

#include <QDialog>

#include <string>

#include "scriblet/link_panel.h"
#include "scriblet/link_rules.h"

class QLineEdit;
class QPlainTextEdit;

namespace scriblet {

class CMailtoDialog : public QDialog {
public:
  explicit CMailtoDialog(QWidget* parent = nullptr);

  // Fills the fields from a parameter text.
  void ParseMailto(const std::string& text);
  // The parameter text of the fields as the dialog holds them.
  std::string BuildMailto() const;
  MailtoFields Fields() const { return fields_; }
  void SetFields(const MailtoFields& fields);

  void SetMessageFn(MessageFn fn) { message_ = std::move(fn); }

  // OK: reads the fields; an empty or too long addressee shows its message
  // and keeps the dialog open.
  void accept() override;

private:
  void ToControls();
  void FromControls();
  void Filter(QLineEdit* edit, unsigned rules, size_t maxBytes);
  void FilterBody();

  MailtoFields fields_;
  QLineEdit* subject_;
  QLineEdit* to_;
  QPlainTextEdit* body_;
  MessageFn message_;
  bool filtering_ = false;
};

// The dialog run modally on the fields (the panel's default).
bool RunMailtoDialog(QWidget* parent, MailtoFields& fields);

}  // namespace scriblet
