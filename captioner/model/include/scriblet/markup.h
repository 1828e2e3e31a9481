// The caption markup (cuml): the writer that turns the caption list into one
// line of markup, and the reader that builds the list back from it.
//
// A document is "<cuml><head><layout>", a region element with the
// background colour, an optional font element with the default text colour,
// "</layout></head><body>", one telop element per caption (optionally inside
// a scroll element) and "</body></cuml>".
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "scriblet/caption_list.h"
#include "scriblet/caption_model.h"

namespace scriblet {

// Writer flags.
constexpr int kWriteExpand = 0x1;     // effects become a series of plain captions
constexpr int kWriteLinkLimit = 0x2;  // at most 50 links, warn when more were met
constexpr int kWriteDocument = 0x10;  // project form: every caption, always `end`, no size limit
constexpr int kWriteNoLimit = 0x20;   // no size limit
constexpr int kWriteNoLinks = 0x100;  // links are left out, their text stays

constexpr int kMaxLinks = 50;
constexpr int kTelopLimit = 2000;  // bytes of one telop element
constexpr int kTelopCut = 4;       // WriteTelopMarkup: the caption was longer than the limit

// Messages of the writer and the reader.
constexpr int kMsgInvalidFile = 61210;
constexpr int kMsgLinkLimit = 61221;
constexpr int kMsgTelopTooLong = 61223;
// Text of a message (CP932 bytes); empty for an unknown id.
std::string CaptionMessageText(int id, bool japanese);

// Receives the id of every message the writer or the reader shows.
using MessageSink = std::function<void(int id)>;

// ---- writer ----------------------------------------------------------------

// fontColor -1 asks for the automatic text colour (outside document form).
std::string WriteCaptionDocument(const CaptionList& list, Colour background, int flags, Colour fontColor,
                                 const MessageSink& sink);
std::string WriteCaptionBody(const CaptionList& list, Colour fontColor, int flags, const MessageSink& sink);
// Writes one caption (a copy: the call changes it).  Returns 0, or kTelopCut
// when its markup was longer than `limit` and was cut.
int WriteTelopMarkup(CCaptionText& c, std::string& out, int movieLength, Colour fontColor, int flags, int limit,
                     int* linkCount);
// Cuts markup to at most `limit` bytes at a character boundary, outside any
// entity, closing the elements left open.  False (markup unchanged) when it
// cannot get under the limit.
bool TruncateMarkup(std::string& markup, int limit);
// The colour of the most frequent `font color` of a markup body, -1 if none.
Colour AutoFontColour(const std::string& body);

// ---- reader ----------------------------------------------------------------

// Tag codes of the tokenizer; closing tags add kClosingTag.
constexpr int kTagHead = 0x1000;  // cuml, head, layout
constexpr int kTagBody = 0x1001;
constexpr int kTagSrc = 0x1002;
constexpr int kTagRegion = 0x1003;
constexpr int kTagFont = 0x1004;
constexpr int kTagTelop = 0x1005;
constexpr int kTagBr = 0x1006;
constexpr int kTagDocument = 0x1007;
constexpr int kTagScroll = 0x4000;
constexpr int kClosingTag = 0x40000000;
constexpr int kTokenEnd = -1;
constexpr int kTokenText = 0;
constexpr int kTokenUnknown = -2;

struct MarkupTag {
  const char* name;
  int code;
};
// The markup's tags; the project loader's table also has `document`.
extern const MarkupTag kMarkupTags[];
extern const MarkupTag kDocumentTags[];

// The tokenizer's character source.
class MarkupLexer {
public:
  // Markup held in memory: line ends inside are blanks like any other.
  static MarkupLexer FromText(std::string text, const MarkupTag* tags = kMarkupTags);
  // A file read line by line: line ends are no part of the text, so text
  // split over two lines is joined without a blank; empty lines are skipped.
  static MarkupLexer FromFile(const std::string& bytes, const MarkupTag* tags = kDocumentTags);

  // The next byte, -1 at the end; blank runs (9, 10, 13, 32) fold to one space.
  int Get();
  // The next byte as it is.
  int GetRaw();
  void StepBack() {
    if (position_ > 0) --position_;
  }
  const MarkupTag* Tags() const { return tags_; }

private:
  MarkupLexer() = default;
  std::vector<std::string> lines_;
  size_t lineIndex_ = 0;  // the line after the current one
  std::string line_;
  size_t position_ = 0;
  const MarkupTag* tags_ = kMarkupTags;
};

// kTokenEnd, kTokenText (text in out), a tag code (+kClosingTag) with its
// attribute text in out, or kTokenUnknown with out holding the name, a space
// and the attribute text.
int ReadMarkupToken(MarkupLexer& lexer, std::string& out);
// The next attribute's name, lower-cased; takes it off the front of
// `attributes` and stores its value (empty when it has none).
std::string NextAttribute(std::string& attributes, std::string& value);
// A colour written as "#rrggbb" (the '#' optional); nothing when the value
// is not exactly six hexadecimal digits.
std::optional<Colour> ParseColor(const std::string& value);
// A decimal number as atoi reads it (blanks, a sign, digits), saturated to 32 bits.
int ParseNumber(const std::string& value);

// What the head of a document gave.
struct MarkupHead {
  Colour background = kNoColour;
  Colour text = kNoColour;
};

// Loads a document: empties the list and fills it with the captions of the
// body.  `onSource` gets the raw `src file` value as it stands in the file (the
// caller resolves and imports the movie, which may set the list's length).
// False when the input ends before the closing body tag; `error` then tells
// why and kMsgInvalidFile goes to the sink.  The caller tells its views
// (update hint 20) after a load that succeeded.
bool ReadCaptionDocument(MarkupLexer& lexer, CaptionList& list, MarkupHead& head,
                         const std::function<void(const std::string& src)>& onSource, const MessageSink& sink,
                         std::string* error = nullptr);
// Reads a document's captions as the body holds them, on no timeline: every
// caption with a time range goes to `take` as its telop element closes, in
// file order, whether or not it overlaps another, however many there are.
// Captions without an end run to `lengthFrames`.  The head's source movie is
// passed over.
bool ReadCaptionDocument(MarkupLexer& lexer, int lengthFrames, MarkupHead& head,
                         const std::function<void(std::unique_ptr<CCaptionText>)>& take, const MessageSink& sink,
                         std::string* error = nullptr);

}  // namespace scriblet
