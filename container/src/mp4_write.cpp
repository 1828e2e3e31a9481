// FMP4Write: the media-data path (ring of chunk slots, temporary media file)
// and the finalisation (tables, durations, box output, media copy).
#include "boxwell/mp4_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "bytes.h"
#include "sample_tables.h"
#include "platform/tempfile.h"

using namespace boxwell;

namespace {

using u128 = unsigned __int128;

constexpr std::uint32_t kMacEpochOffset = 2082844800u;
constexpr std::size_t kCopyPiece = 409600;
const std::uint8_t kUuidTypeTail[12] = {0xa8, 0x8c, 0x11, 0xd4, 0x81, 0x97,
                                        0x00, 0x90, 0x27, 0x08, 0x77, 0x03};
const std::uint8_t kEndCode[4] = {0x00, 0x00, 0x01, 0xB1};

// Notice places.
enum Place : int {
  kPlaceNone = 0,
  kPlaceAudioChunk = 9,
  kPlaceVideoChunk = 10,
  kPlaceVideoData = 11,
  kPlaceAudioData = 12,
  kPlaceMediaCopy = 13,
  kPlaceMoov = 14,
  kPlaceCaption = 20,
};

bool writeAll(int fd, const void* p, std::size_t n) {
  const auto* c = static_cast<const std::uint8_t*>(p);
  while (n > 0) {
    ssize_t w = ::write(fd, c, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (w == 0) return false;
    c += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Reads up to n bytes; returns the count (short only at end of file or error).
std::size_t readSome(int fd, void* p, std::size_t n) {
  auto* c = static_cast<std::uint8_t*>(p);
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, c + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

std::uint32_t clamp32(std::uint64_t v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v); }

std::size_t strLen(const char* s) { return s ? std::strlen(s) : 0; }

// Room for the marks around the movie's name in the name of the file it is
// written to (a name has at most 255 bytes).
constexpr std::size_t kMaxPartStem = 200;

// The process's file mode mask, read without changing it.
mode_t currentUmask() {
  if (FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[256];
    unsigned mask = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f)) found = std::sscanf(line, "Umask: %o", &mask) == 1;
    std::fclose(f);
    if (found) return static_cast<mode_t>(mask & 0777);
  }
  return 022;
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction and configuration

FMP4Write::FMP4Write(HWND owner) : owner_(owner) {
  tab_[0].stts.reserve(1);
  tmpPath_ = vy::makeTempFile("~$#");
  if (!tmpPath_.empty()) {
    tmpFd_ = ::open(tmpPath_.c_str(), O_RDWR | O_TRUNC | O_CLOEXEC);
    if (tmpFd_ >= 0) {
      std::uint8_t hdr[8] = {0, 0, 0, 0, 'm', 'd', 'a', 't'};
      if (!writeAll(tmpFd_, hdr, sizeof hdr) || ::fdatasync(tmpFd_) != 0) {
        ::close(tmpFd_);
        tmpFd_ = -1;
      }
    }
    if (tmpFd_ < 0) {
      ::unlink(tmpPath_.c_str());
      tmpPath_.clear();
    }
  }
}

FMP4Write::~FMP4Write() { Close(); }

FMP4Write* FMP4WriteCreate(HWND owner) { return new (std::nothrow) FMP4Write(owner); }
void FMP4WriteDestroy(FMP4Write* w) { delete w; }

int FMP4Write::SetMovieFileName(const char* path) {
  if (!path || !*path) return -1;
  if (std::strlen(path) >= 4096) return -1;
  outPath_ = path;
  return 0;
}

int FMP4Write::SetMovieFileHandle(int fd) {
  outFd_ = fd;
  ownsOut_ = false;
  const off_t at = fd >= 0 ? ::lseek(fd, 0, SEEK_CUR) : -1;
  outStart_ = at > 0 ? static_cast<long long>(at) : 0;
  return 0;
}

void FMP4Write::SetMSG(unsigned msg) { msg_ = msg; }

// The movie is written to a new file beside its name and takes that name only
// once it is complete and on disk (Close), so a movie that is already there
// stays as it was until then, whatever happens to this conversion.
int FMP4Write::Open() {
  if (outFd_ >= 0) return -3;
  if (outPath_.empty()) return -2;
  // Without the temporary media file nothing could ever be written.
  if (tmpFd_ < 0) return -1;
  std::string target = outPath_;
  struct stat st{};
  if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    // A link keeps pointing where it did: the file it names is replaced.
    if (char* real = ::realpath(target.c_str(), nullptr)) {
      target = real;
      std::free(real);
    }
  }
  const bool exists = ::stat(target.c_str(), &st) == 0;
  if (exists && (!S_ISREG(st.st_mode) || ::access(target.c_str(), W_OK) != 0)) return -3;
  const std::size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : target.substr(0, slash);
  std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  if (name.empty()) return -3;
  if (name.size() > kMaxPartStem) name.resize(kMaxPartStem);
  std::string part = dir + "/.~$#" + name + ".XXXXXX";
  const int fd = ::mkostemp(part.data(), O_CLOEXEC);
  if (fd < 0) return -3;
  ::fchmod(fd, exists ? (st.st_mode & 07777) : (0666 & ~currentUmask()));
  outFd_ = fd;
  ownsOut_ = true;
  finalPath_ = target;
  partPath_ = part;
  partNote_ = vy::noteTempFile(part);
  return 0;
}

int FMP4Write::SetAudioMode(int mode) {
  if (mode >= 0 && mode <= 3) {
    audioMode_ = mode;
    audioObjectType_ = 0xE1;
    audioIsMp3_ = false;
    variableAudio_ = mode >= 2;
    return 0;
  }
  const auto word = static_cast<std::uint32_t>(mode);
  if ((word & 0xFFE00000u) == 0xFFE00000u) {  // MP3 frame sync
    const std::uint32_t version = (word >> 19) & 3u;
    if (version == 3) {
      audioObjectType_ = 0x6B;
    } else if (version == 2) {
      audioObjectType_ = 0x69;
    } else {
      return -1;
    }
    audioMode_ = mode;
    audioIsMp3_ = true;
    variableAudio_ = true;
    return 0;
  }
  return -2;
}

int FMP4Write::SetDecoderConfigDes(int video, unsigned bufferSizeDB, unsigned maxBitrate,
                                   unsigned avgBitrate) {
  const int i = video ? 1 : 0;
  bufferSize_[i] = static_cast<std::uint16_t>(bufferSizeDB);
  maxBitrate_[i] = maxBitrate;
  avgBitrate_[i] = avgBitrate;
  return 0;
}

int FMP4Write::SetAudioConstValue(int frameBytes, int frameTicks) {
  audioConstSize_ = frameBytes > 0 ? static_cast<std::uint32_t>(frameBytes) : 0;
  audioFrameTicks_ = frameTicks > 0 ? static_cast<std::uint32_t>(frameTicks) : 0;
  return 0;
}

void FMP4Write::SetWriteTrak(int tracks) {
  if (tracks >= 1 && tracks <= 3) trackSel_ = tracks;
}

int FMP4Write::SetFlushConfig(int, int, int framesPerAudioChunk, int, int videoSlotBytes,
                              int audioSlotBytes) {
  slots_.assign(kSlots, Slot{});
  slotsReady_ = false;
  videoSlotLimit_ = audioSlotLimit_ = 0;
  if (framesPerAudioChunk < 1 || videoSlotBytes < 0 || audioSlotBytes < 0) return -1;
  try {
    for (Slot& s : slots_) {
      s.vbuf.resize(static_cast<std::size_t>(videoSlotBytes) + 1024);
      s.abuf.resize(static_cast<std::size_t>(audioSlotBytes) + 1024);
    }
  } catch (const std::bad_alloc&) {
    slots_.assign(kSlots, Slot{});
    return -1;
  }
  framesPerChunk_ = framesPerAudioChunk;
  videoSlotLimit_ = static_cast<std::size_t>(videoSlotBytes);
  audioSlotLimit_ = static_cast<std::size_t>(audioSlotBytes);
  slotsReady_ = true;
  return 0;
}

void FMP4Write::SetUdatTITL(const char* s) { titl_ = s; }
void FMP4Write::SetUdatCPRT(const char* s) { cprt_ = s; }
void FMP4Write::SetUdatATHR(const char* s) { athr_ = s; }
void FMP4Write::SetUdatMEMO(const char* s) { memo_ = s; }

void FMP4Write::SetTimeScale(unsigned scale, int kind) {
  if (kind == 1 && trackSel_ == 1) return;
  if (kind != 1 && trackSel_ == 2) return;
  if (scale == 0) return;
  switch (kind) {
    case 0:
      audioTimescale_ = 8000;
      audioTicksPerInput_ = 8000 / scale;
      sampleEntryRate_ = 8000;
      break;
    case 1:
      videoResolution_ = scale;
      break;
    case 2:
      audioTimescale_ = scale;
      audioTicksPerInput_ = 1;
      sampleEntryRate_ = scale;
      break;
    default:
      break;
  }
}

int FMP4Write::SetTelop(int len, const char* markup) {
  telop_.clear();
  haveTelop_ = false;
  if (len <= 0 || !markup) return 0;
  try {
    telop_.assign(markup, markup + len);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  haveTelop_ = true;
  return 0;
}

int FMP4Write::SetBRIF(const BRIF* ranges) {
  if (!ranges) return -1;
  if (ranges->count > 4) return -1;
  brifCount_ = ranges->count;
  for (std::uint32_t i = 0; i < brifCount_; ++i) {
    brifStart_[i] = ranges->start[i];
    brifEnd_[i] = ranges->end[i];
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Notices and failure state

void FMP4Write::post(int place, int kind) {
  if (owner_) PostMessage(owner_, msg_, static_cast<WPARAM>(place), static_cast<LPARAM>(kind));
}

int FMP4Write::fail(int code) {
  if (!failState_) failState_ = code;
  return code;
}

void FMP4Write::writeFailed(int place) {
  writeError_ = true;
  if (!failState_) failState_ = kKindWriteFailed;
  if (!reported_) {
    reported_ = true;
    post(place, kKindWriteFailed);
  }
}

// ---------------------------------------------------------------------------
// Samples

int FMP4Write::WriteMDAT(int video, const unsigned char* data, int len, unsigned time, int type) {
  if (finalising_) return 0;
  if (failState_) return -1;
  if (len == 0) {
    if (type < 2) return 10;
    if (video && trackSel_ == 1) return 1;
    if (!video && trackSel_ == 2) return 2;
    return endTrack(video, time);
  }
  if (video && trackSel_ == 1) return 1;
  if (!video && trackSel_ == 2) return 2;
  if (tmpFd_ < 0) {
    writeFailed(bothTracks() ? (video ? kPlaceVideoChunk : kPlaceAudioChunk)
                             : (video ? kPlaceVideoData : kPlaceAudioData));
    return 3;
  }
  if (len < 0 || !data) {
    post(kPlaceNone, kKindTableOver);
    return fail(video ? -10 : -11);
  }
  return video ? writeVideo(data, len, time, type) : writeAudio(data, len, type);
}

bool FMP4Write::slotComplete(const Slot& s) const {
  if (s.vstate == 2 && s.astate == 2) return true;
  if (videoEnded_ && s.astate == 2) return true;
  if (audioEnded_ && s.vstate == 2) return true;
  return false;
}

void FMP4Write::writeCompleteSlots() {
  if (!bothTracks()) {
    writeSlot(slots_[0]);
    return;
  }
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    Slot& s = slots_[nextWrite_];
    if (!slotComplete(s)) break;
    writeSlot(s);
    nextWrite_ = (nextWrite_ + 1) % static_cast<int>(slots_.size());
  }
}

// The slot after `cur` for one track.  The slots from nextWrite_ on hold the
// unwritten periods in order, so the next one is free for the track unless it
// has gone round to the oldest unwritten period, which it has passed already:
// the other track is that far behind (pictures seconds apart, or sound far
// ahead of a still picture).  A fresh slot is then put in before the oldest,
// and the ring keeps every period until both tracks have passed it.
int FMP4Write::stepSlot(int cur, bool video) {
  const int next = (cur + 1) % static_cast<int>(slots_.size());
  if ((video ? slots_[next].vstate : slots_[next].astate) == 0) return next;
  const int at = cur + 1;
  slots_.insert(slots_.begin() + at, Slot{});
  for (int* i : {&nextWrite_, &curA_, &curV_})
    if (*i >= at) ++*i;
  return at;
}

// Room for `need` bytes in a slot buffer (slots added to the ring get their
// buffers as they fill); false when memory is short.
bool FMP4Write::fitSlot(std::vector<std::uint8_t>& buf, std::size_t need, std::size_t limit) {
  if (buf.size() >= need) return true;
  try {
    buf.resize(std::min(limit + 1024, std::max(need, 2 * buf.size() + 4096)));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool FMP4Write::appendMedia(const std::uint8_t* p, std::size_t n, int place) {
  if (writeError_) return false;
  if (!writeAll(tmpFd_, p, n)) {
    writeFailed(place);
    return false;
  }
  mediaBytes_ += n;
  return true;
}

void FMP4Write::writeSlot(Slot& s) {
  if (bothTracks()) {
    if (s.abytes > 0) {
      if (tab_[0].stco.size() >= kTableCapacity) {
        post(kPlaceNone, kKindTableOver);
        writeError_ = true;
        fail(-7);
      } else {
        tab_[0].stco.push_back(mediaBytes_);
        audioChunkFrames_.push_back(static_cast<std::uint32_t>(s.aframes));
        appendMedia(s.abuf.data(), s.abytes, kPlaceAudioChunk);
      }
    }
    if (s.vbytes > 0) {
      if (tab_[1].stsc.size() >= kTableCapacity) {
        post(kPlaceNone, kKindTableOver);
        writeError_ = true;
        fail(-7);
      } else {
        tab_[1].stsc.push_back({++videoChunkNo_, static_cast<std::uint32_t>(s.vsamples)});
        tab_[1].stco.push_back(mediaBytes_);
        appendMedia(s.vbuf.data(), s.vbytes, kPlaceVideoChunk);
      }
    }
  } else {
    if (s.abytes > 0) appendMedia(s.abuf.data(), s.abytes, kPlaceAudioData);
    if (s.vbytes > 0) appendMedia(s.vbuf.data(), s.vbytes, kPlaceVideoData);
  }
  s.abytes = s.vbytes = 0;
  s.astate = s.vstate = 0;
  s.aframes = s.vsamples = 0;
}

int FMP4Write::writeAudio(const unsigned char* data, int len, int type) {
  if (audioEnded_) return 9;
  const auto n = static_cast<std::size_t>(len);
  if (!slotsReady_ || n > audioSlotLimit_) {
    post(kPlaceNone, kKindTableOver);
    return fail(-11);
  }
  TrackTables& t = tab_[0];
  // A frame whose size differs from the announced constant size needs a
  // per-frame size table, or the file would describe the wrong sizes.
  const bool perFrame = variableAudio_ || !t.stsz.empty() || audioConstSize_ != n;
  if (perFrame && t.stsz.size() >= kTableCapacity) {
    post(kPlaceNone, kKindTableOver);
    return fail(-10);
  }

  if (!firstAudio_ && framesInChunk_ >= framesPerChunk_) {
    slots_[curA_].astate = 2;
    writeCompleteSlots();
    if (failState_) return -1;
    if (bothTracks()) curA_ = stepSlot(curA_, false);
    slots_[curA_].astate = 1;
    framesInChunk_ = 0;
  }
  Slot& s = slots_[curA_];
  if (s.abytes + n > audioSlotLimit_ || !fitSlot(s.abuf, s.abytes + n, audioSlotLimit_)) {
    post(kPlaceNone, kKindTableOver);
    return fail(-7);
  }
  if (perFrame && t.stsz.empty()) {
    // Switch to a per-frame table; earlier frames all had the constant size.
    t.stsz.assign(audioFrames_, audioConstSize_);
  }
  std::memcpy(s.abuf.data() + s.abytes, data, n);
  s.abytes += n;
  s.astate = 1;
  if (perFrame) t.stsz.push_back(static_cast<std::uint32_t>(n));
  if (firstAudio_) firstAudio_ = false;
  ++framesInChunk_;
  ++s.aframes;
  ++audioFrames_;
  if (type == 2) endTrack(0, 0);
  return 0;
}

bool FMP4Write::videoPastSlotEnd(unsigned time) const {
  if (bothTracks()) {
    const u128 frameDur = u128(audioTicksPerInput_) * audioFrameTicks_;
    if (frameDur == 0) return false;  // no audio period is known: keep filling
    return u128(accFrames_) * frameDur * videoResolution_ <= u128(time) * audioTimescale_;
  }
  return u128(vSlotEnd_) * videoResolution_ <= u128(time);
}

bool FMP4Write::advanceVideoSlot(unsigned time) {
  slots_[curV_].vstate = 2;
  writeCompleteSlots();
  if (failState_) return false;
  if (!bothTracks()) {
    slots_[0].vstate = 1;
    vSlotEnd_ += 1;
    return true;
  }
  const std::uint64_t n = static_cast<std::uint64_t>(framesPerChunk_);
  for (;;) {
    curV_ = stepSlot(curV_, true);
    Slot& s = slots_[curV_];
    accFrames_ += n;
    if (!videoPastSlotEnd(time)) {
      s.vstate = 1;
      return true;
    }
    if (audioEnded_ && s.astate == 0) {
      // No audio will come: go straight to the period that holds `time`.
      const u128 period = u128(n) * audioTicksPerInput_ * audioFrameTicks_ * videoResolution_;
      const u128 k = u128(time) * audioTimescale_ / period + 1;
      accFrames_ = static_cast<std::uint64_t>(k * n);
      s.vstate = 1;
      return true;
    }
    s.vstate = 2;
    writeCompleteSlots();
    if (failState_) return false;
  }
}

int FMP4Write::writeVideo(const unsigned char* data, int len, unsigned time, int type) {
  if (videoEnded_) return 9;
  const auto n = static_cast<std::size_t>(len);
  if (!slotsReady_ || n > videoSlotLimit_) {
    post(kPlaceNone, kKindTableOver);
    return fail(-10);
  }
  TrackTables& t = tab_[1];
  if (t.stsz.size() >= kTableCapacity) {
    post(kPlaceNone, kKindTableOver);
    return fail(-4);
  }
  std::uint32_t delta = 0;
  if (!firstVideo_) {
    const std::uint64_t a = std::uint64_t(time) * 90000u / videoResolution_;
    const std::uint64_t b = std::uint64_t(lastVideoTime_) * 90000u / videoResolution_;
    delta = a > b ? clamp32(a - b) : 0;  // times that go back count as 0
    const bool newPair = !(pendingCount_ > 0 && delta == pendingDelta_);
    if (newPair && pendingCount_ > 0 && t.stts.size() >= kTableCapacity) {
      post(kPlaceNone, kKindTableOver);
      return fail(-3);
    }
  }

  if (firstVideo_) {
    Slot& s = slots_[curV_];
    s.vstate = 1;
    takeDecoderInfo(data, n);
    firstVideoTime_ = time;
    if (bothTracks()) {
      accFrames_ = static_cast<std::uint64_t>(framesPerChunk_);
    } else {
      vSlotEnd_ = 1;
    }
  } else if (videoPastSlotEnd(time)) {
    if (!advanceVideoSlot(time)) return failState_ == kKindWriteFailed ? -1 : -7;
  }

  Slot& s = slots_[curV_];
  if (s.vbytes + n > videoSlotLimit_ || !fitSlot(s.vbuf, s.vbytes + n, videoSlotLimit_)) {
    post(kPlaceNone, kKindTableOver);
    return fail(-7);
  }
  std::memcpy(s.vbuf.data() + s.vbytes, data, n);
  s.vbytes += n;
  s.vstate = 1;
  ++s.vsamples;

  t.stsz.push_back(static_cast<std::uint32_t>(n));
  if (!firstVideo_) {
    if (pendingCount_ > 0 && delta == pendingDelta_) {
      ++pendingCount_;
    } else {
      if (pendingCount_ > 0) t.stts.push_back({pendingCount_, pendingDelta_});
      pendingDelta_ = delta;
      pendingCount_ = 1;
    }
  }
  firstVideo_ = false;
  ++videoSamples_;
  if (type == 0 || type == 2) t.stss.push_back(videoSamples_);
  lastVideoTime_ = time;
  if (type == 2 || type == 3) endTrack(1, time);  // its end time is no later than the sample
  return 0;
}

// The decoder information is the stream's headers at the start of the first
// picture: everything up to the first start code after the video object
// layer header (29 bytes for our own encoder).  Without a recognisable layer
// header, or with longer headers, the first 29 bytes are kept (zero-filled
// when the picture is shorter).
void FMP4Write::takeDecoderInfo(const std::uint8_t* data, std::size_t n) {
  std::size_t len = 0;
  for (std::size_t i = 0; i + 4 <= n && !len; ++i) {
    if (data[i] || data[i + 1] || data[i + 2] != 1 || (data[i + 3] & 0xF0) != 0x20) continue;
    for (std::size_t k = i + 4; k + 3 <= n; ++k) {
      if (data[k] == 0 && data[k + 1] == 0 && data[k + 2] == 1) {
        len = k;
        break;
      }
    }
    if (!len) break;
  }
  if (len == 0 || len > static_cast<std::size_t>(kMaxDecInfoLen)) len = kDecInfoLen;
  decInfo_.assign(len, 0);
  std::memcpy(decInfo_.data(), data, std::min(n, len));
  haveDecInfo_ = true;
}

int FMP4Write::endTrack(int video, unsigned time) {
  if (video) {
    if (videoEnded_) return 9;
    slots_[curV_].vstate = 2;
    videoEnded_ = true;
    endTime_ = time;
    haveEndTime_ = true;
    writeCompleteSlots();
    if (bothTracks()) curV_ = stepSlot(curV_, true);
  } else {
    if (audioEnded_) return 9;
    slots_[curA_].astate = 2;
    audioEnded_ = true;
    writeCompleteSlots();
    if (bothTracks()) curA_ = stepSlot(curA_, false);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Finalisation

void FMP4Write::Close() {
  if (closed_) return;
  closed_ = true;
  finalise();
  telop_.clear();
  haveTelop_ = false;
}

void FMP4Write::finalise() {
  finalising_ = true;
  if (outFd_ < 0) {  // never opened: no movie to finish, nothing to report
    closeFiles();
    return;
  }
  // A selected track that received nothing is left out of the movie.
  audioPresent_ = (trackSel_ & 1) && audioFrames_ > 0;
  videoPresent_ = (trackSel_ & 2) && videoSamples_ > 0;
  if (!audioPresent_ && !videoPresent_) {
    if (!reported_) {
      reported_ = true;
      post(kPlaceMoov, kKindWriteFailed);
    }
    discardOutput();
    closeFiles();
    return;
  }
  finalTableSet();
  if (!writeError_) {
    setEndCodeRoom();
    setDurations();
    creationTime_ = static_cast<std::uint32_t>(static_cast<std::uint64_t>(std::time(nullptr)) +
                                               kMacEpochOffset);
    if (writeHeader()) copyMedia();
  }
  if (writeError_)
    discardOutput();
  else
    commitOutput();
  closeFiles();
}

// The finished movie goes to disk and then takes its name; until the rename
// the old file of that name is untouched.
void FMP4Write::commitOutput() {
  if (partPath_.empty()) {  // a caller's descriptor holds what was gathered
    completed_ = outFd_ >= 0;
    return;
  }
  // Samples were refused: the movie lacks part of its media, the conversion
  // has failed, and an older movie of that name is worth more than it.
  if (failState_ != 0) return;
  bool ok = ::fsync(outFd_) == 0;
  ok = ::close(outFd_) == 0 && ok;
  outFd_ = -1;
  ok = ok && ::rename(partPath_.c_str(), finalPath_.c_str()) == 0;
  if (!ok) {
    writeFailed(kPlaceMediaCopy);
    return;
  }
  partPath_.clear();
  completed_ = true;
  // The new name itself is made durable with its folder.
  const std::size_t slash = finalPath_.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : finalPath_.substr(0, slash);
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

void FMP4Write::finalTableSet() {
  if (bothTracks()) {
    const std::size_t n = slots_.size();
    for (std::size_t i = 0; i < n; ++i) writeSlot(slots_[(nextWrite_ + i) % n]);
  } else {
    writeSlot(slots_[0]);
    const int v = trackSel_ == 2 ? 1 : 0;
    if (mediaBytes_ > 0) {
      tab_[v].stco.assign(1, 0);
      tab_[v].stsc.assign(1, StscEntry{1, v ? videoSamples_ : audioFrames_});
    }
  }
  mdatSize_ = mediaBytes_ + 8;

  TrackTables& a = tab_[0];
  if (a.stsz.empty()) {
    a.stszConst = audioConstSize_;
    a.stszCount = audioFrames_;
  } else {
    a.stszConst = 0;
    a.stszCount = static_cast<std::uint32_t>(a.stsz.size());
  }
  TrackTables& v = tab_[1];
  v.stszConst = 0;
  v.stszCount = static_cast<std::uint32_t>(v.stsz.size());

  if (bothTracks()) {
    a.stsc.clear();
    for (std::size_t i = 0; i < audioChunkFrames_.size(); ++i) {
      if (a.stsc.empty() || a.stsc.back().samples != audioChunkFrames_[i])
        a.stsc.push_back({static_cast<std::uint32_t>(i + 1), audioChunkFrames_[i]});
    }
    std::vector<StscEntry> compact;
    for (const StscEntry& e : v.stsc)
      if (compact.empty() || compact.back().samples != e.samples) compact.push_back(e);
    v.stsc.swap(compact);
  }
  for (Slot& s : slots_) s = Slot{};
}

void FMP4Write::setEndCodeRoom() {
  endCodeBeforeChunk_ = false;
  endCodePos_ = 0;
  if (!videoPresent_ || tab_[1].stsz.empty() || tab_[1].stco.empty()) return;
  tab_[1].stsz.back() += 4;
  if (!bothTracks() || !audioPresent_) return;
  const std::uint64_t lastVideo = tab_[1].stco.back();
  for (std::uint64_t& o : tab_[0].stco) {
    if (o <= lastVideo) continue;
    if (!endCodeBeforeChunk_) {
      endCodeBeforeChunk_ = true;
      endCodePos_ = o;
    }
    o += 4;
  }
}

void FMP4Write::setDurations() {
  const std::uint64_t frameDur = std::uint64_t(audioTicksPerInput_) * audioFrameTicks_;
  if (audioPresent_) {
    audioMdhdDur_ = clamp32(std::uint64_t(audioFrames_) * frameDur);
    audioTkhdDur_ = clamp32(std::uint64_t(audioMdhdDur_) * 90000u / audioTimescale_);
    tab_[0].stts.assign(1, SttsPair{audioFrames_, clamp32(frameDur)});
  }
  std::uint32_t videoDur = 0;
  bool laterEnd = false;
  if (videoPresent_) {
    const std::uint64_t r = videoResolution_;
    auto at90k = [r](std::uint64_t t) { return t * 90000u / r; };
    laterEnd = haveEndTime_ && endTime_ > lastVideoTime_;
    const std::uint64_t fl = at90k(lastVideoTime_);
    std::uint32_t last;
    TrackTables& v = tab_[1];
    if (videoSamples_ == 1) {
      last = laterEnd ? clamp32(at90k(endTime_) - fl) : audioPresent_ ? audioTkhdDur_ : 90000u;
      v.stts.assign(1, SttsPair{1, last});
    } else {
      const std::uint64_t ts = audioTimescale_;
      if (laterEnd) {
        last = clamp32(at90k(endTime_) - fl);
      } else if (audioPresent_ && u128(audioMdhdDur_) * r > u128(lastVideoTime_) * ts) {
        // (audio seconds - last sample seconds) x 90000, truncated
        const u128 num = u128(audioMdhdDur_) * 90000u * r - u128(lastVideoTime_) * 90000u * ts;
        last = clamp32(static_cast<std::uint64_t>(num / (u128(ts) * r)));
      } else {
        last = pendingDelta_;
      }
      if (pendingCount_ > 0 && last == pendingDelta_) {
        ++pendingCount_;
        v.stts.push_back({pendingCount_, pendingDelta_});
      } else {
        if (pendingCount_ > 0) v.stts.push_back({pendingCount_, pendingDelta_});
        v.stts.push_back({1, last});
      }
      pendingCount_ = 0;
    }
    videoDur = laterEnd ? clamp32(at90k(endTime_)) : clamp32(fl + last);
  }
  if (!videoPresent_) {
    movieDur_ = audioTkhdDur_;
  } else if (!audioPresent_ || audioTkhdDur_ <= videoDur) {
    movieDur_ = videoDur;
  } else {
    movieDur_ = audioTkhdDur_;
  }
  if (videoPresent_ && videoSamples_ == 1 && lastVideoTime_ == 0 && !laterEnd) videoDur = movieDur_;
  videoMdhdDur_ = videoDur;
}

// ---------------------------------------------------------------------------
// Box sizes and output

std::uint32_t FMP4Write::esdsSize(int video) const {
  if (video) return 37 + static_cast<std::uint32_t>(decInfo_.size());
  return audioIsMp3_ ? 35 : 202;
}

std::uint32_t FMP4Write::sampleEntrySize(int video) const {
  return (video ? 86 : 36) + esdsSize(video);
}

std::uint32_t FMP4Write::stblSize(int video) const {
  const TrackTables& t = tab_[video];
  std::uint32_t n = 8;
  n += 16 + sampleEntrySize(video);
  n += 16 + 8 * static_cast<std::uint32_t>(t.stts.size());
  if (video) n += 16 + 4 * static_cast<std::uint32_t>(t.stss.size());
  n += 16 + 12 * static_cast<std::uint32_t>(t.stsc.size());
  n += 20 + (t.stszConst ? 0 : 4 * t.stszCount);
  n += 16 + 4 * static_cast<std::uint32_t>(t.stco.size());
  return n;
}

std::uint32_t FMP4Write::trakSize(int video) const {
  const std::uint32_t minf = 8 + (video ? 20 : 16) + 36 + stblSize(video);
  const std::uint32_t mdia = 8 + 32 + 33 + minf;
  return 8 + 92 + mdia;
}

std::uint32_t FMP4Write::propBoxSize() const {
  std::uint32_t n = 0;
  for (const char* s : {titl_, cprt_, athr_, memo_}) {
    const std::size_t len = strLen(s);
    if (len) n += static_cast<std::uint32_t>(8 + len + 1);
  }
  if (brifCount_) n += 12 + 12 * brifCount_;
  return n ? n + 28 : 0;
}

void FMP4Write::qcelpInfo(std::uint8_t* b) const {
  static const char* const kNames[4] = {"Qcelp 6.8K fixed rate", "Qcelp 14K fixed rate",
                                        "Qcelp 6.8K variable rate", "Qcelp 14K variable rate"};
  const int mode = (audioMode_ >= 0 && audioMode_ <= 3) ? audioMode_ : 0;
  const bool full = mode == 1 || mode == 3;
  const bool variable = mode >= 2;
  std::memset(b, 0, kQcelpInfoLen);
  std::memcpy(b, "QLCM", 4);
  std::memcpy(b + 4, "fmt ", 4);
  set32le(b + 8, kQcelpInfoLen - 12);
  b[12] = 1;
  b[13] = 0;
  set32le(b + 14, 0x5E7F6D41u);
  set16le(b + 18, 0xB115u);
  set16le(b + 20, 0x11D0u);
  static const std::uint8_t kGuidTail[8] = {0xBA, 0x91, 0x00, 0x80, 0x5F, 0xB4, 0xB9, 0x7E};
  std::memcpy(b + 22, kGuidTail, 8);
  set16le(b + 30, 1);
  std::memcpy(b + 32, kNames[mode], std::strlen(kNames[mode]));
  set16le(b + 112, full ? 14000 : 6800);
  set16le(b + 114, full ? 35 : 17);
  set16le(b + 116, 160);
  set16le(b + 118, 8000);
  set16le(b + 120, 16);
  set32le(b + 122, variable ? 5 : 0);
  if (variable) {
    const std::uint16_t map[4] = {0x0422, 0x0310, 0x0207, 0x0103};
    for (int i = 0; i < 4; ++i) set16le(b + 126 + 2 * i, map[i]);
  }
}

void FMP4Write::putEsds(std::vector<std::uint8_t>& b, int video) const {
  const std::uint32_t esId = video ? (audioPresent_ ? 2 : 1) : 1;
  putBox(b, esdsSize(video), "esds");
  put32(b, 0);
  if (video) {
    const std::uint32_t d = static_cast<std::uint32_t>(decInfo_.size());
    put8(b, 3);
    put8(b, d + 23);
    put16(b, esId);
    put8(b, 0x10);
    put8(b, 4);
    put8(b, d + 15);
    put8(b, 0x20);
    put8(b, 0x11);
    put24(b, bufferSize_[1]);
    put32(b, maxBitrate_[1]);
    put32(b, avgBitrate_[1]);
    put8(b, 5);
    put8(b, d);
    putBytes(b, decInfo_.data(), d);
  } else if (audioIsMp3_) {
    put8(b, 3);
    put8(b, 21);
    put16(b, esId);
    put8(b, 0x10);
    put8(b, 4);
    put8(b, 13);
    put8(b, audioObjectType_);
    put8(b, 0x15);
    put24(b, bufferSize_[0]);
    put32(b, maxBitrate_[0]);
    put32(b, avgBitrate_[0]);
  } else {
    // Variable-rate QCELP has no fixed bit rate: readers tell it by 0.
    const std::uint32_t avg = variableAudio_ ? 0 : avgBitrate_[0];
    put8(b, 3);
    put8(b, 0x81);
    put8(b, 187 - 128);
    put16(b, esId);
    put8(b, 0x10);
    put8(b, 4);
    put8(b, 0x81);
    put8(b, 178 - 128);
    put8(b, 0xE1);
    put8(b, 0x15);
    put24(b, bufferSize_[0]);
    put32(b, maxBitrate_[0]);
    put32(b, avg);
    put8(b, 5);
    put8(b, 0x81);
    put8(b, kQcelpInfoLen - 128);
    std::uint8_t block[kQcelpInfoLen];
    qcelpInfo(block);
    putBytes(b, block, kQcelpInfoLen);
  }
  put8(b, 6);
  put8(b, 1);
  put8(b, 2);
}

namespace {
void putMatrix(std::vector<std::uint8_t>& b) {
  const std::uint32_t m[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
  for (std::uint32_t v : m) put32(b, v);
}
}  // namespace

void FMP4Write::putTables(std::vector<std::uint8_t>& b, int video) const {
  const TrackTables& t = tab_[video];
  putBox(b, 16 + 8 * static_cast<std::uint32_t>(t.stts.size()), "stts");
  put32(b, 0);
  put32(b, static_cast<std::uint32_t>(t.stts.size()));
  for (const SttsPair& p : t.stts) {
    put32(b, p.count);
    put32(b, p.delta);
  }
  if (video) {
    putBox(b, 16 + 4 * static_cast<std::uint32_t>(t.stss.size()), "stss");
    put32(b, 0);
    put32(b, static_cast<std::uint32_t>(t.stss.size()));
    for (std::uint32_t n : t.stss) put32(b, n);
  }
  putBox(b, 16 + 12 * static_cast<std::uint32_t>(t.stsc.size()), "stsc");
  put32(b, 0);
  put32(b, static_cast<std::uint32_t>(t.stsc.size()));
  for (const StscEntry& e : t.stsc) {
    put32(b, e.firstChunk);
    put32(b, e.samples);
    put32(b, 1);
  }
  putBox(b, 20 + (t.stszConst ? 0 : 4 * t.stszCount), "stsz");
  put32(b, 0);
  put32(b, t.stszConst);
  put32(b, t.stszCount);
  if (!t.stszConst)
    for (std::uint32_t n : t.stsz) put32(b, n);
  putBox(b, 16 + 4 * static_cast<std::uint32_t>(t.stco.size()), "stco");
  put32(b, 0);
  put32(b, static_cast<std::uint32_t>(t.stco.size()));
  for (std::uint64_t o : t.stco) put32(b, static_cast<std::uint32_t>(base_ + o));
}

void FMP4Write::putTrak(std::vector<std::uint8_t>& b, int video) const {
  const std::uint32_t trackId = video ? (audioPresent_ ? 2 : 1) : 1;
  const std::uint32_t tkhdDur = video ? videoMdhdDur_ : audioTkhdDur_;
  const std::uint32_t mdhdDur = video ? videoMdhdDur_ : audioMdhdDur_;
  const std::uint32_t stbl = stblSize(video);
  const std::uint32_t minf = 8 + (video ? 20 : 16) + 36 + stbl;
  const std::uint32_t mdia = 8 + 32 + 33 + minf;

  putBox(b, trakSize(video), "trak");
  putBox(b, 92, "tkhd");
  put32(b, 1);
  put32(b, creationTime_);
  put32(b, creationTime_);
  put32(b, trackId);
  put32(b, 0);
  put32(b, tkhdDur);
  putZeros(b, 12);
  put16(b, video ? 0 : 0x0100);
  put16(b, 0);
  putMatrix(b);
  put32(b, video ? 0x01400000u : 0);
  put32(b, video ? 0x00F00000u : 0);

  putBox(b, mdia, "mdia");
  putBox(b, 32, "mdhd");
  put32(b, 0);
  put32(b, creationTime_);
  put32(b, creationTime_);
  put32(b, video ? 90000u : audioTimescale_);
  put32(b, mdhdDur);
  put16(b, 0);
  put16(b, 0);
  putBox(b, 33, "hdlr");
  put32(b, 0);
  put32(b, 0);
  putType(b, video ? "vide" : "soun");
  putZeros(b, 12);
  put8(b, 0);

  putBox(b, minf, "minf");
  if (video) {
    putBox(b, 20, "vmhd");
    put32(b, 1);
    putZeros(b, 8);
  } else {
    putBox(b, 16, "smhd");
    put32(b, 0);
    putZeros(b, 4);
  }
  putBox(b, 36, "dinf");
  putBox(b, 28, "dref");
  put32(b, 0);
  put32(b, 1);
  putBox(b, 12, "url ");
  put32(b, 1);

  putBox(b, stbl, "stbl");
  putBox(b, 16 + sampleEntrySize(video), "stsd");
  put32(b, 0);
  put32(b, 1);
  putBox(b, sampleEntrySize(video), video ? "mp4v" : "mp4a");
  putZeros(b, 6);
  put16(b, 1);
  if (video) {
    putZeros(b, 16);
    put16(b, static_cast<std::uint32_t>(width_));
    put16(b, static_cast<std::uint32_t>(height_));
    put32(b, 0x00480000);
    put32(b, 0x00480000);
    put32(b, 0);
    put16(b, 1);
    putZeros(b, 32);
    put16(b, 24);
    put16(b, 0xFFFF);
  } else {
    putZeros(b, 8);
    put16(b, 2);
    put16(b, 16);
    put32(b, 0);
    put16(b, sampleEntryRate_);
    put16(b, 0);
  }
  putEsds(b, video);
  putTables(b, video);
}

void FMP4Write::parseVolSize() {
  width_ = height_ = 0;
  if (haveDecInfo_) boxwell::parseVolSize(decInfo_.data(), decInfo_.size(), &width_, &height_);
}

std::uint64_t FMP4Write::offsetAtMs(int video, std::uint32_t ms) const {
  const TrackTables& t = tab_[video];
  const bool present = video ? videoPresent_ : audioPresent_;
  if (!present || t.stco.empty()) return 0;
  const std::uint32_t count = t.stszConst ? t.stszCount : static_cast<std::uint32_t>(t.stsz.size());
  if (count == 0) return 0;
  const std::uint64_t scale = video ? 90000u : audioTimescale_;
  const std::uint32_t idx = sampleAtTime(t.stts, count, std::uint64_t(ms) * scale / 1000u);
  std::uint64_t off = 0;
  if (!sampleOffset(t, idx, &off)) return 0;
  return base_ + off;
}

bool FMP4Write::writeHeader() {
  parseVolSize();
  const std::uint32_t prop = propBoxSize();
  const std::uint32_t caption = haveTelop_ ? static_cast<std::uint32_t>(telop_.size() + 28) : 0;
  std::uint32_t moov = 8 + 108;
  const int tracks = (audioPresent_ ? 1 : 0) + (videoPresent_ ? 1 : 0);
  if (audioPresent_) moov += trakSize(0);
  if (videoPresent_) moov += trakSize(1);
  base_ = 20 + std::uint64_t(prop) + caption + moov + 8;

  for (std::uint32_t i = 0; i < brifCount_; ++i) {
    auto at = [this](std::uint32_t ms) {
      return std::max(offsetAtMs(1, ms), offsetAtMs(0, ms));
    };
    const std::uint64_t e = at(brifEnd_[i]);
    brifBytes_[i] = brifStart_[i] == 0xFFFFFFFFu ? clamp32(e) : clamp32(e - std::min(e, at(brifStart_[i])) + 1);
  }

  std::vector<std::uint8_t> b;
  try {
    b.reserve(8192);
    putBox(b, 20, "ftyp");
    putType(b, "isom");
    put32(b, 0);
    putType(b, "mp41");
    if (prop) {
      putBox(b, prop, "uuid");
      putType(b, "prop");
      putBytes(b, kUuidTypeTail, 12);
      put32(b, 0);
      const char* types[4] = {"titl", "rght", "athr", "memo"};
      const char* strs[4] = {titl_, cprt_, athr_, memo_};
      for (int i = 0; i < 4; ++i) {
        const std::size_t len = strLen(strs[i]);
        if (!len) continue;
        putBox(b, static_cast<std::uint32_t>(8 + len + 1), types[i]);
        putBytes(b, strs[i], len);
        put8(b, 0);
      }
      if (brifCount_) {
        putBox(b, 12 + 12 * brifCount_, "brif");
        put32(b, brifCount_);
        for (std::uint32_t i = 0; i < brifCount_; ++i) {
          put32(b, brifStart_[i]);
          put32(b, brifEnd_[i]);
          put32(b, brifBytes_[i]);
        }
      }
    }
    if (caption) {
      putBox(b, caption, "uuid");
      putType(b, "cuml");
      putBytes(b, kUuidTypeTail, 12);
      put32(b, 0);
    }
  } catch (const std::bad_alloc&) {
    post(kPlaceNone, kKindTableOver);
    writeError_ = true;
    return false;
  }
  if (outFd_ < 0 || !writeAll(outFd_, b.data(), b.size())) {
    writeFailed(kPlaceMoov);
    return false;
  }
  if (caption && !writeAll(outFd_, telop_.data(), telop_.size())) {
    writeError_ = true;
    if (!failState_) failState_ = kKindWriteFailed;
    if (!reported_) {
      reported_ = true;
      post(kPlaceCaption, kKindCaptionFailed);
    }
    return false;
  }

  b.clear();
  try {
    b.reserve(moov);
    putBox(b, moov, "moov");
    putBox(b, 108, "mvhd");
    put32(b, 0);
    put32(b, creationTime_);
    put32(b, creationTime_);
    put32(b, 90000);
    put32(b, movieDur_);
    put32(b, 0x00010000);
    put16(b, 0x0100);
    put16(b, 0);
    put32(b, 0);
    put32(b, 0);
    putMatrix(b);
    putZeros(b, 24);
    put32(b, static_cast<std::uint32_t>(tracks + 1));
    if (audioPresent_) putTrak(b, 0);
    if (videoPresent_) putTrak(b, 1);
  } catch (const std::bad_alloc&) {
    post(kPlaceNone, kKindTableOver);
    writeError_ = true;
    return false;
  }
  if (!writeAll(outFd_, b.data(), b.size())) {
    writeFailed(kPlaceMoov);
    return false;
  }
  return true;
}

void FMP4Write::copyMedia() {
  if (writeError_ || tmpFd_ < 0 || outFd_ < 0) return;
  if (::lseek(tmpFd_, 0, SEEK_SET) != 0) {
    writeFailed(kPlaceMediaCopy);
    return;
  }
  std::vector<std::uint8_t> buf;
  try {
    buf.resize(kCopyPiece);
  } catch (const std::bad_alloc&) {
    writeFailed(kPlaceMediaCopy);
    return;
  }
  const std::uint64_t total = 8 + mediaBytes_;
  const std::uint64_t split = (videoPresent_ && endCodeBeforeChunk_) ? 8 + endCodePos_ : total;
  auto copyRange = [&](std::uint64_t from, std::uint64_t to) {
    while (from < to) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kCopyPiece, to - from));
      if (readSome(tmpFd_, buf.data(), want) != want) return false;
      if (from == 0) {
        set32(buf.data(), static_cast<std::uint32_t>(mdatSize_ + (videoPresent_ ? 4 : 0)));
        std::memcpy(buf.data() + 4, "mdat", 4);
      }
      if (!writeAll(outFd_, buf.data(), want)) return false;
      from += want;
    }
    return true;
  };
  bool ok = copyRange(0, split);
  if (ok && videoPresent_) ok = writeAll(outFd_, kEndCode, sizeof kEndCode);
  if (ok) ok = copyRange(split, total);
  if (!ok) writeFailed(kPlaceMediaCopy);
}

void FMP4Write::discardOutput() {
  // A movie of our own is never renamed: closeFiles removes it.
  if (outFd_ < 0 || !partPath_.empty()) return;
  if (::ftruncate(outFd_, static_cast<off_t>(outStart_)) == 0)
    ::lseek(outFd_, static_cast<off_t>(outStart_), SEEK_SET);
}

void FMP4Write::closeFiles() {
  if (tmpFd_ >= 0) {
    ::close(tmpFd_);
    tmpFd_ = -1;
  }
  if (!tmpPath_.empty()) {
    ::unlink(tmpPath_.c_str());
    tmpPath_.clear();
  }
  if (ownsOut_ && outFd_ >= 0) ::close(outFd_);
  outFd_ = -1;
  ownsOut_ = false;
  if (!partPath_.empty()) {
    ::unlink(partPath_.c_str());
    partPath_.clear();
  }
  vy::forgetTempFile(partNote_);
  partNote_.clear();
  for (Slot& s : slots_) s = Slot{};
  for (TrackTables& t : tab_) t = TrackTables{};
}
