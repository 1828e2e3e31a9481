// scriblet: the caption editor.  Its command line names a project to open
// ("/q" and "-q" are taken and change nothing); other programs ask it to
// open projects through the service "qvzTelop".
#include <QApplication>

#include <stdlib.h>

#include <platform/registry.h>
#include <platform_qt/qt_platform.h>
#include <plyra/player_settings.h>

#include "main_frame.h"
#include "scriblet/caption_editor.h"

int main(int argc, char** argv) {
  // The sound library would otherwise take SIGTERM and SIGINT for itself.
  setenv("SDL_NO_SIGNAL_HANDLERS", "1", 0);
  std::vector<std::string> args(argv + 1, argv + argc);
  QApplication app(argc, argv);
  vy::installQtMessageBoxPresenter();

  vy::Registry store;
  vy::Registry machine(vy::Registry::machinePath());
  const scriblet::EditorSettings settings = scriblet::ReadEditorSettings(store, &machine, plyra::UserLocale());
  scriblet::SetEnglishTexts(settings.english);
  std::unique_ptr<scriblet::CMainFrame> frame = scriblet::StartEditor(args, store, settings);
  if (!frame) return 1;
  frame->show();
  return app.exec();
}
