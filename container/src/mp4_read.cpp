// FMP4Read: files, the box walk, the sample tables and the getters.  The
// sample reads and the buffer-control thread are in mp4_read_stream.cpp.
#include "boxwell/mp4_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <new>

#include "bytes.h"
#include "owned_mutex.h"
#include "read_track.h"
#include "sample_tables.h"

using namespace boxwell;

namespace {

// SearchMOOV copies the whole moov into memory; one larger than 512 MiB is refused as
// kMoovMalformed before the buffer is allocated.
constexpr std::uint64_t kMaxMoov = 512ull << 20;
// SearchUUID skips a property payload above 1 MiB without reading it and logs stat 0 for it.
constexpr std::uint64_t kMaxPropPayload = 1u << 20;
// Compared with bytes 4 to 19 of the file. The first box's size in bytes 0 to 3 is left out of the
// comparison, so it may vary.
const std::uint8_t kPrefix[16] = {'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0, 0, 0, 0, 'm', 'p', '4', '1'};

bool isType(const std::uint8_t* p, const char* t) { return std::memcmp(p, t, 4) == 0; }

// Reads one expandable descriptor header (tag + 1-4 length bytes).
bool readDescriptor(const std::uint8_t*& p, const std::uint8_t* end, int* tag, std::size_t* len) {
  if (p >= end) return false;
  *tag = *p++;
  std::size_t n = 0;
  // Each length byte gives 7 bits, high bits first, and its top bit says that another byte
  // follows: 0x81 0x05 gives (1 << 7) | 5 = 133. A fourth byte that still has the top bit set
  // fails at i == 4, so a length stays within 28 bits.
  for (int i = 0;; ++i) {
    if (i == 4 || p >= end) return false;
    const std::uint8_t b = *p++;
    n = (n << 7) | (b & 0x7F);
    if (!(b & 0x80)) break;
  }
  // The body has to fit before `end`. The callers depend on this when they step over a descriptor
  // by its length or copy its bytes.
  if (n > static_cast<std::size_t>(end - p)) return false;
  *len = n;
  return true;
}

// The MPEG-1 (0x6B) and MPEG-2 (0x69) audio object types. For these ReadMOOV keeps the first
// frame's header and GetAudioMode returns it.
bool isMp3Object(int t) { return t == 0x6B || t == 0x69; }

// Results of the moov check and of the table check.
enum CheckResult : int {
  kCheckOk = 0,
  kCheckNoHandler = -1,  // no "vide" or "soun" handler (or no moov)
  kCheckZeroEntry = -2,  // a sample size table with an entry of 0
  kCheckMalformed = -3,  // a box that cannot be walked
};
enum TableCheck : int {
  kCheckBadTable = -1,  // a table that is malformed, or no sample size table
  kCheckNoStco = -2,
  kCheckNoStsc = -4,
};

}  // namespace

using boxwell::kAudio;
using boxwell::kOther;
using boxwell::kVideo;

// The array has a fixed kTrackSlots entries for the life of the reader. A slot number equal to
// kTrackSlots therefore means "no such track", and has to be tested for before indexing.
FMP4Read::FMP4Read(HWND owner) : owner_(owner), tracks_(new Track[kTrackSlots]) {}

// Returns null when there is no memory for the object. The caller owns the result and gives it
// back through FMP4ReadDestroy.
FMP4Read* FMP4ReadCreate(HWND owner) { return new (std::nothrow) FMP4Read(owner); }
void FMP4ReadDestroy(FMP4Read* r) { delete r; }

// The order matters: the ended and stop flags are set first so that the control thread can leave
// its loop, then the thread is joined, and the descriptor is closed last.
FMP4Read::~FMP4Read() {
  if (log_) std::fclose(log_);
  log_ = nullptr;
  audio_.ended = true;
  video_.ended = true;
  stop_ = true;
  if (thread_) {
    // The initial ownership is released only by the thread that holds it;
    // the control thread also watches the stop flag, so it ends either way.
    mutex_->releaseAllIfOwned();
    thread_->join();
    thread_.reset();
  }
  // Only a file opened by ReadFileOpen is closed here; a handle given to SetMovieFileHandle stays
  // with its caller.
  if (ownsFile_ && fd_ >= 0) ::close(fd_);
}

// ---------------------------------------------------------------------------
// Files

int FMP4Read::ReadFileOpen(const char* path) {
  if (!path) return kFileNoPath;
  // A reader takes one file. A second open is refused and leaves the first in place.
  if (fd_ >= 0) return kFileAlreadySet;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kFileCannotOpen;
  struct stat st {};
  // Pipes, devices and directories are refused, because the walks need a real size and reads at
  // arbitrary positions.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return kFileCannotOpen;
  }
  fd_ = fd;
  ownsFile_ = true;
  fileSize_ = static_cast<std::uint64_t>(st.st_size);
  return kFileOk;
}

// Borrows the descriptor: ownsFile_ stays false, so the destructor leaves it open. The result is
// kFileOk even for a bad descriptor; the size is then 0, and the calls that read the file report
// the failure themselves.
int FMP4Read::SetMovieFileHandle(int fd) {
  fd_ = fd;
  ownsFile_ = false;
  struct stat st {};
  fileSize_ = (fd >= 0 && ::fstat(fd, &st) == 0) ? static_cast<std::uint64_t>(st.st_size) : 0;
  return kFileOk;
}

