/*
 * Parses two kinds of text: the program's own arguments and the commands sent to its service.
 * JoinArguments flattens argv into one line of the kind ParseCommandLine scans from left to right,
 * where a later file replaces an earlier one. ParseServiceCommand reads a name and one quoted
 * argument, and leaves acting on them to its caller. Neither parser reports an error; malformed
 * text just yields fewer results.
 */
#include "plyra/command_line.h"

#include <strings.h>

namespace plyra {
namespace {

bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::string JoinArguments(int argc, const char* const* argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += ' ';
    line += argv[i];
  }
  return line;
}

CommandLine ParseCommandLine(const std::string& text) {
  CommandLine out;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    if (isBlank(text[i])) {
      ++i;
      continue;
    }
    if (text[i] == '"') {
      const std::size_t close = text.find('"', i + 1);
      if (close == std::string::npos) break;
      out.file = text.substr(i + 1, close - i - 1);
      i = close + 1;
      continue;
    }
    if (text[i] == '/') {
      std::size_t j = i + 1;
      while (j < n && isLetter(text[j])) ++j;
      // Ends the whole parse, so /play"x.qvz" gives neither a file nor the play flag.
      if (j > i + 1 && (j == n || text[j] == '"')) break;  // a switch with no blank after it
      if (j > i + 1 && isBlank(text[j])) {
        if (::strcasecmp(text.substr(i + 1, j - i - 1).c_str(), "play") == 0) out.play = true;
        i = j + 1;
        continue;
      }
      // Anything else that starts with a slash is a path ("/home/u/a.qvz").
    }
    // Unquoted text runs to the next quote, blanks included, because JoinArguments has lost the
    // borders between arguments.
    std::size_t end = text.find('"', i);
    if (end == std::string::npos) end = n;
    out.file = text.substr(i, end - i);
    i = end;
  }
  return out;
}

ServiceCommand ParseServiceCommand(const std::string& text) {
  ServiceCommand cmd;
  std::size_t i = 0;
  while (i < text.size() && isBlank(text[i])) ++i;
  const std::size_t nameStart = i;
  while (i < text.size() && isLetter(text[i])) ++i;
  const std::string name = text.substr(nameStart, i - nameStart);
  if (i < text.size()) {
    // For OpenFile("a") this steps over the parenthesis. A quote in that place is skipped too, so
    // PlayFile"x.qvz") gets ")" as its argument.
    ++i;  // the character after the name is cut off
    const std::size_t open = text.find('"', i);
    if (open != std::string::npos) {
      const std::size_t close = text.find('"', open + 1);
      cmd.hasArgument = true;
      cmd.argument = text.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
    }
  }
  if (::strcasecmp(name.c_str(), "OpenFile") == 0)
    cmd.kind = ServiceCommand::OpenFile;
  else if (::strcasecmp(name.c_str(), "PlayFile") == 0)
    cmd.kind = ServiceCommand::PlayFile;
  else if (::strcasecmp(name.c_str(), "Stop") == 0)
    cmd.kind = ServiceCommand::Stop;
  return cmd;
}

}  // namespace plyra
