// FMP4Write: the finalisation (the last chunks, the tables, the durations),
// the box output at the start of the movie and the copy of the media data
// behind it.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <new>

#include "boxwell/mp4_write.h"
#include "box_builder.h"
#include "bytes.h"
#include "platform/tempfile.h"
#include "sample_tables.h"
#include "write_files.h"

using namespace boxwell;

namespace {

using u128 = unsigned __int128;

// MP4 creation times count seconds from the start of 1904. Adding this offset to Unix time
// converts it.
constexpr std::uint32_t kMacEpochOffset = 2082844800u;
constexpr std::size_t kCopyPiece = 409600;
// The MPEG-4 video end-of-sequence code. setEndCodeRoom makes room for its four bytes in the
// tables and copyMedia writes it.
const std::uint8_t kEndCode[4] = {0x00, 0x00, 0x01, 0xB1};

}  // namespace

// ---------------------------------------------------------------------------
// Finalisation

void FMP4Write::Close() {
  if (closed_) return;
  // Set before the work starts, so the destructor's call after an explicit Close does nothing.
  closed_ = true;
  finalise();
  telop_.clear();
  haveTelop_ = false;
}

void FMP4Write::finalise() {
  // From here on WriteMDAT returns kWriteOk without storing anything, so the tables can no longer
  // grow.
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
    // Must come before closeFiles, which forgets the descriptor that discardOutput cuts back.
    discardOutput();
    closeFiles();
    return;
  }
  // The order matters: setEndCodeRoom shifts the final chunk offsets, and writeHeader needs those
  // offsets and the durations. The boxes precede the media in the movie, so every table has to be
  // settled before the first byte is written.
  finalTableSet();
  if (!writeError_) {
    setEndCodeRoom();
    setDurations();
    creationTime_ = static_cast<std::uint32_t>(static_cast<std::uint64_t>(std::time(nullptr)) + kMacEpochOffset);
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
  // The data is flushed before the rename, so the name does not come to refer to a movie that is
  // not yet on disk. The descriptor is closed even when fsync failed, and an error from close
  // counts as well.
  bool ok = ::fsync(outFd_) == 0;
  ok = ::close(outFd_) == 0 && ok;
  outFd_ = -1;
  ok = ok && ::rename(partPath_.c_str(), finalPath_.c_str()) == 0;
  if (!ok) {
    // partPath_ is still set here, so closeFiles removes the unfinished movie.
    writeFailed(kPlaceMediaCopy);
    return;
  }
  // An empty partPath_ tells closeFiles that there is no partial movie left to unlink.
  partPath_.clear();
  completed_ = true;
  // The new name itself is made durable with its folder.
  const std::size_t slash = finalPath_.rfind('/');
  // The folder of "a.mp4" is ".", that of "/a.mp4" is "/", and that of "/x/a.mp4" is "/x".
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : finalPath_.substr(0, slash);
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

// Writes what the slots still hold, complete or not, and turns the per-chunk records into the form
// the boxes need. mediaBytes_ and the chunk offsets are not final before this.
void FMP4Write::finalTableSet() {
  if (bothTracks()) {
    const std::size_t n = slots_.size();
    // Starts at the oldest unwritten slot to keep the periods in order: with four slots and
    // nextWrite_ at 2 the order is 2, 3, 0, 1. Empty slots add nothing.
    for (std::size_t i = 0; i < n; ++i) writeSlot(slots_[(nextWrite_ + i) % n]);
  } else {
    writeSlot(slots_[0]);
    const int v = trackSel_ == 2 ? 1 : 0;
    // A movie written for one track has all its media in a single chunk at offset 0, which holds
    // every sample.
    if (mediaBytes_ > 0) {
      tab_[v].stco.assign(1, 0);
      tab_[v].stsc.assign(1, StscEntry{1, v ? videoSamples_ : audioFrames_});
    }
  }
  // The 8 bytes are the mdat box's own size and type. The end code is not included; copyMedia adds
  // it.
  mdatSize_ = mediaBytes_ + 8;

  TrackTables& a = tab_[0];
  // writeAudio fills stsz only when frame sizes vary or differ from the announced one. An empty
  // table therefore means that one constant size describes all frames.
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
    // A new entry is needed only where the frame count changes: chunks of 10, 10, 10 and 4 frames
    // give the entries (1, 10) and (4, 4).
    a.stsc.clear();
    for (std::size_t i = 0; i < audioChunkFrames_.size(); ++i) {
      if (a.stsc.empty() || a.stsc.back().samples != audioChunkFrames_[i])
        a.stsc.push_back({static_cast<std::uint32_t>(i + 1), audioChunkFrames_[i]});
    }
    // writeSlot added one entry per video chunk. Neighbours with equal sample counts are merged,
    // and the first one's chunk number is kept.
    std::vector<StscEntry> compact;
    for (const StscEntry& e : v.stsc)
      if (compact.empty() || compact.back().samples != e.samples) compact.push_back(e);
    v.stsc.swap(compact);
  }
  for (Slot& s : slots_) s = Slot{};
}

