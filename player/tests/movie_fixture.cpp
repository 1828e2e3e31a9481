/*
 * Builds test movies by running ffmpeg and reading back the files it leaves in the caller's
 * directory. makeMovie follows one of three paths: QCELP sound, no sound, or ready MP3 frames from
 * makeMp3. The first two fill a bwtest::MovieInput and write it in one call, while the MP3 path
 * drives FMP4Write itself and interleaves sound and pictures by time. A QCELP mode wins when a
 * recipe also names an MP3 stream. Failed ffmpeg runs started here throw std::runtime_error, so a
 * test stops before it uses a bad file.
 */
#include "movie_fixture.h"

#include <cstring>
#include <stdexcept>

#include <boxwell/mp4_write.h>
#include <qpl/qpl.h>

namespace plyratest {

using bwtest::readFile;
using bwtest::run;

// Two bytes a sample at 8000 Hz, so one second is 16000 bytes. The raw file has a fixed name and
// each call in the same directory overwrites it.
Bytes sinePcm8k(const std::string& dir, double seconds) {
  const std::string out = dir + "/sine8k.raw";
  char cmd[512];
  std::snprintf(cmd, sizeof cmd,
                "ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=8000 -t %g "
                "-af volume=0.5 -f s16le -ac 1 '%s'",
                seconds, out.c_str());
  if (run(cmd).status != 0) throw std::runtime_error("ffmpeg sine failed");
  return readFile(out);
}

// mode picks the row of class and interface ids directly and must be 0 to 3. Each full frame of
// PCM becomes one packet.
std::vector<Bytes> qcelpEncode(const Bytes& pcm, int mode) {
  static const GUID* kClass[4][2] = {{&CLSID_QPLPvHrCodec, &IID_IQPLPvHrCodec},
                                     {&CLSID_QPLPvFrCodec, &IID_IQPLPvFrCodec},
                                     {&CLSID_QPLPvVrHrCodec, &IID_IQPLPvVrHrCodec},
                                     {&CLSID_QPLPvVrFrCodec, &IID_IQPLPvVrFrCodec}};
  void* obj = nullptr;
  if (QPLCreateInstance(*kClass[mode][0], *kClass[mode][1], &obj) != S_OK) throw std::runtime_error("no QCELP");
  auto* c = static_cast<IQPLPvCodec*>(obj);
  c->Init(QPL_ENCODE);
  std::vector<Bytes> out;
  // A tail shorter than a whole frame is dropped, so the sound can end slightly before the PCM
  // does.
  for (std::size_t at = 0; at + QPL_FRAME_BYTES <= pcm.size(); at += QPL_FRAME_BYTES) {
    std::uint8_t packet[QPL_MAX_PACKET];
    const HRESULT n = c->Process(1, pcm.data() + at, packet);
    // On success the result is the packet's length in bytes, so zero counts as a failure as well
    // as a negative code.
    if (n <= 0) throw std::runtime_error("QCELP encode failed");
    out.emplace_back(packet, packet + n);
  }
  c->Release();
  return out;
}

namespace {

// Each byte is widened before its shift; a byte of 0x80 or more shifted by 24 as an int would run
// into the sign bit.
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// Length of the MP3 frame whose header is h, or 0.
std::size_t mp3FrameBytes(std::uint32_t h, int* samples, int* rate) {
  if ((h & 0xFFE00000u) != 0xFFE00000u) return 0;
  // Layer III bit rates in kbit/s for MPEG-1, then for MPEG-2. Index 0 (free format) and 15
  // (invalid) hold 0, which makes the function return 0 further down.
  static const int kB1[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
  static const int kB2[16] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0};
  static const int kR[3] = {44100, 48000, 32000};
  const unsigned version = (h >> 19) & 3, bi = (h >> 12) & 15, ri = (h >> 10) & 3, pad = (h >> 9) & 1;
  // Rate index 3 must be turned away before kR is read, since the table has three entries. MPEG-2
  // uses half the MPEG-1 rates, for example 22050 for 44100.
  if (ri == 3 || (version != 3 && version != 2)) return 0;
  const bool m1 = version == 3;
  const int kbps = m1 ? kB1[bi] : kB2[bi];
  const int r = m1 ? kR[ri] : kR[ri] / 2;
  if (!kbps) return 0;
  *samples = m1 ? 1152 : 576;
  *rate = r;
  // 144 and 72 are the samples of a frame divided by 8 bits. 128 kbit/s at 44100 Hz gives 417
  // bytes after the division, or 418 with the padding bit.
  return static_cast<std::size_t>((m1 ? 144 : 72) * kbps * 1000 / r + pad);
}

}  // namespace

Mp3Stream makeMp3(const std::string& dir, int rate, int channels, int kbps, double seconds, const std::string& extra) {
  Mp3Stream s;
  // The name holds only rate and channels, so a second stream with the same pair replaces the
  // file; the frames already read stay in memory.
  s.path = dir + "/a" + std::to_string(rate) + "_" + std::to_string(channels) + ".mp3";
  char cmd[768];
  // Xing and ID3 data are switched off so that the file starts with a sound frame, because the
  // splitting below begins at byte 0 and stops at anything else.
  std::snprintf(cmd, sizeof cmd,
                "ffmpeg -nostdin -v error -y -f lavfi -i \"sine=frequency=440:sample_rate=%d:duration=%g,"
                "aeval=val(0)*0.6|val(0)*0.3:c=stereo\" -ac %d -c:a libmp3lame -b:a %dk %s "
                "-write_xing 0 -id3v2_version 0 -write_id3v1 0 -f mp3 '%s'",
                rate, seconds, channels, kbps, extra.c_str(), s.path.c_str());
  if (run(cmd).status != 0) throw std::runtime_error("ffmpeg mp3 failed");
  const Bytes f = readFile(s.path);
  std::size_t at = 0;
  while (at + 4 <= f.size()) {
    int samples = 0, r = 0;
    const std::uint32_t h = be32(&f[at]);
    const std::size_t n = mp3FrameBytes(h, &samples, &r);
    // Ends at the first bytes that are no frame header, or at a last frame that is cut short.
    if (n == 0 || at + n > f.size()) break;
    if (s.frames.empty()) {
      s.header = h;
      s.samplesPerFrame = samples;
      s.rate = r;
    }
    s.frames.emplace_back(f.begin() + static_cast<long>(at), f.begin() + static_cast<long>(at + n));
    at += n;
  }
  s.channels = channels;
  s.kbps = kbps;
  if (s.frames.empty()) throw std::runtime_error("no MP3 frames");
  return s;
}

Movie makeMovie(const std::string& dir, const std::string& name, const MovieRecipe& recipe) {
  Movie m;
  m.path = dir + "/" + name;
  if (recipe.video)
    m.video = bwtest::makeVideo(dir, recipe.width, recipe.height, recipe.fps, recipe.seconds, recipe.videoExtra);
  if (recipe.qcelpMode >= 0) {
    bwtest::MovieInput in;
    if (recipe.video) in = bwtest::avInput(m.video, 0);
    // Times are in units of 1/30000 s. At 10 pictures a second, picture i starts at i * 3000;
    // multiplying before dividing keeps rounding errors from adding up.
    if (recipe.video && recipe.fps != 15) {
      in.times.clear();
      for (std::size_t i = 0; i < m.video.samples.size(); ++i)
        in.times.push_back(static_cast<unsigned>(i * 30000 / recipe.fps));
      in.endTime = static_cast<unsigned>(m.video.samples.size() * 30000 / recipe.fps);
    }
    in.audio = qcelpEncode(sinePcm8k(dir, recipe.seconds), recipe.qcelpMode);
    in.audioMode = recipe.qcelpMode;
    in.framesPerChunk = recipe.framesPerChunk;
    in.caption = recipe.caption;
    if (bwtest::writeMovie(m.path, in) != 0) throw std::runtime_error("writer failed");
    m.audio = in.audio;
    return m;
  }
  if (!recipe.mp3) {
    bwtest::MovieInput in = bwtest::avInput(m.video, 0);
    in.audio.clear();
    in.caption = recipe.caption;
    if (bwtest::writeMovie(m.path, in) != 0) throw std::runtime_error("writer failed");
    return m;
  }
  // MP3 sound: one frame per sample, timed in the stream's own rate.
  const Mp3Stream& a = *recipe.mp3;
  {
    // There is no closing call: the inner block destroys the writer before the function returns
    // and a test opens the file.
    FMP4Write w(nullptr);
    w.SetMovieFileName(m.path.c_str());
    w.SetMSG(1725);
    if (w.Open() != 0) throw std::runtime_error("writer open failed");
    const int tracks = recipe.video ? 3 : 1;
    // For MP3 the audio mode is the first frame's whole header word.
    if (w.SetAudioMode(static_cast<int>(a.header)) != 0) throw std::runtime_error("MP3 mode refused");
    w.SetDecoderConfigDes(0, 4096, static_cast<unsigned>(a.kbps * 1000), static_cast<unsigned>(a.kbps * 1000));
    if (recipe.video) w.SetDecoderConfigDes(1, 20480, 64000, 64000);
    // Every sound sample lasts the same number of ticks, so the sound's WriteMDAT calls pass 0 as
    // their time.
    w.SetAudioConstValue(0, a.samplesPerFrame);
    w.SetWriteTrak(tracks);
    w.SetFlushConfig(1, 0, 40, 0, 64000 * 30 / 8 * 2, 40 * 1500);
    // Here sound is 2 and pictures are 1, whereas WriteMDAT and SetDecoderConfigDes take 0 for
    // sound.
    w.SetTimeScale(static_cast<unsigned>(a.rate), 2);
    if (recipe.video) w.SetTimeScale(30000, 1);
    std::size_t vi = 0, ai = 0;
    const std::size_t vn = recipe.video ? m.video.samples.size() : 0;
    while (vi < vn || ai < a.frames.size()) {
      // Compares start times by cross-multiplying in 64 bits instead of dividing. At 44100 Hz,
      // sound frame 2 (52 ms) goes before picture 1 (67 ms) and frame 3 (78 ms) after it. On a tie
      // sound goes first.
      const bool takeAudio = ai < a.frames.size() && (vi >= vn || std::uint64_t(ai) * a.samplesPerFrame * 30000 <=
                                                                      std::uint64_t(vi) * 2000 * a.rate);
      if (takeAudio) {
        w.WriteMDAT(0, a.frames[ai].data(), static_cast<int>(a.frames[ai].size()), 0, 0);
        // An empty write with flag 2 ends a track; for pictures it also carries the end time, one
        // picture past the last start.
        if (++ai == a.frames.size()) w.WriteMDAT(0, nullptr, 0, 0, 2);
      } else {
        w.WriteMDAT(1, m.video.samples[vi].data(), static_cast<int>(m.video.samples[vi].size()),
                    static_cast<unsigned>(vi * 2000), m.video.key[vi] ? 0 : 1);
        if (++vi == vn) w.WriteMDAT(1, nullptr, 0, static_cast<unsigned>(vn * 2000), 2);
      }
    }
    if (!recipe.caption.empty()) w.SetTelop(static_cast<int>(recipe.caption.size()), recipe.caption.data());
  }
  m.audio = a.frames;
  return m;
}

Bytes ffmpegAudio(const std::string& file) {
  const std::string out = file + ".pcm";
  const auto r = run("ffmpeg -nostdin -v error -y -i '" + file + "' -map 0:a -f s16le '" + out + "'");
  if (r.status != 0) throw std::runtime_error("ffmpeg decode failed: " + r.err);
  return readFile(out);
}

}  // namespace plyratest
