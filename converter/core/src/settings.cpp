#include "kobalt/settings.h"

#include <algorithm>

#include "platform/module.h"

namespace kobalt {

PictureSize pictureSizeOf(int encSize) {
  if (encSize == kSizeM) return {128, 96};
  if (encSize == kSizeS) return {96, 80};
  return {176, 144};
}

int effectiveAudioMode(int stored) {
  if (stored == 2) return 1;
  if (stored == 3) return 0;
  return stored;
}

ConvSettings::ConvSettings() {
  programFolder = vy::programFolder();
  if (programFolder.empty() || programFolder.back() != '/') programFolder += '/';
}

namespace {

constexpr std::size_t kMaxFolderBytes = 511;  // 512 bytes with the terminator

template <typename T>
T clampTo(DWORD v, T lo, T hi) {
  if (v > static_cast<DWORD>(hi)) return hi;
  if (v < static_cast<DWORD>(lo)) return lo;
  return static_cast<T>(v);
}

}  // namespace

void ConvSettings::load(const vy::Registry& reg) {
  const std::string s = kRegistrySection;
  if (auto v = reg.getDword(s, "BitRate")) BitRate = std::clamp<DWORD>(*v, 8000, 64000);
  if (auto v = reg.getDword(s, "EncSize")) EncSize = clampTo<int>(*v, 0, 2);
  if (auto v = reg.getDword(s, "Quality")) Quality = clampTo<int>(*v, 0, 2);
  if (auto v = reg.getDword(s, "ContentsDuration"))
    ContentsDuration = std::clamp<DWORD>(*v, 1000, kLimitStreamDownload);
  if (auto v = reg.getDword(s, "AudioMode")) AudioMode = clampTo<int>(*v, 0, 3);
  if (auto v = reg.getDword(s, "audioDisable")) audioDisable = *v != 0 ? 1 : 0;
  auto folder = [&](const char* name, std::string& out) {
    auto v = reg.getString(s, name);
    out = v ? v->substr(0, kMaxFolderBytes) : std::string();
  };
  folder("ReadFileDir", ReadFileDir);
  folder("WriteFileDir", WriteFileDir);
  if (auto v = reg.getDword(s, "FilterIdx")) FilterIdx = clampTo<int>(*v, 1, 5);
}

bool ConvSettings::save(vy::Registry& reg) const {
  const std::string s = kRegistrySection;
  bool ok = true;
  ok &= reg.setDword(s, "BitRate", BitRate);
  ok &= reg.setDword(s, "EncSize", static_cast<DWORD>(EncSize));
  ok &= reg.setDword(s, "Quality", static_cast<DWORD>(Quality));
  ok &= reg.setDword(s, "ContentsDuration", ContentsDuration);
  ok &= reg.setDword(s, "AudioMode", static_cast<DWORD>(AudioMode));
  ok &= reg.setDword(s, "audioDisable", static_cast<DWORD>(audioDisable));
  ok &= reg.setString(s, "ReadFileDir", ReadFileDir);
  ok &= reg.setString(s, "WriteFileDir", WriteFileDir);
  ok &= reg.setDword(s, "FilterIdx", static_cast<DWORD>(FilterIdx));
  return ok;
}

DWORD readEncLogMode(const vy::Registry& reg) {
  return reg.getDword(kRegistrySection, "EncLogMode").value_or(0);
}

}  // namespace kobalt
