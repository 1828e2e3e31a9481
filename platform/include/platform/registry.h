// The per-user settings store that stands in for the registry.
//
// Values are typed (DWORD, SZ, BINARY) and live in an INI-style file
//   ${XDG_CONFIG_HOME:-~/.config}/Zelk/Vy Pellwick.ini
// with one section per program key ("VyConvC", "VyPrev", "VyTelop") and the
// root values (such as "English") in the section "" (written first, before any
// header).  A machine-wide fallback /etc/xdg/Zelk/Vy Pellwick.ini is read
// where a caller asks for it.  Writes are atomic (temporary file + rename).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/types.h"

namespace vy {

class Registry {
public:
  // The user's store (path from the environment) and the machine-wide one.
  static std::string userPath();
  static std::string machinePath();

  // Opens the store at a path (tests); the default uses userPath().
  explicit Registry(std::string path = userPath(), std::string fallbackPath = {});

  std::optional<DWORD> getDword(const std::string& section, const std::string& name) const;
  std::optional<std::string> getString(const std::string& section, const std::string& name) const;
  std::optional<std::vector<std::uint8_t>> getBinary(const std::string& section,
                                                     const std::string& name) const;

  // Each setter writes the whole file atomically; false when it cannot.
  bool setDword(const std::string& section, const std::string& name, DWORD value);
  bool setString(const std::string& section, const std::string& name, const std::string& value);
  bool setBinary(const std::string& section, const std::string& name,
                 const std::vector<std::uint8_t>& value);
  bool remove(const std::string& section, const std::string& name);

  // Looks in the user's store first, then in the fallback (when one is set).
  std::optional<DWORD> getDwordWithFallback(const std::string& section,
                                            const std::string& name) const;

  const std::string& path() const { return path_; }

private:
  std::string path_;
  std::string fallback_;
};

}  // namespace vy
