// Checks of a written movie with ffprobe and ffmpeg.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace kobalt::test {

inline std::string sh(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

inline std::string q(const std::string& s) {
  std::string r = "'";
  for (char c : s) r += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return r + "'";
}

struct MovieFacts {
  std::string videoCodec, audioCodec;
  int width = 0, height = 0, sampleRate = 0, channels = 0;
  double duration = 0;
  int videoPackets = 0;
  bool firstKey = false, increasing = true;
  std::uintmax_t bytes = 0;
};

inline MovieFacts examine(const std::string& path) {
  MovieFacts f;
  std::error_code ec;
  f.bytes = std::filesystem::file_size(path, ec);
  std::istringstream s(
      sh("ffprobe -v error -show_entries "
         "stream=codec_type,codec_name,width,height,sample_rate,channels "
         "-of csv=p=0 " +
         q(path)));
  for (std::string line; std::getline(s, line);) {
    char type[32] = {}, name[32] = {};
    int a = 0, b = 0;
    if (std::sscanf(line.c_str(), "%31[^,],video,%d,%d", name, &a, &b) == 3) {
      f.videoCodec = name, f.width = a, f.height = b;
    } else if (std::sscanf(line.c_str(), "%31[^,],audio,%d,%d", name, &a, &b) == 3) {
      f.audioCodec = name, f.sampleRate = a, f.channels = b;
    }
    (void)type;
  }
  f.duration = std::atof(
      sh("ffprobe -v error -show_entries format=duration -of csv=p=0 " + q(path)).c_str());
  std::istringstream p(sh(
      "ffprobe -v error -select_streams v -show_entries packet=pts,flags -of csv=p=0 " + q(path)));
  long long last = -1;
  for (std::string line; std::getline(p, line);) {
    long long pts = 0;
    char flags[16] = {};
    if (std::sscanf(line.c_str(), "%lld,%15s", &pts, flags) < 1) continue;
    if (f.videoPackets == 0) f.firstKey = flags[0] == 'K';
    if (pts <= last) f.increasing = false;
    last = pts;
    ++f.videoPackets;
  }
  return f;
}

// Times (s) of the pictures of a file, or the duration (s) of one of its
// streams ("v" or "a").
inline std::vector<double> pictureTimes(const std::string& path) {
  std::istringstream s(
      sh("ffprobe -v error -select_streams v -show_entries packet=pts_time "
         "-of csv=p=0 " +
         q(path)));
  std::vector<double> out;
  for (std::string line; std::getline(s, line);)
    if (!line.empty()) out.push_back(std::atof(line.c_str()));
  return out;
}
inline double streamSeconds(const std::string& path, const char* stream) {
  return std::atof(sh(std::string("ffprobe -v error -select_streams ") + stream +
                      " -show_entries stream=duration -of csv=p=0 " + q(path))
                       .c_str());
}

// ffprobe and a full decode by ffmpeg say nothing.
inline void expectClean(const std::string& path) {
  EXPECT_EQ(sh("ffprobe -v error " + q(path) + " 2>&1"), "") << path;
  EXPECT_EQ(sh("ffmpeg -v error -i " + q(path) + " -f null - 2>&1"), "") << path;
}

}  // namespace kobalt::test