// Returns how many bytes were read. A count below n means the end of the file or a read error,
// which are not told apart, so callers compare the count with what they asked for. pread leaves
// the descriptor's own file position alone.
std::size_t FMP4Read::readAt(std::uint64_t pos, void* buf, std::size_t n) {
  if (fd_ < 0) return 0;
  auto* c = static_cast<std::uint8_t*>(buf);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd_, c + got, n - got, static_cast<off_t>(pos + got));
    if (r < 0) {
      // A signal may interrupt the read before any byte arrives; the same range is simply asked
      // for again.
      if (errno == EINTR) continue;
      break;
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

// Does nothing until DebugFileOpen has opened a log, so callers need no test of their own.
void FMP4Read::log(const char* fmt, ...) {
  if (!log_) return;
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(log_, fmt, ap);
  va_end(ap);
}

// ---------------------------------------------------------------------------
// Top level

int FMP4Read::SearchUUID() {
  if (fd_ < 0) return kReadFailed;
  std::uint64_t pos = 0;
  // Hops from one top-level box to the next by its size and looks inside "uuid" boxes only. A
  // missing or cut-off property box is no error: the walk stops and the result is still kReadOk.
  while (pos + 8 <= fileSize_) {
    std::uint8_t h[8];
    if (readAt(pos, h, 8) != 8) break;
    const std::uint64_t size = get32(h);
    log(" size = %d fp_point = %d", static_cast<int>(size), static_cast<int>(pos));
    log(" %.4s \n", reinterpret_cast<const char*>(h + 4));
    if (size < 8) break;  // 0 (to the end), 64-bit sizes and nonsense end the walk
    // 28 bytes are the 8-byte header, the 16-byte extended type ("prop" and its 12-byte tail) and
    // 4 more bytes; the payload starts after them.
    if (isType(h + 4, "uuid") && size >= 28) {
      std::uint8_t ext[20];
      if (readAt(pos + 8, ext, 20) != 20) break;
      if (isType(ext, "prop") && std::memcmp(ext + 4, kUuidTypeTail, 12) == 0) {
        // The size a box claims may run past the end of the file, so it is cut to what is there: a
        // box of 100 bytes at 50 in a file of 120 gives min(100, 70) - 28 = 42. Neither side is
        // below 28, because size was tested and the bytes up to pos + 28 have just been read.
        const std::uint64_t payload = std::min(size, fileSize_ - pos) - 28;
        int stat = 0;
        if (payload <= kMaxPropPayload) {
          std::vector<std::uint8_t> p(static_cast<std::size_t>(payload));
          // The count passed on is what readAt delivered, not what the box claimed, so a short
          // read ends the parsing early.
          stat = readProperties(p.data(), readAt(pos + 28, p.data(), p.size()));
        }
        log("stat = %d\n", stat);
      } else {
        log("break ?? %d\n", static_cast<int>(size));
      }
    }
    pos += size;
  }
  return kReadOk;
}

// The property box's payload: text sub-boxes, each stored as a copy up to
// its NUL; others are stepped over.  0 at the end of the payload, 10 for a
// sub-box larger than what is left, 11 for one of size 0.
int FMP4Read::readProperties(const std::uint8_t* p, std::size_t n) {
  struct Text {
    char type[5];
    std::string FMP4Read::*text;
    bool FMP4Read::*have;
  };
  // Ties each sub-box type to the string it fills and the flag that says it was present. A new
  // text needs one more row here and its two members.
  static const Text kTexts[] = {{"titl", &FMP4Read::titl_, &FMP4Read::haveTitl_},
                                {"rght", &FMP4Read::cprt_, &FMP4Read::haveCprt_},
                                {"athr", &FMP4Read::athr_, &FMP4Read::haveAthr_},
                                {"memo", &FMP4Read::memo_, &FMP4Read::haveMemo_}};
  std::size_t at = 0;
  while (at + 8 <= n) {
    const std::uint32_t sub = get32(p + at);
    if (sub == 0) return 11;
    // With these checks `at` can't pass n, so `n - at` can't wrap, and each round moves on by at
    // least 8 bytes.
    if (sub < 8 || sub > n - at) return 10;
    for (const Text& t : kTexts) {
      // A sub-box of exactly 8 bytes has no text; it is skipped and its flag is left as it was.
      // When a type occurs twice, the later text replaces the earlier one.
      if (!isType(p + at + 4, t.type) || sub < 9) continue;
      const char* s = reinterpret_cast<const char*>(p + at + 8);
      const std::size_t room = sub - 8;
      // A text without a NUL uses all the room in its sub-box.
      const void* nul = std::memchr(s, 0, room);
      (this->*t.text).assign(s, nul ? static_cast<const char*>(nul) - s : room);
      this->*t.have = true;
    }
    at += sub;
  }
  return 0;
}

// Finds the top-level moov, keeps a copy in moov_ and runs the check pass over it. It has to
// succeed before ReadMOOV, which loads the tracks from that copy and does not search the file
// again.
int FMP4Read::SearchMOOV() {
  if (fd_ < 0) return kMoovNoFile;
  std::uint8_t head[20];
  if (readAt(0, head, 20) != 20) return kMoovShortFile;
  if (std::memcmp(head + 4, kPrefix, 16) != 0) return kMoovNotOurBrand;
  std::uint64_t pos = 0;
  // Each accepted size is at least 8, so the walk moves forward until it meets the moov or reads
  // nothing at the end of the file. Sizes 0 and 1, which have special meanings in MP4, end it as
  // kMoovBadTopBox.
  for (;;) {
    std::uint8_t h[8];
    const std::size_t n = readAt(pos, h, 8);
    if (n == 0) return kMoovNone;
    if (n < 8) return kMoovShortFile;
    const std::uint64_t size = get32(h);
    log(" size = %d fp_point = %d", static_cast<int>(size), static_cast<int>(pos));
    log(" %.4s \n", reinterpret_cast<const char*>(h + 4));
    if (size < 8) return kMoovBadTopBox;
    if (isType(h + 4, "moov")) {
      // Tested before the allocation, so a size claimed by the box can't ask for more memory than
      // the file has bytes.
      if (size > fileSize_ - pos || size > kMaxMoov) return kMoovMalformed;
      try {
        moov_.assign(static_cast<std::size_t>(size), 0);
      } catch (const std::bad_alloc&) {
        return kMoovMalformed;
      }
      if (readAt(pos, moov_.data(), moov_.size()) != moov_.size()) return kMoovReadFailed;
      // Has to be set before parseMoov, which otherwise returns kCheckNoHandler at once.
      moovFound_ = true;
      // The check pass doesn't write to the tracks. Its different failures (no handler, a zero
      // sample size, a broken box) all come back as kMoovMalformed.
      return parseMoov(false) == kCheckOk ? kMoovFound : kMoovMalformed;
    }
    pos += size;
  }
}

// ---------------------------------------------------------------------------
// The moov: a size-checked walk of the box tree.  Each box type the reader
// knows has its own parser; the table below says which, and whether the box
// counts in the check (SearchMOOV) or only when the tables are loaded
// (ReadMOOV), and whether it belongs to a track.

struct FMP4Read::MoovWalk {
  // Box parsers return 0, or kMalformed for a box that cannot be walked.
  // A table that cannot be used marks its track (tableError) and returns 0.
  static constexpr int kMalformed = kCheckMalformed;
  // Bounds the recursion whatever the file nests. The sample tables sit at depth 5: trak 1, mdia
  // 2, minf 3, stbl 4, and the tables inside it 5.
  static constexpr int kMaxDepth = 8;

  // False for the check pass of SearchMOOV, true when ReadMOOV fills the tracks.
  bool load;
  std::uint64_t fileSize;
  // These two refer to the reader's own fields, so mvhd() writes straight into the reader.
  std::uint32_t& movieTimescale;
  std::uint32_t& movieDuration;
  Track* tracks;
  // Gathered over all tracks; parseMoov looks at these two after the check pass only.
  bool sawHandler = false;
  bool zeroEntry = false;
  int trackCount = 0;
  // The track whose trak box is being walked. Null outside a trak, and inside one for which no
  // slot was left.
  Track* cur = nullptr;

  // kLoadedInTrack parsers use `cur` without a test, because box() skips them while it is null.
  // The parsers marked kChecked have to test it themselves.
  enum When { kChecked, kLoaded, kLoadedInTrack };
  struct Rule {
    char type[5];
    int (MoovWalk::*parse)(const std::uint8_t* b, std::uint32_t size, int depth);
    When when;
  };
  static const Rule kRules[];

  int walk(const std::uint8_t* p, std::size_t n, int depth) {
    std::size_t at = 0;
    while (at < n) {
      // The boxes have to fill the range exactly: with 20 bytes and a first box of 16, the 4 left
      // over make the parent malformed.
      if (n - at < 8) return kMalformed;
      const std::uint32_t size = get32(p + at);
      if (size < 8 || size > n - at) return kMalformed;  // 0, 1 (64-bit) and overruns
      const int r = box(p + at, size, depth);
      if (r) return r;
      at += size;
    }
    return 0;
  }

  int box(const std::uint8_t* b, std::uint32_t size, int depth);

  // Records the damage and lets the walk go on. checkTables later rejects the movie for it if the
  // track is audio or video; in a track of another kind the damage is ignored.
  int unusable() {
    if (cur) cur->tableError = true;
    return 0;
  }

  int trak(const std::uint8_t* b, std::uint32_t size, int depth) {
    Track* saved = cur;
    cur = nullptr;
    // Tracks beyond the slots are still walked, so that broken boxes in them are found and their
    // handlers count, but nothing is stored for them.
    if (trackCount < kTrackSlots) {
      cur = &tracks[trackCount++];
      if (load) *cur = Track{};
    }
    const int r = walk(b + 8, size - 8, depth + 1);
    cur = saved;
    return r;
  }

  int container(const std::uint8_t* b, std::uint32_t size, int depth) { return walk(b + 8, size - 8, depth + 1); }

  int hdlr(const std::uint8_t* b, std::uint32_t size, int) {
    // The handler type is at offset 16, after the 8-byte header, 4 bytes of version and flags and
    // 4 further bytes, hence the least size of 20.
    if (size < 20) return kMalformed;
    const bool vide = isType(b + 16, "vide"), soun = isType(b + 16, "soun");
    if (vide || soun) sawHandler = true;
    if (cur && load) cur->kind = vide ? kVideo : soun ? kAudio : kOther;
    return 0;
  }

  // The time scale and duration of a version 0 or 1 header box (mvhd, mdhd):
  // false when the box is too short for its version.
  static bool timing(const std::uint8_t* b, std::uint32_t size, std::uint32_t* timescale, std::uint64_t* duration) {
    if (size < 12) return false;
    const int v = b[8];
    // Version 0 has 32-bit creation and modification times at 12 and 16, then the time scale at 20
    // and the duration at 24, which ends at 28. Version 1 widens both times and the duration to 64
    // bits, which moves the scale to 28 and the duration to 32 and the end to 40.
    if (v == 0 && size >= 28) {
      *timescale = get32(b + 20);
      *duration = get32(b + 24);
    } else if (v == 1 && size >= 40) {
      *timescale = get32(b + 28);
      *duration = get64(b + 32);
    } else {
      return false;
    }
    return true;
  }

  int mvhd(const std::uint8_t* b, std::uint32_t size, int) {
    std::uint64_t duration = 0;
    if (!timing(b, size, &movieTimescale, &duration)) return kMalformed;
    // The field has 32 bits. A longer duration is held at the maximum; a plain cast would turn
    // 2^32 + 5 into 5.
    movieDuration = static_cast<std::uint32_t>(std::min<std::uint64_t>(duration, 0xFFFFFFFFu));
    return 0;
  }

  int mdhd(const std::uint8_t* b, std::uint32_t size, int) {
    return timing(b, size, &cur->timescale, &cur->duration) ? 0 : kMalformed;
  }

  // The same two layouts as in timing(), but with the track id and 4 reserved bytes before the
  // duration, so the duration starts at 28 in version 0 and at 36 in version 1.
  int tkhd(const std::uint8_t* b, std::uint32_t size, int) {
    if (size < 12) return kMalformed;
    const int v = b[8];
    if (v == 0 && size >= 32) {
      cur->id = get32(b + 20);
      cur->tkhdDuration = get32(b + 28);
    } else if (v == 1 && size >= 44) {
      cur->id = get32(b + 28);
      cur->tkhdDuration = static_cast<std::uint32_t>(std::min<std::uint64_t>(get64(b + 36), 0xFFFFFFFFu));
    } else {
      return kMalformed;
    }
    return 0;
  }

  // The entry count of a table box whose entries of `entryBytes` each follow
  // the count at offset 16; false when the box cannot hold them.
  static bool tableCount(const std::uint8_t* b, std::uint32_t size, std::uint64_t entryBytes, std::uint64_t* n) {
    if (size < 16) return false;
    *n = get32(b + 12);
    // Worked in 64 bits, so a huge count can't wrap and pass. A box of 40 bytes has room for 24:
    // two entries of 12 pass, three need 36 and fail. Unused bytes after the entries are accepted.
    return *n * entryBytes <= size - 16;
  }

  int stts(const std::uint8_t* b, std::uint32_t size, int) {
    std::uint64_t n = 0;
    if (!tableCount(b, size, 8, &n)) return unusable();
    // A second box of the same type in a track replaces the first; the other tables do the same.
    cur->stts.clear();
    for (std::uint64_t i = 0; i < n; ++i) cur->stts.push_back({get32(b + 16 + 8 * i), get32(b + 20 + 8 * i)});
    cur->hasStts = true;
    return 0;
  }

  int stss(const std::uint8_t* b, std::uint32_t size, int) {
    std::uint64_t n = 0;
    if (!tableCount(b, size, 4, &n)) return unusable();
    cur->stss.clear();
    for (std::uint64_t i = 0; i < n; ++i) cur->stss.push_back(get32(b + 16 + 4 * i));
    return 0;
  }

  int stsc(const std::uint8_t* b, std::uint32_t size, int) {
    std::uint64_t n = 0;
    if (!tableCount(b, size, 12, &n)) return unusable();
    cur->stsc.clear();
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::uint32_t first = get32(b + 16 + 12 * i), per = get32(b + 20 + 12 * i);
      // first chunks start at 1 and grow
      if (first == 0 || (i == 0 && first != 1) || (i > 0 && first <= cur->stsc.back().firstChunk)) return unusable();
      cur->stsc.push_back({first, per});
    }
    // Set for a table with no entries too, since checkTables treats an empty table and a missing
    // one differently.
    cur->hasStsc = true;
    return 0;
  }

  // The 32-bit and 64-bit offset boxes end up in one 64-bit vector, so the code that uses the
  // offsets needn't know which kind the file had.
  int chunkOffsets(const std::uint8_t* b, std::uint32_t size, bool wide) {
    std::uint64_t n = 0;
    if (!tableCount(b, size, wide ? 8 : 4, &n)) return unusable();
    cur->stco.clear();
    for (std::uint64_t i = 0; i < n; ++i) cur->stco.push_back(wide ? get64(b + 16 + 8 * i) : get32(b + 16 + 4 * i));
    cur->hasStco = true;
    return 0;
  }
  int stco(const std::uint8_t* b, std::uint32_t size, int) { return chunkOffsets(b, size, false); }
  int co64(const std::uint8_t* b, std::uint32_t size, int) { return chunkOffsets(b, size, true); }

  int stsz(const std::uint8_t* b, std::uint32_t size, int) {
    // This parser runs in both passes. The check pass only looks for entries of 0 and lets a box
    // that is too short go by; the load pass marks the track.
    if (size < 20) return load ? unusable() : 0;
    const std::uint32_t constSize = get32(b + 12);
    const std::uint64_t n = get32(b + 16);
    if (constSize == 0) {
      // Tested before the loop, so the entries read below lie inside the box.
      if (n * 4 > size - 20) return load ? unusable() : 0;
      for (std::uint64_t i = 0; i < n; ++i)
        if (get32(b + 20 + 4 * i) == 0) zeroEntry = true;
    }
    if (!load || !cur) return 0;
    // A constant of 0 means that each sample has its own entry. For a constant of 35 in a file of
    // 1000 bytes, a claimed count of 100 becomes 1000 / 35 = 28.
    cur->stszConst = constSize;
    // A table holds its count in entries of its own; a constant size only
    // claims one.  No file holds more samples of that size than fit in it,
    // so a larger count ends where the file's bytes would run out (a cut-off
    // file still reads up to its end).
    cur->stszCount = static_cast<std::uint32_t>(constSize ? std::min<std::uint64_t>(n, fileSize / constSize) : n);
    cur->stsz.clear();
    if (constSize == 0) {
      for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint32_t s = get32(b + 20 + 4 * i);
        if (s > fileSize) return unusable();  // no sample is larger than the file
        cur->stsz.push_back(s);
      }
    } else if (constSize > fileSize) {
      return unusable();
    }
    cur->hasStsz = true;
    return 0;
  }

  int stsd(const std::uint8_t* b, std::uint32_t size, int) {
    // Only the first sample entry is used. With no entry the decoder fields keep their defaults,
    // and the track is not marked.
    if (size < 16 + 8 || get32(b + 12) == 0) return 0;
    const std::uint8_t* e = b + 16;
    const std::uint32_t esize = get32(e);
    if (esize < 8 || esize > size - 16) return unusable();
    std::uint32_t childAt = 0;
    // childAt is where the fixed fields of the entry end and its child boxes begin. That is 86 for
    // video. For audio it is 36, with 16 more bytes in version 1 (52) and 36 more in version 2
    // (72).
    if (isType(e + 4, "mp4v")) {
      childAt = 86;
    } else if (isType(e + 4, "mp4a")) {
      if (esize < 36) return unusable();
      const std::uint32_t version = get16(e + 16);
      childAt = version == 0 ? 36 : version == 1 ? 52 : version == 2 ? 72 : 0;
    }
    // An unknown codec or audio version, or an entry with no room for children, is accepted
    // without decoder data.
    if (!childAt || childAt > esize) return 0;
    // find the esds among the entry's children
    std::uint32_t at = childAt;
    // `at` starts no higher than esize and moves only by sizes that fit, so the subtraction can't
    // wrap. Fewer than 8 bytes left at the end are ignored here, whereas walk() calls them
    // malformed.
    while (esize - at >= 8) {
      const std::uint32_t csize = get32(e + at);
      if (csize < 8 || csize > esize - at) return unusable();
      if (isType(e + at + 4, "esds")) return esds(e + at, csize);
      at += csize;
    }
    return 0;
  }

  int esds(const std::uint8_t* b, std::uint32_t size) {
    if (size < 12) return unusable();
    const std::uint8_t* p = b + 12;
    const std::uint8_t* end = b + size;
    int tag = 0;
    std::size_t len = 0;
    // Tag 3 is the ES descriptor. It starts with a 2-byte id and a flags byte, hence the least
    // length of 3.
    if (!readDescriptor(p, end, &tag, &len) || tag != 3 || len < 3) return unusable();
    const std::uint8_t* esEnd = p + len;
    const std::uint8_t flags = p[2];
    std::size_t skip = 3;
    // Optional fields follow the flags in this order: a 2-byte id, a URL behind its length byte,
    // another 2-byte id. The order counts, as the first field moves the URL's length byte. Flags
    // 0xC0 with a URL of 10 bytes give 3 + 2 = 5, then 5 + 1 + 10 = 16.
    if (flags & 0x80) skip += 2;
    if (flags & 0x40) {
      if (skip >= len) return unusable();
      skip += 1 + p[skip];
    }
    if (flags & 0x20) skip += 2;
    if (skip > len) return unusable();
    p += skip;
    while (p < esEnd) {
      if (!readDescriptor(p, esEnd, &tag, &len)) return unusable();
      // Tag 4 is the decoder configuration. Other descriptors are stepped over, and only the first
      // tag 4 is read.
      if (tag != 4) {
        p += len;
        continue;
      }
      return decoderConfig(p, len);
    }
    return 0;
  }

  int decoderConfig(const std::uint8_t* dc, std::size_t len) {
    // The fixed part is 13 bytes: object type 1, stream type and flags 1, buffer size 3, maximum
    // and average bit rate 4 each.
    if (len < 13) return unusable();
    const std::uint8_t* dcEnd = dc + len;
    cur->objectType = dc[0];
    // Keeps the low 16 of the 24 bits: 0x012345 is stored as 0x2345.
    cur->bufferSize = get24(dc + 2) & 0xFFFF;
    cur->maxBitrate = get32(dc + 5);
    cur->avgBitrate = get32(dc + 9);
    const std::uint8_t* q = dc + 13;
    while (q < dcEnd) {
      int tag = 0;
      std::size_t n = 0;
      if (!readDescriptor(q, dcEnd, &tag, &n)) return unusable();
      // Tag 5 is the decoder specific info. ReadMOOV takes the video size from this copy, and
      // GetAudioMode and GetQClepHeader read the audio information block from it.
      if (tag == 5) {
        cur->dsi.assign(q, q + n);
        break;
      }
      q += n;
    }
    return 0;
  }
};

