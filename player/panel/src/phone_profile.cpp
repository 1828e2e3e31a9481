/*
 * Reads a phone profile's keys into a PhoneProfile, replacing unusable values by defaults or
 * limits, so that a bad profile gives a usable result instead of an error. The path overload loads
 * the file and works out its folder, then the other overload fills the fields through the small
 * helpers at the top. Text values are cut at a comment first and, where they name files, then
 * resolved by ProfilePath. The remaining functions answer which profile to start with and whether
 * a folder holds one.
 */
#include "plyra/phone_profile.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <platform/codepage.h>
#include <platform/private_profile.h>

namespace plyra {

namespace {

// A size: negative values take the default, others stay within 1..4096.
int sizeValue(const vy::PrivateProfile& ini, const char* sec, const char* key, int def) {
  long v = ini.getInt(sec, key, def);
  if (v < 0) return def;
  return static_cast<int>(std::clamp<long>(v, 1, kProfileMaxPixels));
}

// A place or a strip height: negative values take the default, others stay
// within 0..4096.
int offsetValue(const vy::PrivateProfile& ini, const char* sec, const char* key, int def) {
  long v = ini.getInt(sec, key, def);
  if (v < 0) return def;
  return static_cast<int>(std::min<long>(v, kProfileMaxPixels));
}

// The key is looked up before it is read, so an unset key and a negative value both stay absent
// and the caller can fall back on the skin's own size. A 0 becomes 1.
std::optional<int> optionalSize(const vy::PrivateProfile& ini, const char* sec, const char* key) {
  if (!ini.value(sec, key)) return std::nullopt;
  long v = ini.getInt(sec, key, -1);
  if (v < 0) return std::nullopt;
  return static_cast<int>(std::clamp<long>(v, 1, kProfileMaxPixels));
}

// Here 0 stays 0, a real place at the skin's edge and not a request for centring.
std::optional<int> optionalOffset(const vy::PrivateProfile& ini, const char* sec, const char* key) {
  if (!ini.value(sec, key)) return std::nullopt;
  long v = ini.getInt(sec, key, -1);
  if (v < 0) return std::nullopt;
  return static_cast<int>(std::min<long>(v, kProfileMaxPixels));
}

// Negative values are kept, since a Rotation of -1 means counter-clockwise.
int flagValue(const vy::PrivateProfile& ini, const char* sec, const char* key, int def) {
  return static_cast<int>(std::clamp<long>(ini.getInt(sec, key, def), -kProfileMaxPixels, kProfileMaxPixels));
}

// atoi: blanks, an optional sign, digits.
int leadingInt(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  long n = 0;
  // The limit is tested before each digit is added, so n ends at 999999999 at most and fits an
  // int. Further digits are dropped: 12345678901 gives 123456789.
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9' && n < 100000000; ++i) n = n * 10 + (s[i] - '0');
  return static_cast<int>(negative ? -n : n);
}

// Keeps whole CP932 characters within `bytes` bytes.
std::string cutBytes(const std::string& s, size_t bytes) {
  size_t i = 0;
  while (i < s.size()) {
    size_t n = vy::cp932CharLength(s, i);
    // A two-byte character at offset 62 would end at 64, beyond a limit of 63, so it is left out
    // whole.
    if (i + n > bytes) break;
    i += n;
  }
  return s.substr(0, i);
}

std::vector<AudioModeEntry> readAudioModes(const vy::PrivateProfile& ini) {
  std::vector<AudioModeEntry> modes;
  // Kept across the keys, so an entry inherits the numbers it leaves off: after 16,16000,1 the
  // value 24 alone gives 24,16000,1.
  AudioModeEntry last;
  for (int i = 0; i < kAudioModeKeys; ++i) {
    char key[8];
    std::snprintf(key, sizeof key, "Mode%02d", i);
    std::string v = ini.getString("AudioMode", key, "");
    // The first key without a value ends the list, even if higher-numbered ones follow.
    if (v.empty()) break;
    int* fields[3] = {&last.kbps, &last.hz, &last.channels};
    size_t pos = 0;
    // A number left blank between commas is read as 0 and not inherited: 32,,2 gives 0 Hz. pos may
    // equal the size, so a trailing comma counts as such a blank too.
    for (int f = 0; f < 3 && pos <= v.size(); ++f) {
      size_t comma = v.find(',', pos);
      std::string piece = v.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
      *fields[f] = leadingInt(piece);
      if (comma == std::string::npos) break;  // missing numbers keep the previous entry's
      pos = comma + 1;
    }
    if (last.kbps == 0) break;  // an entry of 0 kbps ends the table
    modes.push_back(last);
  }
  if (modes.empty()) modes = BuiltInAudioModes();
  return modes;
}

}  // namespace

const std::vector<AudioModeEntry>& BuiltInAudioModes() {
  static const std::vector<AudioModeEntry> modes = {
      {16, 16000, 1}, {16, 22050, 1}, {24, 16000, 2}, {24, 16000, 1}, {24, 22050, 2}, {24, 22050, 1},
      {32, 22050, 2}, {32, 22050, 1}, {40, 22050, 2}, {40, 22050, 1}, {48, 22050, 2}, {48, 22050, 1},
      {56, 22050, 2}, {56, 22050, 1}, {64, 22050, 2}, {64, 22050, 1},
  };
  return modes;
}

bool PlaysAudioMode(const PhoneProfile& profile, int kbps, int hz, int channels) {
  const AudioModeEntry want{kbps, hz, channels};
  return std::find(profile.audioModes.begin(), profile.audioModes.end(), want) != profile.audioModes.end();
}

// Neither byte can be the second half of a CP932 character, so the search need not step by
// character.
std::string CutAtCommentOrTab(const std::string& value) { return value.substr(0, value.find_first_of(";\t")); }

std::string ProfilePath(const std::string& folder, const std::string& value) {
  // Blanks before a cut-off comment are no part of the name (the profiles'
  // home system drops trailing blanks from file names).
  size_t end = value.size();
  while (end > 0 && (value[end - 1] == ' ' || value[end - 1] == '\t')) --end;
  if (end == 0) return {};
  std::string p;
  for (size_t i = 0; i < end;) {
    // Steps by whole characters because the second byte of a CP932 character may be 0x5C, the code
    // of the backslash, and must not become a slash.
    size_t n = vy::cp932CharLength(value, i);
    if (n == 1 && value[i] == '\\')
      p += '/';
    else
      p.append(value, i, n);
    i += n;
  }
  // Tested after the conversion, so a leading backslash makes the path absolute as well.
  if (p[0] == '/' || folder.empty()) return p;
  return folder.back() == '/' ? folder + p : folder + "/" + p;
}

// Leaves found false; the overload that loads the file sets it afterwards.
PhoneProfile ReadPhoneProfile(const vy::PrivateProfile& ini, const std::string& folder) {
  PhoneProfile p;
  p.folder = folder;
  p.description = cutBytes(CutAtCommentOrTab(ini.getString("Spec", "Description", "(unknown)")), kDescriptionBytes - 1);
  p.rotation = flagValue(ini, "Spec", "Rotation", 1);
  long maxSize = ini.getInt("Spec", "MaxContentSize", 0x3c000);
  p.maxContentSize = maxSize < 0 ? 0x3c000 : maxSize;

  p.skinFile = ProfilePath(folder, CutAtCommentOrTab(ini.getString("Image", "File", "")));
  p.imageWidth = optionalSize(ini, "Image", "Width");
  p.imageHeight = optionalSize(ini, "Image", "Height");
  p.linkImage = ProfilePath(folder, CutAtCommentOrTab(ini.getString("Image", "LinkImage", "")));
  p.clipRegion = ini.getInt("Image", "ClipRegion", 0) != 0;

  p.lcdWidth = sizeValue(ini, "LCD", "Width", 144);
  p.lcdHeight = sizeValue(ini, "LCD", "Height", 176);
  p.lcdPosX = optionalOffset(ini, "LCD", "PosX");
  p.lcdPosY = optionalOffset(ini, "LCD", "PosY");
  p.pictHeight = offsetValue(ini, "LCD", "PictHeight", 20);
  p.consoleHeight = offsetValue(ini, "LCD", "ConsoleHeight", 21);
  p.telopHeight = offsetValue(ini, "LCD", "TelopHeight", 35);

  p.audioModes = readAudioModes(ini);

  TEXTFORM& t = p.textForm;
  t.FontWidth = sizeValue(ini, "Telop", "FontWidth", 7);
  t.FontHeight = sizeValue(ini, "Telop", "FontHeight", 14);
  // The pitches default to the font size just read, so the two font lines must come first.
  t.ColPitch = sizeValue(ini, "Telop", "ColPitch", t.FontWidth);
  t.RowPitch = sizeValue(ini, "Telop", "RowPitch", t.FontHeight);
  t.LeftMargin = offsetValue(ini, "Telop", "LeftMargin", 2);
  t.TopMargin = offsetValue(ini, "Telop", "TopMargin", 2);
  t.Columns = sizeValue(ini, "Telop", "Columns", 20);
  t.Rows = sizeValue(ini, "Telop", "Rows", 2);
  p.fontName = CutAtCommentOrTab(ini.getString("Telop", "FontName", vy::utf8ToCp932("ＭＳ ゴシック")));
  p.imageFontFile = ProfilePath(folder, CutAtCommentOrTab(ini.getString("Telop", "ImageFontFile", "qoimg.imf")));
  p.animate = ini.getInt("Telop", "Animate", 0) != 0;
  return p;
}

std::string StartProfilePath(const std::string& remembered, const std::string& programFolder) {
  if (!remembered.empty() && std::ifstream(remembered, std::ios::binary)) return remembered;
  // Returned without a check; if this file is missing too, ReadPhoneProfile gives the defaults.
  return programFolder + "/zelk.mpf";
}

bool FolderHasPhoneProfiles(const std::string& folder) {
  std::error_code ec;
  // A folder that cannot be opened gives an empty range, and so false.
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    std::string name = entry.path().filename().string();
    if (name.size() < 4) continue;
    std::string ext = name.substr(name.size() - 4);
    for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (ext == ".mpf" && entry.is_regular_file(ec)) return true;
  }
  return false;
}

PhoneProfile ReadPhoneProfile(const std::string& path) {
  bool found = false;
  auto ini = vy::PrivateProfile::load(path, &found);
  size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
  // A file in the root has nothing before its slash, and an empty folder would make ProfilePath
  // leave names relative.
  if (folder.empty()) folder = "/";
  PhoneProfile p = ReadPhoneProfile(ini, folder);
  p.found = found;
  return p;
}

}  // namespace plyra
