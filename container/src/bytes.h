// Big- and little-endian byte helpers and a small bit reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace boxwell {

// The 12 bytes that follow the four letters of our extension boxes' type.
inline constexpr std::uint8_t kUuidTypeTail[12] = {0xa8, 0x8c, 0x11, 0xd4, 0x81, 0x97,
                                                   0x00, 0x90, 0x27, 0x08, 0x77, 0x03};

inline void put8(std::vector<std::uint8_t>& b, std::uint32_t v) { b.push_back(static_cast<std::uint8_t>(v)); }
inline void put16(std::vector<std::uint8_t>& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
inline void put24(std::vector<std::uint8_t>& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 16));
  put16(b, v);
}
// The high half goes first and put16 drops whatever lies above its 16 bits, so 0x01020304 is
// appended as 01 02 03 04.
inline void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  put16(b, v >> 16);
  put16(b, v);
}
// Takes exactly four characters and no terminator, so t must hold at least four.
inline void putType(std::vector<std::uint8_t>& b, const char* t) { b.insert(b.end(), t, t + 4); }
inline void putZeros(std::vector<std::uint8_t>& b, std::size_t n) { b.insert(b.end(), n, 0); }
inline void putBytes(std::vector<std::uint8_t>& b, const void* p, std::size_t n) {
  const auto* c = static_cast<const std::uint8_t*>(p);
  b.insert(b.end(), c, c + n);
}
// The size is written as given: the caller must already have counted the 8 header bytes, whereas
// BoxScope works it out on closing.
inline void putBox(std::vector<std::uint8_t>& b, std::uint32_t size, const char* type) {
  put32(b, size);
  putType(b, type);
}

// The get helpers do no bounds check; the caller must make sure that the full width is readable at
// p.
inline std::uint32_t get16(const std::uint8_t* p) { return (std::uint32_t(p[0]) << 8) | p[1]; }
inline std::uint32_t get24(const std::uint8_t* p) { return (std::uint32_t(p[0]) << 16) | get16(p + 1); }
inline std::uint32_t get32(const std::uint8_t* p) { return (get16(p) << 16) | get16(p + 2); }
inline std::uint64_t get64(const std::uint8_t* p) { return (std::uint64_t(get32(p)) << 32) | get32(p + 4); }
inline std::uint32_t get16le(const std::uint8_t* p) { return p[0] | (std::uint32_t(p[1]) << 8); }
inline std::uint32_t get32le(const std::uint8_t* p) { return get16le(p) | (get16le(p + 2) << 16); }
// Overwrites four existing bytes instead of appending, which lets BoxScope fill in a size once the
// contents are known.
inline void set32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
inline void set16le(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void set32le(std::uint8_t* p, std::uint32_t v) {
  set16le(p, v);
  set16le(p + 2, v >> 16);
}

// MSB-first bit reader over a byte range; reads past the end give zeros.
class BitReader {
public:
  // Keeps the pointer without copying, so the bytes must outlive the reader.
  BitReader(const std::uint8_t* p, std::size_t n) : p_(p), n_(n) {}
  // Shifts bits in from the right, so at most 32 fit; with more, the earliest are lost. From the
  // byte 0xB4 (10110100), get(3) returns 5 and a following get(2) returns 2.
  std::uint32_t get(int bits) {
    std::uint32_t v = 0;
    for (int i = 0; i < bits; ++i) {
      std::size_t byte = pos_ >> 3;
      // The position still advances past the end, which is how overrun() can later tell padding
      // zeros from real ones.
      std::uint32_t bit = byte < n_ ? (p_[byte] >> (7 - (pos_ & 7))) & 1u : 0u;
      v = (v << 1) | bit;
      ++pos_;
    }
    return v;
  }
  void skip(std::size_t bits) { pos_ += bits; }
  // Reading exactly to the end is no overrun: with two bytes, position 16 gives false and 17 gives
  // true. Check it after a group of reads, since get() itself reports nothing.
  bool overrun() const { return pos_ > n_ * 8; }

private:
  const std::uint8_t* p_;
  std::size_t n_;
  std::size_t pos_ = 0;
};

// Width and height from the first video object layer header in `p`
// (0, 0 when none is found or the layer is not rectangular).
void parseVolSize(const std::uint8_t* p, std::size_t n, int* width, int* height);

}  // namespace boxwell
