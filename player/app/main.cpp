// plyra: the player.  Its command line is "/play PATH" (open and play) or a
// path alone, quoted or not (open); other programs drive it through the
// service "qvzPreview".
#include <QApplication>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include <platform/codepage.h>
#include <platform/registry.h>
#include <platform_qt/qt_platform.h>
#include <plyra/command_line.h>
#include <plyra/placement.h>
#include <plyra/player_settings.h>
#include <plyra/texts.h>

#include "mobile_panel.h"
#include "player_frame.h"

namespace {

std::string programFolder() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : exe.parent_path().string();
}

}  // namespace

int main(int argc, char** argv) {
  // The sound library would otherwise take SIGTERM and SIGINT for itself,
  // and the player would not end when told to.
  setenv("SDL_NO_SIGNAL_HANDLERS", "1", 0);
  // The command line as one text, before Qt takes its own options out.
  const plyra::CommandLine line = plyra::ParseCommandLine(plyra::JoinArguments(argc, argv));
  QApplication app(argc, argv);
  vy::installQtMessageBoxPresenter();

  vy::Registry store;
  const bool english = plyra::UseEnglish(store.getDword("", "English"), plyra::UserLocale());
  plyra::SetEnglish(english);
  const std::string title = plyra::ApplicationTitle(english);
  plyra::PlayerSettings settings = plyra::ReadPlayerSettings(store, programFolder());

  plyra::PlayerFrame frame(title, settings, programFolder());
  if (!line.file.empty()) frame.SetMovieFile(line.file);
  frame.StartService();
  if (!frame.movieFile().empty()) {
    plyra::WriteReadFolder(store, plyra::FolderOf(frame.movieFile()));
  }
  plyra::InstanceFiles instances;
  instances.Register();
  frame.PlaceAtStart(&instances);
  frame.show();
  frame.panel().show();
  if (!frame.movieFile().empty() && frame.LoadMovie() && line.play) frame.PlayMovie();
  return app.exec();
}
