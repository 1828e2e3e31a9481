// FMP4Write: construction, configuration and the media-data path (the ring
// of chunk slots and the temporary media file).  The finalisation and the
// box output are in mp4_write_finish.cpp.
#include "boxwell/mp4_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/tempfile.h"
#include "write_files.h"

using namespace boxwell;

namespace {

using u128 = unsigned __int128;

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
  if (!path || !*path) return kSettingRefused;
  if (std::strlen(path) >= 4096) return kSettingRefused;
  outPath_ = path;
  return kSettingOk;
}

int FMP4Write::SetMovieFileHandle(int fd) {
  outFd_ = fd;
  ownsOut_ = false;
  const off_t at = fd >= 0 ? ::lseek(fd, 0, SEEK_CUR) : -1;
  outStart_ = at > 0 ? static_cast<long long>(at) : 0;
  return kSettingOk;
}

void FMP4Write::SetMSG(unsigned msg) { msg_ = msg; }

// The movie is written to a new file beside its name and takes that name only
// once it is complete and on disk (Close), so a movie that is already there
// stays as it was until then, whatever happens to this conversion.
int FMP4Write::Open() {
  if (outFd_ >= 0) return kOpenCannotCreate;
  if (outPath_.empty()) return kOpenNoName;
  // Without the temporary media file nothing could ever be written.
  if (tmpFd_ < 0) return kOpenNoMediaFile;
  std::string target = outPath_;
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    // A link keeps pointing where it did: the file it names is replaced.
    if (char* real = ::realpath(target.c_str(), nullptr)) {
      target = real;
      std::free(real);
    }
  }
  const bool exists = ::stat(target.c_str(), &st) == 0;
  if (exists && (!S_ISREG(st.st_mode) || ::access(target.c_str(), W_OK) != 0)) return kOpenCannotCreate;
  const std::size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : target.substr(0, slash);
  std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  if (name.empty()) return kOpenCannotCreate;
  if (name.size() > kMaxPartStem) name.resize(kMaxPartStem);
  std::string part = dir + "/.~$#" + name + ".XXXXXX";
  const int fd = ::mkostemp(part.data(), O_CLOEXEC);
  if (fd < 0) return kOpenCannotCreate;
  ::fchmod(fd, exists ? (st.st_mode & 07777) : (0666 & ~currentUmask()));
  outFd_ = fd;
  ownsOut_ = true;
  finalPath_ = target;
  partPath_ = part;
  partNote_ = vy::noteTempFile(part);
  return kOpenOk;
}

int FMP4Write::SetAudioMode(int mode) {
  if (mode >= 0 && mode <= 3) {
    audioMode_ = mode;
    audioObjectType_ = 0xE1;
    audioIsMp3_ = false;
    variableAudio_ = mode >= 2;
    return kAudioModeOk;
  }
  const auto word = static_cast<std::uint32_t>(mode);
  if ((word & 0xFFE00000u) == 0xFFE00000u) {  // MP3 frame sync
    const std::uint32_t version = (word >> 19) & 3u;
    if (version == 3) {
      audioObjectType_ = 0x6B;
    } else if (version == 2) {
      audioObjectType_ = 0x69;
    } else {
      return kAudioModeUnknownMpeg;
    }
    audioMode_ = mode;
    audioIsMp3_ = true;
    variableAudio_ = true;
    return kAudioModeOk;
  }
  return kAudioModeBad;
}

int FMP4Write::SetDecoderConfigDes(int video, unsigned bufferSizeDB, unsigned maxBitrate, unsigned avgBitrate) {
  const int i = video ? 1 : 0;
  bufferSize_[i] = static_cast<std::uint16_t>(bufferSizeDB);
  maxBitrate_[i] = maxBitrate;
  avgBitrate_[i] = avgBitrate;
  return kSettingOk;
}

int FMP4Write::SetAudioConstValue(int frameBytes, int frameTicks) {
  audioConstSize_ = frameBytes > 0 ? static_cast<std::uint32_t>(frameBytes) : 0;
  audioFrameTicks_ = frameTicks > 0 ? static_cast<std::uint32_t>(frameTicks) : 0;
  return kSettingOk;
}

void FMP4Write::SetWriteTrak(int tracks) {
  if (tracks >= 1 && tracks <= 3) trackSel_ = tracks;
}

int FMP4Write::SetFlushConfig(int, int, int framesPerAudioChunk, int, int videoSlotBytes, int audioSlotBytes) {
  slots_.assign(kSlots, Slot{});
  slotsReady_ = false;
  videoSlotLimit_ = audioSlotLimit_ = 0;
  if (framesPerAudioChunk < 1 || videoSlotBytes < 0 || audioSlotBytes < 0) return kSettingRefused;
  try {
    for (Slot& s : slots_) {
      s.vbuf.resize(static_cast<std::size_t>(videoSlotBytes) + 1024);
      s.abuf.resize(static_cast<std::size_t>(audioSlotBytes) + 1024);
    }
  } catch (const std::bad_alloc&) {
    slots_.assign(kSlots, Slot{});
    return kSettingRefused;
  }
  framesPerChunk_ = framesPerAudioChunk;
  videoSlotLimit_ = static_cast<std::size_t>(videoSlotBytes);
  audioSlotLimit_ = static_cast<std::size_t>(audioSlotBytes);
  slotsReady_ = true;
  return kSettingOk;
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
    case 1: videoResolution_ = scale; break;
    case 2:
      audioTimescale_ = scale;
      audioTicksPerInput_ = 1;
      sampleEntryRate_ = scale;
      break;
    default: break;
  }
}

