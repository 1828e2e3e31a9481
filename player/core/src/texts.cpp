/*
 * Keeps the player's messages in English and Japanese under numeric ids and hands them out as
 * CP932 strings. The literals are UTF-8; the table is converted once, on the first lookup, and
 * later lookups return references into it. LoadString takes the language from its argument or,
 * without one, from a process-wide flag that SetEnglish sets.
 */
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

// The first caller builds the map while others wait; it is not changed afterwards, so references
// into it stay good until the program's statics are destroyed.
const std::map<int, std::pair<std::string, std::string>>& table() {
  static const auto t = [] {
    // Some texts are printf patterns (47, 49 and 76), so both languages must keep the same
    // conversions in the same order.
    const std::map<int, Pair> u8 = {
        {10, {"No file name.", "ファイルを選択してください．"}},
        {15, {"Playing is finished.", "ファイル再生を終了しました．"}},
        {22, {"Playing.", "ファイル再生中．"}},
        {23, {"Playing is paused.", "ファイル再生一時停止中"}},
        {25, {"Playing is finished.", "ファイルの最後まで再生しました．"}},
        {26, {"Ready for playing.", "ファイル再生できます．"}},
        {28, {"Can't opne QVZ file.", "指定したQVZファイルが開けません．"}},
        {34, {"P&ause", "一時停止(&P)"}},
        {35, {"R&esume", "一時停止解除(&P)"}},
        {47, {"%I64u Bytes", "%I64u バイト"}},
        {48, {"None", "オーディオ無し"}},
        {49, {"V:None, A:%s", "V:ビデオ無し, A:%s"}},
        {54, {"Audio level meter.", "音量レベルメータです．"}},
        {55, {"Click to mute audio output.", "出力音声をミュートする場合に押します．"}},
        {56, {"Click to cancel audio muting.", "出力音声をミュート解除する場合に押します．"}},
        {64, {"Audio playing level.", "再生レベルを調整します．"}},
        {66, {"Press to stop playing.", "再生を停止する場合はこのボタンを押してください．"}},
        {67,
         {"Playing is paused. Press to resume.",
          "再生一時停止中です．一時停止解除する場合は，このボタンを押してください．"}},
        {68, {"Now playing. Press \"Stop\" button to stop.", "再生中です．停止する場合は停止ボタンを押してください．"}},
        {69, {"Now playing. Press to pause.", "再生中です．一時停止する場合はこのボタンを押してください．"}},
        {71, {"Audio level adjustment.", "音量レベルを調整します．"}},
        {72,
         {"Pause button. Press to pause or resume.",
          "ポーズボタンです．再生を一時停止/解除する場合はこのボタンを押してください．"}},
        {73,
         {"Stop button. Press to stop playing.", "停止ボタンです．再生を終了する場合はこのボタンを押してください．"}},
        {75,
         {"Play button. Can't start playing until the open file name is specified.",
          "再生ボタンです．読み込みファイル名が指定されるまで再生できません．"}},
        {76, {"Ready for playing: %s", "ファイル再生できます: %s"}},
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

// An id without an entry gives a shared empty string, not an error: in English 34 gives "P&ause"
// and 36 gives "".
const std::string& LoadString(int id, bool english) {
  static const std::string empty;
  auto it = table().find(id);
  if (it == table().end()) return empty;
  return english ? it->second.first : it->second.second;
}

// Reads the flag at the time of the call; text fetched before a switch stays in its old language.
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
