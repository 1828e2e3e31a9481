// libFuzzer target over the caption markup reader: any bytes, read as a
// project file and as markup held in memory, then written back in every form.
#include <cstddef>
#include <cstdint>
#include <string>

#include "scriblet/markup.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  for (int form = 0; form < 2; ++form) {
    scriblet::CaptionList list;
    list.SetLength(900);
    scriblet::MarkupHead head;
    scriblet::MarkupLexer lexer = form == 0 ? scriblet::MarkupLexer::FromFile(bytes)
                                            : scriblet::MarkupLexer::FromText(bytes);
    if (!scriblet::ReadCaptionDocument(lexer, list, head, {}, {})) continue;
    std::string project = scriblet::WriteCaptionDocument(list, head.background, scriblet::kWriteDocument, -1, {});
    scriblet::WriteCaptionDocument(list, head.background, 0, -1, {});
    scriblet::WriteCaptionDocument(list, head.background, scriblet::kWriteExpand | scriblet::kWriteLinkLimit, -1, {});
    // What the writer made reads back.
    scriblet::CaptionList again;
    again.SetLength(900);
    scriblet::MarkupLexer back = scriblet::MarkupLexer::FromText(project);
    if (!scriblet::ReadCaptionDocument(back, again, head, {}, {})) __builtin_trap();
  }
  return 0;
}
