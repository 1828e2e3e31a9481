/*
 * Edits the addressee, subject and body of a mail link in a dialog. SetFields copies the values to
 * the controls, the edit signals filter what is typed, and accept reads the controls back and
 * checks the addressee before closing. fields_ follows the controls only at that point, so Fields
 * and BuildMailto reflect the last accept or SetFields, not the current typing. RunMailtoDialog
 * wraps this sequence for callers.
 */
#include "scriblet/mailto_dialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextCursor>
#include <QVBoxLayout>

#include "field_filter.h"
#include "platform/msgbox.h"

namespace scriblet {

namespace {

QString Label(int id) { return QString::fromStdString(LinkText(id)); }

// The body edit shows line feeds; the body text keeps CRLF line breaks.
QString BodyToControl(const std::string& body) {
  QString s = FromCp932(body);
  s.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  return s;
}

std::string BodyFromControl(const QString& text) {
  std::string out;
  // Going byte by byte cannot split a character, as neither '\n' nor '\r' occurs as the second
  // byte of a CP932 character.
  for (char c : ToCp932(text, 0).text) {
    if (c == '\n') out += "\r\n";
    else if (c != '\r') out += c;
  }
  return out;
}

}  // namespace

CMailtoDialog::CMailtoDialog(QWidget* parent) : QDialog(parent) {
  // The object names are the same numbers that select the texts in LinkText, and the controls can
  // be found by them.
  setObjectName("160");
  setWindowTitle(Label(160));
  message_ = DefaultMessageFn();

  subject_ = new QLineEdit(this);
  subject_->setObjectName("1083");
  to_ = new QLineEdit(this);
  to_->setObjectName("1084");
  SwitchInputMethodOff(to_);
  body_ = new QPlainTextEdit(this);
  body_->setObjectName("1087");
  // Tab moves on to the next control instead of entering a tab character in the body.
  body_->setTabChangesFocus(true);

  auto* form = new QFormLayout;
  form->addRow(Label(1084), to_);
  form->addRow(Label(1083), subject_);
  form->addRow(Label(1087), body_);
  auto* buttons = new QDialogButtonBox(this);
  QPushButton* ok = buttons->addButton(Label(1), QDialogButtonBox::AcceptRole);
  ok->setObjectName("1");
  ok->setDefault(true);
  QPushButton* cancel = buttons->addButton(Label(2), QDialogButtonBox::RejectRole);
  cancel->setObjectName("2");
  // The button leads to the overridden accept, which can refuse to close the dialog.
  connect(buttons, &QDialogButtonBox::accepted, this, &CMailtoDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &CMailtoDialog::reject);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addWidget(buttons);

  connect(subject_, &QLineEdit::textEdited, this, [this] { Filter(subject_, kDropHalfKana, kMaxSubjectBytes); });
  // The limit 0 means no cutting while typing; the address length is checked on accept.
  connect(to_, &QLineEdit::textEdited, this, [this] { Filter(to_, kDropDoubleByte | kDropHalfKana | kDropSpace, 0); });
  // QPlainTextEdit has no signal for user edits alone. textChanged also fires on setPlainText, so
  // filtering_ has to tell the two apart.
  connect(body_, &QPlainTextEdit::textChanged, this, [this] { FilterBody(); });
}

void CMailtoDialog::Filter(QLineEdit* edit, unsigned rules, size_t maxBytes) {
  FilterLineEdit(
      edit, [rules](const std::string& t, int c) { return FilterEditText(t, c, rules); }, maxBytes);
}

void CMailtoDialog::FilterBody() {
  if (filtering_) return;
  QString text = body_->toPlainText();
  int cursor = body_->textCursor().position();
  // The byte limit counts each line break as the two bytes it is stored as.
  const size_t breaks = static_cast<size_t>(text.count('\n'));
  // A break is one byte here and two when stored, so a body with 3 breaks may hold 3 bytes less
  // than kMaxBodyBytes. The floor is 1 because 0 would switch the limit off.
  const size_t limit = kMaxBodyBytes > breaks ? kMaxBodyBytes - breaks : 1;
  if (!FilterField(
          text, cursor, [](const std::string& t, int c) { return FilterEditText(t, c, kDropHalfKana); }, limit))
    return;
  // setPlainText emits textChanged, which would otherwise run this method again from inside
  // itself.
  filtering_ = true;
  body_->setPlainText(text);
  QTextCursor tc = body_->textCursor();
  // setPlainText has put the cursor back to the start, so the position worked out by FilterField
  // is restored.
  tc.setPosition(cursor);
  body_->setTextCursor(tc);
  filtering_ = false;
}

void CMailtoDialog::ToControls() {
  subject_->setText(FromCp932(fields_.subject));
  to_->setText(FromCp932(fields_.to));
  // Loaded text is shown without being filtered or cut.
  filtering_ = true;
  body_->setPlainText(BodyToControl(fields_.body));
  filtering_ = false;
}

void CMailtoDialog::FromControls() {
  fields_.subject = ToCp932(subject_->text(), 0).text;
  fields_.to = ToCp932(to_->text(), 0).text;
  fields_.body = BodyFromControl(body_->toPlainText());
}

// The qualified name picks the free function; without it the member would call itself.
void CMailtoDialog::ParseMailto(const std::string& text) { SetFields(scriblet::ParseMailto(text)); }

void CMailtoDialog::SetFields(const MailtoFields& fields) {
  fields_ = fields;
  ToControls();
}

std::string CMailtoDialog::BuildMailto() const { return scriblet::BuildMailto(fields_); }

void CMailtoDialog::accept() {
  FromControls();
  if (int id = CheckMailAddress(fields_.to)) {
    message_(id, MB_ICONINFORMATION);
    // The dialog stays open with what was typed, so the user can correct the address.
    return;
  }
  QDialog::accept();
}

bool RunMailtoDialog(QWidget* parent, MailtoFields& fields) {
  CMailtoDialog dialog(parent);
  dialog.SetFields(fields);
  // The caller's fields are written only after OK.
  if (dialog.exec() != QDialog::Accepted) return false;
  fields = dialog.Fields();
  return true;
}

}  // namespace scriblet
