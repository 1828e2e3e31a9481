// Building boxes and descriptors in a byte buffer without counting their
// sizes by hand: a scope reserves the size (or length) field where the box
// begins and fills it in from what was put inside when the scope closes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bytes.h"

namespace boxwell {

// A box: u32 size, 4-character type, and for a full box the u32
// version/flags.  The size covers the header and everything put into the
// buffer until the scope ends.
class BoxScope {
public:
  BoxScope(std::vector<std::uint8_t>& b, const char* type) : b_(b), at_(b.size()) {
    put32(b, 0);
    putType(b, type);
  }
  BoxScope(std::vector<std::uint8_t>& b, const char* type, std::uint32_t versionFlags) : BoxScope(b, type) {
    put32(b, versionFlags);
  }
  ~BoxScope() { set32(b_.data() + at_, static_cast<std::uint32_t>(b_.size() - at_)); }
  BoxScope(const BoxScope&) = delete;
  BoxScope& operator=(const BoxScope&) = delete;

private:
  std::vector<std::uint8_t>& b_;
  std::size_t at_;
};

// An MPEG-4 descriptor: tag, then its payload length in a field of
// `lengthBytes` bytes (7 bits each, the continuation bit set on all but the
// last), which covers what is put until the scope ends.
class DescriptorScope {
public:
  DescriptorScope(std::vector<std::uint8_t>& b, std::uint8_t tag, int lengthBytes = 1) : b_(b), width_(lengthBytes) {
    put8(b, tag);
    at_ = b.size();
    putZeros(b, static_cast<std::size_t>(lengthBytes));
  }
  ~DescriptorScope() {
    std::size_t n = b_.size() - at_ - static_cast<std::size_t>(width_);
    for (int i = width_ - 1; i >= 0; --i) {
      const std::uint8_t more = i == width_ - 1 ? 0 : 0x80;
      b_[at_ + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(more | (n & 0x7F));
      n >>= 7;
    }
  }
  DescriptorScope(const DescriptorScope&) = delete;
  DescriptorScope& operator=(const DescriptorScope&) = delete;

private:
  std::vector<std::uint8_t>& b_;
  int width_;
  std::size_t at_ = 0;
};

}  // namespace boxwell
