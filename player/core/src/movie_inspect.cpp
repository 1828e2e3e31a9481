/*
 * Examines a movie file without playing it. A walker over the top-level boxes finds the moov and
 * the caption box, and FindChildBox goes down from there, each step copying the child out of its
 * parent. An empty box yields an empty child, so lookups can be chained and tested once at the
 * end. The structure check and the first picture rest on this walk, while the audio parameters and
 * file properties come from FMP4Read. The last functions turn those properties into the dialog's
 * texts.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>

#include <boxwell/mp4_read.h>
#include <corvane/yuv_convert.h>
#include <platform/codepage.h>
#include <platform/msgbox.h>
#include <vidmelt/vdec_thread.h>

#include "plyra/movie_info.h"
#include "plyra/play_engine.h"
#include "plyra/texts.h"

namespace plyra {

namespace {

// The caption box: a uuid box whose extended type is "cuml" and these 12 bytes.
constexpr std::uint8_t kCaptionType[16] = {'c',  'u',  'm',  'l',  0xa8, 0x8c, 0x11, 0xd4,
                                           0x81, 0x97, 0x00, 0x90, 0x27, 0x08, 0x77, 0x03};
// A caption box holds its 8-byte header, the 16-byte type, 4 bytes of
// version and flags, then the markup.
constexpr std::uint64_t kCaptionHeader = 28;
constexpr std::uint64_t kCaptionMax = 1 << 20;
// The moov is read whole; a phone movie's is a few hundred kilobytes.
constexpr std::uint64_t kMoovMax = 64ull << 20;

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

class File {
public:
  explicit File(const std::string& path) : f_(std::fopen(path.c_str(), "rb")) {
    struct stat st;
    // When the size cannot be read it stays 0, and readAt then refuses to read any bytes.
    if (f_ && fstat(fileno(f_), &st) == 0) size_ = static_cast<std::uint64_t>(st.st_size);
  }
  ~File() {
    if (f_) std::fclose(f_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  explicit operator bool() const { return f_ != nullptr; }
  std::uint64_t size() const { return size_; }
  bool readAt(std::uint64_t at, void* dst, std::size_t n) {
    // Compared by subtraction because at + n could overflow.
    if (at > size_ || n > size_ - at) return false;
    if (fseeko(f_, static_cast<off_t>(at), SEEK_SET) != 0) return false;
    return std::fread(dst, 1, n, f_) == n;
  }

private:
  std::FILE* f_;
  std::uint64_t size_ = 0;
};

struct TopBox {
  std::uint64_t at = 0;
  std::uint64_t size = 0;
  char type[5] = {};
};

// Walks the top-level boxes by their sizes; stops at a size below 8 (0 "to
// the end" and 1 "64-bit" are not written by the suite) or past the file's
// end, telling `bad` the type of that box.  fn returns false to stop.
template <typename Fn, typename Bad>
void walkTop(File& f, Fn fn, Bad bad) {
  std::uint64_t at = 0;
  // A tail of fewer than 8 bytes cannot hold a header and is ignored.
  while (at + 8 <= f.size()) {
    std::uint8_t h[8];
    if (!f.readAt(at, h, 8)) return;
    TopBox b;
    b.at = at;
    b.size = be32(h);
    std::memcpy(b.type, h + 4, 4);
    // The minimum of 8 also guarantees that the walk moves forward. In a file of 1000 bytes, a box
    // at 900 that claims 200 is bad, as only 100 remain.
    if (b.size < 8 || b.size > f.size() - at) {
      bad(b);
      return;
    }
    if (!fn(b)) return;
    at += b.size;
  }
}
template <typename Fn>
void walkTop(File& f, Fn fn) {
  walkTop(f, fn, [](const TopBox&) {});
}

bool isType(const char* t, const char* want) { return std::memcmp(t, want, 4) == 0; }

// The children of box[0..size): a null result when one does not fit.
bool childrenFit(const Bytes& box) {
  // Checks one level only, against the bytes held rather than the size in the box's own header.
  if (box.size() < 8) return false;
  std::size_t at = 8;
  while (at + 8 <= box.size()) {
    const std::uint32_t n = be32(&box[at]);
    if (n < 8 || n > box.size() - at) return false;
    at += n;
  }
  return true;
}

// The ES descriptor length of an esds box: false when a length byte is 0x80
// or the bytes run past the box.
bool descriptorLengthUnpadded(const Bytes& esds) {
  for (std::size_t i = 0; i < 5; ++i) {
    // The 8-byte header, 4 bytes of version and flags and the descriptor's tag byte come before
    // the length at 13. A set high bit means another length byte follows: 0x19 alone passes, while
    // 0x80 0x80 0x80 0x19 is refused at its first byte.
    const std::size_t at = 13 + i;
    if (at >= esds.size()) return false;
    if (esds[at] == 0x80) return false;
    if (!(esds[at] & 0x80)) return true;
  }
  return true;
}

// Follows mdia/minf/stbl/stsd of one trak and checks its ES descriptor.
// 1 fine, 0 refused.
int checkTrack(const Bytes& trak) {
  if (!childrenFit(trak)) return 0;
  Bytes box = trak;
  for (const char* t : {"mdia", "minf", "stbl", "stsd"}) {
    Bytes next = FindChildBox(box, t, 0);
    // FindChildBox returns empty both for a missing child and for children that do not fit.
    // Checking the parent tells them apart: a missing box is accepted, a broken parent refused.
    if (next.empty()) return childrenFit(box) ? 1 : 0;
    box = std::move(next);
  }
  const Bytes& stsd = box;
  if (stsd.size() < 24) return 0;
  std::size_t esdsAt;
  // The first sample entry starts at 16, after the header, version and entry count, with its type
  // at 20. A video entry has 86 bytes before its child boxes and an audio entry 36, which gives
  // 102 and 52. Other types are accepted without a look at their contents.
  if (std::memcmp(&stsd[20], "mp4v", 4) == 0)
    esdsAt = 102;
  else if (std::memcmp(&stsd[20], "mp4a", 4) == 0)
    esdsAt = 52;
  else
    return 1;
  if (esdsAt + 8 > stsd.size()) return 0;
  const std::uint32_t n = be32(&stsd[esdsAt]);
  // 14 bytes are the fewest that reach the first length byte, at 13.
  if (n < 14 || n > stsd.size() - esdsAt) return 0;
  const Bytes esds(stsd.begin() + static_cast<long>(esdsAt), stsd.begin() + static_cast<long>(esdsAt + n));
  return descriptorLengthUnpadded(esds) ? 1 : 0;
}

// Empty when the box is larger than kMoovMax or cannot be read in full.
Bytes readWholeBox(File& f, const TopBox& b) {
  if (b.size > kMoovMax) return {};
  Bytes out(b.size);
  if (!f.readAt(b.at, out.data(), out.size())) return {};
  return out;
}

std::string localTime(std::time_t t, bool withClock) {
  struct tm lt {};
  localtime_r(&t, &lt);
  char buf[64];
  if (withClock)
    std::snprintf(buf, sizeof buf, "%d/%d/%d %02d:%02d:%02d", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour,
                  lt.tm_min, lt.tm_sec);
  else
    std::snprintf(buf, sizeof buf, "%d/%d/%d", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday);
  return buf;
}

}  // namespace

bool CheckMovieStructure(const std::string& path) {
  File f(path);
  if (!f) return false;
  // Only a moov can clear ok. The walk goes on after a good one, so the ftyp may stand anywhere
  // among the boxes.
  bool ok = true, ftyp = false;
  walkTop(
      f,
      [&](const TopBox& b) {
        if (isType(b.type, "ftyp")) ftyp = true;
        if (!isType(b.type, "moov")) return true;
        const Bytes moov = readWholeBox(f, b);
        if (moov.empty() || !childrenFit(moov)) {
          ok = false;
          return false;
        }
        if (!FindChildBox(moov, "iods", 0).empty()) {
          ok = false;
          return false;
        }
        // Only the first two tracks are checked.
        for (int i = 0; i < 2; ++i) {
          const Bytes trak = FindChildBox(moov, "trak", i);
          if (trak.empty()) break;
          if (!checkTrack(trak)) ok = false;
        }
        return ok;
      },
      [&](const TopBox& b) {
        // a moov that cannot be read whole is no movie
        if (isType(b.type, "moov")) ok = false;
      });
  return ok && ftyp;
}

std::optional<std::string> ReadCaptionBox(const std::string& path) {
  File f(path);
  if (!f) return std::nullopt;
  std::optional<std::string> out;
  walkTop(f, [&](const TopBox& b) {
    if (isType(b.type, "moov")) return false;
    if (!isType(b.type, "uuid")) return true;
    // 24 bytes are the header and the extended type; a shorter uuid box ends the search.
    if (b.size < 24) return false;
    std::uint8_t ext[16];
    if (!f.readAt(b.at + 8, ext, 16)) return false;
    // A uuid box of another type is passed over.
    if (std::memcmp(ext, kCaptionType, 16) != 0) return true;
    // The limit covers the whole box. A box of exactly 28 bytes gives an empty string, which
    // differs from the result for no caption box.
    if (b.size < kCaptionHeader || b.size > kCaptionMax) return false;
    std::string text(b.size - kCaptionHeader, '\0');
    if (!f.readAt(b.at + kCaptionHeader, text.data(), text.size())) return false;
    out = std::move(text);
    return false;
  });
  return out;
}

Bytes ReadMoovBox(const std::string& path) {
  File f(path);
  if (!f) return {};
  Bytes out;
  walkTop(f, [&](const TopBox& b) {
    if (!isType(b.type, "moov")) return true;
    out = readWholeBox(f, b);
    return false;
  });
  return out;
}

Bytes FindChildBox(const Bytes& box, const char* type, int index) {
  if (box.size() < 8) return {};
  // Whichever is smaller of the size in the header and the bytes held bounds the walk.
  const std::size_t end = std::min<std::size_t>(box.size(), be32(box.data()));
  std::size_t at = 8;
  while (at + 8 <= end) {
    const std::uint32_t n = be32(&box[at]);
    if (n < 8 || n > end - at) return {};
    // The index goes down only on a matching type, so it counts children of that type alone: with
    // index 1, the first trak lowers it to 0 and the second is returned. Children after the one
    // found are not checked.
    if (std::memcmp(&box[at + 4], type, 4) == 0 && index-- == 0)
      return Bytes(box.begin() + static_cast<long>(at), box.begin() + static_cast<long>(at + n));
    at += n;
  }
  return {};
}

Bytes ReadFirstVideoSample(const std::string& path) {
  const Bytes moov = ReadMoovBox(path);
  if (moov.empty()) return {};
  Bytes stbl;
  for (int i = 0;; ++i) {
    const Bytes trak = FindChildBox(moov, "trak", i);
    const Bytes mdia = FindChildBox(trak, "mdia", 0);
    const Bytes hdlr = FindChildBox(mdia, "hdlr", 0);
    // This also ends the loop: past the last trak each lookup gives an empty box, and so does
    // hdlr. A track without an hdlr stops the search too.
    if (hdlr.empty()) return {};
    // The handler type follows the header, the version and flags, and a 4-byte field.
    if (hdlr.size() >= 20 && std::memcmp(&hdlr[16], "vide", 4) == 0) {
      stbl = FindChildBox(FindChildBox(mdia, "minf", 0), "stbl", 0);
      break;
    }
  }
  const Bytes stco = FindChildBox(stbl, "stco", 0);
  const Bytes stsz = FindChildBox(stbl, "stsz", 0);
  if (stco.size() < 20 || stsz.size() < 16) return {};
  // The first chunk's offset is also the first sample's place. Only the 32-bit table is read, so a
  // track with co64 alone gives nothing.
  const std::uint64_t offset = be32(&stco[16]);
  std::uint64_t size = be32(&stsz[12]);
  // A size other than 0 here is shared by all samples. With 0 each has its own entry, and the
  // first stands at 20, after the sample count.
  if (size == 0) {
    if (stsz.size() < 24) return {};
    size = be32(&stsz[20]);
  }
  File f(path);
  // The size is compared by subtraction to avoid overflow. The ring limit keeps the sample within
  // kRingSize even with the 4-byte end code that DecodeFirstFrame adds.
  if (!f || size == 0 || offset > f.size() || size > f.size() - offset ||
      size > static_cast<std::uint64_t>(TVDecThread::kRingSize - 4))
    return {};
  Bytes sample(size);
  if (!f.readAt(offset, sample.data(), size)) return {};
  return sample;
}

StillPicture DecodeFirstFrame(const std::string& path) {
  StillPicture still;
  Bytes sample = ReadFirstVideoSample(path);
  if (sample.empty()) return still;
  // The sample's own length is kept because the end code goes there. Of the 16 bytes added, the
  // decoder is told of the 4 with the code; the other 12 stay zero behind them.
  const std::size_t size = sample.size();
  // the visual object sequence end code lets the decoder finish the picture
  sample.resize(size + 16, 0);
  const std::uint8_t endCode[4] = {0, 0, 1, 0xB1};
  std::memcpy(&sample[size], endCode, 4);

  TVDecThread dec(nullptr, nullptr, 4, 0, 1);
  if (dec.DecodeFromMemory(sample.data(), static_cast<int>(size + 4), 1) < 1) return still;
  const TPSize* ps = dec.GetPSize();
  const int w = ps->width, h = ps->height;
  // The limits come before the buffers are sized from these numbers; at 4096 by 4096 the RGB
  // picture takes 48 MiB.
  if (w <= 0 || h <= 0 || w > 4096 || h > 4096) return still;
  // Each chroma plane is half as wide and half as high: 176 by 144 needs 25344 bytes of luma and
  // 6336 for each of the others.
  Bytes y(std::size_t(w) * h), u(std::size_t(w / 2) * (h / 2)), v(u.size());
  dec.GetFrame(y.data(), u.data(), v.data());
  Bytes tight(std::size_t(w) * h * 3);
  YUV420toRGB(y.data(), u.data(), v.data(), tight.data(), w, h, 24);
  still.width = w;
  still.height = h;
  // Rounded up to a multiple of 4: a width of 175 has 525 bytes of pixels and a stride of 528. The
  // rows are copied one by one because the converted picture has no padding.
  still.stride = (w * 3 + 3) & ~3;
  still.pixels.assign(std::size_t(still.stride) * h, 0);
  for (int r = 0; r < h; ++r)
    std::memcpy(&still.pixels[std::size_t(r) * still.stride], &tight[std::size_t(r) * w * 3], std::size_t(w) * 3);
  return still;
}

AudioProbe ProbeAudioModeValue(int mode) {
  AudioProbe p;
  if (mode == kAudioNone) return p;
  if (mode >= 0 && mode <= 3) {
    p.type = 1;
    p.rate = mode;
    return p;
  }
  if (mode == kAudioUnknown) return p;
  static const int kMpeg1[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, -1};
  static const int kMpeg2[16] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, -1};
  const auto h = static_cast<std::uint32_t>(mode);
  // Other modes are the 32 bits of an MP3 frame header. 0xFFFB9044 has version 3 (MPEG-1), bit
  // rate index 9, rate index 0 and channel mode 1, which gives 128 kbit/s, 44100 Hz and 2
  // channels.
  const unsigned chMode = (h >> 6) & 3, rateIndex = (h >> 10) & 3, bitIndex = (h >> 12) & 15, version = (h >> 19) & 3;
  p.type = 2;
  // Joint stereo and mono are taken; plain stereo and dual channel give type 0, though the rates
  // are still filled in.
  if (chMode == 1)
    p.channels = 2;
  else if (chMode == 3)
    p.channels = 1;
  else
    p.type = 0;
  static const int kRates[3] = {44100, 48000, 32000};
  if (rateIndex == 3)
    p.type = 0;
  else
    p.rate = kRates[rateIndex];
  p.bitRate = kMpeg1[bitIndex];
  // MPEG-2 has its own bit rates and half the sampling rates, so 44100 becomes 22050.
  if (version == 2) {
    p.bitRate = kMpeg2[bitIndex];
    p.rate /= 2;
  }
  return p;
}

AudioProbe ProbeAudioMode(const std::string& path) {
  AudioProbe p;
  FMP4Read r(nullptr);
  // The comma keeps SearchUUID between opening and SearchMOOV, the order ReadFileInfo uses too;
  // its result is ignored.
  if (r.ReadFileOpen(path.c_str()) != 0 || (r.SearchUUID(), r.SearchMOOV() < 0) || r.ReadMOOV() != 0) {
    p.type = -1;
    return p;
  }
  return ProbeAudioModeValue(r.GetAudioMode());
}

bool ReadFileInfo(const std::string& path, MovieFileInfo* info) {
  if (path.empty() || !info) return false;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Filled here and moved to *info at the very end, so a failure leaves the caller's data as it
  // was.
  MovieFileInfo fi;
  fi.fileSize = static_cast<std::uint64_t>(st.st_size);
  // The birth time where the file system keeps one, else the last status change.
  std::time_t born = st.st_ctime;
  struct statx sx;
  if (statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME))
    born = static_cast<std::time_t>(sx.stx_btime.tv_sec);
  fi.created = localTime(born, true);
  fi.accessed = localTime(st.st_atime, true);
  fi.modified = localTime(st.st_mtime, true);
  const std::size_t slash = path.rfind('/');
  fi.fileName = slash == std::string::npos ? path : path.substr(slash + 1);

  FMP4Read r(nullptr);
  // A file the reader cannot open fails without a message box, unlike one whose moov is refused
  // below.
  if (r.ReadFileOpen(path.c_str()) != 0) return false;
  r.SetMSG(WM_MP4R_BUFFERSET, WM_MP4R_DECSTOP, WM_MP4R_THIRD);
  r.SearchUUID();
  if (r.SearchMOOV() < 0 || r.ReadMOOV() != 0) {
    vy::MessageBox(nullptr, LoadString(78), AppTitle(), MB_OK | MB_ICONWARNING);
    return false;
  }
  auto str = [](auto get) {
    // The first call, without a buffer, asks for the length; the second fills a buffer with one
    // byte more for the NUL, which is then cut off. A negative length gives an empty string.
    const int n = get(nullptr, 0);
    std::string s(static_cast<std::size_t>(std::max(n, 0)) + 1, '\0');
    get(s.data(), static_cast<int>(s.size()));
    s.resize(static_cast<std::size_t>(std::max(n, 0)));
    return s;
  };
  fi.title = str([&](char* b, int n) { return r.GetUdatTITL(b, n); });
  fi.author = str([&](char* b, int n) { return r.GetUdatATHR(b, n); });
  fi.copyright = str([&](char* b, int n) { return r.GetUdatCPRT(nullptr, b, n); });
  fi.memo = str([&](char* b, int n) { return r.GetUdatMEMO(b, n); });
  fi.audioMode = r.GetAudioMode();
  // Capped at 0x7FFFFFFF so that the unsigned duration does not turn negative.
  fi.durationMs =
      static_cast<std::int32_t>(std::min<unsigned>(std::max(r.GetAudioDuration(), r.GetVideoDuration()), 0x7FFFFFFF));
  MP4VideoESInfo es{0, 0};
  r.GetVideoESInfo(&es);
  fi.width = es.width;
  fi.height = es.height;
  unsigned db = 0, maxRate = 0, avg = 0;
  // Without a decoder description the rate stays 0, and ModeLine then uses string 49.
  if (r.GetDecoderConfigDes(1, &db, &maxRate, &avg) >= 0) fi.videoAvgBitrate = avg;
  *info = std::move(fi);
  return true;
}

std::string AudioModeText(int mode, bool english) {
  switch (mode) {
    case 0: return "6.8kbit/s QCELP";
    case 1: return "14.0kbit/s QCELP";
    case 2: return "Variable (6.8kbit/s Max) QCELP";
    case 3: return "Variable (14.0kbit/s Max) QCELP";
    case kAudioNone: return LoadString(48, english);
    default: break;
  }
  const auto h = static_cast<std::uint32_t>(mode);
  const unsigned chMode = (h >> 6) & 3, rateIndex = (h >> 10) & 3, bitIndex = (h >> 12) & 15, version = (h >> 19) & 3;
  static const char* const kBits1[16] = {"free ", "32",  "40",  "48",  "56",  "64",  "80",  "96",
                                         "112",   "128", "160", "192", "224", "256", "320", "bad"};
  static const char* const kBits2[16] = {"free ", "8",  "16", "24",  "32",  "40",  "48",  "56",
                                         "64",    "80", "96", "112", "128", "144", "160", "bad"};
  static const char* const kRate1[3] = {"44.1kHz", "48kHz", "32kHz"};
  static const char* const kRate2[3] = {"22.05kHz", "24kHz", "16kHz"};
  // Gives no text for a header the tables do not cover. kAudioUnknown ends here too, since the
  // bits of -4 hold rate index 3.
  if ((chMode != 1 && chMode != 3) || rateIndex == 3 || (version != 3 && version != 2)) return "";
  const bool m1 = version == 3;
  // 0xFFFB9044 becomes "128kbit/s 44.1kHz JS MP3".
  return std::string(m1 ? kBits1[bitIndex] : kBits2[bitIndex]) + "kbit/s " +
         (m1 ? kRate1[rateIndex] : kRate2[rateIndex]) + " " + (chMode == 1 ? "JS" : "Mono") + " MP3";
}

std::string ModeLine(std::uint32_t videoAvgBitrate, int audioMode, bool english) {
  const std::string audio = AudioModeText(audioMode, english);
  char buf[256];
  if (videoAvgBitrate == 0) {
    // String 49 serves as the printf format in both languages, so it may ask for no argument but
    // this one string.
    std::snprintf(buf, sizeof buf, LoadString(49, english).c_str(), audio.c_str());
  } else {
    // Rounds to the nearest multiple of 8 kbit/s: 60000 gives 64 and 59999 gives 56. The sum is
    // made in 64 bits so that adding 4000 cannot wrap.
    const unsigned kbit = static_cast<unsigned>((std::uint64_t(videoAvgBitrate) + 4000) / 8000 * 8);
    std::snprintf(buf, sizeof buf, "V:%2ukbit/s, A:%s", kbit, audio.c_str());
  }
  return buf;
}

std::vector<PropertyRow> PropertyLines(const MovieFileInfo& info, bool english) {
  struct L {
    int id;
    const char* en;
    const char* ja;
  };
  // Labels and texts are paired by position, so a row added, removed or moved here needs the same
  // change in `texts`.
  static const L labels[] = {{1023, "Title:", "タイトル："},        {1025, "Copyright:", "著作権："},
                             {1024, "Creator's name:", "作成者："}, {1026, "Description:", "説明："},
                             {1030, "File name:", "ファイル名："},  {1011, "File size:", "ファイルサイズ："},
                             {1012, "Created:", "作成日時："},      {1034, "Accessed:", "アクセス日時："},
                             {1035, "Modified:", "更新日時："},     {1036, "Mode:", "モード："}};
  std::string size = LoadString(47, english);
  // The size marker is replaced by hand, as "%I64u" is a Windows form that other printf versions
  // do not share.
  const std::size_t fmt = size.find("%I64u");
  if (fmt != std::string::npos) size.replace(fmt, 5, std::to_string(info.fileSize));
  const std::string texts[] = {info.title,
                               info.copyright,
                               info.author,
                               info.memo,
                               vy::utf8ToCp932(info.fileName),
                               size,
                               info.created,
                               info.accessed,
                               info.modified,
                               ModeLine(info.videoAvgBitrate, info.audioMode, english)};
  std::vector<PropertyRow> rows;
  for (std::size_t i = 0; i < std::size(labels); ++i)
    rows.push_back({labels[i].id, Cp(english ? labels[i].en : labels[i].ja), texts[i]});
  return rows;
}

std::string PropertyDialogCaption(bool english) { return Cp(english ? "QVZ File Property" : "QVZファイルプロパティ"); }
std::string PropertyCloseLabel(bool english) { return Cp(english ? "&Close" : "閉じる(&C)"); }

}  // namespace plyra
