/*
 * Shows the link under the editor's caret or selection and writes the user's changes back.
 * LoadLinkPanel turns the selection's attributes into a state (0 no link, 1 link, 2 mixed) and
 * splits the target address over the type box and the fields. User edits clear untouched_, and
 * when a field loses focus ApplyLinkPanel rebuilds the address and stores it if it differs.
 * webWhole_ carries over from loading to storing that the web field holds a complete address,
 * scheme included.
 */
#include "scriblet/link_panel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QGridLayout>
#include <QLineEdit>
#include <QPushButton>

#include "field_filter.h"
#include "platform/codepage.h"
#include "platform/msgbox.h"
#include "scriblet/caption_edit.h"
#include "scriblet/link_rules.h"
#include "scriblet/mailto_dialog.h"

namespace scriblet {

namespace {

// A check box that changes its state only when the panel says so.
class LinkCheckBox : public QCheckBox {
public:
  using QCheckBox::QCheckBox;

protected:
  // A click still emits clicked(), but the box keeps its state until OnCheckClicked calls
  // SetState. A refused second link therefore leaves it unchecked.
  void nextCheckState() override {}
};

std::string FieldText(const QLineEdit* edit) { return ToCp932(edit->text(), 0).text; }

}  // namespace

// The text is looked up when the message is shown, so it follows the language set at that moment.
MessageFn DefaultMessageFn() {
  return
      [](int id, unsigned flags) { return vy::MessageBox(nullptr, vy::utf8ToCp932(LinkText(id)), "scriblet", flags); };
}

CLinkPanel::CLinkPanel(CCaptionEdit* editor, QWidget* parent) : QWidget(parent), editor_(editor) {
  setObjectName("144");
  message_ = DefaultMessageFn();
  mailDialog_ = RunMailtoDialog;

  check_ = new LinkCheckBox(QString::fromStdString(LinkText(1050)), this);
  check_->setObjectName("1050");
  check_->setTristate(true);
  type_ = new QComboBox(this);
  type_->setObjectName("1052");
  for (const char* t : kLinkTypes) type_->addItem(QString::fromLatin1(t));
  web_ = new QLineEdit(this);
  web_->setObjectName("1089");
  // This limits the typed characters. Escaping can lengthen them later, so BuildLinkAddress cuts
  // once more.
  web_->setMaxLength(kMaxWebChars);
  mail_ = new QLineEdit(this);
  mail_->setObjectName("1090");
  tel_ = new QLineEdit(this);
  tel_->setObjectName("1091");
  tel_->setMaxLength(kMaxTelChars);
  parameter_ = new QPushButton(QString::fromStdString(LinkText(1088)), this);
  parameter_->setObjectName("1088");
  for (QWidget* field : {static_cast<QWidget*>(web_), static_cast<QWidget*>(mail_), static_cast<QWidget*>(tel_)})
    SwitchInputMethodOff(field);

  auto* grid = new QGridLayout(this);
  grid->addWidget(check_, 0, 0);
  grid->addWidget(type_, 1, 0);
  // The three fields share one grid cell; ShowLinkFields makes the one for the current type
  // visible.
  grid->addWidget(web_, 1, 1);
  grid->addWidget(mail_, 1, 1);
  grid->addWidget(tel_, 1, 1);
  grid->addWidget(parameter_, 1, 2);
  grid->setColumnStretch(1, 1);
  grid->setRowStretch(2, 1);

  connect(check_, &QCheckBox::clicked, this, [this] { OnCheckClicked(); });
  // activated comes from the user alone and marks the link as changed. currentIndexChanged below
  // also fires when code sets the index, so there it may only refresh the fields.
  connect(type_, &QComboBox::activated, this, [this] {
    untouched_ = false;
    ShowLinkFields();
  });
  connect(type_, &QComboBox::currentIndexChanged, this, [this] { ShowLinkFields(); });
  for (QLineEdit* field : {web_, mail_, tel_}) {
    // textEdited is not emitted by setText, so filling the fields from a loaded address does not
    // count as an edit.
    connect(field, &QLineEdit::textEdited, this, [this, field] { OnFieldEdited(field); });
    field->installEventFilter(this);
  }
  type_->installEventFilter(this);
  connect(parameter_, &QPushButton::clicked, this, [this] { OnParameter(); });
  ShowLinkFields();
}

QString CLinkPanel::TabText() const {
  const QString text = QStringLiteral("*Link");
  return state_ == 0 ? text.mid(1) : text;
}

bool CLinkPanel::eventFilter(QObject* watched, QEvent* event) {
  // The event is not consumed: the field still handles its own focus loss after the link is
  // stored.
  if (event->type() == QEvent::FocusOut && (watched == web_ || watched == mail_ || watched == tel_ || watched == type_))
    ApplyLinkPanel();
  return QWidget::eventFilter(watched, event);
}

void CLinkPanel::SetState(int state) {
  const bool changed = state != state_;
  state_ = state;
  check_->setCheckState(state == 0 ? Qt::Unchecked : state == 1 ? Qt::Checked : Qt::PartiallyChecked);
  if (!changed) return;
  // State 0 keeps the fields enabled, so an address can be entered before the box is clicked to
  // make the link.
  const bool enable = state != 2;
  type_->setEnabled(enable);
  web_->setEnabled(enable);
  mail_->setEnabled(enable);
  tel_->setEnabled(enable);
  if (onTabTextChanged) onTabTextChanged(TabText());
  update();
}

void CLinkPanel::ShowLinkFields() {
  // An empty selection falls back to the first type. Setting the index emits currentIndexChanged
  // and enters this method once more, which ends there because the text is no longer empty.
  if (type_->currentText().isEmpty()) type_->setCurrentIndex(0);
  const QString t = type_->currentText();
  const QChar c = t.isEmpty() ? QChar() : t.at(0);
  parameter_->setEnabled(c == 'm');
  web_->setVisible(c == 'h');
  mail_->setVisible(c == 'm');
  tel_->setVisible(c == 't');
}

void CLinkPanel::LoadLinkPanel() {
  std::uint32_t mixed = 0;
  const std::uint32_t flags = editor_->GetSelectionAttributes(&mixed);
  SetState(LinkCheckState(flags, mixed));
  // Without a link the fields keep their contents, ready for a link the user may set next.
  if (state_ != 0) {
    const LinkFields f = SplitLinkAddress(editor_->Editor().LinkTarget());
    loading_ = true;
    type_->setCurrentIndex(type_->findText(QString::fromLatin1(f.type.c_str())));
    web_->setText(FromCp932(f.web));
    mail_->setText(FromCp932(f.mail));
    tel_->setText(FromCp932(f.tel));
    loading_ = false;
    webWhole_ = f.foreign;
    // This marks the fields as freshly loaded, so a mere focus loss does not rewrite the address.
    untouched_ = true;
  }
  ShowLinkFields();
  if (onColourAtCaret) onColourAtCaret(editor_->GetSelectionColour());
}

void CLinkPanel::ApplyLinkPanel() {
  // The panel writes a link only over link text, and only once the user
  // changed something: a loaded address (one of a scheme the panel has no
  // type for too) is kept as it is.
  if (state_ != 1 || untouched_) return;
  LinkFields f;
  f.type = type_->currentText().toStdString();
  f.web = FieldText(web_);
  f.mail = FieldText(mail_);
  f.tel = FieldText(tel_);
  f.foreign = webWhole_;
  const std::string address = BuildLinkAddress(f);
  // An edit that ends at the same address causes no write to the caption.
  if (address == editor_->Editor().LinkTarget()) return;
  // The length passed includes the terminating zero.
  editor_->SetEffect(CA_LINK, address.c_str(), static_cast<int>(address.size()) + 1);
}

void CLinkPanel::OnCheckClicked() {
  if (state_ != 0) {
    SetState(0);
    editor_->RemoveEffect(CA_LINK);
    return;
  }
  // A caption holds at most one link. The state is still 0 here, so the box stays unchecked after
  // the message.
  if (editor_->Editor().HasLinkElement()) {
    message_(kMsgOneLink, MB_ICONINFORMATION);
    return;
  }
  // Both the state and untouched_ must be set first, or ApplyLinkPanel would return without
  // writing.
  SetState(1);
  untouched_ = false;
  ApplyLinkPanel();
}

void CLinkPanel::OnFieldEdited(QLineEdit* field) {
  if (loading_) return;
  // The phone field keeps a fixed set of characters; the other two lose just double-byte ones.
  if (field == tel_) FilterLineEdit(field, FilterPhoneText);
  else FilterLineEdit(field, [](const std::string& t, int c) { return FilterEditText(t, c, kDropDoubleByte); });
  untouched_ = false;
  if (onEdited) onEdited();
}

void CLinkPanel::OnParameter() {
  // The dialog works on a parsed copy, so cancelling leaves the field and the link as they were.
  const std::string before = FieldText(mail_);
  MailtoFields fields = scriblet::ParseMailto(before);
  if (!mailDialog_ || !mailDialog_(this, fields)) return;
  const std::string after = scriblet::BuildMailto(fields);
  if (after == before) return;
  mail_->setText(FromCp932(after));
  // setText raises no textEdited, so the edit is reported by hand. This clears untouched_, without
  // which the next call would do nothing.
  OnFieldEdited(mail_);
  ApplyLinkPanel();
}

}  // namespace scriblet
