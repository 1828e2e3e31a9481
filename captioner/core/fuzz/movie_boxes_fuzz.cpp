// libFuzzer target over the two box walks that read outside files: the
// import's pre-check and the caption box insertion.  Every input must end
// in a result, never in a crash, a sanitizer report or a hang.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/tempfile.h"
#include "scriblet/caption_output.h"
#include "scriblet/movie_import.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  static const std::string folder = vy::makeTempFolder("movie-boxes-fuzz");
  const std::string in = folder + "/in.qvz", out = folder + "/out.qvz";
  if (FILE* f = std::fopen(in.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  } else {
    return 0;
  }
  scriblet::CheckMovieFile(in);
  scriblet::WriteMovieWithCaptions(in, out, "<cuml><head></head><body><telop begin=\"0\">x</telop></body></cuml>");
  scriblet::WriteMovieWithCaptions(in, out, "");
  ::unlink(out.c_str());
  return 0;
}
