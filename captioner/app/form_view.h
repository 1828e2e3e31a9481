// CSublinoFView: the caption editor's form.  The widgets show what the
// FormController decides and hand it the user's actions; every control's
// object name is its control id ("1001" the timeline, "1043" the caption
// text editor, ...).
#pragma once

#include <QFont>
#include <QFrame>
#include <QImage>
#include <QSlider>
#include <QWidget>

#include <array>
#include <memory>
#include <vector>

#include "scriblet/form_controller.h"

class QLabel;
class QLineEdit;
class QListWidget;
class QProgressBar;
class QPushButton;
class QTabWidget;
class QTimer;

namespace scriblet {

class CCaptionEdit;
class CLinkPanel;
class CSublinoDoc;

// A pane that shows the document's picture at a time, fitted into itself.
class PicturePane : public QWidget {
public:
  PicturePane(CSublinoDoc& doc, QWidget* parent);
  void SetTime(int t);  // < 0: blank
  int Time() const { return time_; }
  // The picture drawn (for tests and screenshots).
  QImage Picture() const { return image_; }

protected:
  void paintEvent(QPaintEvent*) override;

private:
  CSublinoDoc& doc_;
  int time_ = -1;
  int converted_ = -2;  // the picture time the buffer holds
  QImage image_;
};

// The timeline: a slider that shows a valid In/Out span as a band.
class TimelineSlider : public QSlider {
public:
  explicit TimelineSlider(QWidget* parent);
  void SetSpan(int in, int out);  // -1, -1: none
  int SpanIn() const { return in_; }
  int SpanOut() const { return out_; }

protected:
  void paintEvent(QPaintEvent* e) override;

private:
  int in_ = -1, out_ = -1;
};

// The colour button: the text colour square in front of the background one.
class ColourButton : public QWidget {
public:
  explicit ColourButton(QWidget* parent);
  void SetColours(Colour text, Colour background);
  std::function<void(bool background)> onClicked;

protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;

private:
  QRect textSquare() const;
  QRect backgroundSquare() const;
  Colour text_ = 0xFFFFFF, background_ = 0;
  int pressed_ = -1;  // 0 text, 1 background
};

class CSublinoFView : public QWidget, public FormView {
public:
  CSublinoFView(CSublinoDoc& doc, FormServices& services, bool english, QWidget* parent = nullptr);
  ~CSublinoFView() override;

  FormController& Form() { return *form_; }
  CCaptionEdit* Editor() const { return editor_; }
  CLinkPanel* LinkPanel() const { return link_; }
  // Cut, Copy and Paste of the Edit menu go to the control with the focus.
  void EditCommand(int id);

  // ---- FormView ----
  void LoadEditor(const CCaptionText& caption) override;
  const CCaptionText& EditorCaption() override;
  void CommitEditor() override;
  void SetEditorColours(Colour text, Colour background) override;
  void SetEditorTextColour(Colour text) override;
  void LoadLinkPanel() override;
  void ShowTimeFields(int group, const TimeFields& fields) override;
  void SetSeparators(bool hundredths) override;
  void SetSliderRange(int length) override;
  void ShowPosition(int t, const std::string& text) override;
  void SetSelection(int in, int out) override;
  void ShowThumb(int group, int t) override;
  void RefreshList(int count) override;
  int ListSelection() override;
  void SelectListEntry(int index) override;
  void SetListBackground(Colour background) override;
  void SetButtons(const FormButtons& b) override;
  void ShowColours(Colour text, Colour background) override;
  void SetPlaying(bool playing) override;
  void EnableForm(bool on) override;
  void ShowPanes(bool pictures) override;
  CProgressSink* Progress() override;

protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  class ListDelegate;
  class BarSink;
  QPushButton* button(int id, const QString& text, const QRect& r);
  QLabel* label(int id, const QString& text, const QRect& r);
  void buildTimeGroup(int group, int x, int y);
  void fieldEdited(int group, int index);
  void measure();

  CSublinoDoc& doc_;
  FormServices& services_;
  bool english_;
  std::unique_ptr<FormController> form_;
  std::unique_ptr<BarSink> progress_;
  PicturePane* preview_ = nullptr;
  PicturePane* thumbs_[2] = {nullptr, nullptr};
  QFrame* frames_[3] = {nullptr, nullptr, nullptr};
  TimelineSlider* slider_ = nullptr;
  QLineEdit* position_ = nullptr;
  std::array<QLineEdit*, 4> fields_[2] = {};
  QLabel* lastSeparators_[2] = {nullptr, nullptr};
  QListWidget* list_ = nullptr;
  CCaptionEdit* editor_ = nullptr;
  CCaptionEdit* hiddenEditor_ = nullptr;
  CLinkPanel* link_ = nullptr;
  QTabWidget* tabs_ = nullptr;
  ColourButton* colour_ = nullptr;
  QProgressBar* progressBar_ = nullptr;
  QTimer* timer_ = nullptr;
  QPushButton *play_ = nullptr, *pause_ = nullptr;
  bool showing_ = false;  // the form itself sets the controls
  int typing_ = -1;       // the time group the user is typing in
  Colour listBackground_ = 0;
  QFont captionFont_;
  int stillW_ = 44, stillH_ = 36;
  int columnX_[3] = {4, 78, 152};  // the list's IN, OUT and CAPTION columns
};

}  // namespace scriblet
