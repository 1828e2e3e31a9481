// Test movies made at test time: pictures from ffmpeg's test source, sound
// from its sine source coded with our QCELP codec or with ffmpeg's MP3
// encoder, put together with our movie writer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "test_util.h"

namespace plyratest {

using bwtest::Bytes;

// Signed 16-bit mono PCM of a sine at 8 kHz.
Bytes sinePcm8k(const std::string& dir, double seconds);
// QCELP packets of the PCM (mode 0..3 as the writer numbers them).
std::vector<Bytes> qcelpEncode(const Bytes& pcm, int mode);

struct Mp3Stream {
  std::string path;  // the .mp3 file ffmpeg wrote
  std::vector<Bytes> frames;
  std::uint32_t header = 0;  // the first frame's header word
  int samplesPerFrame = 0;
  int rate = 0, channels = 0, kbps = 0;
};
// extra: further ffmpeg output options (e.g. "-joint_stereo 0").
Mp3Stream makeMp3(const std::string& dir, int rate, int channels, int kbps, double seconds,
                  const std::string& extra = "");

struct MovieRecipe {
  double seconds = 2.0;
  int width = 128, height = 96, fps = 15;
  bool video = true;
  int qcelpMode = -1;  // 0..3, or -1 for none
  const Mp3Stream* mp3 = nullptr;
  std::string caption;                    // caption box markup
  int framesPerChunk = 50;                // audio frames per chunk (QCELP)
  std::string videoExtra = "-threads 1";  // further ffmpeg options (one thread: no video packets)
};
struct Movie {
  std::string path;
  bwtest::VideoStream video;
  std::vector<Bytes> audio;  // the audio samples written
};
Movie makeMovie(const std::string& dir, const std::string& name, const MovieRecipe& recipe);

// ffmpeg's decode of a file's audio track: signed 16-bit PCM at its own
// rate and channels.
Bytes ffmpegAudio(const std::string& file);

}  // namespace plyratest
