// The player's command line and the commands of its service "qvzPreview".
#pragma once

#include <string>

namespace plyra {

// The text after the program name: the arguments joined with single blanks.
std::string JoinArguments(int argc, const char* const* argv);

struct CommandLine {
  std::string file;   // the last file named (empty: none)
  bool play = false;  // "/play" was given
};

// Blanks are skipped; "..." names a file (no closing quote ends the parsing,
// taking no file); "/word " is a switch, "play" in any case asks for playback
// and other words are ignored; a switch followed by the end of the line or a
// double quote instead of a blank ends the parsing; any other text names a
// file up to the next double quote or the end of the line, blanks included.
// A switch word is made of letters, so a path such as "/home/u/a.qvz" is a
// file, not a switch.
CommandLine ParseCommandLine(const std::string& text);

struct ServiceCommand {
  enum Kind { Unknown, OpenFile, PlayFile, Stop };
  Kind kind = Unknown;
  bool hasArgument = false;
  std::string argument;
};

// Blanks, the command name (letters, any case), any one character (normally
// '('), then the argument from the next double quote to the one after it (or
// to the end of the text).  The character after the name is dropped whatever
// it is: a quote right after the name is lost, and the argument then starts
// after the closing quote.
ServiceCommand ParseServiceCommand(const std::string& text);

}  // namespace plyra
