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
  const vy::Registry::Snapshot v = reg.read();  // one read of the file for all values
  if (auto x = v.getDword(s, "BitRate")) BitRate = std::clamp<DWORD>(*x, 8000, 64000);
  if (auto x = v.getDword(s, "EncSize")) EncSize = clampTo<int>(*x, 0, 2);
  if (auto x = v.getDword(s, "Quality")) Quality = clampTo<int>(*x, 0, 2);
  if (auto x = v.getDword(s, "ContentsDuration"))
    ContentsDuration = std::clamp<DWORD>(*x, 1000, kLimitStreamDownload);
  if (auto x = v.getDword(s, "AudioMode")) AudioMode = clampTo<int>(*x, 0, 3);
  if (auto x = v.getDword(s, "audioDisable")) audioDisable = *x != 0 ? 1 : 0;
  auto folder = [&](const char* name, std::string& out) {
    auto x = v.getString(s, name);
    out = x ? x->substr(0, kMaxFolderBytes) : std::string();
  };
  folder("ReadFileDir", ReadFileDir);
  folder("WriteFileDir", WriteFileDir);
  if (auto x = v.getDword(s, "FilterIdx")) FilterIdx = clampTo<int>(*x, 1, 5);
}

void ConvSettings::addTo(vy::Registry::Changes& c) const {
  const std::string s = kRegistrySection;
  c.setDword(s, "BitRate", BitRate);
  c.setDword(s, "EncSize", static_cast<DWORD>(EncSize));
  c.setDword(s, "Quality", static_cast<DWORD>(Quality));
  c.setDword(s, "ContentsDuration", ContentsDuration);
  c.setDword(s, "AudioMode", static_cast<DWORD>(AudioMode));
  c.setDword(s, "audioDisable", static_cast<DWORD>(audioDisable));
  c.setString(s, "ReadFileDir", ReadFileDir);
  c.setString(s, "WriteFileDir", WriteFileDir);
  c.setDword(s, "FilterIdx", static_cast<DWORD>(FilterIdx));
}

bool ConvSettings::save(vy::Registry& reg) const {
  vy::Registry::Changes c;
  addTo(c);
  return reg.apply(c);
}

DWORD readEncLogMode(const vy::Registry& reg) {
  return reg.getDword(kRegistrySection, "EncLogMode").value_or(0);
}

}  // namespace kobalt
