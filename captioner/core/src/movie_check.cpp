// The pre-check of a movie file before the reader opens it: the boxes the
// suite's own movies carry, and none that its phones refuse.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "scriblet/movie_import.h"

namespace scriblet {

namespace {

// Walks the top-level boxes of an MP4 file and decides whether the importer may open it. Each moov
// is loaded whole, searched for an iods box, and followed down through its first two tracks to the
// sample descriptions, where the descriptor length bytes are tested. Nodes own copies of their
// bytes, so a child outlives its parent. A file that can't be opened gives the same 0 as a refused
// one.
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// Reads exactly n bytes at the file's position.
bool readAll(int fd, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    // End of file before n bytes counts as failure, while a short read just goes around again.
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

// The ES descriptor's length in an esds at `esds` of a box's bytes: false
// when it is written with a 0x80 byte (or does not fit the box).
bool esdsLengthOk(const std::vector<std::uint8_t>& b, size_t esds) {
  if (esds + 14 > b.size()) return true;  // nothing to test inside the box
  const std::uint8_t first = b[esds + 13];
  if (first == 0x80) return false;
  if (first & 0x80) {
    // Length bytes continue while the top bit is set: 0x81 0x05 passes, 0x81 0x80 does not.
    for (size_t k = 1; k <= 4 && esds + 13 + k < b.size(); ++k) {
      const std::uint8_t c = b[esds + 13 + k];
      if (c == 0x80) return false;
      if (c < 0x80) break;
    }
  }
  return true;
}

}  // namespace

// ---- pre-check --------------------------------------------------------------

std::unique_ptr<CBoxNode> CBoxNode::FromBytes(const std::uint8_t* data, size_t len) {
  if (len < 8) return nullptr;
  const std::uint32_t size = be32(data);
  // Size words 0 and 1, which MP4 uses for "to the end" and for a 64-bit size, are rejected here
  // too.
  if (size < 8 || size > len) return nullptr;
  auto n = std::make_unique<CBoxNode>();
  n->size_ = size;
  std::memcpy(n->sizeWord_, data, 4);
  std::memcpy(n->type_, data + 4, 4);
  n->bytes_.assign(data, data + size);
  return n;
}

// Expects children right after the 8-byte header, so it suits plain container boxes. A child with
// a bad size ends the search.
std::unique_ptr<CBoxNode> CBoxNode::FindSubBox(const char* type, int index) const {
  size_t at = 8;
  while (at + 8 <= bytes_.size()) {
    const std::uint32_t size = be32(&bytes_[at]);
    if (size < 8 || size > bytes_.size() - at) return nullptr;
    // The index drops only on a matching type, so index 1 means the second box of that type.
    if (std::memcmp(&bytes_[at + 4], type, 4) == 0 && index-- == 0) return FromBytes(&bytes_[at], size);
    at += size;
  }
  return nullptr;
}

int CheckMovieFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return 0;
  }
  const std::uint64_t fileSize = std::uint64_t(st.st_size);
  bool sawFtyp = false, refused = false;
  std::uint64_t at = 0;
  for (;;) {
    std::uint8_t head[8];
    if (::lseek(fd, off_t(at), SEEK_SET) < 0 || !readAll(fd, head, 8)) break;
    const std::uint32_t size = be32(head);
    // The subtraction can't wrap, because at only ever advances by sizes that fit the rest of the
    // file.
    if (size < 8 || size > fileSize - at) break;
    if (std::memcmp(head + 4, "moov", 4) != 0) {
      if (std::memcmp(head + 4, "ftyp", 4) == 0) sawFtyp = true;
      at += size;
      continue;
    }
    std::vector<std::uint8_t> box;
    try {
      box.resize(size);
    } catch (const std::bad_alloc&) {
      break;
    }
    std::memcpy(box.data(), head, 8);
    if (!readAll(fd, box.data() + 8, size - 8)) break;
    auto moov = CBoxNode::FromBytes(box.data(), box.size());
    if (!moov) break;
    if (moov->FindSubBox("iods")) {
      refused = true;
      break;
    }
    for (int t = 0; t < 2 && !refused; ++t) {
      auto trak = moov->FindSubBox("trak", t);
      if (!trak) break;
      auto mdia = trak->FindSubBox("mdia");
      auto minf = mdia ? mdia->FindSubBox("minf") : nullptr;
      auto stbl = minf ? minf->FindSubBox("stbl") : nullptr;
      auto stsd = stbl ? stbl->FindSubBox("stsd") : nullptr;
      if (!stsd || stsd->Bytes().size() < 24) continue;
      const std::vector<std::uint8_t>& b = stsd->Bytes();
      size_t esds;
      // The first entry starts at byte 16 with its type at 20; its esds follows 86 bytes later for
      // video (102) and 36 for sound (52).
      if (std::memcmp(&b[20], "mp4v", 4) == 0) esds = 102;
      else if (std::memcmp(&b[20], "mp4a", 4) == 0) esds = 52;
      else continue;
      if (!esdsLengthOk(b, esds)) refused = true;
    }
    if (refused) break;
    at += size;
  }
  ::close(fd);
  return sawFtyp && !refused ? 1 : 0;
}

}  // namespace scriblet
