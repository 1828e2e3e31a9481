// What the codecs write and decode, as checksums over fixed inputs: the
// encoder's streams for every picture size, quality and coding setting over
// synthetic and real pictures, the decoder's pictures of those streams and
// of streams ffmpeg makes, and the QCELP encoder's packets of every codec
// object.  The inputs are made at test time (ffmpeg's lavfi sources, short
// cuts of the shared clips), so only their checksums are kept.
//
// The expectations are in checksums.txt beside this file.  After a change
// that is meant to change the output, rewrite them with
//   VY_REGEN_CHECKSUMS=1 build/bin/regression_checksum_test
#include <gtest/gtest.h>

#include <qpl/qpl.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "vidraft/encode_driver.h"
#include "platform/tempfile.h"
#include "stream_decoder.h"
#include "vytest/media.h"

using namespace vidraft_tool;

namespace {

// FNV-1a, 64 bits.
struct Checksum {
  uint64_t h = 0xcbf29ce484222325ull;
  void add(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  }
  void add(const std::vector<uint8_t>& v) { add(v.data(), v.size()); }
  void add(int64_t v) { add(reinterpret_cast<const uint8_t*>(&v), sizeof v); }
  std::string hex() const {
    char s[17];
    std::snprintf(s, sizeof s, "%016" PRIx64, h);
    return s;
  }
};

bool regenerating() {
  const char* v = std::getenv("VY_REGEN_CHECKSUMS");
  return v && *v && std::string(v) != "0";
}

std::map<std::string, std::string> loadExpected() {
  std::map<std::string, std::string> m;
  std::ifstream f(VY_CHECKSUMS_FILE);
  std::string name, sum;
  while (f >> name >> sum) m[name] = sum;
  return m;
}

// Compares each case with its expectation, or records it when
// regenerating; the file is rewritten once the test's cases are in.
class Expectations {
public:
  Expectations() : expected_(loadExpected()) {}
  ~Expectations() {
    if (!regenerating()) return;
    std::map<std::string, std::string> all = loadExpected();
    for (auto& [k, v] : got_) all[k] = v;
    std::ofstream f(VY_CHECKSUMS_FILE);
    for (auto& [k, v] : all) f << k << " " << v << "\n";
  }
  void check(const std::string& name, const std::string& sum) {
    got_[name] = sum;
    if (regenerating()) return;
    auto it = expected_.find(name);
    if (it == expected_.end()) {
      ADD_FAILURE() << name << ": no expectation (VY_REGEN_CHECKSUMS=1 to record " << sum << ")";
      return;
    }
    EXPECT_EQ(it->second, sum) << name << " changed";
  }

private:
  std::map<std::string, std::string> expected_, got_;
};

std::string tempDir() {
  static std::string dir = vy::makeTempFolder("vy-checksums-");
  return dir;
}

struct RemoveTempDir : ::testing::Environment {
  void TearDown() override { vy::removeTree(tempDir()); }
};
const auto* const kRemoveTempDir = ::testing::AddGlobalTestEnvironment(new RemoveTempDir);

int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::string media(const char* name) { return vytest::Media(name); }

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// `frames` I420 pictures of w x h from a lavfi source or a shared clip.
std::vector<uint8_t> makeClip(const std::string& kind, int w, int h, int frames) {
  const std::string size = std::to_string(w) + "x" + std::to_string(h);
  const std::string path = tempDir() + "/" + kind + size + "_" + std::to_string(frames) + ".yuv";
  if (!exists(path)) {
    std::string src;
    if (kind == "testsrc2" || kind == "mandelbrot")
      src = "-f lavfi -i " + kind + "=size=" + size + ":rate=30000/1001";
    else if (kind == "noise")
      src = "-f lavfi -i testsrc2=size=" + size + ":rate=30000/1001,noise=alls=40:allf=t";
    else if (kind == "foreman")
      src = "-i " + media("foreman_cif_h264.mp4") + " -vf scale=" + size + ":flags=bicubic";
    else  // the webm from ten seconds in: people and a moving camera
      src = "-ss 10 -i " + media("echo-hereweare.webm") + " -vf scale=" + size + ":flags=bicubic";
    const std::string cmd = "ffmpeg -nostdin -v error -y " + src + " -frames:v " + std::to_string(frames) +
                            " -pix_fmt yuv420p -f rawvideo " + path;
    EXPECT_EQ(run(cmd), 0) << cmd;
  }
  return readFile(path);
}

bool realClip(const std::string& kind) { return kind == "foreman" || kind == "echo"; }

struct EncodeCase {
  const char* name;
  const char* source;
  int width, height, frames;
  int bitRate, quality;
  int acPred = 0, fixQpI = -1, fixQpP = -1, allIntra = 0, watermark = 0, interval = 0;
  int noMC = 0, allSig = 0, backSepa = 1, fixBmo = -1;
};

// Every picture size at the converter's rates and qualities, and each
// coding setting the encoder has, over still, moving, noisy and real
// pictures.
const EncodeCase kEncodeCases[] = {
    {"qcif_foreman_64k_q1", "foreman", 176, 144, 40, 64000, 1},
    {"qcif_echo_32k_q0", "echo", 176, 144, 40, 32000, 0},
    {"qcif_noise_64k_q2", "noise", 176, 144, 24, 64000, 2},
    {"qcif_mandel_16k_q1", "mandelbrot", 176, 144, 24, 16000, 1},
    {"qcif_testsrc_acpred", "testsrc2", 176, 144, 24, 48000, 1, 1},
    {"qcif_foreman_fixqp", "foreman", 176, 144, 24, 64000, 1, 0, 4, 6},
    {"qcif_echo_fixqp_acpred", "echo", 176, 144, 24, 64000, 1, 1, 12, 9},
    {"qcif_testsrc_allintra", "testsrc2", 176, 144, 12, 64000, 1, 0, -1, -1, 1},
    {"qcif_foreman_watermark", "foreman", 176, 144, 24, 48000, 1, 0, -1, -1, 0, 1},
    {"qcif_noise_interval2", "noise", 176, 144, 24, 64000, 1, 0, -1, -1, 0, 0, 2},
    {"sqcif_foreman_26k_q1", "foreman", 128, 96, 40, 26000, 1},
    {"sqcif_echo_64k_q2", "echo", 128, 96, 40, 64000, 2},
    {"sqcif_mandel_8k_q0", "mandelbrot", 128, 96, 24, 8000, 0},
    {"sqcif_noise_acpred", "noise", 128, 96, 24, 32000, 1, 1},
    {"sqcif_testsrc_watermark", "testsrc2", 128, 96, 24, 26000, 1, 0, -1, -1, 0, 1},
    {"s96_foreman_26k_q1", "foreman", 96, 80, 40, 26000, 1},
    {"s96_echo_16k_q0", "echo", 96, 80, 40, 16000, 0},
    {"s96_noise_64k_q2", "noise", 96, 80, 24, 64000, 2},
    {"s96_testsrc_fixqp", "testsrc2", 96, 80, 24, 26000, 1, 0, 8, 10},
    // The analysis settings: no motion search; a fixed BMO index (at 8 the
    // background decision is taken, so with it every macroblock significant
    // and no background separation; at 12 with quality 0 the source is
    // smoothed, at 3 no decision is taken).
    {"qcif_foreman_nomc", "foreman", 176, 144, 24, 48000, 1, 0, -1, -1, 0, 0, 0, 1},
    {"qcif_foreman_fixbmo8", "foreman", 176, 144, 24, 32000, 1, 0, -1, -1, 0, 0, 0, 0, 0, 1, 8},
    {"qcif_foreman_fixbmo8_allsig", "foreman", 176, 144, 24, 32000, 1, 0, -1, -1, 0, 0, 0, 0, 1, 1, 8},
    {"qcif_foreman_fixbmo8_nobacksepa", "foreman", 176, 144, 24, 32000, 1, 0, -1, -1, 0, 0, 0, 0, 0, 0, 8},
    {"qcif_echo_fixbmo12_q0", "echo", 176, 144, 24, 32000, 0, 0, -1, -1, 0, 0, 0, 0, 0, 1, 12},
    {"sqcif_foreman_fixbmo3", "foreman", 128, 96, 24, 26000, 1, 0, -1, -1, 0, 0, 0, 0, 0, 1, 3},
};

struct Encoded {
  std::string name;
  int width, height;
  std::vector<uint8_t> stream;
};

// The streams of the table, made once for both the encoder's and the
// decoder's checks.
const std::vector<Encoded>& encodedStreams() {
  static const std::vector<Encoded> all = [] {
    std::vector<Encoded> v;
    for (const EncodeCase& c : kEncodeCases) {
      if (realClip(c.source) && !exists(media(c.source[0] == 'f' ? "foreman_cif_h264.mp4" : "echo-hereweare.webm")))
        continue;
      const std::vector<uint8_t> clip = makeClip(c.source, c.width, c.height, c.frames);
      EncodeOptions opt;
      opt.width = c.width;
      opt.height = c.height;
      opt.bitRate = c.bitRate;
      opt.quality = c.quality;
      opt.acPred = c.acPred;
      opt.fixQpI = c.fixQpI;
      opt.fixQpP = c.fixQpP;
      opt.allIntra = c.allIntra;
      opt.watermark = c.watermark;
      opt.interval = c.interval;
      opt.noMC = c.noMC;
      opt.allSig = c.allSig;
      opt.backSepa = c.backSepa;
      opt.fixBmo = c.fixBmo;
      opt.keepRecon = false;
      opt.paramPath = std::string(VY_SOURCE_DIR) + "/data/vy_enc.dat";
      const size_t fs = static_cast<size_t>(c.width) * c.height * 3 / 2;
      EncodeResult r = encodeFrames(opt, [&](int i, uint8_t* dst) {
        if ((static_cast<size_t>(i) + 1) * fs > clip.size()) return false;
        if (!dst) return true;
        std::copy(clip.begin() + static_cast<std::ptrdiff_t>(i * fs),
                  clip.begin() + static_cast<std::ptrdiff_t>((i + 1) * fs), dst);
        return true;
      });
      EXPECT_GT(r.records.size(), 1u) << c.name;
      std::vector<uint8_t> bytes = r.stream;
      bytes.insert(bytes.end(), r.tail.begin(), r.tail.end());
      v.push_back({c.name, c.width, c.height, std::move(bytes)});
      // The records' bytes follow the stream in the checksum only.
      Checksum sum;
      sum.add(r.stream);
      sum.add(r.tail);
      for (const PictureRecord& p : r.records) {
        sum.add(p.sourceFrame);
        sum.add(p.time);
        sum.add(p.bytes);
        sum.add(p.vopType);
      }
      v.back().name = std::string(c.name) + "#" + sum.hex();
    }
    return v;
  }();
  return all;
}

std::string baseName(const std::string& n) { return n.substr(0, n.find('#')); }
std::string sumOf(const std::string& n) { return n.substr(n.find('#') + 1); }

std::string decodedChecksum(const std::vector<uint8_t>& stream, int* pictures) {
  const vidmelt::StreamResult r = vidmelt::decodeStream(stream.data(), stream.size());
  Checksum sum;
  for (const vidmelt::DecodedPicture& p : r.pictures) {
    sum.add(p.type);
    sum.add(p.y);
    sum.add(p.u);
    sum.add(p.v);
  }
  sum.add(r.errors);
  *pictures = static_cast<int>(r.pictures.size());
  return sum.hex();
}

// The cases of a real clip that is not there are left out and the rest is
// checked; the test then ends as skipped, saying which clip it went without.
void skipWhereClipsAreMissing(std::initializer_list<const char*> clips = {"foreman_cif_h264.mp4",
                                                                          "echo-hereweare.webm"}) {
  for (const char* clip : clips)
    if (!vytest::HasMedia(clip)) GTEST_SKIP() << "checked without its real-clip cases: " << vytest::MissingMedia(clip);
}

}  // namespace

