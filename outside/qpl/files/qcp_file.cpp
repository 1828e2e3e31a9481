#include "qcp_file.h"

#include <cstdio>
#include <cstring>

namespace qpl {

namespace {

// Codec GUID 5E7F6D41-B115-11D0-BA91-00805FB4B97E as stored.
const std::uint8_t kQcelp13k[16] = {0x41, 0x6D, 0x7F, 0x5E, 0x15, 0xB1, 0xD0, 0x11,
                                    0xBA, 0x91, 0x00, 0x80, 0x5F, 0xB4, 0xB9, 0x7E};
const int kSizes[5] = {1, 4, 8, 17, 35};

void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put16(std::vector<std::uint8_t>& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void putBytes(std::vector<std::uint8_t>& b, const void* p, size_t n) {
  const size_t at = b.size();
  b.resize(at + n);
  std::memcpy(b.data() + at, p, n);
}
void putTag(std::vector<std::uint8_t>& b, const char* t) { putBytes(b, t, 4); }
std::uint32_t get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

}  // namespace

std::vector<std::uint8_t> buildQcp(const QcpStream& s) {
  const bool half = s.packetSize == 17;
  std::vector<std::uint8_t> fmt;
  fmt.push_back(1);  // major version
  fmt.push_back(0);  // minor version
  putBytes(fmt, kQcelp13k, 16);
  put16(fmt, 1);  // codec version
  char name[80] = {};
  std::snprintf(name, sizeof name, "Qcelp %s %s rate", half ? "6.8K" : "14K", s.variable ? "variable" : "fixed");
  putBytes(fmt, name, 80);
  put16(fmt, half ? 6800 : 14000);
  put16(fmt, static_cast<std::uint16_t>(s.packetSize));
  put16(fmt, 160);
  put16(fmt, 8000);
  put16(fmt, 16);
  if (s.variable) {
    put32(fmt, 5);
    // Rate map: data bytes after the rate byte, then the rate byte.
    put16(fmt, 0x0422);
    put16(fmt, 0x0310);
    put16(fmt, 0x0207);
    put16(fmt, 0x0103);
    for (int i = 0; i < 4; ++i) put16(fmt, 0);
  } else {
    put32(fmt, 0);
    for (int i = 0; i < 8; ++i) put16(fmt, 0);
  }
  fmt.resize(fmt.size() + 20, 0);  // reserved

  std::uint32_t dataSize = 0;
  for (const auto& p : s.packets) dataSize += static_cast<std::uint32_t>(p.size());
  const std::uint32_t pad = dataSize & 1;

  std::vector<std::uint8_t> b;
  putTag(b, "RIFF");
  put32(b, 0);  // patched below
  putTag(b, "QLCM");
  putTag(b, "fmt ");
  put32(b, static_cast<std::uint32_t>(fmt.size()));
  putBytes(b, fmt.data(), fmt.size());
  if (s.variable) {
    putTag(b, "vrat");
    put32(b, 8);
    put32(b, 1);
    put32(b, static_cast<std::uint32_t>(s.packets.size()));
  }
  putTag(b, "data");
  put32(b, dataSize);
  for (const auto& p : s.packets) putBytes(b, p.data(), p.size());
  if (pad) b.push_back(0);
  const std::uint32_t riff = static_cast<std::uint32_t>(b.size() - 8);
  for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<std::uint8_t>(riff >> (8 * i));
  return b;
}

bool parseQcp(const std::vector<std::uint8_t>& bytes, QcpStream& s, std::string* error) {
  auto fail = [&](const char* m) {
    if (error) *error = m;
    return false;
  };
  s = QcpStream{};
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) || std::memcmp(bytes.data() + 8, "QLCM", 4))
    return fail("not a QCP file (no RIFF QLCM header)");
  size_t pos = 12;
  bool haveFmt = false, haveData = false;
  int rateSize[5] = {-1, -1, -1, -1, -1};
  while (pos + 8 <= bytes.size()) {
    const std::uint8_t* c = bytes.data() + pos;
    const std::uint32_t size = get32(c + 4);
    if (size > bytes.size() - pos - 8) return fail("chunk runs past the end of the file");
    const std::uint8_t* body = c + 8;
    if (!std::memcmp(c, "fmt ", 4)) {
      if (size < 150) return fail("fmt chunk too short");
      if (std::memcmp(body + 3, kQcelp13k + 1, 15) || (body[2] != 0x41 && body[2] != 0x42))
        return fail("not QCELP-13K (codec GUID)");
      s.packetSize = get16(body + 102);
      const std::uint32_t rates = get32(body + 110);
      for (std::uint32_t i = 0; i < rates && i < 8; ++i) {
        const int sz = body[114 + 2 * i], mode = body[115 + 2 * i];
        if (mode >= 0 && mode <= 4) rateSize[mode] = sz + 1;
      }
      haveFmt = true;
    } else if (!std::memcmp(c, "vrat", 4)) {
      if (size >= 4 && get32(body)) s.variable = true;
    } else if (!std::memcmp(c, "data", 4)) {
      if (!haveFmt) return fail("data chunk before fmt chunk");
      if (s.packetSize < 1 || s.packetSize > 35) return fail("bad packet size");
      size_t p = 0;
      while (p < size) {
        int len;
        if (s.variable) {
          const int rate = body[p];
          if (rate > 4) return fail("bad rate byte in variable-rate data");
          len = rateSize[rate] > 0 ? rateSize[rate] : kSizes[rate];
        } else {
          len = s.packetSize;
        }
        if (p + static_cast<size_t>(len) > size) break;  // a trailing partial packet
        s.packets.emplace_back(body + p, body + p + len);
        p += static_cast<size_t>(len);
      }
      haveData = true;
    }
    pos += 8 + size + (size & 1);
  }
  if (!haveFmt) return fail("no fmt chunk");
  if (!haveData) return fail("no data chunk");
  return true;
}

bool writeQcpFile(const std::string& path, const QcpStream& s, std::string* error) {
  const auto b = buildQcp(s);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    if (error) *error = "cannot create " + path;
    return false;
  }
  const bool ok = std::fwrite(b.data(), 1, b.size(), f) == b.size();
  if (std::fclose(f) != 0 || !ok) {
    if (error) *error = "cannot write " + path;
    return false;
  }
  return true;
}

bool readQcpFile(const std::string& path, QcpStream& s, std::string* error) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    if (error) *error = "cannot open " + path;
    return false;
  }
  std::vector<std::uint8_t> b;
  std::uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) b.insert(b.end(), buf, buf + n);
  std::fclose(f);
  return parseQcp(b, s, error);
}

}  // namespace qpl
