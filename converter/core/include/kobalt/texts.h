// The converter's texts.  The program's resources are Japanese only; every
// text is kept as CP932 bytes inside the core and turned into UTF-8 only by
// the GUI layer.
#pragma once

#include <string>

namespace kobalt {

// CP932 form of a UTF-8 literal (converted once per literal text).
std::string cp(const std::string& utf8);

// The string table: the IDS_ ids of ids.h, and the tooltip texts under the
// ids of their controls.  Unknown ids give an empty text.
const std::string& loadString(int id);

// The application title "Quvioコンバータ Lite" (IDS_APP_TITLE), CP932.
const std::string& appTitle();

// Paths are native (UTF-8) bytes; this gives their CP932 form for a message.
std::string pathForText(const std::string& path);

}  // namespace kobalt
