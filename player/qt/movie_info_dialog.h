// The property dialog "QVZ File Property": thin widgets over the property
// rows of the core (read-only fields, a Close button).
#pragma once

#include <QDialog>

#include "plyra/movie_info.h"

class QLineEdit;

namespace plyra {

// Control ids of the dialog's fields are their object names ("1023" ...).
constexpr int IDC_PROPERTY_CLOSE = 1029;

class CMovieInfoDlg : public QDialog {
public:
  CMovieInfoDlg(const MovieFileInfo& info, bool english, QWidget* parent = nullptr);
  // The field of a control id, or null.
  QLineEdit* field(int control) const;
};

}  // namespace plyra
