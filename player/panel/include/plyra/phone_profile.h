// Phone profiles (.mpf): what a phone model shows — its name, screen, skin,
// caption cells and the sound formats it plays.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "brimlet/text_form.h"

namespace vy {
class PrivateProfile;
}

namespace plyra {

// One sound format a model plays: kilobits per second, Hz, channels.
struct AudioModeEntry {
  int kbps = 0, hz = 0, channels = 0;
  bool operator==(const AudioModeEntry&) const = default;
};

// The caption renderer's cell geometry.
using ::TEXTFORM;

// Sizes and places in a profile are kept within this many pixels.
constexpr int kProfileMaxPixels = 4096;
// The 100 audio-mode keys Mode00..Mode99.
constexpr int kAudioModeKeys = 100;
// The information panel's model name holds at most 63 bytes.
constexpr int kDescriptionBytes = 64;

struct PhoneProfile {
  bool found = false;                          // the file could be read
  std::string folder;                          // the profile's folder (paths are relative to it)
  std::string description;                     // CP932, "(unknown)" by default
  int rotation = 1;                            // 0 none, 1 clockwise, else counter-clockwise
  long maxContentSize = 0x3c000;               // bytes
  std::string skinFile;                        // absolute path, empty without a skin
  std::optional<int> imageWidth, imageHeight;  // absent: the skin's own size
  std::string linkImage;                       // absolute path, empty for the built-in picture
  bool clipRegion = false;
  int lcdWidth = 144, lcdHeight = 176;
  std::optional<int> lcdPosX, lcdPosY;  // absent: centred in the skin
  int pictHeight = 20, consoleHeight = 21, telopHeight = 35;
  std::vector<AudioModeEntry> audioModes;  // never empty: the built-in list when none is named
  TEXTFORM textForm;
  std::string fontName;       // CP932, "ＭＳ ゴシック" by default
  std::string imageFontFile;  // absolute path, empty for none
  bool animate = false;
};

// Reads a profile; a file that does not exist gives every default.
PhoneProfile ReadPhoneProfile(const std::string& path);
// The same from parsed text whose relative paths start in `folder`.
PhoneProfile ReadPhoneProfile(const vy::PrivateProfile& ini, const std::string& folder);

// The models' sound formats when a profile names none.
const std::vector<AudioModeEntry>& BuiltInAudioModes();
// True when the profile's list holds this format exactly.
bool PlaysAudioMode(const PhoneProfile& profile, int kbps, int hz, int channels);

// A text value as far as its first ';' or TAB.
std::string CutAtCommentOrTab(const std::string& value);
// A profile path made absolute against the profile's folder; '\' separates
// folders as '/' does (CP932 trail bytes stay as they are); trailing blanks
// are dropped.  Empty stays empty.
std::string ProfilePath(const std::string& folder, const std::string& value);

// The profile the player starts with: the remembered one when that file can
// be read, else "zelk.mpf" in the program's folder.
std::string StartProfilePath(const std::string& remembered, const std::string& programFolder);
// True when a file named "*.mpf" (in any case) lies in the folder: only then
// does the player offer to open another profile.
bool FolderHasPhoneProfiles(const std::string& folder);

}  // namespace plyra
