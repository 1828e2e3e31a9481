// FMP4Read diagnostics: a text log of the box tree, the tables and a walk
// over the chunks.  Nothing in the programs uses them; the dump tool does.
#include <cstring>

#include "boxwell/mp4_read.h"
#include "bytes.h"
#include "read_track.h"

using namespace boxwell;

// Replaces the current log. A null path leaves the old one open, while a failed open leaves no log
// at all, since the old one is closed first. SearchUUID and SearchMOOV write to it as well, so it
// has to be opened before them for their lines to appear.
int FMP4Read::DebugFileOpen(const char* path) {
  if (!path) return kDebugNoLog;
  if (log_) std::fclose(log_);
  log_ = std::fopen(path, "wt");
  return log_ ? kDebugOk : kDebugCannotOpen;
}

namespace {

// Types whose children start right after the 8-byte header. The list is longer than that of the
// moov walk, which steps over dinf, edts and udta.
bool isContainer(const std::uint8_t* t) {
  for (const char* c : {"moov", "trak", "mdia", "minf", "stbl", "dinf", "edts", "udta"})
    if (std::memcmp(t, c, 4) == 0) return true;
  return false;
}

// Boxes whose contents are not dumped in hex; DebugOutMOOV prints the values loaded from them.
bool isParsed(const std::uint8_t* t) {
  for (const char* c : {"mvhd", "tkhd", "mdhd", "hdlr", "stts", "stss", "stsc", "stsz", "stco", "co64"})
    if (std::memcmp(t, c, 4) == 0) return true;
  return false;
}

// Real movies nest a few levels (moov/trak/mdia/minf/stbl/stsd/mp4v/esds);
// deeper boxes are named but not opened, so neither the recursion nor the
// indentation grows with what a file claims.
constexpr int kMaxDumpDepth = 16;

void dumpTree(std::FILE* f, const std::uint8_t* p, std::size_t n, int depth) {
  if (depth > kMaxDumpDepth) {
    std::fprintf(f, "%*s(%zu bytes nested deeper than %d levels)\n", kMaxDumpDepth * 2, "", n, kMaxDumpDepth);
    return;
  }
  std::size_t at = 0;
  while (n - at >= 8) {
    const std::uint32_t size = get32(p + at);
    // A bad size ends this level only. The call returns normally, so the level above goes on with
    // its next box, and the rest of the tree is still shown.
    if (size < 8 || size > n - at) {
      std::fprintf(f, "%*sbad box size %u at %zu\n", depth * 2, "", size, at);
      return;
    }
    const std::uint8_t* b = p + at;
    std::fprintf(f, "%*s %.4s \n", depth * 2, "", reinterpret_cast<const char*>(b + 4));
    if (isContainer(b + 4)) {
      dumpTree(f, b + 8, size - 8, depth + 1);
    } else if (std::memcmp(b + 4, "stsd", 4) == 0 && size >= 24) {
      const std::uint8_t* e = b + 16;
      const std::uint32_t es = get32(e);
      if (es >= 8 && es <= size - 16) {
        std::fprintf(f, "%*s %.4s \n", depth * 2 + 2, "", reinterpret_cast<const char*>(e + 4));
        // The fixed fields before the children take 86 bytes for video and 36 for audio. Entries
        // of other types are named but not opened.
        const std::size_t child = std::memcmp(e + 4, "mp4v", 4) == 0 ? 86 : std::memcmp(e + 4, "mp4a", 4) == 0 ? 36 : 0;
        // Two levels deeper, because the entry's own name already took the level between.
        if (child && child < es) dumpTree(f, e + child, es - child, depth + 2);
      }
    } else if (!isParsed(b + 4)) {
      std::fprintf(f, "%*ssize = %d (+8)=%d\n", depth * 2, "", static_cast<int>(size - 8), static_cast<int>(size));
      for (std::uint32_t i = 8; i < size; ++i) {
        // Starts a new line for every four payload bytes, headed by the index of that group: byte
        // 8 begins <0>, byte 12 <1> and byte 20 <3>.
        if ((i - 8) % 4 == 0) std::fprintf(f, "\n<%2d>", static_cast<int>((i - 8) / 4));
        std::fprintf(f, " %x", b[i]);
      }
      std::fprintf(f, "\n");
    }
    at += size;
  }
}

}  // namespace