int FMP4Write::SetTelop(int len, const char* markup) {
  telop_.clear();
  haveTelop_ = false;
  if (len <= 0 || !markup) return kSettingOk;
  try {
    telop_.assign(markup, markup + len);
  } catch (const std::bad_alloc&) {
    return kSettingRefused;
  }
  haveTelop_ = true;
  return kSettingOk;
}

int FMP4Write::SetBRIF(const BRIF* ranges) {
  if (!ranges) return kSettingRefused;
  if (ranges->count > 4) return kSettingRefused;
  brifCount_ = ranges->count;
  for (std::uint32_t i = 0; i < brifCount_; ++i) {
    brifStart_[i] = ranges->start[i];
    brifEnd_[i] = ranges->end[i];
  }
  return kSettingOk;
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
  if (finalising_) return kWriteOk;
  if (failState_) return kWriteInFailure;
  if (len == 0) {
    if (type < 2) return kWriteNotAnEnd;
    if (video && trackSel_ == 1) return kWriteVideoNotSelected;
    if (!video && trackSel_ == 2) return kWriteAudioNotSelected;
    return endTrack(video, time);
  }
  if (video && trackSel_ == 1) return kWriteVideoNotSelected;
  if (!video && trackSel_ == 2) return kWriteAudioNotSelected;
  if (tmpFd_ < 0) {
    writeFailed(bothTracks() ? (video ? kPlaceVideoChunk : kPlaceAudioChunk)
                             : (video ? kPlaceVideoData : kPlaceAudioData));
    return kWriteNoMediaFile;
  }
  if (len < 0 || !data) {
    post(kPlaceNone, kKindTableOver);
    return fail(video ? kWriteVideoRefused : kWriteAudioRefused);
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
        fail(kWriteSlotFull);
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
        fail(kWriteSlotFull);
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
  if (audioEnded_) return kWriteTrackEnded;
  const auto n = static_cast<std::size_t>(len);
  if (!slotsReady_ || n > audioSlotLimit_) {
    post(kPlaceNone, kKindTableOver);
    return fail(kWriteAudioRefused);
  }
  TrackTables& t = tab_[0];
  // A frame whose size differs from the announced constant size needs a
  // per-frame size table, or the file would describe the wrong sizes.
  const bool perFrame = variableAudio_ || !t.stsz.empty() || audioConstSize_ != n;
  if (perFrame && t.stsz.size() >= kTableCapacity) {
    post(kPlaceNone, kKindTableOver);
    return fail(kWriteVideoRefused);
  }

  if (!firstAudio_ && framesInChunk_ >= framesPerChunk_) {
    slots_[curA_].astate = 2;
    writeCompleteSlots();
    if (failState_) return kWriteInFailure;
    if (bothTracks()) curA_ = stepSlot(curA_, false);
    slots_[curA_].astate = 1;
    framesInChunk_ = 0;
  }
  Slot& s = slots_[curA_];
  if (s.abytes + n > audioSlotLimit_ || !fitSlot(s.abuf, s.abytes + n, audioSlotLimit_)) {
    post(kPlaceNone, kKindTableOver);
    return fail(kWriteSlotFull);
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
  return kWriteOk;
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
  if (videoEnded_) return kWriteTrackEnded;
  const auto n = static_cast<std::size_t>(len);
  if (!slotsReady_ || n > videoSlotLimit_) {
    post(kPlaceNone, kKindTableOver);
    return fail(kWriteVideoRefused);
  }
  TrackTables& t = tab_[1];
  if (t.stsz.size() >= kTableCapacity) {
    post(kPlaceNone, kKindTableOver);
    return fail(kWriteStszFull);
  }
  std::uint32_t delta = 0;
  if (!firstVideo_) {
    const std::uint64_t a = std::uint64_t(time) * 90000u / videoResolution_;
    const std::uint64_t b = std::uint64_t(lastVideoTime_) * 90000u / videoResolution_;
    delta = a > b ? clamp32(a - b) : 0;  // times that go back count as 0
    const bool newPair = !(pendingCount_ > 0 && delta == pendingDelta_);
    if (newPair && pendingCount_ > 0 && t.stts.size() >= kTableCapacity) {
      post(kPlaceNone, kKindTableOver);
      return fail(kWriteSttsFull);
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
    if (!advanceVideoSlot(time)) return failState_ == kKindWriteFailed ? kWriteInFailure : kWriteSlotFull;
  }

  Slot& s = slots_[curV_];
  if (s.vbytes + n > videoSlotLimit_ || !fitSlot(s.vbuf, s.vbytes + n, videoSlotLimit_)) {
    post(kPlaceNone, kKindTableOver);
    return fail(kWriteSlotFull);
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
  return kWriteOk;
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
    if (videoEnded_) return kWriteTrackEnded;
    slots_[curV_].vstate = 2;
    videoEnded_ = true;
    endTime_ = time;
    haveEndTime_ = true;
    writeCompleteSlots();
    if (bothTracks()) curV_ = stepSlot(curV_, true);
  } else {
    if (audioEnded_) return kWriteTrackEnded;
    slots_[curA_].astate = 2;
    audioEnded_ = true;
    writeCompleteSlots();
    if (bothTracks()) curA_ = stepSlot(curA_, false);
  }
  return kWriteOk;
}