const FMP4Read::MoovWalk::Rule FMP4Read::MoovWalk::kRules[] = {
    {"trak", &MoovWalk::trak, kChecked},       {"mdia", &MoovWalk::container, kChecked},
    {"minf", &MoovWalk::container, kChecked},  {"stbl", &MoovWalk::container, kChecked},
    {"hdlr", &MoovWalk::hdlr, kChecked},       {"stsz", &MoovWalk::stsz, kChecked},
    {"mvhd", &MoovWalk::mvhd, kLoaded},        {"tkhd", &MoovWalk::tkhd, kLoadedInTrack},
    {"mdhd", &MoovWalk::mdhd, kLoadedInTrack}, {"stts", &MoovWalk::stts, kLoadedInTrack},
    {"stss", &MoovWalk::stss, kLoadedInTrack}, {"stsc", &MoovWalk::stsc, kLoadedInTrack},
    {"stco", &MoovWalk::stco, kLoadedInTrack}, {"co64", &MoovWalk::co64, kLoadedInTrack},
    {"stsd", &MoovWalk::stsd, kLoadedInTrack},
};

// Other box types are stepped over.
int FMP4Read::MoovWalk::box(const std::uint8_t* b, std::uint32_t size, int depth) {
  // Applies to every box at that depth, known or not, before its type is looked at.
  if (depth > kMaxDepth) return kMalformed;
  for (const Rule& rule : kRules) {
    if (!isType(b + 4, rule.type)) continue;
    // In the check pass these boxes count as good without being read. A bad mvhd therefore gets
    // through SearchMOOV and makes ReadMOOV fail.
    if (rule.when != kChecked && !load) return 0;
    if (rule.when == kLoadedInTrack && !cur) return 0;
    return (this->*rule.parse)(b, size, depth);
  }
  return 0;
}

