/*
 * Produces test media, feeds it to the MP4 writer and takes the finished file apart again without
 * the writer's help. Output of ffmpeg becomes samples through run, readFile and splitVops; avInput
 * pairs those with pseudo-random sound packets, and writeMovie hands both to FMP4Write in time
 * order. For checking, walkBoxes turns the file bytes into a tree of offsets, readTables decodes
 * one trak of that tree, and trackSamples cuts the sample bytes out through those tables. These
 * three steps depend on each other in that order and must all be given the same bytes.
 */
#include "test_util.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include "platform/tempfile.h"

namespace bwtest {

TempDir::TempDir() { path_ = vy::makeTempFolder("boxwell-test-"); }
TempDir::~TempDir() {
  if (!path_.empty()) vy::removeTree(path_);
}

Bytes readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const Bytes& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

namespace {
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}
}  // namespace

RunResult run(const std::string& cmd) {
  RunResult r;
  const std::string folder = vy::makeTempFolder("boxwell-run-");
  const std::string out = folder + "/out", err = folder + "/err";
  // The parentheses make a subshell, so the redirections cover the whole command line even when it
  // is a list or a pipeline.
  const std::string full = "(" + cmd + ") >'" + out + "' 2>'" + err + "'";
  const int st = std::system(full.c_str());
  // -1 stands for a shell that did not exit normally, for example one killed by a signal; it
  // cannot collide with an exit code, which is 0 to 255.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  // Both captures have to be read before removeTree deletes the folder that holds them.
  r.out = slurp(out);
  r.err = slurp(err);
  vy::removeTree(folder);
  return r;
}

bool haveTool(const char* name) { return run(std::string("command -v ") + name).status == 0; }

// Each piece runs from its start code to the next one. With codes at 29 and 129 in 200 bytes the
// pieces are [0, 129) and [129, 200). A stream without any start code gives an empty list.
std::vector<Bytes> splitVops(const Bytes& es) {
  std::vector<std::size_t> starts;
  // Written as i + 4 <= size rather than i <= size - 4, because the unsigned subtraction would
  // wrap for streams under four bytes.
  for (std::size_t i = 0; i + 4 <= es.size(); ++i)
    if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1 && es[i + 3] == 0xB6) starts.push_back(i);
  std::vector<Bytes> out;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    const std::size_t from = k == 0 ? 0 : starts[k];
    const std::size_t to = k + 1 < starts.size() ? starts[k + 1] : es.size();
    out.emplace_back(es.begin() + static_cast<long>(from), es.begin() + static_cast<long>(to));
  }
  return out;
}

// The two top bits after the start code are the picture's coding type, where 0 means intra: 0x10
// >> 6 is 0, while 0x50 >> 6 is 1. Only the first start code decides, and a sample without one
// counts as not intra.
bool isIntraVop(const Bytes& s) {
  for (std::size_t i = 0; i + 4 < s.size(); ++i)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1 && s[i + 3] == 0xB6) return (s[i + 4] >> 6) == 0;
  return false;
}

VideoStream makeVideo(const std::string& dir, int width, int height, int fps, double seconds,
                      const std::string& extra) {
  VideoStream v;
  v.width = width;
  v.height = height;
  // The name depends on the picture size alone, so a second call with the same folder and size
  // overwrites the earlier file.
  const std::string path = dir + "/v" + std::to_string(width) + "x" + std::to_string(height) + ".m4v";
  char cmd[512];
  std::snprintf(cmd, sizeof cmd,
                "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=%dx%d:rate=%d -t %g "
                "-c:v mpeg4 -flags +bitexact %s -f m4v '%s'",
                width, height, fps, seconds, extra.c_str(), path.c_str());
  RunResult r = run(cmd);
  if (r.status != 0) throw std::runtime_error("ffmpeg failed: " + r.err);
  v.raw = readFile(path);
  v.samples = splitVops(v.raw);
  // key stays parallel to samples, one flag per picture at the same index.
  for (const Bytes& s : v.samples) v.key.push_back(isIntraVop(s));
  return v;
}