TEST(Checksums, EncoderStreams) {
  Expectations e;
  for (const Encoded& s : encodedStreams()) e.check("encode/" + baseName(s.name), sumOf(s.name));
  skipWhereClipsAreMissing();
}

TEST(Checksums, DecodedPictures) {
  Expectations e;
  for (const Encoded& s : encodedStreams()) {
    int pictures = 0;
    e.check("decode/" + baseName(s.name), decodedChecksum(s.stream, &pictures));
    EXPECT_GT(pictures, 1) << s.name;
  }
  // ffmpeg's streams: the quantiser's extremes (escapes, long runs), four
  // vectors per macroblock, and a real clip at 352x288.
  struct FfmpegCase {
    const char* name;
    const char* source;
    int width, height, frames;
    const char* options;
  } cases[] = {
      {"ff_qcif_q5", "testsrc2", 176, 144, 30, "-g 30 -q:v 5"},
      {"ff_qcif_q2_mv4", "noise", 176, 144, 20, "-g 10 -q:v 2 -flags +mv4"},
      {"ff_qcif_q31", "mandelbrot", 176, 144, 20, "-g 10 -q:v 31"},
      {"ff_cif_foreman_q2", "foreman", 352, 288, 20, "-g 12 -q:v 2"},
      {"ff_cif_foreman_64k_mv4", "foreman", 352, 288, 20, "-g 30 -b:v 64k -flags +mv4"},
      {"ff_qcif_echo_q4", "echo", 176, 144, 30, "-g 30 -q:v 4"},
      {"ff_96x80_q8", "testsrc2", 96, 80, 20, "-g 30 -q:v 8"},
  };
  for (const FfmpegCase& c : cases) {
    if (realClip(c.source) && !exists(media(c.source[0] == 'f' ? "foreman_cif_h264.mp4" : "echo-hereweare.webm")))
      continue;
    makeClip(c.source, c.width, c.height, c.frames);
    const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
    const std::string yuv = tempDir() + "/" + c.source + size + "_" + std::to_string(c.frames) + ".yuv";
    const std::string m4v = tempDir() + "/" + c.name + ".m4v";
    const std::string cmd = "ffmpeg -nostdin -v error -y -f rawvideo -pix_fmt yuv420p -s " + size + " -r 30 -i " + yuv +
                            " -c:v mpeg4 -threads 1 -bitexact " + c.options + " -f m4v " + m4v;
    ASSERT_EQ(run(cmd), 0) << cmd;
    int pictures = 0;
    std::vector<uint8_t> stream = readFile(m4v);
    e.check(std::string("decode/") + c.name, decodedChecksum(stream, &pictures));
    EXPECT_EQ(pictures, c.frames) << c.name;
    // The same stream damaged here and there in its second half: the
    // pictures before the damage and the errors it gives stay the same too.
    for (size_t k = stream.size() / 2; k < stream.size(); k += 1999) stream[k] ^= static_cast<uint8_t>(0x5A + k);
    e.check(std::string("decode/") + c.name + "_damaged", decodedChecksum(stream, &pictures));
  }
  skipWhereClipsAreMissing();
}

