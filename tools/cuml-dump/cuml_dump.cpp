// cuml-dump: reads a caption markup file (or a project file) through the
// caption reader, prints every caption with its elements and, with --write,
// the markup the writer makes of it.
//   cuml-dump [--length FRAMES] [--write normal|document|expand] FILE
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/codepage.h"
#include "scriblet/markup.h"

using namespace scriblet;

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: cuml-dump [--length FRAMES] [--write normal|document|expand] FILE\n"
               "  --length  the movie's length in frames at 30/s (default 900): a caption\n"
               "            without end runs to it\n"
               "  --write   print the markup the writer makes of the captions: normal (a\n"
               "            markup file), document (a project's markup), expand (phone form\n"
               "            with effects expanded and at most 50 links)\n");
  return 2;
}

// Puts a CP932 string in double quotes as UTF-8, with line breaks, quotes and backslashes escaped:
// a"b becomes "a\"b".
std::string Quoted(const std::string& cp932) {
  // The conversion has to come before the escaping: the second byte of a CP932 character can be
  // 0x5C, the backslash, and would be escaped as one, while every byte of a multi-byte UTF-8
  // character is 0x80 or above.
  std::string s = vy::cp932ToUtf8(cp932), out = "\"";
  for (char c : s) {
    if (c == '\n')
      out += "\\n";
    else if (c == '"' || c == '\\')
      out += std::string("\\") + c;
    else
      out += c;
  }
  return out + "\"";
}

// Joins the short names of the set bits in table order, so underline with blink gives "u,blink".
// Bits outside the table are not shown; if no table bit is set the result is "-".
std::string Flags(std::uint32_t f) {
  static const struct {
    std::uint32_t bit;
    const char* name;
  } kNames[] = {{CA_UNDERLINE, "u"}, {CA_REVERSE, "rev"}, {CA_WAIT, "wait"},          {CA_BLINK, "blink"},
                {CA_WIPE, "wipe"},   {CA_LINK, "link"},   {CA_LINKCOLOR, "linkcolor"}};
  std::string s;
  for (auto& n : kNames)
    if (f & n.bit) s += (s.empty() ? "" : ",") + std::string(n.name);
  return s.empty() ? "-" : s;
}

// Tells the element's kind by its run-time class and leaves the line open, as main ends it. A
// class not handled here is shown by its type number.
void PrintElement(const CCaptionElement& e) {
  if (auto* w = dynamic_cast<const CWaitElement*>(&e)) {
    std::printf("wait dur %d", w->duration);
  } else if (auto* b = dynamic_cast<const CBlinkElement*>(&e)) {
    std::printf("blink r-begin %d r-end %d display-dur %d hide-dur %d %s", b->rBegin, b->rEnd, b->displayDur,
                b->hideDur, b->initiallyShown ? "shown first" : "hidden first");
  } else if (auto* wi = dynamic_cast<const CWipeElement*>(&e)) {
    std::printf("wipe color %s r-begin %d r-end %d", HexColour(wi->colour).c_str(), wi->rBegin, wi->rEnd);
  } else if (auto* l = dynamic_cast<const CLinkElement*>(&e)) {
    std::printf("link href %s", Quoted(l->Href()).c_str());
  } else {
    std::printf("element type %u", e.Type());
  }
}

}  // namespace

int main(int argc, char** argv) {
  int length = 900;
  std::string write, path;
  for (int i = 1; i < argc; ++i) {
    // An option given last has no value, so it fails this test and falls through to the check for
    // a leading '-', which prints the usage.
    if (!std::strcmp(argv[i], "--length") && i + 1 < argc) {
      length = std::atoi(argv[++i]);
    } else if (!std::strcmp(argv[i], "--write") && i + 1 < argc) {
      write = argv[++i];
      // The choice of flags after the dump relies on this check: it takes whatever is neither
      // document nor expand as normal.
      if (write != "normal" && write != "document" && write != "expand") return Usage();
    } else if (argv[i][0] == '-' || !path.empty()) {
      return Usage();
    } else {
      path = argv[i];
    }
  }
  if (path.empty()) return Usage();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cuml-dump: cannot open %s\n", path.c_str());
    return 1;
  }
  std::stringstream bytes;
  bytes << in.rdbuf();

  auto sink = [](int id) {
    std::fprintf(stderr, "cuml-dump: message %d: %s\n", id, vy::cp932ToUtf8(CaptionMessageText(id, false)).c_str());
  };
  CaptionList list;
  // Set before reading, since a caption without an end runs to this length.
  list.SetLength(length);
  MarkupHead head;
  MarkupLexer lexer = MarkupLexer::FromFile(bytes.str());
  std::string error;
  // The callback prints a source during the read, so its line comes before the background line and
  // remains even if reading then fails.
  bool ok = ReadCaptionDocument(
      lexer, list, head, [](const std::string& src) { std::printf("source %s\n", Quoted(src).c_str()); }, sink, &error);
  if (!ok) {
    std::fprintf(stderr, "cuml-dump: %s: %s\n", path.c_str(), error.c_str());
    return 1;
  }
  std::printf("background %s text %s\n", HexColour(head.background).c_str(), HexColour(head.text).c_str());
  // Counts only captions with text, unlike the index i: with an empty second entry, the third is
  // printed as caption 2.
  int number = 0;
  for (int i = 0; i < list.Count(); ++i) {
    const CCaptionText& c = *list.GetAt(i);
    if (!c.HasText()) continue;
    std::printf("caption %d: frames %d-%d (%d-%d ms)%s", ++number, c.begin, c.end, FramesToMs(c.begin),
                FramesToMs(c.end), c.wrap ? " wrap" : "");
    if (c.scroll)
      std::printf(" scroll delay %d speed %d direction %d", c.scrollDelay, c.scrollSpeed, c.scrollDirection);
    // The CP932 bytes are joined first and converted in one go; effect and link elements add
    // nothing to them.
    std::string text;
    for (CCaptionElement* n = c.head; n; n = n->next)
      if (n->IsLineBreak())
        text += '\n';
      else if (n->IsChar())
        text.append(reinterpret_cast<const char*>(n->character), static_cast<size_t>(n->byteCount));
    std::printf("\n  text %s\n", Quoted(text).c_str());
    // Position in characters, line breaks included. Elements do not advance it, so one shares the
    // position of the character after it: a, wait, b are printed at 0, 1 and 1.
    int at = 0;
    for (CCaptionElement* n = c.head; n; n = n->next) {
      if (n->IsElement()) {
        std::printf("  at %d: ", at);
        PrintElement(*n);
        std::printf("\n");
      } else {
        std::string one = n->IsLineBreak() ? std::string("\n")
                                           : std::string(reinterpret_cast<const char*>(n->character),
                                                         static_cast<size_t>(n->byteCount));
        std::printf("  at %d: char %s flags %s color %s\n", at, Quoted(one).c_str(), Flags(n->flags).c_str(),
                    n->colour == kNoColour ? "none" : HexColour(n->colour).c_str());
        ++at;
      }
    }
  }
  if (!write.empty()) {
    int flags = write == "document" ? kWriteDocument : write == "expand" ? kWriteExpand | kWriteLinkLimit : 0;
    std::string markup = WriteCaptionDocument(list, head.background, flags, kNoColour, sink);
    std::printf("%s\n", markup.c_str());
  }
  return 0;
}
