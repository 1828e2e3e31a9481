#include "scriblet/preview_client.h"

#include <filesystem>

#include "scriblet/document.h"
#include "scriblet/movie_import.h"

namespace scriblet {

bool PreviewClient::Connect(const std::string& service, const std::string& topic) {
  return client_.Connect(service, topic);
}

bool PreviewClient::Execute(const std::string& command, unsigned timeoutMs) {
  return client_.Execute(command, timeoutMs) == vy::kCommandAck;
}

std::string PlayFileCommand(const std::string& path) {
  if (path.find_first_of("\")") != std::string::npos) return {};
  return "PlayFile(\"" + path + "\")";
}

PreviewOutcome RunPreview(CSublinoDoc& doc, PlayerLauncher& launcher, const std::string& programFolder,
                          const PreviewHost& host, const std::string& service) {
  // The player runs in a folder of its own: it is given the full path.
  std::error_code ec;
  const std::filesystem::path full = std::filesystem::absolute(doc.PreviewPath(), ec);
  const std::string path = ec ? doc.PreviewPath() : full.lexically_normal().string();
  const std::string play = PlayFileCommand(path);
  if (play.empty()) {
    if (host.badPath) host.badPath(path);
    return PreviewOutcome::Refused;
  }
  PreviewClient client;
  const bool connected = client.Connect(service);
  // The player lets go of a preview it may be playing before the file is
  // written again.
  if (connected) client.Execute("Stop()");
  if (doc.WriteMovieWithCaptions(path) < 0) {
    if (host.message) host.message(kMsgSaveFailed);
    return PreviewOutcome::WriteFailed;
  }
  if (connected) {
    // A player that did not answer Stop() in time is not asked again.
    if (client.connected()) client.Execute(play);
    return PreviewOutcome::Played;
  }
  std::string folder = programFolder;
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return launcher.Launch(folder + "plyra", {"/play", path}) ? PreviewOutcome::Started : PreviewOutcome::LaunchFailed;
}

}  // namespace scriblet