// The end code belongs to the last picture, so that sample grows by 4 bytes and the audio chunks
// behind it move by 4. With the last video chunk at 5000 and audio chunks at 3000 and 9000, only
// 9000 changes, to 9004.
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
      // Kept as the offset before the shift, because copyMedia uses it as a position in the
      // temporary file, which has no end code. Without a later audio chunk the code goes at the
      // very end.
      endCodePos_ = o;
    }
    o += 4;
  }
}

// The audio mdhd duration is in audio ticks, the other durations in units of 1/90000 second. For
// 500 frames of 160 ticks at 8000 per second these are 80000 and 900000.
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
    // The end time counts only when it is later than the last picture; otherwise the length of
    // that picture has to come from elsewhere.
    laterEnd = haveEndTime_ && endTime_ > lastVideoTime_;
    // Each time is scaled and truncated before subtracting, as in writeVideo, so the sample
    // lengths add up without accumulating rounding errors.
    const std::uint64_t fl = at90k(lastVideoTime_);
    std::uint32_t last;
    TrackTables& v = tab_[1];
    if (videoSamples_ == 1) {
      // A single picture lasts until the given end time, else as long as the audio, else 90000
      // ticks, which is one second.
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
        // With neither a later end time nor longer audio, the last picture lasts as long as the
        // one before it.
        last = pendingDelta_;
      }
      // writeVideo keeps the newest run of equal lengths out of stts, so it is added here. A
      // pending run of 3 at 3000 with a last length of 3000 becomes (4, 3000); with 4500 it
      // becomes (3, 3000) and (1, 4500).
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
// Box output: every box is built through a scope that fills in its size when
// it closes, so no size is counted here.

