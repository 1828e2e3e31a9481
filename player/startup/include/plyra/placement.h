// Where the player's two windows (the main window and the phone panel) go at
// start, and the instance files through which running players find the
// newest other one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <platform/types.h>

namespace plyra {

struct WindowPair {
  RECT main{};
  RECT panel{};
};

// screens[0] is the primary screen (its available area).  With `newest`
// (the newest other player's windows) both windows take its positions moved
// 16 pixels right and down, wrapped within the primary screen (24 pixels
// less in height); otherwise the stored positions when both are non-empty,
// each moved onto the nearest screen when it lies off every screen;
// otherwise the main window centred on the primary screen with the panel
// beside it, on its right.  The sizes are the windows' own.
WindowPair PlaceWindows(int mainWidth, int mainHeight, int panelWidth, int panelHeight,
                        const std::optional<WindowPair>& newest, const RECT& storedMain, const RECT& storedPanel,
                        const std::vector<RECT>& screens);

// A rectangle moved (not resized, unless it is larger) onto the screen
// nearest to it when it overlaps none of the screens; kept as it is else.
RECT ClampOntoScreens(const RECT& r, const std::vector<RECT>& screens);

// One file per running player, "plyra-<pid>-<stamp>" in the user's runtime folder:
// its start stamp and its windows.  The player holds a lock on its file for
// as long as it runs; a file whose lock nobody holds is left over from a
// player that is gone and is removed by the next reader.
class InstanceFiles {
public:
  // `folder` empty: the user's runtime folder.
  explicit InstanceFiles(std::string folder = {});
  ~InstanceFiles();  // removes this player's file
  InstanceFiles(const InstanceFiles&) = delete;
  InstanceFiles& operator=(const InstanceFiles&) = delete;

  // Makes this player's file with its start stamp.  False when there is no
  // runtime folder (the player then cascades from nobody).
  bool Register();
  // Records this player's windows (at start and whenever they moved).
  void Update(const WindowPair& windows);
  // The windows of the running player that started last, other than this
  // one (only players that recorded their windows count).
  std::optional<WindowPair> NewestOther() const;
  std::uint64_t stamp() const { return stamp_; }

private:
  std::string folder_, path_;
  int fd_ = -1;
  std::uint64_t stamp_ = 0;
};

}  // namespace plyra
