// The converter's main dialog: thin widgets over the dialog logic.
#pragma once

#include <QDialog>
#include <QPointer>

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "kobalt/dialog.h"
#include "kobalt/movie_import.h"
#include "kobalt/shell.h"
#include "platform_qt/qt_platform.h"

class QAction;
class QButtonGroup;
class QLabel;
class QLineEdit;
class QMenuBar;
class QProgressBar;
class QPushButton;
class QSlider;
class QTimer;
class QWidget;

namespace kobalt {

QString fromCp932(const std::string& cp932);

// The progress dialog of the QuickTime import (caption "QuickTimeファイルの処理中").
class ImportProgressDialog : public QDialog, public ImportProgressUi {
public:
  explicit ImportProgressDialog(QWidget* mainDialog);
  void show() override;
  void hide() override;
  void setProgress(int pos) override;
  bool pumpAndCheckCancel() override;
  int messageBox(const std::string& text, const std::string& caption, unsigned flags) override;
  bool cancelled() const { return cancel_; }

protected:
  void closeEvent(QCloseEvent* e) override;
  void reject() override;

private:
  QWidget* main_;
  QProgressBar* bar_;
  bool cancel_ = false;
};

class AboutDialog : public QDialog {
public:
  explicit AboutDialog(QWidget* parent);
};

class MainDialog : public QDialog, public DialogView {
public:
  // jobs: the conversion jobs; importer: null uses the GStreamer exporter
  // with this dialog's progress dialog.
  MainDialog(vy::Registry& reg, JobFactory& jobs, MovieImporter* importer = nullptr,
             InstanceRegistry* instances = nullptr);
  ~MainDialog() override;

  ConverterDialog& logic() { return *logic_; }
  HWND window() { return target_.get(); }
  ImportProgressDialog* importProgress() { return progress_; }
  QWidget* control(int id) const;
  QAction* menuItem(int id) const;
  QMenuBar* menuBar() const { return menu_; }
  int instanceNumber() const { return instanceNo_; }

  // Test hooks: stand-ins for the file dialogs and the launcher.
  std::function<bool(bool save, std::string& chosen)> fileDialogHook;
  ProcessLauncher* launcher = nullptr;

  // DialogView
  void enableControl(int id, bool on) override;
  void setChecked(int id, bool on) override;
  bool isChecked(int id) override;
  void enableMenuItem(int id, bool on) override;
  void checkMenuItem(int id, bool on) override;
  bool isMenuItemChecked(int id) override;
  std::string editText(int id) override;
  void setEditText(int id, const std::string& text) override;
  void setStatusText(const std::string& cp932) override;
  void setTrackbarRange(int lo, int hi) override;
  void setTrackbarPos(int pos) override;
  int trackbarPos() override;
  void setProgressRange(int lo, int hi) override;
  void setProgressPos(int pos) override;
  void setFocus(int id) override;
  void acceptDrops(bool on) override;
  void setIndicators(bool videoLit, bool audioLit) override;
  int messageBox(const std::string& text, const std::string& caption, unsigned flags) override;
  bool openFileDialog(const std::string& title, const std::string& filter, std::string& startDir,
                      int& filterIdx, std::string& chosen) override;
  bool saveFileDialog(const std::string& title, const std::string& filter,
                      const std::string& initial, const std::string& startDir,
                      std::string& chosen) override;
  bool pumpUntil(const std::function<bool()>& pred, DWORD timeoutMs) override;
  void endDialog() override;
  void bringToFront() override;
  void showAbout() override;
  void launchPlayer(const std::string& output) override;

protected:
  void closeEvent(QCloseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void reject() override;
  void accept() override;
  void dragEnterEvent(QDragEnterEvent* e) override;
  void dropEvent(QDropEvent* e) override;
  void moveEvent(QMoveEvent* e) override;
  bool eventFilter(QObject* o, QEvent* e) override;

private:
  void build();
  void place();
  void saveOnDestroy();
  QAction* addItem(QMenu* m, int id, const char* text, bool checkable = false);
  void applyMenuChecks();
  void command(int id);

  vy::Registry& reg_;
  std::unique_ptr<vy::QtMessageTarget> target_;
  std::unique_ptr<QuickTimeImport> ownImporter_;
  std::unique_ptr<ConverterDialog> logic_;
  std::unique_ptr<InstanceRegistry> ownInstances_;
  InstanceRegistry* instances_ = nullptr;
  int instanceNo_ = 0;
  PosixLauncher posixLauncher_;

  std::map<int, QWidget*> controls_;
  std::map<int, QAction*> items_;
  std::map<int, bool> menuChecks_;
  QMenuBar* menu_ = nullptr;
  QButtonGroup* useGroup_ = nullptr;
  QButtonGroup* sizeGroup_ = nullptr;
  QLineEdit* input_ = nullptr;
  QLineEdit* output_ = nullptr;
  QLabel* status_ = nullptr;
  QSlider* quality_ = nullptr;
  QProgressBar* progress_bar_ = nullptr;
  QLabel* indV_ = nullptr;
  QLabel* indA_ = nullptr;
  QTimer* timer_ = nullptr;
  ImportProgressDialog* progress_ = nullptr;
  bool drops_ = true;
  bool saved_ = false;
  bool ending_ = false;
};

}  // namespace kobalt
