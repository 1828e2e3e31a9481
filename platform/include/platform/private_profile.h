// Private-profile files (the phone profiles): INI text read byte for byte.
//
// The lookup rules are the ones such files are written for: section and key
// names match without regard to ASCII case, the first matching section and
// the first matching key in it win, blanks (space, TAB) around names and
// values are dropped, a value wrapped in one pair of the same quote (" or ')
// loses that pair, lines whose first non-blank byte is ';' are comments, and
// lines end in LF or CRLF.  Everything else is kept as the file holds it
// (CP932 bytes included; a trail byte 0x5D never closes a section name).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vy {

class PrivateProfile {
public:
  // An empty profile: every lookup takes its default.
  PrivateProfile() = default;
  // Parses the bytes of a whole file.
  static PrivateProfile parse(const std::string& bytes);
  // Reads and parses a file; a file that cannot be read gives an empty
  // profile (`*found` tells which, when given).
  static PrivateProfile load(const std::string& path, bool* found = nullptr);

  // The value of a key, or nothing when the section or the key is absent.
  std::optional<std::string> value(const std::string& section, const std::string& key) const;
  std::string getString(const std::string& section, const std::string& key, const std::string& def) const;
  // The leading decimal integer of the value (optional sign; 0 when there is
  // no digit), or `def` when the key is absent.
  long getInt(const std::string& section, const std::string& key, long def) const;

private:
  struct Entry {
    std::string key;
    std::string value;
  };
  struct Section {
    std::string name;
    std::vector<Entry> entries;
  };
  std::vector<Section> sections_;
};

}  // namespace vy