int FMP4Read::parseMoov(bool load) {
  if (!moovFound_ || moov_.size() < 8) return kCheckNoHandler;
  // Clears all slots, so a second load leaves nothing behind from tracks that are no longer there.
  if (load)
    for (int i = 0; i < kTrackSlots; ++i) tracks_[i] = Track{};
  MoovWalk w{load, fileSize_, movieTimescale_, movieDuration_, tracks_.get()};
  const std::uint32_t top = get32(moov_.data());
  // The copy has to be exactly one moov box, whose size field matches the buffer.
  if (top != moov_.size() || !isType(moov_.data() + 4, "moov")) return kCheckMalformed;
  const int r = w.walk(moov_.data() + 8, moov_.size() - 8, 1);
  if (r) return r;
  // A load doesn't judge zero sizes or missing handlers; that belongs to the check pass.
  if (load) {
    trackCount_ = w.trackCount;
    return kCheckOk;
  }
  if (w.zeroEntry) return kCheckZeroEntry;
  return w.sawHandler ? kCheckOk : kCheckNoHandler;
}

// Rejects the movie when an audio or video track is damaged or lacks a table, and turns tracks
// with nothing to play into kOther. A track that is still audio or video after kCheckOk has at
// least one chunk offset and one stsc entry, which startStream needs. With several faults the last
// one found is returned; ReadMOOV only asks whether there was any.
int FMP4Read::checkTables() {
  int result = kCheckOk;
  for (int i = 0; i < trackCount_; ++i) {
    Track& t = tracks_[i];
    if (t.kind != kAudio && t.kind != kVideo) continue;
    if (t.tableError) {
      result = kCheckBadTable;
      continue;
    }
    if (!t.hasStsz) {
      result = kCheckBadTable;
      continue;
    }
    // Tested before the chunk tables, so a track without samples may lack those tables and is
    // merely left out.
    if (t.sampleCount() == 0) {
      t.kind = kOther;
      continue;
    }
    if (!t.hasStco) {
      result = kCheckNoStco;
      continue;
    }
    if (t.stco.empty()) {
      t.kind = kOther;
      continue;
    }
    if (!t.hasStsc) {
      result = kCheckNoStsc;
      continue;
    }
    if (t.stsc.empty()) {
      t.kind = kOther;
      continue;
    }
  }
  return result;
}

