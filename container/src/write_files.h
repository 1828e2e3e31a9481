// File helpers of the movie writer, shared by its media-data path and its
// finalisation.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace boxwell {

// Writes all n bytes; false on any failure.
inline bool writeAll(int fd, const void* p, std::size_t n) {
  const auto* c = static_cast<const std::uint8_t*>(p);
  while (n > 0) {
    const ssize_t w = ::write(fd, c, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (w == 0) return false;
    c += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Reads up to n bytes; returns the count (short only at end of file or error).
inline std::size_t readSome(int fd, void* p, std::size_t n) {
  auto* c = static_cast<std::uint8_t*>(p);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, c + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

inline std::uint32_t clamp32(std::uint64_t v) {
  return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v);
}

}  // namespace boxwell