namespace {

void putMatrix(std::vector<std::uint8_t>& b) {
  // The identity matrix: the first two columns are 16.16 fixed point, where 0x00010000 is 1, and
  // the last is 2.30, where 0x40000000 is 1.
  const std::uint32_t m[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
  for (std::uint32_t v : m) put32(b, v);
}

// A chunk offset table's entries are written as placeholders and filled in
// once the size of everything before the media data is known.
void fillChunkOffsets(std::vector<std::uint8_t>& b, std::size_t at, const std::vector<std::uint64_t>& stco,
                      std::uint64_t base) {
  // at is the position of the first 4-byte entry in b. With base 1200, a chunk at media offset
  // 3000 gets the file offset 4200.
  for (std::size_t i = 0; i < stco.size(); ++i)
    set32(b.data() + at + 4 * i, static_cast<std::uint32_t>(base + stco[i]));
}

}  // namespace

void FMP4Write::putEsds(std::vector<std::uint8_t>& b, int video) const {
  // Has to agree with the track number in putTrak: audio is 1, and video is 2 beside audio or 1
  // alone.
  const std::uint32_t esId = video ? (audioPresent_ ? 2 : 1) : 1;
  BoxScope esds(b, "esds", 0);
  // The QCELP descriptors are longer than 127 bytes: their lengths take two bytes.
  const bool qcelp = !video && !audioIsMp3_;
  const int lengthBytes = qcelp ? 2 : 1;
  {
    DescriptorScope es(b, 3, lengthBytes);
    put16(b, esId);
    put8(b, 0x10);
    {
      const int i = video ? 1 : 0;
      DescriptorScope config(b, 4, lengthBytes);
      put8(b, video ? 0x20 : audioObjectType_);
      // The stream type sits above two low bits, of which the lowest is set: 4 (video) gives 0x11
      // and 5 (audio) gives 0x15.
      put8(b, video ? 0x11 : 0x15);
      put24(b, bufferSize_[i]);
      put32(b, maxBitrate_[i]);
      // Variable-rate QCELP has no fixed bit rate: readers tell it by 0.
      put32(b, qcelp && variableAudio_ ? 0 : avgBitrate_[i]);
      // MP3 gets no decoder information here, as neither branch applies to it.
      if (video) {
        DescriptorScope info(b, 5);
        putBytes(b, decInfo_.data(), decInfo_.size());
      } else if (qcelp) {
        DescriptorScope info(b, 5, lengthBytes);
        std::uint8_t block[kQcelpInfoLen];
        qcelpInfo(block);
        putBytes(b, block, kQcelpInfoLen);
      }
    }
    DescriptorScope sl(b, 6);
    // The predefined value 2 is the one reserved for MP4 files.
    put8(b, 2);
  }
}

// stcoAt receives the position of the chunk offsets in b. It is an index and not a pointer, so it
// stays valid when the vector grows.
void FMP4Write::putTables(std::vector<std::uint8_t>& b, int video, std::size_t* stcoAt) const {
  const TrackTables& t = tab_[video];
  {
    BoxScope stts(b, "stts", 0);
    put32(b, static_cast<std::uint32_t>(t.stts.size()));
    for (const SttsPair& p : t.stts) {
      put32(b, p.count);
      put32(b, p.delta);
    }
  }
  if (video) {
    BoxScope stss(b, "stss", 0);
    put32(b, static_cast<std::uint32_t>(t.stss.size()));
    for (std::uint32_t n : t.stss) put32(b, n);
  }
  {
    BoxScope stsc(b, "stsc", 0);
    put32(b, static_cast<std::uint32_t>(t.stsc.size()));
    for (const StscEntry& e : t.stsc) {
      put32(b, e.firstChunk);
      put32(b, e.samples);
      // The sample description number, always 1 because putTrak writes a single entry in stsd.
      put32(b, 1);
    }
  }
  {
    BoxScope stsz(b, "stsz", 0);
    put32(b, t.stszConst);
    put32(b, t.stszCount);
    if (!t.stszConst)
      for (std::uint32_t n : t.stsz) put32(b, n);
  }
  BoxScope stco(b, "stco", 0);
  put32(b, static_cast<std::uint32_t>(t.stco.size()));
  *stcoAt = b.size();
  // The room is taken now so that the size of moov is final before writeHeader derives the offsets
  // from it.
  putZeros(b, 4 * t.stco.size());
}

void FMP4Write::putTrak(std::vector<std::uint8_t>& b, int video, std::size_t* stcoAt) const {
  const std::uint32_t trackId = video ? (audioPresent_ ? 2 : 1) : 1;
  // Video has the same 90000 time scale in the movie and in its media, so one duration serves both
  // headers. Audio needs two.
  const std::uint32_t tkhdDur = video ? videoMdhdDur_ : audioTkhdDur_;
  const std::uint32_t mdhdDur = video ? videoMdhdDur_ : audioMdhdDur_;

  // This scope and those of mdia, minf and stbl stay open to the end of the method, so the later
  // boxes nest inside them. The inner braces close the sibling boxes early.
  BoxScope trak(b, "trak");
  {
    BoxScope tkhd(b, "tkhd", 1);
    put32(b, creationTime_);
    put32(b, creationTime_);
    put32(b, trackId);
    put32(b, 0);
    put32(b, tkhdDur);
    putZeros(b, 12);
    put16(b, video ? 0 : 0x0100);
    put16(b, 0);
    putMatrix(b);
    // The display size in 16.16 fixed point, 320 by 240, whatever the coded size. The coded size
    // goes into the mp4v entry below.
    put32(b, video ? 0x01400000u : 0);
    put32(b, video ? 0x00F00000u : 0);
  }

  BoxScope mdia(b, "mdia");
  {
    BoxScope mdhd(b, "mdhd", 0);
    put32(b, creationTime_);
    put32(b, creationTime_);
    put32(b, video ? 90000u : audioTimescale_);
    put32(b, mdhdDur);
    put16(b, 0);
    put16(b, 0);
  }
  {
    BoxScope hdlr(b, "hdlr", 0);
    put32(b, 0);
    putType(b, video ? "vide" : "soun");
    putZeros(b, 12);
    put8(b, 0);
  }

  BoxScope minf(b, "minf");
  if (video) {
    BoxScope vmhd(b, "vmhd", 1);
    putZeros(b, 8);
  } else {
    BoxScope smhd(b, "smhd", 0);
    putZeros(b, 4);
  }
  {
    BoxScope dinf(b, "dinf");
    BoxScope dref(b, "dref", 0);
    put32(b, 1);
    // Flag 1 says that the media is in this same file, so no address follows.
    BoxScope url(b, "url ", 1);
  }

  BoxScope stbl(b, "stbl");
  {
    BoxScope stsd(b, "stsd", 0);
    put32(b, 1);
    BoxScope entry(b, video ? "mp4v" : "mp4a");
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
      // The upper half of a 16.16 value whose fraction is the zero that follows: 8000 is stored as
      // 0x1F400000.
      put16(b, sampleEntryRate_);
      put16(b, 0);
    }
    putEsds(b, video);
  }
  putTables(b, video, stcoAt);
}

