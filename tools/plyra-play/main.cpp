// plyra-play: plays a movie headless through the player's engine (SDL's
// dummy sound driver, an in-memory picture sink) and its caption renderer
// (drawn offscreen unless a display is chosen) and prints one line per
// event with its time in milliseconds since playback started:
//
//   <ms> picture <number> <checksum>   a picture drawn (FNV-1a of its RGB32 pixels)
//   <ms> sound <bytes>                 a sound block played
//   <ms> caption "<text>"              the caption text shown (UTF-8)
//   <ms> link "<text>"                 a link became current ("" when it ended)
//   <ms> end                           the end of the movie
//
//   plyra-play [--until MS] [--pcm OUT.raw] FILE.qvz
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <QApplication>
#include <QWidget>

#include <platform/codepage.h>
#include <platform/msgbox.h>

#include "brimlet_renderer.h"
#include "plyra/headless_player.h"
#include "plyra/texts.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: plyra-play [--until MS] [--pcm OUT.raw] FILE.qvz\n");
  return 2;
}

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long until = 0;
  const char* pcmPath = nullptr;
  const char* movie = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--until") && i + 1 < argc) {
      char* end = nullptr;
      until = std::strtoul(argv[++i], &end, 10);
      if (!end || *end) return usage();
    } else if (!std::strcmp(argv[i], "--pcm") && i + 1 < argc) {
      pcmPath = argv[++i];
    } else if (argv[i][0] == '-' || movie) {
      return usage();
    } else {
      movie = argv[i];
    }
  }
  if (!movie) return usage();
  setenv("SDL_AUDIODRIVER", "dummy", 0);
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  int qtArgc = 1;
  QApplication app(qtArgc, argv);
  QWidget captionParent;  // never shown: the captions are read back as text
  plyra::SetEnglish(true);

  std::string lastBox;
  vy::setMessageBoxPresenter([&](HWND, const std::string& text, const std::string& caption, unsigned) {
    lastBox = vy::cp932ToUtf8(text);
    std::fprintf(stderr, "%s: %s\n", vy::cp932ToUtf8(caption).c_str(), lastBox.c_str());
    return IDOK;
  });

  std::FILE* pcm = nullptr;
  if (pcmPath && !(pcm = std::fopen(pcmPath, "wb"))) {
    std::fprintf(stderr, "plyra-play: cannot write %s\n", pcmPath);
    return 1;
  }
  int status = 0;
  {
    plyra::HeadlessPlayer player;
    plyra::BrimletRenderer captions(&captionParent, &player.owner());
    player.SetRenderer(&captions);
    player.SetIdle([] { QCoreApplication::processEvents(); });
    player.SetEventSink([](const plyra::PlayEvent& e) {
      switch (e.kind) {
        case plyra::PlayEvent::Picture: std::printf("%u picture %d %08x\n", e.ms, e.number, e.checksum); break;
        case plyra::PlayEvent::Sound: std::printf("%u sound %d\n", e.ms, e.bytes); break;
        case plyra::PlayEvent::Caption: std::printf("%u caption %s\n", e.ms, quoted(e.text).c_str()); break;
        case plyra::PlayEvent::Link: std::printf("%u link %s\n", e.ms, quoted(e.text).c_str()); break;
        case plyra::PlayEvent::End: std::printf("%u end\n", e.ms); break;
      }
      std::fflush(stdout);
    });
    bool pcmFailed = false;
    if (pcm)
      player.SetPcmSink([&](const char* d, int n) {
        if (std::fwrite(d, 1, static_cast<std::size_t>(n), pcm) != static_cast<std::size_t>(n)) pcmFailed = true;
      });
    std::string error;
    if (!player.Load(movie, &error) || !player.Play(&error)) {
      std::fprintf(stderr, "plyra-play: %s: %s\n", movie, error.c_str());
      status = 1;
    } else {
      const bool ended = player.Run(static_cast<std::uint32_t>(until));
      player.Stop();
      if (!ended && !until) {
        std::fprintf(stderr, "plyra-play: %s: playback stalled\n", movie);
        status = 1;
      }
    }
    if (pcmFailed) {
      std::fprintf(stderr, "plyra-play: writing %s failed\n", pcmPath);
      status = 1;
    }
  }
  if (pcm && std::fclose(pcm) != 0) status = 1;
  return status;
}
