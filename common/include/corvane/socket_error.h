// Socket error numbers and their texts for the packet classes' notices.
//
// Errors are numbered 10,000 + n in the traditional socket-layer scheme
// (10,048 address in use, 10,061 connection refused, ...); socketErrorCode()
// maps a POSIX errno onto it.  Each number has a short text in English and in
// Japanese (CP932 bytes, as the suite keeps text); numbers outside
// 10,000..10,119 share the last entry.
#pragma once

namespace corvane {

constexpr int kSocketErrorBase = 10000;
constexpr int kSocketErrorCount = 120;
// A host name that could not be resolved.
constexpr int kSocketHostNotFound = 11001;
// The language code that selects the Japanese texts.
constexpr int kLangJapanese = 0x411;

int socketErrorCode(int err);
// The text for an error number; langCode 0x411 Japanese, any other English.
const char* socketErrorText(int code, int langCode);
// Copies the text for errno `err` into dst (size bytes, always terminated).
void socketErrorMessage(int err, int langCode, char* dst, int size);

}  // namespace corvane
