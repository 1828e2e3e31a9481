// A process that owns a private temporary folder, with one file noted in it
// (argv[1], made here), and waits to be killed: for the stale-folder tests.
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "platform/tempfile.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string dir = vy::privateTempFolder();
  std::ofstream(argv[1]) << "part of a movie";
  if (dir.empty() || vy::noteTempFile(argv[1]).empty()) return 1;
  std::printf("%s\n", dir.c_str());
  std::fflush(stdout);
  for (;;) pause();
}