int FMP4Read::ReadMOOVDebug() {
  // Works on the raw copy SearchMOOV made and not on the loaded tracks, so it can also show a moov
  // that failed the check. Without such a copy the result is kDebugNoLog too.
  if (!log_ || moov_.size() < 8) return kDebugNoLog;
  std::fprintf(log_, " moov \n");
  dumpTree(log_, moov_.data() + 8, moov_.size() - 8, 1);
  std::fflush(log_);
  return kDebugOk;
}

// Prints the tracks as ReadMOOV loaded them. With `brief` set the entry counts are still printed,
// but not the entries.
int FMP4Read::DebugOutMOOV(int brief) {
  if (!log_) return kDebugNoLog;
  std::FILE* f = log_;
  std::fprintf(f, "MVHD\n timescale :dec= %d hex= %x \n", static_cast<int>(movieTimescale_), movieTimescale_);
  std::fprintf(f, " duration :dec= %d hex= %x \n", static_cast<int>(movieDuration_), movieDuration_);
  if (movieTimescale_ == 0) std::fprintf(f, "MVHD TimeScale == 0 Error !!\n");
  for (int i = 0; i < trackCount_; ++i) {
    const Track& t = tracks_[i];
    // This is the kind after checkTables, so a sound or video track with nothing to play shows as
    // "other".
    const char* kind = t.kind == kAudio ? "soun" : t.kind == kVideo ? "vide" : "other";
    std::fprintf(f, "\nTRAK %d (%s)\n", i, kind);
    std::fprintf(f, "TKHD\n track_ID :dec= %d hex= %x \n", static_cast<int>(t.id), t.id);
    std::fprintf(f, " duration :dec= %d hex= %x \n", static_cast<int>(t.tkhdDuration), t.tkhdDuration);
    std::fprintf(f, "MDHD\n timescale :dec= %d hex= %x \n", static_cast<int>(t.timescale), t.timescale);
    std::fprintf(f, " duration :dec= %llu \n", static_cast<unsigned long long>(t.duration));
    if (t.timescale == 0) std::fprintf(f, " MDHD TimeScale == 0 Error !!\n");
    std::fprintf(f, "STTS\n entry_count :dec= %d hex= %x \n", static_cast<int>(t.stts.size()),
                 static_cast<unsigned>(t.stts.size()));
    if (!brief)
      for (std::size_t k = 0; k < t.stts.size(); ++k)
        std::fprintf(f, "(%u) sample_count = %u sample_delta = %u\n", static_cast<unsigned>(k), t.stts[k].count,
                     t.stts[k].delta);
    std::fprintf(f, "STSZ\n sample_size :dec= %d hex= %x \n", static_cast<int>(t.stszConst), t.stszConst);
    std::fprintf(f, " sample_count :dec= %d hex= %x \n", static_cast<int>(t.sampleCount()), t.sampleCount());
    // With a constant size there are no entries to list, only the size and the count.
    if (!brief && !t.stszConst)
      for (std::size_t k = 0; k < t.stsz.size(); ++k)
        std::fprintf(f, "(%u) entry_size = %u\n", static_cast<unsigned>(k), t.stsz[k]);
    std::fprintf(f, "STSC\n entry_count :dec= %d hex= %x \n", static_cast<int>(t.stsc.size()),
                 static_cast<unsigned>(t.stsc.size()));
    if (!brief)
      for (std::size_t k = 0; k < t.stsc.size(); ++k)
        std::fprintf(f, "(%u) first_chunk = %u samples_per_chunk = %u\n", static_cast<unsigned>(k),
                     t.stsc[k].firstChunk, t.stsc[k].samples);
    std::fprintf(f, "STCO\n entry_count :dec= %d hex= %x \n", static_cast<int>(t.stco.size()),
                 static_cast<unsigned>(t.stco.size()));
    if (!brief)
      for (std::size_t k = 0; k < t.stco.size(); ++k)
        std::fprintf(f, "(%u) chunk_offset = %llu\n", static_cast<unsigned>(k),
                     static_cast<unsigned long long>(t.stco[k]));
    if (t.kind == kVideo) {
      std::fprintf(f, "STSS\n entry_count :dec= %d hex= %x \n", static_cast<int>(t.stss.size()),
                   static_cast<unsigned>(t.stss.size()));
      if (!brief)
        for (std::size_t k = 0; k < t.stss.size(); ++k)
          std::fprintf(f, "(%u) sample_number = %u\n", static_cast<unsigned>(k), t.stss[k]);
    }
    std::fprintf(f, "ESDS\n OT : dec= %d hex= %x \n", t.objectType, static_cast<unsigned>(t.objectType));
    std::fprintf(f, " buffer = %u max = %u avg = %u dsi = %u bytes\n", t.bufferSize, t.maxBitrate, t.avgBitrate,
                 static_cast<unsigned>(t.dsi.size()));
    // The total of the time table is printed beside the sample count and the chunk count, so a
    // time table that covers too few or too many samples shows up at once.
    std::uint64_t all = 0;
    for (const auto& p : t.stts) all += p.count;
    std::fprintf(f, "all count = %llu %u %u\n", static_cast<unsigned long long>(all), t.sampleCount(),
                 static_cast<unsigned>(t.stco.size()));
  }
  if (audio_.slot < kTrackSlots) std::fprintf(f, " Mode = %d \n", GetAudioMode());
  std::fflush(f);
  return kDebugOk;
}

