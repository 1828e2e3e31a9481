// The program around the dialog: numbering of running instances and the
// cascade placement of a new one, the stored window position, the About
// box's version text and starting the player on a finished movie.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/types.h"

namespace kobalt {

// ---- instances
// Each running converter holds a lock file "instance-<n>.lock" in a private
// folder under $XDG_RUNTIME_DIR and keeps its window rectangle in it, so a
// new instance finds the highest-numbered one without looking at other
// programs' windows.
class InstanceRegistry {
public:
  // folder: where the lock files live; empty picks $XDG_RUNTIME_DIR/kobalt
  // (or a private folder of this user under the temporary folder).
  explicit InstanceRegistry(std::string folder = {});
  ~InstanceRegistry();
  InstanceRegistry(const InstanceRegistry&) = delete;
  InstanceRegistry& operator=(const InstanceRegistry&) = delete;

  // Takes the number after the highest one held by a running instance (the
  // first gets 1).  `other` receives that instance's rectangle when one runs.
  int acquire(std::optional<RECT>* other = nullptr);
  int number() const { return number_; }
  // Records this instance's window rectangle for later instances.
  void publish(const RECT& r);
  void release();
  const std::string& folder() const { return folder_; }

private:
  std::string folder_;
  int number_ = 0;
  int fd_ = -1;
};

// The folder the instance locks go to by default.
std::string defaultInstanceFolder();

// ---- placement
// The top-left corner of a new instance cascaded from another's rectangle on
// a desktop.
POINT cascadeFrom(const RECT& other, const RECT& desktop);
// A window rectangle moved (size kept) so that it lies on one of the screens:
// unchanged when its title bar area is visible on one, else moved onto the
// screen nearest to it and inside it.
RECT clampOntoScreens(const RECT& r, const std::vector<RECT>& screens);
// Where the dialog goes: cascaded from another instance, else the stored
// rectangle; nothing when neither applies (the toolkit places it).
std::optional<POINT> placeDialog(const std::optional<RECT>& otherInstance, const RECT& desktop,
                                 const std::optional<RECT>& stored);

std::optional<RECT> readWindowPos(const vy::Registry& reg);
// The window position, saved with the settings in one change of the file.
void addWindowPos(vy::Registry::Changes& c, const RECT& r);

// ---- About box
// "ver. a.b.c.d" of the build.
std::string versionText();

// ---- player launch
// Starting programs, so tests can stand in for it.
class ProcessLauncher {
public:
  virtual ~ProcessLauncher() = default;
  // Starts argv[0] (a path, or a name looked up in PATH when search is set)
  // with the arguments; false when it could not be started.
  virtual bool spawn(const std::vector<std::string>& argv, bool search, int* pid) = 0;
  // The exit status once it has ended within timeoutMs, else nothing.
  virtual std::optional<int> waitExit(int pid, DWORD timeoutMs) = 0;
  virtual bool isExecutable(const std::string& path) = 0;
};

// posix_spawn with no shell; children are reaped.
class PosixLauncher : public ProcessLauncher {
public:
  ~PosixLauncher() override;
  bool spawn(const std::vector<std::string>& argv, bool search, int* pid) override;
  std::optional<int> waitExit(int pid, DWORD timeoutMs) override;
  bool isExecutable(const std::string& path) override;
  void reap();

private:
  std::vector<int> children_;
};

enum class LaunchResult { NothingToDo, Player, Opener, NotFound };

// Starts the player from the program folder on the movie, or with no player
// there the desktop's opener (xdg-open); NotFound means the caller shows the
// player-not-found box.
LaunchResult launchPlayer(ProcessLauncher& launcher, const std::string& programFolder,
                          const std::string& movie);

}  // namespace kobalt
