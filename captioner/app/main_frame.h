// CMainFrame: the caption editor's fixed-size main window with its menus,
// the project document, the form, the command service "qvzTelop", the
// settings dialog and the About box.
#pragma once

#include <QDialog>
#include <QMainWindow>

#include <memory>
#include <string>
#include <vector>

#include <platform/registry.h>
#include <platform_qt/qt_platform.h>

#include "scriblet/document.h"
#include "scriblet/editor_settings.h"
#include "scriblet/form_controller.h"
#include "scriblet/telop_service.h"

class QAction;
class QCheckBox;
class QMenu;
class QRadioButton;

namespace scriblet {

class CSublinoFView;

// The dialogs, message boxes and the player launch of the program.
class AppServices : public FormServices {
public:
  AppServices(bool english, TelopService* service);
  void SetParent(QWidget* parent, HWND owner) { parent_ = parent, owner_ = owner; }
  void SetFileSave(std::function<void()> f) { fileSave_ = std::move(f); }

  int Message(int id, unsigned style) override;
  int MessageText(const std::string& text, unsigned style) override;
  std::string OpenMovieName(const std::string& initial) override;
  std::string OutputName(bool withMovie) override;
  std::string ProjectName(bool save, const std::string& current) override;
  bool ChooseColour(Colour& colour) override;
  void FileSave() override;
  unsigned Tick() override;
  std::string ProgramFolder() override;
  bool English() override { return english_; }
  bool Launch(const std::string& program, const std::vector<std::string>& args) override;

private:
  bool english_;
  TelopService* service_;
  QWidget* parent_ = nullptr;
  HWND owner_ = nullptr;
  std::function<void()> fileSave_;
};

// Dialog 150.
class SettingsDialog : public QDialog {
public:
  SettingsDialog(bool english, bool transtags, int timeScale, bool exSetting, QWidget* parent);
  bool Transtags() const;
  int TimeScale() const;

private:
  QRadioButton* frames_;
  QRadioButton* hundredths_;
  QCheckBox* expand_;
};

class CMainFrame : public QMainWindow {
public:
  // services: null for the program's own dialogs (tests give scripted ones).
  CMainFrame(const EditorSettings& settings, vy::Registry& store, FormServices* services = nullptr);
  ~CMainFrame() override;

  // Serves "qvzTelop"; false (and the editor runs without it) when taken.
  bool StartService();
  bool serving() const { return service_.running(); }

  // The framework's File commands; false when the user cancelled or the
  // command failed.
  bool FileNew();
  bool OpenProject(const std::string& path);
  bool FileOpen();
  bool FileSave();
  bool FileSaveAs();
  // Asks to save a changed project; false: cancelled.
  bool SaveModified();
  void RunSettings();
  void About();
  void Command(int id);

  CSublinoDoc& Doc() { return *doc_; }
  CSublinoFView& View() { return *view_; }
  FormServices& Services() { return *services_; }
  TelopService& Service() { return service_; }
  const EditorSettings& Settings() const { return settings_; }
  // The menu item of a command id.
  QAction* Action(int id) const;

protected:
  void closeEvent(QCloseEvent* e) override;

private:
  void buildMenus();
  void updateTitle();
  void updateRecent();
  void onUpdate(int hint, void* record);

  EditorSettings settings_;
  vy::Registry& store_;
  TelopService service_;
  std::unique_ptr<AppServices> own_;
  FormServices* services_;
  vy::QtMessageTarget owner_;
  std::unique_ptr<CSublinoDoc> doc_;
  CSublinoFView* view_ = nullptr;
  QMenu* recent_ = nullptr;
  std::vector<QAction*> actions_;
};

// The start-up: the frame with an empty project, then the project named
// on the command line; null when that project cannot be opened (the
// program then ends).
std::unique_ptr<CMainFrame> StartEditor(const std::vector<std::string>& args, vy::Registry& store,
                                        const EditorSettings& settings, FormServices* services = nullptr,
                                        bool startService = true);

}  // namespace scriblet
