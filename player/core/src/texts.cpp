#include "plyra/texts.h"

#include <atomic>
#include <map>

#include <platform/codepage.h>

namespace plyra {

namespace {
std::atomic<bool> g_english{false};

struct Pair {
  const char* en;
  const char* ja;
};

const std::map<int, std::pair<std::string, std::string>>& table() {
  static const auto t = [] {
    const std::map<int, Pair> u8 = {
        {28, {"Can't opne QVZ file.", "指定したQVZファイルが開けません．"}},
        {47, {"%I64u Bytes", "%I64u バイト"}},
        {48, {"None", "オーディオ無し"}},
        {49, {"V:None, A:%s", "V:ビデオ無し, A:%s"}},
        {78, {"This file can't be played.", "このファイルは再生できません．"}},
    };
    std::map<int, std::pair<std::string, std::string>> out;
    for (const auto& [id, p] : u8) out[id] = {vy::utf8ToCp932(p.en), vy::utf8ToCp932(p.ja)};
    return out;
  }();
  return t;
}
}  // namespace

void SetEnglish(bool english) { g_english = english; }
bool IsEnglish() { return g_english; }

const std::string& LoadString(int id, bool english) {
  static const std::string empty;
  auto it = table().find(id);
  if (it == table().end()) return empty;
  return english ? it->second.first : it->second.second;
}

const std::string& LoadString(int id) { return LoadString(id, g_english); }

std::string Cp(const std::string& utf8) { return vy::utf8ToCp932(utf8); }

const char* const kMp4ReadError = "MP4 file. Read Error ";
const char* const kMixerOpenError = "Mixer Open Error";

const std::string& AppTitle() {
  static const std::string t = vy::utf8ToCp932("Quvioプレーヤ Lite");
  return t;
}

const std::string& AudioModeRefused() {
  static const std::string t = vy::utf8ToCp932("この音声符号化モードは使用できません．");
  return t;
}

}  // namespace plyra
