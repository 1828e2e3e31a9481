// The first sound stream of an AVI from its header list (RIFF "AVI " >
// LIST "hdrl" > LIST "strl" > "strh" "auds" and "strf"), every chunk bounded
// by its parent and by the bytes read.
#include "kobalt/avi_sound.h"

#include <algorithm>
#include <cstring>
#include <fstream>

namespace {

// The header list comes first in an AVI and holds a few kilobytes (the Vorbis
// setup packet is the largest part); more than this is not looked at.
constexpr std::size_t kMaxHeaderBytes = 1 << 20;

std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}
std::uint16_t le16(const std::uint8_t* p) { return std::uint16_t(p[0] | p[1] << 8); }

// The chunks of [data, data + n): each one's id and body, the body cut off at
// the end of its parent.
struct Chunks {
  const std::uint8_t* p;
  std::size_t n;
  std::size_t at = 0;
  bool next(const char*& id, const std::uint8_t*& body, std::size_t& size) {
    if (n < 8 || at > n - 8) return false;
    id = reinterpret_cast<const char*>(p + at);
    const std::size_t claimed = le32(p + at + 4);
    body = p + at + 8;
    size = std::min(claimed, n - at - 8);
    // The next chunk follows the claimed size, padded to an even length.
    const std::size_t step = 8 + claimed + (claimed & 1);
    at = step > n - at ? n : at + step;
    return true;
  }
};

bool isList(const char* id, const std::uint8_t* body, std::size_t size, const char* type) {
  return std::memcmp(id, "LIST", 4) == 0 && size >= 4 && std::memcmp(body, type, 4) == 0;
}

// One stream's list: its sound, when it is a sound stream.
bool soundOfStream(const std::uint8_t* p, std::size_t n, AviSound& out) {
  Chunks c{p, n};
  const char* id;
  const std::uint8_t* body;
  std::size_t size;
  bool sound = false;
  while (c.next(id, body, size)) {
    if (std::memcmp(id, "strh", 4) == 0) {
      sound = size >= 4 && std::memcmp(body, "auds", 4) == 0;
      if (!sound) return false;
    } else if (std::memcmp(id, "strf", 4) == 0 && sound) {
      out.present = true;
      if (size >= 2) out.formatTag = le16(body);
      if (size < 18) return true;  // a plain WAVEFORMAT: no extra bytes
      const std::size_t extra = le16(body + 16);
      if (out.formatTag == kAviVorbisTag && extra <= size - 18)
        out.vorbisHeaders = SplitVorbisHeaders(body + 18, extra);
      return true;
    }
  }
  if (sound) out.present = true;
  return sound;
}

bool isVorbisHeader(const std::vector<std::uint8_t>& packet, std::uint8_t type) {
  return packet.size() >= 7 && packet[0] == type &&
         std::memcmp(packet.data() + 1, "vorbis", 6) == 0;
}

}  // namespace

std::vector<std::vector<std::uint8_t>> SplitVorbisHeaders(const std::uint8_t* data, std::size_t n) {
  std::size_t offsets[3] = {}, sizes[3] = {};
  if (n >= 2 && data[0] == 0 && data[1] == 30) {
    // Each packet behind its 16-bit big-endian length (the identification
    // packet is always 30 bytes).
    std::size_t at = 0;
    for (int k = 0; k < 3; ++k) {
      if (n - at < 2) return {};
      sizes[k] = std::size_t(data[at]) << 8 | data[at + 1];
      at += 2;
      if (sizes[k] > n - at) return {};
      offsets[k] = at;
      at += sizes[k];
    }
    if (at != n) return {};
  } else {
    // Xiph lacing: the packet count less one, then the first two lengths as
    // runs of 255 ended by a smaller byte; the last packet takes the rest.
    if (n < 1 || data[0] != 2) return {};
    std::size_t at = 1;
    for (int k = 0; k < 2; ++k) {
      for (;;) {
        if (at >= n) return {};
        const std::uint8_t b = data[at++];
        sizes[k] += b;
        if (b != 255) break;
      }
    }
    // Each length is below 255 times the bytes that tell it, so this cannot wrap.
    if (sizes[0] + sizes[1] > n - at) return {};
    offsets[0] = at;
    offsets[1] = at + sizes[0];
    offsets[2] = offsets[1] + sizes[1];
    sizes[2] = n - offsets[2];
  }
  std::vector<std::vector<std::uint8_t>> packets;
  for (int k = 0; k < 3; ++k) {
    packets.emplace_back(data + offsets[k], data + offsets[k] + sizes[k]);
    if (!isVorbisHeader(packets.back(), std::uint8_t(2 * k + 1))) return {};
  }
  return packets;
}

AviSound ParseAviSound(const std::uint8_t* data, std::size_t n) {
  AviSound out;
  if (n < 12 || std::memcmp(data, "RIFF", 4) != 0 || std::memcmp(data + 8, "AVI ", 4) != 0)
    return out;
  Chunks top{data + 12, n - 12};
  const char* id;
  const std::uint8_t* body;
  std::size_t size;
  while (top.next(id, body, size)) {
    if (isList(id, body, size, "movi")) break;
    if (!isList(id, body, size, "hdrl")) continue;
    Chunks streams{body + 4, size - 4};
    while (streams.next(id, body, size))
      if (isList(id, body, size, "strl") && soundOfStream(body + 4, size - 4, out)) return out;
    break;
  }
  return out;
}

AviSound ReadAviSound(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::vector<std::uint8_t> head(kMaxHeaderBytes);
  in.read(reinterpret_cast<char*>(head.data()), std::streamsize(head.size()));
  return ParseAviSound(head.data(), std::size_t(in.gcount()));
}