// Goes through the chunks as the tables describe them, reads the first bytes of each sample and
// checks that they look like the start of a frame. Returns 1 if any sample fails and 0 if none
// does; a missing track gives kDebugNoLog, as a missing log does.
int FMP4Read::DebugTBLCheck(int video) {
  if (!log_) return kDebugNoLog;
  const Stream& st = video ? video_ : audio_;
  if (st.slot >= kTrackSlots) {
    std::fprintf(log_, video ? " No Video Trak !! \n\n" : " No Audio Trak !! \n\n");
    return kDebugNoLog;
  }
  const Track& t = tracks_[st.slot];
  std::size_t entry = 0;
  std::uint32_t sample = 0, errors = 0;
  const std::uint32_t total = t.sampleCount();
  // c counts from 0 but firstChunk from 1, so an entry takes over once its firstChunk is at most c
  // + 1. With entries {1, 3} and {5, 2}, c = 3 is still a chunk of 3 samples and c = 4 the first
  // with 2.
  for (std::uint32_t c = 0; c < t.stco.size() && sample < total; ++c) {
    while (entry + 1 < t.stsc.size() && t.stsc[entry + 1].firstChunk <= std::uint64_t(c) + 1) ++entry;
    const std::uint32_t per = t.stsc[entry].samples;
    std::fprintf(log_, "co-> %d %d num=%d (%d)\n", static_cast<int>(c), static_cast<int>(t.stco[c]),
                 static_cast<int>(per), static_cast<int>(entry));
    // The tables store an offset per chunk only. Samples lie back to back inside it, so each
    // position is the previous one plus the previous size.
    std::uint64_t pos = t.stco[c];
    // The last chunk may hold fewer samples than its entry says; the total ends the loop there.
    for (std::uint32_t k = 0; k < per && sample < total; ++k, ++sample) {
      // Zeroed so that a short read near the end of the file prints zeros for the bytes it didn't
      // get.
      std::uint8_t head[6] = {};
      const std::size_t got = readAt(pos, head, sizeof head);
      bool bad = got < 4;
      // 00 00 01 B6 is the start code of an MPEG-4 video picture. Sample 0 is exempt from this
      // test and only has to be readable.
      if (video && sample > 0) bad = bad || !(head[0] == 0 && head[1] == 0 && head[2] == 1 && head[3] == 0xB6);
      // For this audio type the first byte of a packet has to be from 0 to 4.
      if (!video && t.objectType == 0xE1) bad = bad || head[0] >= 5;
      // Other audio is checked as MP3, whose frame sync starts with 0xFF.
      if (!video && t.objectType != 0xE1) bad = bad || head[0] != 0xFF;
      if (bad) {
        ++errors;
        std::fprintf(log_, "Error !! ");
      }
      for (std::uint8_t h : head) std::fprintf(log_, "%02x ", h);
      std::fprintf(log_, " sz = %d calc po = %d po=%d \n", static_cast<int>(t.sampleSize(sample)),
                   static_cast<int>(pos), static_cast<int>(pos));
      pos += t.sampleSize(sample);
    }
  }
  if (errors) std::fprintf(log_, "ERROR !! count=%d \n", static_cast<int>(errors));
  std::fprintf(log_, "cost = %d count = %d  entry = %d %d \n", 0, static_cast<int>(sample),
               static_cast<int>(t.stsc.size()), static_cast<int>(t.stco.size()));
  std::fflush(log_);
  return errors ? 1 : 0;
}
