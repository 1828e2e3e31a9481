// The captioned movie: front boxes copied (an older caption box dropped),
// the new caption box, then the moov copied box by box with its chunk
// offsets moved, then the media data as it is.
#include "scriblet/caption_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "platform/replace_file.h"

namespace scriblet {

// Builds a captioned copy of a movie from its top-level boxes. WriteMovieWithCaptions copies the
// boxes in front of the moov, noting in a FrontMove where each one lands, writes the new caption
// box and hands both descriptors to InsertCaptionIntoMovie. That function continues at their
// current file positions, so those are part of the contract between the two. MoovCopy rebuilds the
// moov in memory with shifted chunk offsets and an unchanged size, and only then are it and the
// data behind it written.
const unsigned char kCaptionBoxTypeTail[12] = {0xa8, 0x8c, 0x11, 0xd4, 0x81, 0x97, 0x00, 0x90, 0x27, 0x08, 0x77, 0x03};

namespace {

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
void putBe32(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v >> 24);
  p[1] = std::uint8_t(v >> 16);
  p[2] = std::uint8_t(v >> 8);
  p[3] = std::uint8_t(v);
}

// Reads at an explicit offset, so the descriptor's file position stays put; reaching the end of
// the file before n bytes is a failure.
bool preadAll(int fd, void* buf, size_t n, long long at) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    const ssize_t r = ::pread(fd, p, n, off_t(at));
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
    at += r;
  }
  return true;
}

