// Helpers shared by the container tests: temporary folders, running the
// ffmpeg tools, test payloads and an independent box walker.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace bwtest {

using Bytes = std::vector<std::uint8_t>;

// A private folder removed when the object goes away.
class TempDir {
public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
  std::string path_;
};

Bytes readFile(const std::string& path);
void writeFile(const std::string& path, const Bytes& data);

struct RunResult {
  int status = -1;
  std::string out;  // stdout
  std::string err;  // stderr
};
// Runs a shell command line, capturing stdout and stderr.
RunResult run(const std::string& cmd);
bool haveTool(const char* name);

// An MPEG-4 part 2 elementary stream from ffmpeg's test source, split into
// pictures at VOP start codes; the stream headers stay with the first one.
struct VideoStream {
  Bytes raw;
  std::vector<Bytes> samples;
  std::vector<bool> key;
  int width = 0, height = 0;
};
VideoStream makeVideo(const std::string& dir, int width, int height, int fps, double seconds,
                      const std::string& extra = "");
std::vector<Bytes> splitVops(const Bytes& es);
bool isIntraVop(const Bytes& sample);

// Full-rate QCELP-looking packets: rate byte 4 and 34 pseudo-random bytes.
std::vector<Bytes> qcelpPackets(int count, unsigned seed = 1);
// Variable-rate packets with the sizes of their rate bytes.
std::vector<Bytes> qcelpVariablePackets(int count, unsigned seed = 1);
// A QCP (RIFF 'QLCM') file holding the packets.
Bytes makeQcp(const std::vector<Bytes>& packets, bool variable);

// Independent box walker.
struct Box {
  std::string type;
  std::uint64_t offset = 0;  // of the size field
  std::uint64_t size = 0;
  std::vector<Box> children;
  const Box* child(const std::string& t, int index = 0) const;
  const Box* find(const std::string& path) const;  // "mdia/minf/stbl"
};
// Parses `data` as a sequence of boxes; containers are walked into.
// Throws std::runtime_error on a size that does not fit.
std::vector<Box> walkBoxes(const Bytes& data);
const Box* topBox(const std::vector<Box>& top, const std::string& type);

std::uint32_t be32(const Bytes& d, std::uint64_t at);
std::uint16_t be16(const Bytes& d, std::uint64_t at);

// Tables of a trak box.
struct TrackTables {
  std::string handler;
  std::uint32_t trackId = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stts;
  std::vector<std::uint32_t> stss;
  std::vector<std::array<std::uint32_t, 3>> stsc;
  std::uint32_t stszConst = 0, stszCount = 0;
  std::vector<std::uint32_t> stsz;
  std::vector<std::uint32_t> stco;
  std::uint32_t sampleSize(std::size_t i) const { return stszConst ? stszConst : stsz.at(i); }
};
TrackTables readTables(const Bytes& file, const Box& trak);
// Sample bytes of a track, in order, through its tables.
std::vector<Bytes> trackSamples(const Bytes& file, const TrackTables& t);

Bytes concat(const std::vector<Bytes>& parts);

}  // namespace bwtest

#include "boxwell/mp4_write.h"
#include "platform/message.h"

namespace bwtest {

// What a test hands to the writer, fed in time order with the converter's
// settings (14K QCELP, one-second audio chunks).
struct MovieInput {
  std::vector<Bytes> video;     // samples
  std::vector<bool> key;        // per sample
  std::vector<unsigned> times;  // per sample, in ticks of `resolution`
  unsigned resolution = 30000;
  unsigned endTime = 0;      // 0: no end call for the video
  std::vector<Bytes> audio;  // frames of 20 ms
  bool endAudio = true;
  int audioMode = 1;  // 0..3
  int tracks = 0;     // 0: from what is present
  const char* title = nullptr;
  const char* copyright = nullptr;
  const char* author = nullptr;
  const char* memo = nullptr;
  std::string caption;
  int framesPerChunk = 50;
  // How far (ms) the sound is fed ahead of the pictures; negative: the
  // pictures are fed that far ahead of the sound.
  int lead = 0;
  const BRIF* brif = nullptr;  // byte ranges for the property box
};
// Returns the last WriteMDAT result that was not kWriteOk (kWriteOk when all
// were), or -100 when the movie cannot be opened.
int writeMovie(const std::string& path, const MovieInput& in, HWND owner = nullptr);
// Video samples at 15 pictures per second in the converter's 30000 resolution.
MovieInput avInput(const VideoStream& v, int audioFrames);

}  // namespace bwtest

#include <mutex>

namespace bwtest {

// An owner window that records what is posted to it.
class RecordingTarget : public vy::MessageTarget {
public:
  struct Msg {
    UINT msg;
    WPARAM w;
    LPARAM l;
    bool operator==(const Msg&) const = default;
  };
  bool post(UINT msg, WPARAM w, LPARAM l) override {
    std::lock_guard<std::mutex> g(m_);
    msgs_.push_back({msg, w, l});
    return true;
  }
  LRESULT send(UINT msg, WPARAM w, LPARAM l) override { return post(msg, w, l); }
  void removeMessages(UINT, UINT, WPARAM) override {}
  std::vector<Msg> messages() const {
    std::lock_guard<std::mutex> g(m_);
    return msgs_;
  }

private:
  mutable std::mutex m_;
  std::vector<Msg> msgs_;
};

}  // namespace bwtest