void FMP4Read::startStream(Stream& s, int slot) {
  s.slot = slot;
  s.entry = 0;
  s.chunk = 0;
  s.sample = 0;
  // With no track only the flag and the positions are set; the sample count and file position are
  // not touched.
  if (slot >= kTrackSlots) {
    s.ended = true;
    return;
  }
  const Track& t = tracks_[slot];
  s.total = t.sampleCount();
  // stsc() accepts only tables whose first entry starts at chunk 1, so entry 0 gives the sample
  // count of the first chunk.
  s.left = t.stsc[0].samples;
  s.pos = t.stco[0];
  s.ended = false;
}

int FMP4Read::ReadMOOV() {
  if (parseMoov(true) != kCheckOk) return kReadFailed;
  if (checkTables() != kCheckOk) return kReadFailed;
  // Both start as "none". A later track of the same kind replaces an earlier one, so the streams
  // run on the last.
  int audioSlot = kTrackSlots, videoSlot = kTrackSlots;
  for (int i = 0; i < trackCount_; ++i) {
    if (tracks_[i].kind == kAudio) audioSlot = i;
    if (tracks_[i].kind == kVideo) videoSlot = i;
  }
  audioFrameSize_ = 1;
  maxVideoSample_ = 0;
  videoInfo_ = {0, 0};
  if (audioSlot < kTrackSlots) {
    const Track& a = tracks_[audioSlot];
    // The largest sample of the track: the constant size if there is one, else the highest table
    // entry.
    std::uint32_t m = a.stszConst;
    if (!m)
      for (std::uint32_t s : a.stsz) m = std::max(m, s);
    audioFrameSize_ = static_cast<int>(std::min<std::uint32_t>(m, 0x7FFFFFFF));
  }
  if (videoSlot < kTrackSlots) {
    const Track& v = tracks_[videoSlot];
    std::uint32_t m = v.stszConst;
    if (!m)
      for (std::uint32_t s : v.stsz) m = std::max(m, s);
    maxVideoSample_ = static_cast<int>(std::min<std::uint32_t>(m, 0x7FFFFFFF));
    // The picture size comes from the decoder specific info, not from the fields of the sample
    // entry.
    parseVolSize(v.dsi.data(), v.dsi.size(), &videoInfo_.width, &videoInfo_.height);
  }
  startStream(audio_, audioSlot);
  startStream(video_, videoSlot);
  std::memset(mp3Header_, 0, sizeof mp3Header_);
  // Has to follow startStream, which sets audio_.pos to the first chunk. The header was cleared
  // above, so bytes that a short read doesn't deliver stay 0.
  if (audioSlot < kTrackSlots && isMp3Object(tracks_[audioSlot].objectType)) readAt(audio_.pos, mp3Header_, 4);
  parsed_ = true;
  return kReadOk;
}