void FMP4Write::parseVolSize() {
  width_ = height_ = 0;
  if (haveDecInfo_) boxwell::parseVolSize(decInfo_.data(), decInfo_.size(), &width_, &height_);
}

// Finds the sample that covers a time and returns its offset in the finished movie, so base_ must
// be set first. For video, 1500 ms become 135000 ticks. An absent track, or a sample that cannot
// be located, gives 0.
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

// ftyp, the property box and the caption box's header: everything before the
// markup.  The byte counts of the property ranges depend on where the media
// data begins, so they are left for fillRanges; `rangesAt` tells where.
void FMP4Write::putHead(std::vector<std::uint8_t>& b, std::size_t* rangesAt) const {
  {
    BoxScope ftyp(b, "ftyp");
    putType(b, "isom");
    put32(b, 0);
    putType(b, "mp41");
  }
  const char* const types[4] = {"titl", "rght", "athr", "memo"};
  const char* const strs[4] = {titl_, cprt_, athr_, memo_};
  bool anyText = false;
  // A null pointer and an empty string both count as no text. The property box is left out when
  // there is neither text nor a range.
  for (const char* s : strs) anyText = anyText || (s && *s);
  if (anyText || brifCount_) {
    BoxScope prop(b, "uuid");
    putType(b, "prop");
    putBytes(b, kUuidTypeTail, 12);
    put32(b, 0);
    for (int i = 0; i < 4; ++i) {
      const std::size_t len = strs[i] ? std::strlen(strs[i]) : 0;
      if (!len) continue;
      BoxScope text(b, types[i]);
      putBytes(b, strs[i], len);
      put8(b, 0);
    }
    if (brifCount_) {
      BoxScope brif(b, "brif");
      put32(b, brifCount_);
      *rangesAt = b.size();
      putZeros(b, 12 * brifCount_);
    }
  }
  // The 28 bytes are the size and type (8), "cuml" (4), the type tail (12) and the zero word (4),
  // so 500 bytes of markup give a box of 528.
  if (haveTelop_) {
    // The markup follows from its own copy (writeHeader); the size covers it.
    putBox(b, static_cast<std::uint32_t>(telop_.size() + 28), "uuid");
    putType(b, "cuml");
    putBytes(b, kUuidTypeTail, 12);
    put32(b, 0);
  }
}

void FMP4Write::fillRanges(std::vector<std::uint8_t>& b, std::size_t at) {
  // Takes the later of the two tracks' offsets; a missing track counts as 0 and so has no effect.
  auto offsetAt = [this](std::uint32_t ms) { return std::max(offsetAtMs(1, ms), offsetAtMs(0, ms)); };
  for (std::uint32_t i = 0; i < brifCount_; ++i) {
    const std::uint64_t e = offsetAt(brifEnd_[i]);
    // A start of 0xFFFFFFFF gives the end offset itself. Otherwise offsets 4000 and 9000 give
    // 5001, and min keeps a start behind the end from wrapping below zero, giving 1.
    brifBytes_[i] = brifStart_[i] == 0xFFFFFFFFu ? clamp32(e) : clamp32(e - std::min(e, offsetAt(brifStart_[i])) + 1);
    std::uint8_t* p = b.data() + at + 12 * i;
    set32(p, brifStart_[i]);
    set32(p + 4, brifEnd_[i]);
    set32(p + 8, brifBytes_[i]);
  }
}

void FMP4Write::putMoov(std::vector<std::uint8_t>& b, std::size_t stcoAt[2]) const {
  const int tracks = (audioPresent_ ? 1 : 0) + (videoPresent_ ? 1 : 0);
  BoxScope moov(b, "moov");
  {
    BoxScope mvhd(b, "mvhd", 0);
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
    // The next free track number, one above the highest in use.
    put32(b, static_cast<std::uint32_t>(tracks + 1));
  }
  if (audioPresent_) putTrak(b, 0, &stcoAt[0]);
  if (videoPresent_) putTrak(b, 1, &stcoAt[1]);
}

