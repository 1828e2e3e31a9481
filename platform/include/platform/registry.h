// The per-user settings store that stands in for the registry.
//
// Values are typed (DWORD, SZ, BINARY) and live in an INI-style file
//   ${XDG_CONFIG_HOME:-~/.config}/Zelk/Vy Pellwick.ini
// with one section per program key ("VyConvC", "VyPrev", "VyTelop") and the
// root values (such as "English") in the section "" (written first, before any
// header).  A machine-wide fallback /etc/xdg/Zelk/Vy Pellwick.ini is read
// where a caller asks for it.
//
// A load parses the file once (Snapshot).  A save of several values is one
// atomic replacement of the whole file (Changes): temporary file beside it,
// fsync, rename, folder fsync.  Lines the store does not understand (comments,
// other programs' sections, damaged lines) are written back as they were.  A
// file larger than kMaxFileBytes is refused: loads see no values and saves
// fail, each with a message on stderr.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/types.h"

namespace vy {

class Registry {
public:
  static constexpr std::size_t kMaxFileBytes = 1 << 20;   // 1 MiB
  static constexpr std::size_t kMaxLineBytes = 64 << 10;  // one value's line

  // The user's store (path from the environment) and the machine-wide one.
  static std::string userPath();
  static std::string machinePath();

  // Opens the store at a path (tests); the default uses userPath().
  explicit Registry(std::string path = userPath(), std::string fallbackPath = {});

  // The values of the file as one read found them.
  class Snapshot {
  public:
    Snapshot();
    ~Snapshot();
    Snapshot(Snapshot&&) noexcept;
    Snapshot& operator=(Snapshot&&) noexcept;
    std::optional<DWORD> getDword(const std::string& section, const std::string& name) const;
    std::optional<std::string> getString(const std::string& section, const std::string& name) const;
    std::optional<std::vector<std::uint8_t>> getBinary(const std::string& section, const std::string& name) const;
    // The file was there but refused (too large, not a plain file).
    bool refused() const;

  private:
    friend class Registry;
    struct Data;
    std::unique_ptr<Data> d_;
  };
  Snapshot read() const;

  // Values to set or remove, written together by apply().
  class Changes {
  public:
    void setDword(const std::string& section, const std::string& name, DWORD value);
    void setString(const std::string& section, const std::string& name, const std::string& value);
    void setBinary(const std::string& section, const std::string& name, const std::vector<std::uint8_t>& value);
    void remove(const std::string& section, const std::string& name);
    bool empty() const { return ops_.empty(); }

  private:
    friend class Registry;
    struct Op {
      std::string section, name;
      int kind;  // -1 remove, else the value's kind
      std::string data;
    };
    std::vector<Op> ops_;
  };
  // One replacement of the file; false when it could not be written (the
  // file then is as it was).
  bool apply(const Changes& changes);

  // One value each (a read, or a replacement of the file).
  std::optional<DWORD> getDword(const std::string& section, const std::string& name) const;
  std::optional<std::string> getString(const std::string& section, const std::string& name) const;
  std::optional<std::vector<std::uint8_t>> getBinary(const std::string& section, const std::string& name) const;
  bool setDword(const std::string& section, const std::string& name, DWORD value);
  bool setString(const std::string& section, const std::string& name, const std::string& value);
  bool setBinary(const std::string& section, const std::string& name, const std::vector<std::uint8_t>& value);
  bool remove(const std::string& section, const std::string& name);

  // Looks in the user's store first, then in the fallback (when one is set).
  std::optional<DWORD> getDwordWithFallback(const std::string& section, const std::string& name) const;

  const std::string& path() const { return path_; }

private:
  std::string path_;
  std::string fallback_;
};

}  // namespace vy
