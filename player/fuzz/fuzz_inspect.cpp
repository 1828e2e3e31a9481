// libFuzzer target over the player's box walkers: the structure check, the
// caption box, the moov and its children, the first video sample's place.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "plyra/movie_info.h"

namespace {

// One in-memory file, rewritten for every input.
const std::string& memFile() {
  static const std::string path = [] {
    const int fd = memfd_create("plyra-fuzz", 0);
    return "/proc/self/fd/" + std::to_string(fd);
  }();
  return path;
}

void walkChildren(const plyra::Bytes& box, int depth) {
  if (depth > 6) return;
  static const char* const kTypes[] = {"trak", "mdia", "minf", "stbl", "stsd", "hdlr", "stco", "stsz", "iods"};
  for (const char* t : kTypes)
    for (int i = 0; i < 2; ++i) {
      const plyra::Bytes c = plyra::FindChildBox(box, t, i);
      if (c.empty()) break;
      walkChildren(c, depth + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& path = memFile();
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  plyra::CheckMovieStructure(path);
  plyra::ReadCaptionBox(path);
  walkChildren(plyra::ReadMoovBox(path), 0);
  plyra::ReadFirstVideoSample(path);
  return 0;
}
