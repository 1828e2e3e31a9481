/*
 * Turns the core's property rows into read-only line edits, each named by its control id in
 * decimal so that field() can find it again.
 */
#include "movie_info_dialog.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <platform/codepage.h>

namespace plyra {

namespace {
QString text(const std::string& cp932) { return QString::fromStdString(vy::cp932ToUtf8(cp932)); }
}  // namespace

CMovieInfoDlg::CMovieInfoDlg(const MovieFileInfo& info, bool english, QWidget* parent) : QDialog(parent) {
  setWindowTitle(text(PropertyDialogCaption(english)));
  auto* form = new QFormLayout;
  for (const PropertyRow& row : PropertyLines(info, english)) {
    auto* edit = new QLineEdit(text(row.text));
    edit->setReadOnly(true);
    edit->setObjectName(QString::number(row.control));
    edit->setMinimumWidth(320);
    // Puts the cursor at the start, so a text wider than the field shows its beginning.
    edit->setCursorPosition(0);
    form->addRow(text(row.label), edit);
  }
  auto* close = new QPushButton(text(PropertyCloseLabel(english)));
  close->setObjectName(QString::number(IDC_PROPERTY_CLOSE));
  close->setDefault(true);
  connect(close, &QPushButton::clicked, this, &QDialog::accept);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(close);
  auto* top = new QVBoxLayout(this);
  // The edits were made without a parent; adding the form to the dialog's layout makes them its
  // children, which findChild in field() relies on.
  top->addLayout(form);
  top->addLayout(buttons);
}

QLineEdit* CMovieInfoDlg::field(int control) const { return findChild<QLineEdit*>(QString::number(control)); }

}  // namespace plyra