std::vector<Bytes> qcelpPackets(int count, unsigned seed) {
  // The generator is seeded per call, so equal arguments give equal packets and tests can
  // regenerate what they wrote.
  std::mt19937 rng(seed);
  std::vector<Bytes> out;
  for (int i = 0; i < count; ++i) {
    Bytes p(35);
    p[0] = 4;
    for (std::size_t k = 1; k < p.size(); ++k) p[k] = static_cast<std::uint8_t>(rng());
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<Bytes> qcelpVariablePackets(int count, unsigned seed) {
  static const int kSize[5] = {1, 4, 8, 17, 35};
  std::mt19937 rng(seed);
  std::vector<Bytes> out;
  for (int i = 0; i < count; ++i) {
    // The rate is 1 to 4, so kSize[0] is not used here. The sizes include the rate byte: rate 2
    // gives 8 bytes, the rate and 7 random ones.
    const int rate = 1 + static_cast<int>(rng() % 4);
    Bytes p(static_cast<std::size_t>(kSize[rate]));
    p[0] = static_cast<std::uint8_t>(rate);
    for (std::size_t k = 1; k < p.size(); ++k) p[k] = static_cast<std::uint8_t>(rng());
    out.push_back(std::move(p));
  }
  return out;
}

namespace {
void le16(Bytes& b, unsigned v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void le32(Bytes& b, unsigned v) {
  le16(b, v & 0xFFFF);
  le16(b, v >> 16);
}
void tag(Bytes& b, const char* t) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(t[i]));
}
}  // namespace

Bytes makeQcp(const std::vector<Bytes>& packets, bool variable) {
  Bytes fmt;
  fmt.reserve(160);
  for (unsigned b : {1u, 0u, 0x41u, 0x6Du, 0x7Fu, 0x5Eu, 0x15u, 0xB1u, 0xD0u, 0x11u, 0xBAu, 0x91u, 0x00u, 0x80u, 0x5Fu,
                     0xB4u, 0xB9u, 0x7Eu})
    fmt.push_back(static_cast<std::uint8_t>(b));
  le16(fmt, 1);
  const std::string name = variable ? "Qcelp 14K variable rate" : "Qcelp 14K fixed rate";
  for (std::size_t i = 0; i < 80; ++i) fmt.push_back(i < name.size() ? static_cast<std::uint8_t>(name[i]) : 0);
  le16(fmt, 14000);
  le16(fmt, 35);
  le16(fmt, 160);
  le16(fmt, 8000);
  le16(fmt, 16);
  le32(fmt, variable ? 5 : 0);
  // Each entry is stored low byte first as payload size, then rate: 0x0422 becomes 0x22, 0x04,
  // meaning 34 bytes at rate 4. The sizes leave out the rate byte, hence 34, 16, 7 and 3 against
  // 35, 17, 8 and 4 in qcelpVariablePackets.
  const unsigned map[8] = {
      variable ? 0x0422u : 0, variable ? 0x0310u : 0, variable ? 0x0207u : 0, variable ? 0x0103u : 0, 0, 0, 0, 0};
  for (unsigned m : map) le16(fmt, m);
  // The fields above come to 130 bytes; zeros fill the chunk up to 150.
  fmt.resize(150, 0);
  Bytes data = concat(packets);
  Bytes f;
  tag(f, "RIFF");
  // Placeholder for the RIFF size, which is known only once all chunks are in place and is patched
  // at the end.
  le32(f, 0);
  tag(f, "QLCM");
  tag(f, "fmt ");
  le32(f, static_cast<unsigned>(fmt.size()));
  f.insert(f.end(), fmt.begin(), fmt.end());
  if (variable) {
    tag(f, "vrat");
    le32(f, 8);
    le32(f, 1);
    le32(f, static_cast<unsigned>(packets.size()));
  }
  tag(f, "data");
  le32(f, static_cast<unsigned>(data.size()));
  f.insert(f.end(), data.begin(), data.end());
  // RIFF chunks start on even offsets. The pad byte is left out of the data chunk's own size but
  // counts in the RIFF size below.
  if (data.size() & 1) f.push_back(0);
  const unsigned riff = static_cast<unsigned>(f.size() - 8);
  f[4] = static_cast<std::uint8_t>(riff);
  f[5] = static_cast<std::uint8_t>(riff >> 8);
  f[6] = static_cast<std::uint8_t>(riff >> 16);
  f[7] = static_cast<std::uint8_t>(riff >> 24);
  return f;
}

std::uint32_t be32(const Bytes& d, std::uint64_t at) {
  if (at + 4 > d.size()) throw std::runtime_error("read past end");
  return (std::uint32_t(d[at]) << 24) | (std::uint32_t(d[at + 1]) << 16) | (std::uint32_t(d[at + 2]) << 8) | d[at + 3];
}
std::uint16_t be16(const Bytes& d, std::uint64_t at) {
  if (at + 2 > d.size()) throw std::runtime_error("read past end");
  return static_cast<std::uint16_t>((d[at] << 8) | d[at + 1]);
}

namespace {
// Where the children of a box begin (relative to the box), or 0 for a leaf.
std::uint64_t childStart(const std::string& t) {
  if (t == "moov" || t == "trak" || t == "mdia" || t == "minf" || t == "dinf" || t == "stbl" || t == "edts" ||
      t == "udta")
    return 8;
  // The 8-byte header is followed by version and flags (4) and an entry count (4).
  if (t == "stsd" || t == "dref") return 16;
  // Sample entries have fixed fields before their child boxes: 78 bytes for video and 28 for
  // audio, on top of the 8-byte header.
  if (t == "mp4v") return 86;
  if (t == "mp4a") return 36;
  return 0;
}

void walk(const Bytes& d, std::uint64_t from, std::uint64_t to, std::vector<Box>& out) {
  std::uint64_t at = from;
  while (at + 8 <= to) {
    Box b;
    b.offset = at;
    b.size = be32(d, at);
    b.type.assign(reinterpret_cast<const char*>(&d[at + 4]), 4);
    // A size below 8 would not cover the header, and a size of 0 would keep the loop in place
    // forever. This also rejects the special sizes 0 (to the end of the file) and 1 (64-bit size).
    if (b.size < 8 || at + b.size > to) throw std::runtime_error("bad box size for " + b.type);
    const std::uint64_t cs = childStart(b.type);
    if (cs && cs <= b.size) walk(d, at + cs, at + b.size, b.children);
    out.push_back(std::move(b));
    // b has been moved from, so the size is taken from the stored box.
    at += out.back().size;
  }
  // One to seven bytes left over are too few for a header and count as an error.
  if (at != to) throw std::runtime_error("trailing bytes inside a box");
}
}  // namespace

std::vector<Box> walkBoxes(const Bytes& data) {
  std::vector<Box> top;
  walk(data, 0, data.size(), top);
  return top;
}

const Box* Box::child(const std::string& t, int index) const {
  // index is decremented only on a type match, so child("trak", 1) skips the first trak whatever
  // boxes lie between. The pointer refers into the tree and is valid only while that tree lives
  // unchanged.
  for (const Box& c : children)
    if (c.type == t && index-- == 0) return &c;
  return nullptr;
}

const Box* Box::find(const std::string& path) const {
  const Box* b = this;
  std::size_t start = 0;
  // Each path component takes the first child of that type, and a missing one ends the search with
  // null. An empty path gives the box itself.
  while (b && start < path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    b = b->child(path.substr(start, slash - start));
    start = slash + 1;
  }
  return b;
}

const Box* topBox(const std::vector<Box>& top, const std::string& type) {
  for (const Box& b : top)
    if (b.type == type) return &b;
  return nullptr;
}

// The trak must contain tkhd, mdia/hdlr and mdia/minf/stbl, whose pointers are used directly; the
// individual tables may be absent and then stay empty. Offsets count from the box start: 8 bytes
// of header and 4 of version and flags put the first field at 12.
TrackTables readTables(const Bytes& f, const Box& trak) {
  TrackTables t;
  const Box* tkhd = trak.child("tkhd");
  t.trackId = be32(f, tkhd->offset + 20);
  const Box* hdlr = trak.find("mdia/hdlr");
  t.handler.assign(reinterpret_cast<const char*>(&f[hdlr->offset + 16]), 4);
  const Box* stbl = trak.find("mdia/minf/stbl");
  if (const Box* b = stbl->child("stts")) {
    const std::uint32_t n = be32(f, b->offset + 12);
    for (std::uint32_t i = 0; i < n; ++i)
      t.stts.emplace_back(be32(f, b->offset + 16 + 8 * i), be32(f, b->offset + 20 + 8 * i));
  }
  if (const Box* b = stbl->child("stss")) {
    const std::uint32_t n = be32(f, b->offset + 12);
    for (std::uint32_t i = 0; i < n; ++i) t.stss.push_back(be32(f, b->offset + 16 + 4 * i));
  }
  if (const Box* b = stbl->child("stsc")) {
    const std::uint32_t n = be32(f, b->offset + 12);
    for (std::uint32_t i = 0; i < n; ++i)
      t.stsc.push_back(
          {be32(f, b->offset + 16 + 12 * i), be32(f, b->offset + 20 + 12 * i), be32(f, b->offset + 24 + 12 * i)});
  }
  if (const Box* b = stbl->child("stsz")) {
    t.stszConst = be32(f, b->offset + 12);
    t.stszCount = be32(f, b->offset + 16);
    // A nonzero constant size means the box has no per-sample list; sampleSize then returns the
    // constant.
    if (!t.stszConst)
      for (std::uint32_t i = 0; i < t.stszCount; ++i) t.stsz.push_back(be32(f, b->offset + 20 + 4 * i));
  }
  if (const Box* b = stbl->child("stco")) {
    const std::uint32_t n = be32(f, b->offset + 12);
    for (std::uint32_t i = 0; i < n; ++i) t.stco.push_back(be32(f, b->offset + 16 + 4 * i));
  }
  return t;
}

std::vector<Bytes> trackSamples(const Bytes& f, const TrackTables& t) {
  std::vector<Bytes> out;
  std::size_t sample = 0;
  for (std::size_t c = 0; c < t.stco.size(); ++c) {
    std::uint32_t per = 0;
    // An stsc entry holds from its first chunk, counted from 1, until the next entry, so the last
    // match wins and entries must ascend. With {1, 50, 1} and {3, 10, 1}, chunks 1 and 2 hold 50
    // samples and later ones 10.
    for (const auto& e : t.stsc)
      if (e[0] <= c + 1) per = e[1];
    std::uint64_t at = t.stco[c];
    for (std::uint32_t k = 0; k < per && sample < t.stszCount; ++k, ++sample) {
      const std::uint32_t n = t.sampleSize(sample);
      if (at + n > f.size()) throw std::runtime_error("sample past end of file");
      out.emplace_back(f.begin() + static_cast<long>(at), f.begin() + static_cast<long>(at + n));
      at += n;
    }
  }
  return out;
}

Bytes concat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace bwtest

#include "boxwell/mp4_write.h"

namespace bwtest {

int writeMovie(const std::string& path, const MovieInput& in, HWND owner) {
  const bool hasV = !in.video.empty() || (in.tracks & 2);
  const bool hasA = !in.audio.empty() || (in.tracks & 1);
  // Bit 1 selects sound and bit 2 pictures. An explicit in.tracks wins, so a test can select a
  // track it supplies no data for.
  const int tracks = in.tracks ? in.tracks : (hasA ? 1 : 0) | (hasV ? 2 : 0);
  int last = 0;
  {
    // The inner scope destroys the writer before the function returns, so callers can read the
    // finished movie straight away.
    FMP4Write w(owner);
    w.SetMovieFileName(path.c_str());
    w.SetMSG(1725);
    if (w.Open() != 0) return -100;
    const bool full = in.audioMode == 1 || in.audioMode == 3;
    if (tracks & 1) {
      w.SetAudioMode(in.audioMode);
      w.SetDecoderConfigDes(0, full ? 1750 : 850, full ? 14000 : 6800, full ? 14000 : 6800);
    }
    if (tracks & 2) w.SetDecoderConfigDes(1, 20480, 64000, 64000);
    w.SetAudioConstValue((tracks & 1) ? (full ? 35 : 17) : 0, 20);
    w.SetWriteTrak(tracks);
    // Slot sizes in bytes for 30 seconds: 64000 bit/s doubled gives 480000 for video, and 14000
    // bit/s rounded up plus 8 spare gives 52515 for audio.
    const int vslot = 64000 * 30 / 8 * 2;
    const int aslot = (30 * 14000 + 63) / 8 + 8;
    if (tracks & 1)
      w.SetFlushConfig(1, 0, in.framesPerChunk, 0, vslot, aslot);
    else
      w.SetFlushConfig(1, 1, 1, 0, vslot, aslot);
    w.SetUdatTITL(in.title);
    w.SetUdatCPRT(in.copyright);
    w.SetUdatATHR(in.author);
    w.SetUdatMEMO(in.memo);
    if (!in.caption.empty()) w.SetTelop(static_cast<int>(in.caption.size()), in.caption.data());
    if (in.brif) w.SetBRIF(in.brif);
    if (tracks & 1) w.SetTimeScale(1000, 0);
    if (tracks & 2) w.SetTimeScale(in.resolution, 1);
    std::size_t vi = 0, ai = 0;
    // Keeps the latest failure; a later successful call does not clear it.
    auto note = [&last](int r) {
      if (r != 0) last = r;
    };
    while (vi < in.video.size() || ai < in.audio.size()) {
      // audio frame ai starts at ai x 20 ms; compare in exact integers
      const bool takeAudio =
          ai < in.audio.size() &&
          (vi >= in.video.size() || std::int64_t(ai) * 20 * in.resolution <=
                                        std::int64_t(in.times[vi]) * 1000 + std::int64_t(in.lead) * in.resolution);
      // On equal times sound goes first. With resolution 30000, lead 0 and the next picture at
      // 2000 ticks (66.7 ms), frames 0 to 3 are fed before it, since 3 x 600000 <= 2000000 but 4 x
      // 600000 is more.
      if (takeAudio) {
        note(w.WriteMDAT(0, in.audio[ai].data(), static_cast<int>(in.audio[ai].size()), 0, 0));
        ++ai;
        // The end call follows the track's last frame at once, even if the other track still has
        // data. A track without data gets none.
        if (ai == in.audio.size() && in.endAudio) note(w.WriteMDAT(0, nullptr, 0, 0, 2));
      } else {
        note(w.WriteMDAT(1, in.video[vi].data(), static_cast<int>(in.video[vi].size()), in.times[vi],
                         in.key[vi] ? 0 : 1));
        ++vi;
        if (vi == in.video.size() && in.endTime) note(w.WriteMDAT(1, nullptr, 0, in.endTime, 2));
      }
    }
  }
  return last;
}

MovieInput avInput(const VideoStream& v, int audioFrames) {
  MovieInput in;
  in.video = v.samples;
  in.key = v.key;
  // 30000 / 15 is 2000 ticks per picture, whatever rate the stream was made with. Thirty pictures
  // start at 0 to 58000 and end at 60000.
  for (std::size_t i = 0; i < v.samples.size(); ++i) in.times.push_back(static_cast<unsigned>(i * 2000));
  in.resolution = 30000;
  in.endTime = static_cast<unsigned>(v.samples.size() * 2000);
  in.audio = qcelpPackets(audioFrames);
  return in;
}

}  // namespace bwtest
