// kobalt-convert: one conversion through the converter's logic, for tests
// and benchmarks (not a product feature).
//   kobalt-convert --use mail|streaming|download --size S|M|L --quality 0|1|2
//                  [--no-sound] IN OUT.qvz
// Exit status: 0 converted; 3 a movie was written but holds only the part of
// the source that could be read; 1 failed (the messages on stderr; a movie
// that was at OUT before is kept); 2 usage.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "kobalt/headless.h"

// A relative path names a file from the current folder, as on any command
// line (the dialog itself takes a bare output name from the source's folder).
static std::string fromHere(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  std::error_code ec;
  const std::filesystem::path here = std::filesystem::current_path(ec);
  if (ec) return path;
  return (here / path).lexically_normal().string();
}

static int usage() {
  std::fprintf(stderr,
               "usage: kobalt-convert --use mail|streaming|download --size S|M|L "
               "--quality 0|1|2 [--no-sound] IN OUT.qvz\n");
  return 2;
}

int main(int argc, char** argv) {
  kobalt::HeadlessOptions o;
  std::string files[2];
  int nfiles = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--use") {
      if (!value(v)) return usage();
      if (v == "mail")
        o.use = kobalt::HeadlessOptions::kMail;
      else if (v == "streaming")
        o.use = kobalt::HeadlessOptions::kStreaming;
      else if (v == "download")
        o.use = kobalt::HeadlessOptions::kDownload;
      else
        return usage();
    } else if (a == "--size") {
      if (!value(v) || v.size() != 1 || !std::strchr("SML", v[0])) return usage();
      o.size = v[0];
    } else if (a == "--quality") {
      if (!value(v) || v.size() != 1 || v[0] < '0' || v[0] > '2') return usage();
      o.quality = v[0] - '0';
    } else if (a == "--no-sound") {
      o.noSound = true;
    } else if (!a.empty() && a[0] == '-') {
      return usage();
    } else if (nfiles < 2) {
      files[nfiles++] = a;
    } else {
      return usage();
    }
  }
  if (nfiles != 2) return usage();
  if (o.use == kobalt::HeadlessOptions::kMail && o.size == 'L') {
    std::fprintf(stderr, "kobalt-convert: the mail use has no 176x144 size\n");
    return 2;
  }
  o.input = fromHere(files[0]);
  o.output = fromHere(files[1]);
  const kobalt::HeadlessResult r = kobalt::runHeadless(o);
  for (const auto& m : r.messages) std::fprintf(r.ok ? stdout : stderr, "%s\n", m.c_str());
  if (r.shortened) {
    std::printf("%s\n", r.output.c_str());
    return 3;
  }
  if (!r.ok) return 1;
  std::printf("%s\n", r.output.c_str());
  return 0;
}
