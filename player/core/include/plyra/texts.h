// The player's texts in its two languages, as CP932 bytes.
#pragma once

#include <string>

namespace plyra {

// English (true) or Japanese texts for everything the player shows.
void SetEnglish(bool english);
bool IsEnglish();

// A string-table text in the current language (empty for unknown ids).
const std::string& LoadString(int id);
const std::string& LoadString(int id, bool english);

// CP932 form of a UTF-8 literal.
std::string Cp(const std::string& utf8);

// Texts that are not in the string table.
extern const char* const kMp4ReadError;    // "MP4 file. Read Error "
const std::string& AudioModeRefused();     // "この音声符号化モードは使用できません．"
extern const char* const kMixerOpenError;  // "Mixer Open Error"
// The application title, the caption of the player's message boxes.
const std::string& AppTitle();

}  // namespace plyra