// ---------------------------------------------------------------------------
// Getters

int FMP4Read::firstSlot(int kind) const {
  // Unlike the choice in ReadMOOV this takes the first track of the kind. The result is
  // kTrackSlots if there is none.
  for (int i = 0; i < trackCount_; ++i)
    if (tracks_[i].kind == kind) return i;
  return kTrackSlots;
}

int FMP4Read::GetAudioMode() {
  if (audio_.slot >= kTrackSlots) return kAudioNone;
  const Track& a = tracks_[audio_.slot];
  if (a.objectType == 0xE1) {
    // The information block says what the stream is: the number of rates
    // tells variable from fixed rate, the bit rate 14K from 6.8K.
    if (a.dsi.size() >= 126 && isType(a.dsi.data(), "QLCM")) {
      const std::uint32_t bps = get16le(&a.dsi[112]);
      const std::uint32_t packet = get16le(&a.dsi[114]);
      const std::uint32_t rates = get32le(&a.dsi[122]);
      int full;
      // A known bit rate decides; the packet size (35 or 17) counts only if the rate is neither
      // 14000 nor 6800. A rate of 14000 with 4 rates gives 1 + 2 = 3, and 6800 with none gives 0.
      if (bps == 14000 || (bps != 6800 && packet == 35))
        full = 1;
      else if (bps == 6800 || packet == 17)
        full = 0;
      else
        return kAudioUnknown;
      return full + (rates > 0 ? 2 : 0);
    }
    // Without the block the average bit rate has to do. A rate of 0 is taken as variable, and the
    // largest sample then decides between mode 3 (35 bytes) and mode 2.
    if (a.avgBitrate == 6800) return 0;
    if (a.avgBitrate == 14000) return 1;
    if (a.avgBitrate == 0) return audioFrameSize_ == 35 ? 3 : 2;
    return kAudioUnknown;
  }
  // For MP3 the result is the four bytes of the first frame header, high byte first, and not a
  // mode from 0 to 3.
  if (isMp3Object(a.objectType)) return static_cast<int>(get32(mp3Header_));
  return kAudioUnknown;
}