// Every codec object over speech-like sound (voiced, unvoiced, silent,
// loud) and, where the shared clip is there, real sound.
TEST(Checksums, QcelpPackets) {
  Expectations e;
  std::vector<int16_t> synthetic(8000 * 4);
  uint32_t seed = 12345;
  for (size_t i = 0; i < synthetic.size(); ++i) {
    seed = seed * 1103515245u + 12345u;
    const int noise = static_cast<int>((seed >> 16) & 0x7FFF) - 16384;
    const double t = static_cast<double>(i) / 8000.0;
    const int part = static_cast<int>(i / 8000);
    double v = 0;
    if (part == 0) v = 6000 * std::sin(2 * M_PI * 140 * t) + 3000 * std::sin(2 * M_PI * 700 * t) + noise / 16;
    if (part == 1) v = noise / 3;
    if (part == 2) v = (i % 4000 < 2000) ? 0 : 20 * std::sin(2 * M_PI * 300 * t);
    if (part == 3) v = 30000 * std::sin(2 * M_PI * (100 + 400 * t) * t);
    synthetic[i] = static_cast<int16_t>(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
  }
  std::vector<std::pair<std::string, std::vector<int16_t>>> sounds = {{"synthetic", synthetic}};
  if (exists(media("echo-hereweare.webm"))) {
    const std::string raw = tempDir() + "/echo8k.raw";
    ASSERT_EQ(run("ffmpeg -nostdin -v error -y -ss 5 -t 6 -i " + media("echo-hereweare.webm") +
                  " -ar 8000 -ac 1 -f s16le " + raw),
              0);
    const std::vector<uint8_t> b = readFile(raw);
    std::vector<int16_t> pcm(b.size() / 2);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(b[2 * i] | b[2 * i + 1] << 8);
    sounds.emplace_back("echo", pcm);
  }
  const struct {
    const char* name;
    GUID clsid, iid;
  } kinds[] = {{"full_fixed", CLSID_QPLPvFrCodec, IID_IQPLPvFrCodec},
               {"half_fixed", CLSID_QPLPvHrCodec, IID_IQPLPvHrCodec},
               {"full_variable", CLSID_QPLPvVrFrCodec, IID_IQPLPvVrFrCodec},
               {"half_variable", CLSID_QPLPvVrHrCodec, IID_IQPLPvVrHrCodec}};
  for (const auto& k : kinds) {
    for (const auto& [soundName, pcm] : sounds) {
      void* p = nullptr;
      ASSERT_EQ(QPLCreateInstance(k.clsid, k.iid, &p), S_OK);
      auto* enc = static_cast<IQPLPvCodec*>(p);
      ASSERT_EQ(enc->Init(QPL_ENCODE), S_OK);
      Checksum sum;
      for (size_t f = 0; f + 160 <= pcm.size(); f += 160) {
        uint8_t packet[QPL_MAX_PACKET];
        const HRESULT len = enc->Process(1, pcm.data() + f, packet);
        ASSERT_GT(len, 0);
        sum.add(packet, static_cast<size_t>(len));
      }
      enc->Release();
      e.check(std::string("qcelp/") + k.name + "_" + soundName, sum.hex());
    }
  }
  skipWhereClipsAreMissing({"echo-hereweare.webm"});
}
