// The player's settings in the registry store (section "VyPrev", the
// language flag "English" at the root) and its language.
#pragma once

#include <optional>
#include <string>

#include <platform/registry.h>
#include <platform/types.h>

#include "plyra/keep_volume.h"

namespace plyra {

constexpr const char* kSettingsSection = "VyPrev";

struct PlayerSettings {
  std::string prevReadDir;  // empty: none remembered
  DWORD outVolume = kKeepVolume;
  std::string profileName;  // the program folder's "zelk.mpf" when absent
  RECT posMain{};           // empty: none stored
  RECT posPanel{};
};

// Reads the values; absent or malformed ones take the defaults.
PlayerSettings ReadPlayerSettings(const vy::Registry& store, const std::string& programFolder);
// Writes what the player writes at exit: AOutVolume, PosMain, PosPanel.
bool WriteExitSettings(vy::Registry& store, const PlayerSettings& s);
// Writes the windows' places alone (PosMain, PosPanel), as they move.
bool WriteWindowPositions(vy::Registry& store, const PlayerSettings& s);
// Remembers the folder a movie was opened from.
bool WriteReadFolder(vy::Registry& store, const std::string& folder);
// The folder part of a path (text before its last '/'), or the current
// folder when it has none.
std::string FolderOf(const std::string& path);

// English unless the user's language is Japanese and the flag is 0.
// `locale` is a locale name such as "ja_JP.UTF-8" (empty: from LC_ALL,
// LC_MESSAGES, LANG).
bool UseEnglish(std::optional<DWORD> englishFlag, const std::string& locale);
std::string UserLocale();

// The application title (string 39).
std::string ApplicationTitle(bool english);
// The About box's caption (string 5 with the title) and version line.
std::string AboutCaption(bool english, const std::string& title);
std::string VersionText();

}  // namespace plyra