// A bit mask: 1 for audio, 2 for video, 3 for both.
int FMP4Read::GetWriteTrak() { return (audio_.slot < kTrackSlots ? 1 : 0) | (video_.slot < kTrackSlots ? 2 : 0); }

int FMP4Read::GetVideoESInfo(MP4VideoESInfo* info) {
  if (!info) return kReadFailed;
  *info = videoInfo_;
  return kReadOk;
}

int FMP4Read::GetDecoderConfigDes(int video, unsigned* bufferSizeDB, unsigned* maxBitrate, unsigned* avgBitrate) {
  const int slot = firstSlot(video ? kVideo : kAudio);
  // The outputs are set to 0 on failure too, and a null pointer skips its value.
  unsigned b = 0, m = 0, a = 0;
  int r = kReadFailed;
  if (slot < kTrackSlots) {
    b = tracks_[slot].bufferSize;
    m = tracks_[slot].maxBitrate;
    a = tracks_[slot].avgBitrate;
    r = kReadOk;
  }
  if (bufferSizeDB) *bufferSizeDB = b;
  if (maxBitrate) *maxBitrate = m;
  if (avgBitrate) *avgBitrate = a;
  return r;
}

// Gives the number of entries GetVideoSttsSampleDelta writes, so a caller sizes its table with it.
// The sum has 64 bits because the counts in the file may add up to more than 32.
unsigned FMP4Read::GetVideoSttsSampleCount() {
  if (video_.slot >= kTrackSlots) return 0;
  const Track& v = tracks_[video_.slot];
  std::uint64_t n = 0;
  for (const auto& p : v.stts) n += p.count;
  // never more entries than the movie has samples
  return static_cast<unsigned>(std::min<std::uint64_t>(n, v.sampleCount()));
}

int FMP4Read::GetVideoSttsSampleDelta(unsigned* table) {
  if (video_.slot >= kTrackSlots) return kVideoNone;
  const Track& v = tracks_[video_.slot];
  if (v.stts.empty()) return kVideoNoTimes;
  if (!table) return kVideoNone;
  const unsigned count = GetVideoSttsSampleCount();
  // A time scale of 0 is treated as 90000, which also avoids a division by zero below.
  const std::uint64_t ts = v.timescale ? v.timescale : 90000;
  std::uint64_t t = 0, t90 = 0;
  unsigned i = 0;
  for (const auto& p : v.stts) {
    for (std::uint32_t k = 0; k < p.count && i < count; ++k, ++i) {
      t += p.delta;
      // Converts the running total, not each delta, so rounding errors don't add up. At a scale of
      // 7 with deltas of 1, the first six results are 12857 and the seventh is 12858, together
      // exactly 90000. The 128-bit product can't overflow.
      const std::uint64_t next = ts == 90000 ? t : static_cast<std::uint64_t>((unsigned __int128)t * 90000 / ts);
      table[i] = static_cast<unsigned>(std::min<std::uint64_t>(next - t90, 0xFFFFFFFFu));
      t90 = next;
    }
  }
  return kReadOk;
}

