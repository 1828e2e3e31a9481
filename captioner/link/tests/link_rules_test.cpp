// Mail parameter texts, field filters and link addresses.
#include "scriblet/link_rules.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "platform/codepage.h"
#include "scriblet/caption_editor.h"

namespace scriblet {
namespace {

std::string Sj(const char* utf8) { return vy::utf8ToCp932(utf8); }

std::string Hex(const std::string& s) {
  std::string out;
  char b[3];
  // The unsigned type keeps bytes from 0x80 up at two digits; a negative char would print more.
  for (unsigned char c : s) {
    std::snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

std::string Unhex(const std::string& h) {
  std::string out;
  // The digits are read in pairs, and a single digit left at the end is ignored.
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

// Python's reading of mail parameter texts: the addressee unquoted, the
// query through parse_qs in cp932; one line "to subject body" in hex each.
std::vector<MailtoFields> PythonParse(const std::vector<std::string>& texts) {
  // Texts go in and come out as hex, so blanks and line breaks in a value cannot upset the
  // splitting. An empty field is printed as '-', which keeps three columns in each line.
  std::string script =
      "import sys, urllib.parse as u\n"
      "for line in sys.stdin.read().split():\n"
      "    t = bytes.fromhex(line).decode('ascii')\n"
      "    to, _, q = t.partition('?')\n"
      "    d = u.parse_qs(q, encoding='cp932', errors='strict')\n"
      "    f = lambda k: d.get(k, [''])[0].encode('cp932').hex() or '-'\n"
      "    print((u.unquote_to_bytes(to).hex() or '-'), f('subject'), f('body'))\n";
  std::string input;
  for (const auto& t : texts) input += Hex(t) + "\n";
  // mkstemp writes the chosen name into this array, so it must not be a constant string.
  char inName[] = "/tmp/mailtoXXXXXX";
  int fd = mkstemp(inName);
  EXPECT_GE(fd, 0);
  FILE* in = fdopen(fd, "w");
  std::fputs(input.c_str(), in);
  std::fclose(in);
  char pyName[] = "/tmp/mailtopyXXXXXX";
  int pfd = mkstemp(pyName);
  FILE* py = fdopen(pfd, "w");
  std::fputs(script.c_str(), py);
  std::fclose(py);
  std::string cmd = std::string("python3 ") + pyName + " < " + inName;
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  if (p) pclose(p);
  std::remove(inName);
  std::remove(pyName);
  std::vector<MailtoFields> r;
  std::istringstream lines(out);
  std::string to, subject, body;
  // The '-' stands for an empty field. The script prints the addressee first, while MailtoFields
  // begins with the subject, so the loop below reorders them.
  auto field = [](const std::string& h) { return h == "-" ? std::string() : Unhex(h); };
  while (lines >> to >> subject >> body) r.push_back({field(subject), field(to), field(body)});
  return r;
}

TEST(Mailto, BuildAndParseAgreeWithPython) {
  // The values are subject, addressee and body. They include the separators, '%' and '+', which a
  // reader would misread if they were written without escapes.
  const std::vector<MailtoFields> cases = {
      {"", "a@b.example", ""},
      {"hello", "a@b.example", ""},
      {"", "a@b.example", "only a body"},
      {Sj("件名 テスト"), "user.name@example.jp", Sj("本文です\r\n二行目 & = ? # % +")},
      {"a&b=c", "x@y", "line1\r\nline2"},
      {Sj("ﾃｽﾄ"), "x@y", "100%"},
  };
  std::vector<std::string> texts;
  for (const auto& c : cases) texts.push_back(BuildMailto(c));
  const std::vector<MailtoFields> py = PythonParse(texts);
  // If Python does not run, the list is empty, and stopping here keeps the loop from reading past
  // its end.
  ASSERT_EQ(py.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    // Python checks the written text independently, so an error shared by BuildMailto and
    // ParseMailto would still be noticed.
    EXPECT_EQ(py[i], cases[i]) << texts[i];
    EXPECT_EQ(ParseMailto(texts[i]), cases[i]) << texts[i];
  }
  // The written texts themselves.
  EXPECT_EQ(texts[0], "a@b.example");
  EXPECT_EQ(texts[2], "a@b.example?body=only%20a%20body");
  // '&' must be escaped inside the subject; '=' may stay, since the first one ends the key.
  EXPECT_EQ(texts[4], "x@y?subject=a%26b=c&body=line1%0d%0aline2");
}

TEST(Mailto, ParseTable) {
  struct Case {
    const char* text;
    MailtoFields want;
  };
  // Among the rows are an unknown key, an item without '=' and a value that contains '='.
  const Case cases[] = {
      {"a%40b@c", {"", "a@b@c", ""}},
      {"a@b?subject=Hi%20there&body=x%0d%0ay", {"Hi there", "a@b", "x\r\ny"}},
      {"a@b?SUBJECT=s&amp;Body=b", {"s", "a@b", "b"}},  // an escaped separator splits too
      {"a@b?cc=c@d&subject=s&junk", {"s", "a@b", ""}},
      {"a@b?subject=a=b", {"a=b", "a@b", ""}},
      {"", {"", "", ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseMailto(c.text), c.want) << c.text;
}

TEST(Mailto, BodyLineBreaksAreWrittenAsCrLfAndFieldsAreTrimmed) {
  // A lone LF, a lone CR and a CRLF pair each become exactly one "%0d%0a".
  EXPECT_EQ(BuildMailto({"", "a@b", "1\n2\r3\r\n4"}), "a@b?body=1%0d%0a2%0d%0a3%0d%0a4");
  // The blanks around the subject and addressee go, those around the body stay.
  EXPECT_EQ(BuildMailto({"  s  ", "  a@b  ", " b "}), "a@b?subject=s&body=%20b%20");
  EXPECT_EQ(BuildMailto({"   ", "a@b", ""}), "a@b");
}

TEST(Mailto, AddresseeChecks) {
  struct Case {
    std::string to;
    int message;
  };
  // The last row has 132 bytes in all but 128 after trimming, so it passes.
  const Case cases[] = {
      {"", kMsgToRequired},
      {"   ", kMsgToRequired},
      {std::string(128, 'a'), 0},
      {std::string(129, 'a'), kMsgAddressTooLong},
      {"  " + std::string(128, 'a') + "  ", 0},  // the limit counts the trimmed address
  };
  for (const Case& c : cases) EXPECT_EQ(CheckMailAddress(c.to), c.message) << c.to.size();
  SetEnglishTexts(true);
  EXPECT_EQ(LinkText(kMsgToRequired), "TO address is required.");
  EXPECT_EQ(LinkText(kMsgAddressTooLong), "E-mail address is too long. Please make length of To within 128 bytes.");
  SetEnglishTexts(false);
  EXPECT_EQ(LinkText(kMsgToRequired), "To: アドレスは省略できません。");
  EXPECT_EQ(LinkText(kMsgOneLink), "1つのテロップ区間に複数のLINKを設定することはできません。");
  // The language setting is shared by the whole program, so it is put back to English for the
  // tests that follow.
  SetEnglishTexts(true);
}

TEST(FieldFilters, KeepTheCaretAmongTheKeptCharacters) {
  struct Case {
    std::string text;
    int caret;
    unsigned rules;  // 0: the phone filter
    std::string want;
    int wantCaret;
  };
  // Carets are byte offsets. In the third row the kana fills bytes 1 and 2, so caret 3 becomes 1.
  // In the last row the full-width digit takes away two and the 'x' one, so 5 becomes 2.
  const Case cases[] = {
      {"a b", 2, kDropSpace, "ab", 1},
      {"ab ", 2, kDropSpace, "ab", 2},
      {Sj("aあb"), 3, kDropDoubleByte | kDropHalfKana | kDropSpace, "ab", 1},
      {Sj("aｱbあ"), 3, kDropHalfKana, Sj("abあ"), 2},
      {Sj("件名"), 2, kDropHalfKana, Sj("件名"), 2},
      {"12-34", 3, 0, "1234", 2},
      {"*#P12p", 6, 0, "*#P12p", 6},
      {Sj("1２3x"), 5, 0, "13", 2},
  };
  for (const Case& c : cases) {
    FilteredText f = c.rules ? FilterEditText(c.text, c.caret, c.rules) : FilterPhoneText(c.text, c.caret);
    EXPECT_EQ(f.text, c.want) << c.text;
    EXPECT_EQ(f.caret, c.wantCaret) << c.text;
    // The flag must be set exactly when the text differs, as FilterField uses it to decide whether
    // to write.
    EXPECT_EQ(f.changed, c.want != c.text) << c.text;
  }
}

TEST(LinkAddress, LoadTable) {
  struct Case {
    const char* address;
    const char* type;
    const char* web;
    const char* mail;
    const char* tel;
    bool foreign;
  };
  // The case of the scheme does not matter, but an extra letter does: "https" is kept whole with
  // the foreign mark set. An empty address gives the first type and empty fields.
  const Case cases[] = {
      {"tel:%2A123", "tel:", "", "", "*123", false},
      {"mailto:a@b?subject=x", "mailto:", "", "a@b?subject=x", "", false},
      {"http://x", "http://", "x", "", "", false},
      {"HTTP://x", "http://", "x", "", "", false},
      {"https://x", "http://", "https://x", "", "", true},
      {"sms:123", "http://", "sms:123", "", "", true},
      {"", "http://", "", "", "", false},
  };
  for (const Case& c : cases) {
    LinkFields f = SplitLinkAddress(c.address);
    EXPECT_EQ(f.type, c.type) << c.address;
    EXPECT_EQ(f.web, c.web) << c.address;
    EXPECT_EQ(f.mail, c.mail) << c.address;
    EXPECT_EQ(f.tel, c.tel) << c.address;
    EXPECT_EQ(f.foreign, c.foreign) << c.address;
  }
}

TEST(LinkAddress, BuildTable) {
  struct Case {
    LinkFields fields;
    std::string want;
  };
  // The same character is treated by type: '#' is escaped in a phone number and in mail, where ','
  // is too. The web row shows that "%41" is kept as it stands and not escaped again.
  const Case cases[] = {
      {{"tel:", "", "", "*123#", false}, "tel:*123%23"},
      {{"mailto:", "", "a@b?subject=x,y#z", "", false}, "mailto:a@b?subject=x%2cy%23z"},
      {{"http://", "x/a b?q=%41", "", "", false}, "http://x/a%20b?q=%41"},
      {{"http://", "https://x/", "", "", true}, "https://x/"},
  };
  for (const Case& c : cases) EXPECT_EQ(BuildLinkAddress(c.fields), c.want) << c.want;
}

TEST(LinkAddress, LongWebAddressIsCutOnlyBetweenEscapes) {
  // 260 characters: every cut position near the limit, escapes around it.
  for (int shift = 0; shift < 3; ++shift) {
    // The first escape starts at 246, 247 or 248. A cut at 249 falls right behind it, after two of
    // its characters or after one, so 249, 247 and 248 bytes are kept.
    std::string web = std::string(static_cast<size_t>(246 + shift), 'a');
    while (web.size() < 260) web += "%41";
    web.resize(260, 'b');
    LinkFields f{"http://", web, "", "", false};
    const std::string address = BuildLinkAddress(f);
    const std::string stored = address.substr(7);
    EXPECT_LE(stored.size(), 249u) << shift;
    EXPECT_GE(stored.size(), 247u) << shift;
    EXPECT_EQ(stored, web.substr(0, stored.size())) << shift;
    size_t pct = stored.rfind('%');
    if (pct != std::string::npos) {
      // The last '%' must still have its two digits behind it.
      EXPECT_LE(pct + 3, stored.size()) << shift;
    }
  }
  std::string plain(260, 'c');
  EXPECT_EQ(BuildLinkAddress({"http://", plain, "", "", false}), "http://" + std::string(249, 'c'));
  // Limits 4 and 3 both fall inside the escape and go back to "ab"; limit 5 below ends right after
  // it and keeps it.
  EXPECT_EQ(CutAtEscapeBoundary("ab%41", 4), "ab");
  EXPECT_EQ(CutAtEscapeBoundary("ab%41", 3), "ab");
  EXPECT_EQ(CutAtEscapeBoundary("ab%41c", 5), "ab%41");
}

TEST(LinkAddress, CheckStateFromTheSelection) {
  EXPECT_EQ(LinkCheckState(0, 0), 0);
  EXPECT_EQ(LinkCheckState(CA_LINK, 0), 1);
  EXPECT_EQ(LinkCheckState(CA_LINK, CA_LINK), 2);
  // Other attributes, mixed or not, have no effect on the link state.
  EXPECT_EQ(LinkCheckState(CA_BLINK, CA_BLINK), 0);
}

}  // namespace
}  // namespace scriblet
