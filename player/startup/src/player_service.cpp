/*
 * Carries out one service command by parsing its text and then calling the view in a fixed order.
 */
#include "plyra/player_service.h"

#include "plyra/command_line.h"

namespace plyra {

void RunServiceCommand(const std::string& text, PlayerCommandTarget& target) {
  const ServiceCommand cmd = ParseServiceCommand(text);
  switch (cmd.kind) {
    case ServiceCommand::OpenFile:
      if (!cmd.hasArgument) return;
      if (target.IsPlaying()) target.StopMovie(false);
      target.SetMovieFile(cmd.argument);
      // The result is not needed here, since the window comes to the top after a refusal too.
      target.LoadMovie();
      target.BringToTop();
      return;
    case ServiceCommand::PlayFile: {
      if (!cmd.hasArgument) return;
      target.StopMovie(false);
      target.Pause(500);
      target.SetMovieFile(cmd.argument);
      const bool loaded = target.LoadMovie();
      target.BringToTop();
      if (loaded) target.PostPlay();
      return;
    }
    case ServiceCommand::Stop: target.StopMovie(false); return;
    case ServiceCommand::Unknown: return;
  }
}

}  // namespace plyra