// Milliseconds from the media header: 270270 units at 90000 give 3003. The result is 0 with no
// video track or a time scale of 0, and stays at the 32-bit maximum when it would exceed it.
unsigned FMP4Read::GetVideoDuration() {
  const int slot = firstSlot(kVideo);
  if (slot >= kTrackSlots || tracks_[slot].timescale == 0) return 0;
  return static_cast<unsigned>(std::min<std::uint64_t>(
      static_cast<std::uint64_t>((unsigned __int128)tracks_[slot].duration * 1000 / tracks_[slot].timescale),
      0xFFFFFFFFu));
}

unsigned FMP4Read::GetAudioDuration() {
  const int slot = firstSlot(kAudio);
  if (slot >= kTrackSlots || tracks_[slot].timescale == 0) return 0;
  return static_cast<unsigned>(std::min<std::uint64_t>(
      static_cast<std::uint64_t>((unsigned __int128)tracks_[slot].duration * 1000 / tracks_[slot].timescale),
      0xFFFFFFFFu));
}

int FMP4Read::GetMaxVideoBufferSize() { return maxVideoSample_; }

int FMP4Read::GetAudioFrameSize() { return audio_.slot < kTrackSlots ? audioFrameSize_ : -1; }

// Returns the full length without the NUL even if the copy is cut: "Holiday" into a buffer of 4
// stores "Hol" and returns 7. A caller can ask with a null buffer first and then pass that length
// plus 1. A missing text gives an empty string and 0.
int FMP4Read::copyString(const std::string& s, bool have, char* buf, int len) const {
  if (!buf || len <= 0) return have ? static_cast<int>(s.size()) : 0;
  const std::size_t n = have ? std::min<std::size_t>(s.size(), static_cast<std::size_t>(len - 1)) : 0;
  std::memcpy(buf, s.data(), n);
  buf[n] = 0;
  return have ? static_cast<int>(s.size()) : 0;
}

int FMP4Read::GetUdatTITL(char* buf, int len) { return copyString(titl_, haveTitl_, buf, len); }
int FMP4Read::GetUdatATHR(char* buf, int len) { return copyString(athr_, haveAthr_, buf, len); }
int FMP4Read::GetUdatMEMO(char* buf, int len) { return copyString(memo_, haveMemo_, buf, len); }
// readProperties stores no language with the text, so the output is set to 0.
int FMP4Read::GetUdatCPRT(unsigned short* language, char* buf, int len) {
  if (language) *language = 0;
  return copyString(cprt_, haveCprt_, buf, len);
}

int FMP4Read::GetQClepHeader(QCelpHeader* h) {
  if (audio_.slot >= kTrackSlots || !h) return kReadFailed;
  const Track& a = tracks_[audio_.slot];
  *h = QCelpHeader{};
  // The last field read ends at 122 + 4 = 126. For audio of another type, or with a shorter block,
  // the header stays zeroed and the result is still kReadOk.
  if (a.objectType == 0xE1 && a.dsi.size() >= 126) {
    h->avgBitsPerSec = static_cast<std::uint16_t>(get16le(&a.dsi[112]));
    h->packetSize = static_cast<std::uint16_t>(get16le(&a.dsi[114]));
    h->blockSize = static_cast<std::uint16_t>(get16le(&a.dsi[116]));
    h->samplingRate = static_cast<std::uint16_t>(get16le(&a.dsi[118]));
    h->sampleSize = static_cast<std::uint16_t>(get16le(&a.dsi[120]));
    h->numRates = get32le(&a.dsi[122]);
  }
  return kReadOk;
}

long long FMP4Read::GetVideoOffset(unsigned ms) {
  if (video_.slot >= kTrackSlots) return kVideoNone;
  const Track& v = tracks_[video_.slot];
  if (v.stts.empty()) return kVideoNoTimes;
  const std::uint64_t ts = v.timescale ? v.timescale : 90000;
  // Turns milliseconds into units of the track's time scale: 2500 ms at 90000 is 225000. Both
  // factors have 32 bits, so the 64-bit product can't overflow.
  const std::uint32_t idx = sampleAtTime(v.stts, v.sampleCount(), std::uint64_t(ms) * ts / 1000);
  std::uint64_t off = 0;
  // In a cut-off file the tables may point past the end; such a sample is reported as kVideoNone.
  if (!sampleOffset(v, idx, &off) || off >= fileSize_) return kVideoNone;
  return static_cast<long long>(off);
}

// Returns the full size however much was copied, so a call with a null buffer tells the caller
// what to allocate.
int FMP4Read::GetVideoDecoderInfo(unsigned char* buf, int len) {
  if (video_.slot >= kTrackSlots) return kVideoNone;
  const std::vector<std::uint8_t>& d = tracks_[video_.slot].dsi;
  if (buf && len > 0 && !d.empty())
    std::memcpy(buf, d.data(), std::min<std::size_t>(d.size(), static_cast<std::size_t>(len)));
  return static_cast<int>(d.size());
}
