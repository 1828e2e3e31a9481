// The conversion settings: the use of the movie (mail, short streaming,
// download), its picture size, the quality balance and the sound choice, and
// the registry values that keep them between runs.
#pragma once

#include <cstdint>
#include <string>

#include "platform/registry.h"
#include "platform/types.h"

namespace kobalt {

inline constexpr const char* kRegistrySection = "VyConvC";

// Constants of the three uses.
inline constexpr DWORD kRateMailStreaming = 26000;  // bit/s
inline constexpr DWORD kRateDownload = 44000;       // 128x96 and 176x144
inline constexpr DWORD kRateDownloadS = 32000;      // 96x80
inline constexpr DWORD kLimitMail = 20000;          // ms
inline constexpr DWORD kLimitStreamDownload = 30000;

// Picture sizes as stored in EncSize.
enum EncSizeCode : int { kSizeM = 0, kSizeL = 1, kSizeS = 2 };

struct PictureSize {
  int width;
  int height;
};
// 0 -> 128x96, 2 -> 96x80, anything else -> 176x144.
PictureSize pictureSizeOf(int encSize);

// The audio mode a stored value stands for: 2 means full rate (1), 3 means
// half rate (0).
int effectiveAudioMode(int stored);

struct ConvSettings {
  DWORD BitRate = 24000;
  int EncSize = 0;
  int Quality = 1;
  int spare1 = 0;
  int bufferSeconds = 30;  // never stored
  int AudioMode = 0;
  int audioDisable = 0;
  DWORD ContentsDuration = 20000;
  int spare2 = 0;
  std::string ReadFileDir;
  std::string WriteFileDir;
  std::string title, author, rights, memo;  // property texts; nothing sets them
  int FilterIdx = 1;

  // The program folder, with a trailing '/'.
  std::string programFolder;

  ConvSettings();

  // Reads every stored value that is present (a missing one keeps its field);
  // a value outside its range is brought into it.
  void load(const vy::Registry& reg);
  // The values in their fixed order, for one save with others.
  void addTo(vy::Registry::Changes& c) const;
  // Writes them as one replacement of the file; false when it failed.
  bool save(vy::Registry& reg) const;
};

// The encoder's log bits (read by each job; never written).
DWORD readEncLogMode(const vy::Registry& reg);

}  // namespace kobalt
