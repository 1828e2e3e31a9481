// QCP files (RFC 3625: RIFF "QLCM" with the QCELP-13K codec) holding
// QCELP-13K packets, fixed or variable rate.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qpl {

struct QcpStream {
  bool variable = false;                           // variable rate (a "vrat" chunk), else fixed
  int packetSize = 35;                             // fixed size, or the largest one: 17 or 35
  std::vector<std::vector<std::uint8_t>> packets;  // each with its rate byte
};

// Whole file bytes of a stream.
std::vector<std::uint8_t> buildQcp(const QcpStream& s);
// Parses file bytes; false with a message in *error on anything malformed.
bool parseQcp(const std::vector<std::uint8_t>& bytes, QcpStream& s, std::string* error);

bool writeQcpFile(const std::string& path, const QcpStream& s, std::string* error);
bool readQcpFile(const std::string& path, QcpStream& s, std::string* error);

}  // namespace qpl
