// The preview: the editor writes its movie with captions beside the project
// and has the player play it, through the player's service "qvzPreview" or,
// when no player answers, by starting the player with "/play PATH".
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <platform/command_service.h>

namespace scriblet {

class CSublinoDoc;

constexpr const char* kPreviewService = "qvzPreview";
constexpr unsigned kPreviewTimeoutMs = 1000;

// Starts a program with an argument list, never through a shell.
class PlayerLauncher {
public:
  virtual ~PlayerLauncher() = default;
  virtual bool Launch(const std::string& program, const std::vector<std::string>& args) = 0;
};

// One conversation with the player's service, on the caller's thread: every
// call returns within the time-out.
class PreviewClient {
public:
  // False at once when no player serves the name.
  bool Connect(const std::string& service = kPreviewService, const std::string& topic = "System");
  bool connected() const { return client_.connected(); }
  // True when the player took the command; false when not connected or no
  // reply came within the time-out.
  bool Execute(const std::string& command, unsigned timeoutMs = kPreviewTimeoutMs);
  void Disconnect() { client_.Disconnect(); }

private:
  vy::CommandClient client_;
};

// The PlayFile command for a path; empty when the path holds a double quote
// or a closing parenthesis, which the command cannot carry.
std::string PlayFileCommand(const std::string& path);

enum class PreviewOutcome { Played, Started, Refused, WriteFailed, LaunchFailed };

struct PreviewHost {
  std::function<void(int id)> message;                   // a message box by string id
  std::function<void(const std::string& path)> badPath;  // the preview path cannot be sent
};

// Steps after the edit is settled and the project saved: stop the player's
// movie, write the preview movie (the project's path with ".tmp"), and play
// it in the player, or start the player from `programFolder`.
PreviewOutcome RunPreview(CSublinoDoc& doc, PlayerLauncher& launcher, const std::string& programFolder,
                          const PreviewHost& host, const std::string& service = kPreviewService);

}  // namespace scriblet
