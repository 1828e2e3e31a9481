// The rules of the link panel and the mail-link dialog, without widgets:
// mail parameter texts, the field filters, the link address of each type and
// the texts and messages of the two.  Texts are CP932 bytes.
#pragma once

#include <cstdint>
#include <string>

namespace scriblet {

// Message ids (information icon).
constexpr int kMsgOneLink = 61216;         // a second link in one caption
constexpr int kMsgToRequired = 61222;      // empty mail addressee
constexpr int kMsgAddressTooLong = 61224;  // addressee over 128 bytes
constexpr int kMaxMailAddressBytes = 128;
constexpr int kMaxSubjectBytes = 100;
constexpr int kMaxBodyBytes = 1000;
constexpr int kMaxWebChars = 249;
constexpr int kMaxTelChars = 36;

// A message or label text (UTF-8) in the chosen language (EnglishTexts()).
std::string LinkText(int id);

// The three fields of a mail parameter text (the part after "mailto:").
struct MailtoFields {
  std::string subject;
  std::string to;
  std::string body;
  bool operator==(const MailtoFields&) const = default;
};
MailtoFields ParseMailto(const std::string& text);
std::string BuildMailto(const MailtoFields& fields);
// 0 when the addressee is accepted, else the message id (checked on the
// trimmed address).
int CheckMailAddress(const std::string& to);
// Blanks (space, tab) trimmed at both ends.
std::string TrimBlanks(const std::string& text);

// Field filters.  The caret is a byte offset into the text and keeps its
// place among the kept characters.
constexpr unsigned kDropDoubleByte = 0x1;
constexpr unsigned kDropHalfKana = 0x2;
constexpr unsigned kDropSpace = 0x4;
struct FilteredText {
  std::string text;
  int caret = 0;
  bool changed = false;
};
FilteredText FilterEditText(const std::string& text, int caret, unsigned rules);
// The phone field: only "0123456789#*Pp".
FilteredText FilterPhoneText(const std::string& text, int caret);

// The link types of the combo box, in order.
constexpr const char* kLinkTypes[] = {"http://", "mailto:", "tel:"};
// Check box state from the attributes over the selection.
int LinkCheckState(std::uint32_t flags, std::uint32_t mixed);

// A link address split for the panel: the type to select, and which field
// takes which text.  A prefix not among the types keeps the whole address in
// the web field (foreign = true).
struct LinkFields {
  std::string type;  // one of kLinkTypes
  std::string web, mail, tel;
  bool foreign = false;
};
LinkFields SplitLinkAddress(const std::string& address);
// The address for the type from the field of that type: the mail part
// escaped with 0x10060, the number with 0x20, the web address with 0x10000
// and cut to 249 characters.  With foreign set the web field holds a whole
// address of its own scheme, which is kept without a prefix.
std::string BuildLinkAddress(const LinkFields& fields);
// Cuts an escaped text to at most max characters, never inside a "%xx".
std::string CutAtEscapeBoundary(const std::string& text, size_t max);

}  // namespace scriblet
