/*
 * Moves the player's settings between the registry and PlayerSettings, and supplies its language
 * and texts. ReadPlayerSettings takes its values from a single read of the store and fills in
 * defaults, while each writer stores only its own part. The window rectangles travel as raw bytes
 * through rectFrom and bytesOf, which have to stay a matching pair.
 */
#include "plyra/player_settings.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <platform/codepage.h>

namespace plyra {
namespace {

RECT rectFrom(const std::optional<std::vector<std::uint8_t>>& b) {
  RECT r{};
  // Any other length leaves the rectangle all zero, which PlaceWindows treats as nothing stored.
  // The copy relies on RECT being 16 bytes.
  if (b && b->size() == 16) std::memcpy(&r, b->data(), 16);
  return r;
}

std::vector<std::uint8_t> bytesOf(const RECT& r) {
  std::vector<std::uint8_t> b(16);
  std::memcpy(b.data(), &r, 16);
  return b;
}

}  // namespace

PlayerSettings ReadPlayerSettings(const vy::Registry& store, const std::string& programFolder) {
  const auto snap = store.read();
  PlayerSettings s;
  if (auto v = snap.getString(kSettingsSection, "PrevReadDir")) s.prevReadDir = *v;
  if (auto v = snap.getDword(kSettingsSection, "AOutVolume")) s.outVolume = *v;
  // An empty name counts as absent. The default works with or without a trailing slash: "/opt/vy"
  // and "/opt/vy/" both give "/opt/vy/zelk.mpf".
  if (auto v = snap.getString(kSettingsSection, "ProfileName"); v && !v->empty())
    s.profileName = *v;
  else
    s.profileName = programFolder + (programFolder.empty() || programFolder.back() == '/' ? "" : "/") + "zelk.mpf";
  s.posMain = rectFrom(snap.getBinary(kSettingsSection, "PosMain"));
  s.posPanel = rectFrom(snap.getBinary(kSettingsSection, "PosPanel"));
  return s;
}

namespace {
void addPositions(vy::Registry::Changes& c, const PlayerSettings& s) {
  c.setBinary(kSettingsSection, "PosMain", bytesOf(s.posMain));
  c.setBinary(kSettingsSection, "PosPanel", bytesOf(s.posPanel));
}
}  // namespace

bool WriteExitSettings(vy::Registry& store, const PlayerSettings& s) {
  vy::Registry::Changes c;
  c.setDword(kSettingsSection, "AOutVolume", s.outVolume);
  addPositions(c, s);
  return store.apply(c);
}

bool WriteWindowPositions(vy::Registry& store, const PlayerSettings& s) {
  vy::Registry::Changes c;
  addPositions(c, s);
  return store.apply(c);
}

bool WriteReadFolder(vy::Registry& store, const std::string& folder) {
  return store.setString(kSettingsSection, "PrevReadDir", folder);
}

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  // For "/a.qvz" the text before the slash is empty, so the root is returned by name.
  if (slash != std::string::npos) return slash == 0 ? "/" : path.substr(0, slash);
  char buf[4096];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

std::string UserLocale() {
  // The first variable that is set and not empty decides, even if a later one names another
  // language.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  return {};
}

bool UseEnglish(std::optional<DWORD> englishFlag, const std::string& locale) {
  if (englishFlag.value_or(0) != 0) return true;
  // The character after "ja" has to end the language part, so "jam" is not taken for Japanese.
  const bool japanese = locale.size() >= 2 && locale.compare(0, 2, "ja") == 0 &&
                        (locale.size() == 2 || locale[2] == '_' || locale[2] == '.' || locale[2] == '@');
  return !japanese;
}

std::string ApplicationTitle(bool english) {
  return english ? std::string("Quvio Player Lite") : vy::utf8ToCp932("Quvioプレーヤ Lite");
}

std::string AboutCaption(bool english, const std::string& title) {
  // The title is expected in CP932 already, as ApplicationTitle returns it, so only the added text
  // is converted.
  return english ? "About... " + title : title + vy::utf8ToCp932(" について");
}

std::string VersionText() {
  // The program's file version.
  constexpr int kVersion[4] = {1, 4, 0, 3};
  char text[64];
  std::snprintf(text, sizeof text, "ver. %d.%d.%d.%d", kVersion[0], kVersion[1], kVersion[2], kVersion[3]);
  return text;
}

}  // namespace plyra