bool writeAll(int fd, const void* buf, size_t n) {
  auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    const ssize_t r = ::write(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

// Copies len bytes from `at` of the source to the destination's position.
bool copyRange(int src, int dst, long long at, long long len) {
  std::vector<char> buf(size_t(64 * 1024));
  while (len > 0) {
    const size_t n = size_t(std::min<long long>(len, (long long)buf.size()));
    if (!preadAll(src, buf.data(), n, at) || !writeAll(dst, buf.data(), n)) return false;
    at += (long long)n;
    len -= (long long)n;
  }
  return true;
}

bool isType(const std::uint8_t* p, const char* t) { return std::memcmp(p, t, 4) == 0; }

struct MoovCopy {
  const std::vector<std::uint8_t>& moov;
  long long moovAt;  // of the moov in the source
  long long behind;  // shift of the data behind the moov
  const FrontMove* front;
  int frontCount;
  std::vector<std::uint8_t> out;

  void append(size_t at, size_t n) {
    const size_t old = out.size();
    out.resize(old + n);
    std::memcpy(out.data() + old, moov.data() + at, n);
  }

  // Where a source offset lands in the destination; false when it points
  // into nothing that is copied.
  bool move(long long off, long long* to) const {
    if (off >= moovAt + (long long)moov.size()) {
      *to = off + behind;
      return true;
    }
    // Front boxes can have different shifts, as a dropped caption box moves only what follows it:
    // with a 128-byte one at 24, an mdat from 152 lands at 24, so offset 160 becomes 32. An offset
    // into the dropped box or the moov itself matches nothing.
    for (int i = 0; i < frontCount; ++i)
      if (off >= front[i].srcStart && off < front[i].srcEnd) {
        *to = off - front[i].srcStart + front[i].dstStart;
        return true;
      }
    return false;
  }

  // Copies the children of the box whose contents are [from, end).
  int children(size_t from, size_t end) {
    size_t at = from;
    while (at < end) {
      if (end - at < 8) return kOutputMoovShort;
      const std::uint32_t size = be32(&moov[at]);
      // Bounds each child by its parent, which keeps every nested range inside the moov buffer,
      // and the minimum of 8 makes the walk advance.
      if (size < 8 || size > end - at) return kOutputBadBox;
      const std::uint8_t* type = &moov[at + 4];
      int r = kOutputOk;
      if (isType(type, "trak") || isType(type, "mdia") || isType(type, "minf") || isType(type, "stbl") ||
          isType(type, "edts") || isType(type, "udta")) {
        append(at, 8);
        r = children(at + 8, at + size);
      } else if (isType(type, "stco")) {
        r = stco(at, size);
      } else if (isType(type, "co64")) {
        r = kOutputCo64;
      } else {
        append(at, size);
      }
      if (r != kOutputOk) return r;
      at += size;
    }
    return kOutputOk;
  }

  int stco(size_t at, std::uint32_t size) {
    if (size < 16) return kOutputBadStco;
    const std::uint64_t count = be32(&moov[at + 12]);
    // Counted in 64 bits: 0x40000000 entries times 4 would wrap to 0 in 32 bits, and a 16-byte
    // table would pass with that count. Three entries need a size of exactly 28.
    if (16 + count * 4 != std::uint64_t(size)) return kOutputBadStco;
    const size_t start = out.size();
    append(at, size);
    for (std::uint64_t i = 0; i < count; ++i) {
      std::uint8_t* e = &out[start + 16 + size_t(i) * 4];
      long long to;
      if (!move(be32(e), &to) || to < 0 || to > 0xFFFFFFFFll) return kOutputBadStco;
      putBe32(e, std::uint32_t(to));
    }
    return kOutputOk;
  }
};

long long fileSize(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? (long long)st.st_size : -1;
}

}  // namespace

// Expects the source positioned at a box boundary at or before the moov. Boxes skipped on the way
// are neither copied nor added to front, so the caller must have dealt with them already.
int InsertCaptionIntoMovie(int srcFd, int dstFd, const FrontMove* front, int frontCount) {
  const long long size = fileSize(srcFd);
  if (size < 0) return kOutputFileError;
  // The moov among the top-level boxes.
  long long at = ::lseek(srcFd, 0, SEEK_CUR);
  if (at < 0) return kOutputFileError;
  std::uint8_t head[8];
  long long moovAt = -1;
  std::uint32_t moovSize = 0;
  while (at + 8 <= size) {
    if (!preadAll(srcFd, head, 8, at)) return kOutputFileError;
    const std::uint32_t s = be32(head);
    if (s < 8 || (long long)s > size - at) return kOutputBadBox;
    if (isType(head + 4, "moov")) {
      moovAt = at;
      moovSize = s;
      break;
    }
    at += s;
  }
  if (moovAt < 0) return kOutputNoMoov;
  // Taken after the front boxes and the caption box were written. With a 24-byte ftyp, no old
  // caption box and 172 bytes of markup, the moov goes from 24 to 224, so offsets behind it grow
  // by 200.
  const long long dstAt = ::lseek(dstFd, 0, SEEK_CUR);
  if (dstAt < 0) return kOutputFileError;

  std::vector<std::uint8_t> moov;
  try {
    moov.resize(moovSize);
  } catch (const std::bad_alloc&) {
    return kOutputFileError;
  }
  if (!preadAll(srcFd, moov.data(), moov.size(), moovAt)) return kOutputMoovEmpty;

  // The data behind the moov must hold the media data (or it lies in front).
  bool mdat = false;
  for (int i = 0; i < frontCount && !mdat; ++i) {
    std::uint8_t h[8];
    if (preadAll(srcFd, h, 8, front[i].srcStart) && isType(h + 4, "mdat")) mdat = true;
  }
  for (long long b = moovAt + moovSize; !mdat && b + 8 <= size;) {
    if (!preadAll(srcFd, head, 8, b)) return kOutputFileError;
    const std::uint32_t s = be32(head);
    // The type is tested before the size: a last mdat may carry size 0 (to the end of the file) or
    // 1 (a 64-bit size follows) and still counts as media data. A bad size ends the walk without
    // an error, because everything behind the moov is copied as plain bytes.
    if (isType(head + 4, "mdat")) mdat = true;
    if (s < 8 || (long long)s > size - b) break;
    b += s;
  }
  if (!mdat) return kOutputNoMdat;

  // The moov keeps its size, so everything behind it moves by one amount.
  MoovCopy c{moov, moovAt, dstAt - moovAt, front, frontCount, {}};
  c.out.reserve(moov.size());
  c.append(0, 8);
  const int r = c.children(8, moov.size());
  if (r != kOutputOk) return r;
  if (c.out.size() != moov.size()) return kOutputBadBox;
  if (!writeAll(dstFd, c.out.data(), c.out.size())) return kOutputFileError;
  if (!copyRange(srcFd, dstFd, moovAt + moovSize, size - (moovAt + moovSize))) return kOutputFileError;
  return kOutputOk;
}

int WriteMovieWithCaptions(const std::string& source, const std::string& dest, const std::string& markup) {
  const int src = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (src < 0) return kOutputFileError;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closeSrc{src};
  struct stat s {
  }, d{};
  if (::fstat(src, &s) != 0) return kOutputFileError;
  // Compared by device and inode, so a symbolic or hard link to the source is caught as well; a
  // destination that does not exist yet passes.
  if (::stat(dest.c_str(), &d) == 0 && d.st_dev == s.st_dev && d.st_ino == s.st_ino) return kOutputSameFile;
  const long long size = (long long)s.st_size;

  vy::ReplacingFile out(dest);
  if (!out.ok()) return kOutputFileError;
  // Front boxes up to the moov; an older caption box is left out.
  std::vector<FrontMove> front;
  long long at = 0, written = 0;
  for (;;) {
    std::uint8_t head[28];
    if (at + 8 > size) break;
    if (!preadAll(src, head, 8, at)) return kOutputFileError;
    if (isType(head + 4, "moov")) break;
    const std::uint32_t bs = be32(head);
    if (bs < 8 || (long long)bs > size - at) return kOutputBadBox;
    bool caption = false;
    if (bs >= 28 && preadAll(src, head + 8, 20, at + 8))
      caption = isType(head + 4, "uuid") && isType(head + 8, "cuml") &&
                std::memcmp(head + 12, kCaptionBoxTypeTail, 12) == 0;
    if (!caption) {
      front.push_back({at, at + bs, written});
      if (!copyRange(src, out.fd(), at, bs)) return kOutputFileError;
      written += bs;
    }
    at += bs;
  }
  // An empty markup writes no box, which leaves a movie with any older caption box removed.
  // Otherwise the size word covers header and text: 172 bytes of markup give 200.
  if (!markup.empty()) {
    if (markup.size() > 0x7FFFFFFFu - 28) return kOutputFileError;
    std::uint8_t box[28] = {};
    putBe32(box, std::uint32_t(markup.size() + 28));
    std::memcpy(box + 4, "uuid", 4);
    std::memcpy(box + 8, "cuml", 4);
    std::memcpy(box + 12, kCaptionBoxTypeTail, 12);
    if (!out.write(box, 28) || !out.write(markup.data(), markup.size())) return kOutputFileError;
  }
  if (::lseek(src, off_t(at), SEEK_SET) < 0) return kOutputFileError;
  const int r = InsertCaptionIntoMovie(src, out.fd(), front.data(), int(front.size()));
  if (r != kOutputOk) return r;
  // Reached only when every step succeeded; the error returns above leave without commit(), the
  // step that puts the copy in place.
  return out.commit() ? kOutputOk : kOutputFileError;
}

int WriteMarkupText(const std::string& path, const std::string& markup) {
  return vy::replaceFileContents(path, markup) ? 0 : -1;
}

}  // namespace scriblet
