// One conversion through the dialog logic without a window: for the
// command-line test driver, the end-to-end tests and the benchmarks.
#pragma once

#include <string>
#include <vector>

#include "kobalt/convert_job.h"

namespace kobalt {

struct HeadlessOptions {
  enum Use { kMail, kStreaming, kDownload } use = kDownload;
  char size = 'M';  // 'S' 96x80, 'M' 128x96, 'L' 176x144
  int quality = 1;
  bool noSound = false;
  std::string input, output;
  std::string registryPath;  // empty: a private file that is removed afterwards
  SourceMaker makeSource;    // empty: the GStreamer media source
  int stopAfterMs = 0;       // press Stop this long after the start (0: never)
};

struct HeadlessResult {
  bool ok = false;
  bool shortened = false;             // a movie of only the readable part of the source
  std::string output;                 // the movie written (the name may have got "S_")
  std::vector<std::string> messages;  // every box shown, UTF-8
  std::string message;                // the last one
};

HeadlessResult runHeadless(const HeadlessOptions& o);

}  // namespace kobalt
