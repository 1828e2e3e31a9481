// scriblet-output: writes what the caption editor's Output or Save command
// writes, from a project or from a movie and a markup file.
//   scriblet-output PROJECT.qvl OUT.qvz|OUT.cuml
//   scriblet-output --movie MOVIE.qvz --captions FILE.cuml OUT.qvz|OUT.cuml|OUT.qvl
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/codepage.h"
#include "scriblet/caption_output.h"
#include "scriblet/document.h"
#include "scriblet/movie_import.h"

using namespace scriblet;

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: scriblet-output PROJECT.qvl OUT.qvz|OUT.cuml\n"
               "       scriblet-output --movie MOVIE.qvz --captions FILE.cuml OUT.qvz|OUT.cuml|OUT.qvl\n");
  return 2;
}

bool endsWith(const std::string& s, const char* ext) {
  const size_t n = std::strlen(ext);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(s[s.size() - n + i])) != ext[i]) return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string project, movie, captions, out;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--movie" && i + 1 < argc)
      movie = argv[++i];
    else if (a == "--captions" && i + 1 < argc)
      captions = argv[++i];
    else if (!a.empty() && a[0] == '-')
      return usage();
    else if (project.empty() && movie.empty() && out.empty() && i + 1 < argc)
      project = a;
    else if (out.empty())
      out = a;
    else
      return usage();
  }
  if (out.empty() || (project.empty() == movie.empty()) || (!movie.empty() && captions.empty())) return usage();

  bool failed = false;
  DocumentHost host;
  host.message = [&](int id) {
    std::fprintf(stderr, "scriblet-output: %s\n", vy::cp932ToUtf8(CoreMessageText(id, false)).c_str());
    failed = true;
  };
  host.error = [&](const std::string& text) {
    std::fprintf(stderr, "scriblet-output: %s\n", vy::cp932ToUtf8(text).c_str());
    failed = true;
  };
  host.ask = [](const std::string& text) {
    std::fprintf(stderr, "scriblet-output: %s (no)\n", vy::cp932ToUtf8(text).c_str());
    return false;
  };
  CSublinoDoc doc(nullptr, host);
  if (!project.empty()) {
    if (!doc.OnOpenDocument(project) || failed) return 1;
  } else {
    if (!doc.OpenSourceMovie(movie, nullptr, false)) return 1;
    std::ifstream in(captions, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "scriblet-output: cannot read %s\n", captions.c_str());
      return 1;
    }
    std::ostringstream s;
    s << in.rdbuf();
    if (!doc.ReadMarkup(s.str())) return 1;
  }
  int r;
  if (endsWith(out, ".cuml")) {
    r = doc.WriteMarkupFile(out);
  } else if (endsWith(out, ".qvl")) {
    if (!project.empty()) return usage();
    r = doc.OnSaveDocument(out) ? 0 : -1;
  } else {
    r = doc.WriteMovieWithCaptions(out);
  }
  if (r < 0) {
    std::fprintf(stderr, "scriblet-output: %s (%d)\n", vy::cp932ToUtf8(CoreMessageText(kMsgSaveFailed, false)).c_str(),
                 r);
    return 1;
  }
  return 0;
}
