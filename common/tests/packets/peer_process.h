// Runs the Python peer (packet_peer.py) and reads what it prints line by line.
#pragma once

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "corvane/ring_buffer.h"

namespace packet_test {

inline std::string peerScript() { return std::string(VY_SOURCE_DIR) + "/common/tests/packets/packet_peer.py"; }

class PeerProcess {
public:
  explicit PeerProcess(const std::string& args) {
    const std::string cmd = "python3 '" + peerScript() + "' " + args;
    pipe_ = popen(cmd.c_str(), "r");
  }
  ~PeerProcess() { wait(); }
  bool ok() const { return pipe_ != nullptr; }
  // The next line without its newline; "" at the end.
  std::string line() {
    char buf[4096];
    if (!pipe_ || !fgets(buf, sizeof buf, pipe_)) return "";
    std::string s(buf);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
  // Waits for the peer to end; its exit status.
  int wait() {
    if (!pipe_) return -1;
    char buf[256];
    while (fgets(buf, sizeof buf, pipe_)) {
    }
    const int rc = pclose(pipe_);
    pipe_ = nullptr;
    return rc;
  }

private:
  FILE* pipe_ = nullptr;
};

inline std::vector<char> readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline std::vector<char> drain(TRingBuffer* r) {
  std::vector<char> v(static_cast<std::size_t>(r->getDataSize()));
  r->show(v.data(), static_cast<int>(v.size()));
  r->skip(static_cast<int>(v.size()));
  return v;
}

inline std::vector<char> bytes(int n, int seed) {
  std::vector<char> v(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = static_cast<char>(seed * 31 + i);
  return v;
}

}  // namespace packet_test