// Builds the boxes in memory first, because the chunk offsets depend on the size of everything
// before the media. Only then are they filled in and written.
bool FMP4Write::writeHeader() {
  parseVolSize();
  std::vector<std::uint8_t> head, moov;
  std::size_t rangesAt = 0;
  std::size_t stcoAt[2] = {0, 0};
  try {
    head.reserve(8192);
    putHead(head, &rangesAt);
    putMoov(moov, stcoAt);
  } catch (const std::bad_alloc&) {
    post(kPlaceNone, kKindTableOver);
    writeError_ = true;
    return false;
  }
  // The media data begins behind the mdat header that follows the moov.
  base_ = std::uint64_t(head.size()) + (haveTelop_ ? telop_.size() : 0) + moov.size() + 8;
  if (audioPresent_) fillChunkOffsets(moov, stcoAt[0], tab_[0].stco, base_);
  if (videoPresent_) fillChunkOffsets(moov, stcoAt[1], tab_[1].stco, base_);
  // Has to wait until base_ is set, since offsetAtMs adds it to each offset.
  if (brifCount_) fillRanges(head, rangesAt);

  // The order head, markup, moov has to match the sum in base_, or the chunk offsets would miss
  // the media.
  if (outFd_ < 0 || !writeAll(outFd_, head.data(), head.size())) {
    writeFailed(kPlaceMoov);
    return false;
  }
  if (haveTelop_ && !writeAll(outFd_, telop_.data(), telop_.size())) {
    // Repeats the steps of writeFailed because a failed caption is reported with its own kind.
    writeError_ = true;
    if (!failState_) failState_ = kKindWriteFailed;
    if (!reported_) {
      reported_ = true;
      post(kPlaceCaption, kKindCaptionFailed);
    }
    return false;
  }
  if (!writeAll(outFd_, moov.data(), moov.size())) {
    writeFailed(kPlaceMoov);
    return false;
  }
  return true;
}

// Fills the QCELP decoder information. Its numbers are little-endian, unlike those of the boxes
// around it.
void FMP4Write::qcelpInfo(std::uint8_t* b) const {
  static const char* const kNames[4] = {"Qcelp 6.8K fixed rate", "Qcelp 14K fixed rate", "Qcelp 6.8K variable rate",
                                        "Qcelp 14K variable rate"};
  const int mode = (audioMode_ >= 0 && audioMode_ <= 3) ? audioMode_ : 0;
  const bool full = mode == 1 || mode == 3;
  const bool variable = mode >= 2;
  // Clearing first leaves zeros behind the name and in the fields that are not set below.
  std::memset(b, 0, kQcelpInfoLen);
  std::memcpy(b, "QLCM", 4);
  std::memcpy(b + 4, "fmt ", 4);
  // The length covers what follows the 12 bytes of tags and length.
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
  // The rate, packet size and packet length agree: 160 samples at 8000 Hz are 20 ms, so 35 bytes
  // 50 times a second make 14000 bits, and 17 bytes make 6800.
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

// ---------------------------------------------------------------------------
// The media data behind the boxes, and the files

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
  // The end code goes in at this position of the temporary file, whose first 8 bytes are the mdat
  // header: an endCodePos_ of 9000 gives 9008.
  const std::uint64_t split = (videoPresent_ && endCodeBeforeChunk_) ? 8 + endCodePos_ : total;
  auto copyRange = [&](std::uint64_t from, std::uint64_t to) {
    while (from < to) {
      // Reads go on from the file position, so the second range starts where the first stopped,
      // and one rewind is enough.
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kCopyPiece, to - from));
      if (readSome(tmpFd_, buf.data(), want) != want) return false;
      // The placeholder header from the constructor is replaced in the buffer. The first piece has
      // at least 8 bytes, since split is never below 8. The size includes the end code when there
      // is video.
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
  // A caller's descriptor is cut back to where it stood when it was handed over, which keeps what
  // came before.
  if (::ftruncate(outFd_, static_cast<off_t>(outStart_)) == 0) ::lseek(outFd_, static_cast<off_t>(outStart_), SEEK_SET);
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
  // A descriptor from SetMovieFileHandle stays open, as it belongs to the caller.
  if (ownsOut_ && outFd_ >= 0) ::close(outFd_);
  outFd_ = -1;
  ownsOut_ = false;
  // Still set after any failure; commitOutput clears it once the movie has its final name.
  if (!partPath_.empty()) {
    ::unlink(partPath_.c_str());
    partPath_.clear();
  }
  vy::forgetTempFile(partNote_);
  partNote_.clear();
  for (Slot& s : slots_) s = Slot{};
  for (TrackTables& t : tab_) t = TrackTables{};
}
