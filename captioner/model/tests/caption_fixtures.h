// Small builders and checks shared by the caption core's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "scriblet/caption_list.h"
#include "scriblet/markup.h"
#include "vytest/temp_folder.h"

namespace scriblet::testing {

// A caption [begin, end) frames whose text is `text` (one node per byte,
// '\n' a line break), all characters carrying `flags`.
inline std::unique_ptr<CCaptionText> MakeCaption(int begin, int end, const std::string& text, std::uint32_t flags = 0,
                                                 Colour colour = kNoColour) {
  auto c = std::make_unique<CCaptionText>();
  c->begin = begin;
  c->end = end;
  for (size_t i = 0; i < text.size(); ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b == '\n') c->Append(new CCaptionElement(10, 0, 0, flags, colour));
    else c->Append(new CCaptionElement(b, 0, 1, flags, colour));
  }
  return c;
}

// The text of a caption's characters, line breaks as '\n'.
inline std::string TextOf(const CCaptionText& c) {
  std::string s;
  for (CCaptionElement* n = c.head; n; n = n->next) {
    if (n->IsLineBreak()) s += '\n';
    else if (n->IsChar()) s.append(reinterpret_cast<const char*>(n->character), static_cast<size_t>(n->byteCount));
  }
  return s;
}

// Reads markup held in memory into `list`; the list keeps its length.
inline bool Read(const std::string& markup, CaptionList& list, MarkupHead* head = nullptr, std::string* src = nullptr,
                 std::vector<int>* messages = nullptr) {
  MarkupLexer lx = MarkupLexer::FromText(markup, kDocumentTags);
  MarkupHead h;
  bool ok = ReadCaptionDocument(
      lx, list, h,
      [&](const std::string& s) {
        if (src) *src = s;
      },
      [&](int id) {
        if (messages) messages->push_back(id);
      });
  if (head) *head = h;
  return ok;
}

inline std::string Sh(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Whether every document is well-formed XML once its CP932 is UTF-8 and
// &nbsp; a character reference: one xmllint run over all of them.
inline ::testing::AssertionResult WellFormed(const std::vector<std::string>& documents) {
  std::string name = vytest::TempRoot() + "/cuml-wf-XXXXXX";
  char* path = name.data();
  int fd = mkstemp(path);
  if (fd < 0) return ::testing::AssertionFailure() << "no temporary file";
  std::string all = "<all>";
  for (const auto& d : documents) all += d;
  all += "</all>";
  FILE* f = fdopen(fd, "wb");
  fwrite(all.data(), 1, all.size(), f);
  fclose(f);
  std::string out = Sh(std::string("iconv -f CP932 -t UTF-8 ") + path +
                       " | sed 's/&nbsp;/\\&#160;/g' | xmllint --noout - 2>&1; echo rc=$?");
  std::remove(path);
  if (out.find("rc=0") != std::string::npos && out.find("error") == std::string::npos)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << out.substr(0, 2000);
}

}  // namespace scriblet::testing
