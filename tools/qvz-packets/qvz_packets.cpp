// qvz-packets: sends a movie as the packet stream over UDP, receives one into
// a dump file, and replays a dump through the packet file reader.
//
//   qvz-packets send --to HOST:PORT [--dump FILE] MOVIE.qvz
//   qvz-packets receive --port PORT --dump FILE [--idle SECONDS] [--bind ADDRESS]
//   qvz-packets replay FILE
//
// send paces the movie at its own speed: every 20 ms one audio frame and the
// pictures that are due go out (a picture larger than the video limit is
// carried by several packets).  receive prints one line per packet and ends
// when no packet came for --idle seconds (5) after the first; port 0 takes
// any free port and says which; --bind takes datagrams on one local address
// only (any by default).  replay prints one line per packet: serial,
// V, A, kind and the time in ms since the first.
#include <arpa/inet.h>
#include <netdb.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "boxwell/mp4_read.h"
#include "corvane/file_read.h"
#include "corvane/packet_header.h"
#include "corvane/tcp_command.h"
#include "corvane/tr_socket.h"
#include "platform/message.h"
#include "platform/thread.h"

namespace {

constexpr int kTickMs = 20;
constexpr int kVideoLimit = 4096;

volatile std::sig_atomic_t gStop = 0;
void onSignal(int) { gStop = 1; }

int usage() {
  std::fprintf(stderr,
               "usage: qvz-packets send --to HOST:PORT [--dump FILE] MOVIE.qvz\n"
               "       qvz-packets receive --port PORT --dump FILE [--idle SECONDS] [--bind ADDRESS]\n"
               "       qvz-packets replay FILE\n");
  return 2;
}

int fail(const std::string& msg) {
  std::fprintf(stderr, "qvz-packets: %s\n", msg.c_str());
  return 1;
}

using RingPtr = std::unique_ptr<TRingBuffer, void (*)(TRingBuffer*)>;
RingPtr ring(int size) { return RingPtr(TRingBufferCreate(size), TRingBufferDestroy); }

// One coded picture of the movie and when it is due.
struct Picture {
  std::vector<char> bytes;
  int type;  // 0 I, 1 P
  unsigned ms;
};

// The pictures of a GetVideoBuf read, split at VOP start codes; bytes before
// the first (the stream headers) go with it.
void splitPictures(const char* buf, int n, std::deque<Picture>& out) {
  std::vector<int> starts;
  for (int i = 0; i + 4 < n; ++i)
    if (buf[i] == 0 && buf[i + 1] == 0 && buf[i + 2] == 1 && static_cast<unsigned char>(buf[i + 3]) == 0xB6)
      starts.push_back(i);
  if (starts.empty()) starts.push_back(0);
  for (std::size_t k = 0; k < starts.size(); ++k) {
    const int from = k == 0 ? 0 : starts[k];
    const int to = k + 1 < starts.size() ? starts[k + 1] : n;
    const int type = starts[k] + 4 < n ? (static_cast<unsigned char>(buf[starts[k] + 4]) >> 6) & 1 : 0;
    out.push_back({std::vector<char>(buf + from, buf + to), type, 0});
  }
}

bool resolve(const std::string& to, sockaddr_in* addr) {
  corvane::CommandUrl u;
  if (!corvane::parseCommandUrl(to.c_str(), 0, &u)) return false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(u.host.c_str(), nullptr, &hints, &res) != 0 || !res) return false;
  *addr = *reinterpret_cast<sockaddr_in*>(res->ai_addr);
  addr->sin_port = htons(static_cast<std::uint16_t>(u.port));
  ::freeaddrinfo(res);
  return true;
}

int sendMovie(const std::string& to, const std::string& dump, const std::string& movie) {
  FMP4Read r(nullptr);
  if (r.ReadFileOpen(movie.c_str()) != 0) return fail("cannot open " + movie);
  r.SearchUUID();
  if (r.SearchMOOV() != 1 || r.ReadMOOV() != 0) return fail(movie + " is not a movie that can be read");
  const int tracks = r.GetWriteTrak();
  const bool haveVideo = tracks & 2, haveAudio = tracks & 1;

  std::vector<unsigned> deltas(haveVideo ? r.GetVideoSttsSampleCount() : 0);
  if (!deltas.empty()) r.GetVideoSttsSampleDelta(deltas.data());
  const int maxPicture = haveVideo ? std::max(1, r.GetMaxVideoBufferSize()) : 1;
  const int frameSize = haveAudio ? std::max(1, r.GetAudioFrameSize()) : 1;
  const int mode = r.GetAudioMode();

  vy::MessageWindow win;
  TTRSocket sock(&win);
  if (!resolve(to, sock.GetPeerAddr())) return fail("cannot resolve " + to + " (HOST:PORT)");
  if (dump.size() >= TTRSocket::kPathBytes) return fail("the dump path is too long");
  std::snprintf(sock.GetSSp(), TTRSocket::kPathBytes, "%s", dump.c_str());
  std::string error;
  win.setHandler([&](UINT msg, WPARAM, LPARAM l) -> LRESULT {
    if (msg == WM_TRSOCKET_ERROR) error = reinterpret_cast<const char*>(l);
    return 0;
  });
  sock.SetLangCode(0x409);
  if (!sock.Open()) {
    win.pump();
    return fail(error.empty() ? "cannot open the socket" : error);
  }
  sock.SetVideoPacketBytes(kVideoLimit);
  sock.SetAudioPacketBytes(1);  // one whole audio frame per packet, whatever its rate
  sock.SetSAFlag(mode >= 0 && mode <= 3 ? 1 : 2);

  auto video = ring(1 << 21), audio = ring(1 << 16);
  std::vector<char> buf(static_cast<std::size_t>(std::max(maxPicture, frameSize)));
  std::deque<Picture> pictures;
  std::size_t next = 0;  // pictures timed so far
  unsigned long long videoTicks = 0;
  bool videoEnded = !haveVideo, audioEnded = !haveAudio;
  int packets = 0;
  const DWORD start = vy::GetTickCount();
  for (unsigned tick = 0; !gStop; ++tick) {
    const unsigned now = tick * kTickMs;
    // Pictures due by now go into the video ring, each marked as a frame start.
    for (;;) {
      if (pictures.empty() && !videoEnded) {
        const int n = r.GetVideoBuf(buf.data(), maxPicture);
        if (n <= 0) {
          videoEnded = true;
        } else {
          const std::size_t before = pictures.size();
          splitPictures(buf.data(), n, pictures);
          for (std::size_t k = before; k < pictures.size(); ++k, ++next) {
            pictures[k].ms = static_cast<unsigned>(videoTicks / 90);
            videoTicks += next < deltas.size() ? deltas[next] : 6000;
          }
        }
      }
      if (pictures.empty() || pictures.front().ms > now) break;
      Picture& p = pictures.front();
      if (video->getFreeSize() < static_cast<int>(p.bytes.size())) break;
      video->putFrameType(p.type);
      video->put(p.bytes.data(), static_cast<int>(p.bytes.size()));
      pictures.pop_front();
    }
    if (!audioEnded) {
      const int n = r.GetAudioBuf(buf.data(), 1);
      if (n < 0)
        audioEnded = true;
      else if (n > 0 && audio->getFreeSize() >= n)
        audio->put(buf.data(), n);
    }
    do {
      sock.Send(video.get(), audio.get());
      ++packets;
    } while (video->getDataSize() > 0);
    if (videoEnded && audioEnded && pictures.empty() && audio->getDataSize() == 0) break;
    const auto left = static_cast<std::int32_t>(start + (tick + 1) * kTickMs - vy::GetTickCount());
    if (left > 0) vy::Sleep(static_cast<DWORD>(left));
  }
  sock.Close();
  std::printf("sent %d packets\n", packets);
  return 0;
}

int receive(int port, const std::string& dump, int idleSeconds, const std::string& bind) {
  if (port < 0 || port > 65535) return fail("the port must be 0..65535");
  vy::MessageWindow win;
  TTRSocket sock(&win);
  if (!bind.empty() && ::inet_pton(AF_INET, bind.c_str(), &sock.GetAddr()->sin_addr) != 1)
    return fail("not an IPv4 address: " + bind);
  sock.GetAddr()->sin_port = htons(static_cast<std::uint16_t>(port));
  if (dump.size() >= TTRSocket::kPathBytes) return fail("the dump path is too long");
  std::snprintf(sock.GetRSp(), TTRSocket::kPathBytes, "%s", dump.c_str());
  sock.SetLangCode(0x409);
  std::string error;
  int packets = 0;
  DWORD last = 0;
  win.setHandler([&](UINT msg, WPARAM, LPARAM l) -> LRESULT {
    if (msg == WM_TRSOCKET_ERROR) error = reinterpret_cast<const char*>(l);
    if (msg != WM_TRSOCKET_SELECT) return 0;
    while (sock.Recv(nullptr, nullptr)) {
      const corvane::PacketHeader h = corvane::readPacketHeader(sock.GetRHeader());
      std::printf("%u %d %d %d %d\n", h.serial, h.videoLen, h.audioField & 0x0FFF, sock.GetRAFlag(), sock.GetRTLen());
      ++packets;
      last = vy::GetTickCount();
    }
    std::fflush(stdout);
    return 0;
  });
  if (!sock.Open()) {
    win.pump();
    return fail(error.empty() ? "cannot open the socket" : error);
  }
  std::printf("listening on port %d\n", sock.GetLocalPort());
  std::fflush(stdout);
  win.pumpUntil([&] { return gStop || (packets > 0 && vy::GetTickCount() - last > DWORD(idleSeconds) * 1000); },
                INFINITE);
  sock.Close();
  std::fprintf(stderr, "received %d packets\n", packets);
  return 0;
}

int replay(const std::string& path) {
  vy::MessageWindow win;
  TFileRead reader(&win);
  if (!reader.Open(path.c_str())) return fail("cannot open " + path);
  bool ended = false;
  bool first = true;
  int packets = 0;
  DWORD t0 = 0;
  win.setHandler([&](UINT msg, WPARAM, LPARAM) -> LRESULT {
    if (msg == WM_FILEREAD_END) ended = true;
    if (msg != WM_FILEREAD_PACKET) return 0;
    const DWORD now = vy::GetTickCount();
    if (first) t0 = now, first = false;
    std::printf("%d %d %d %d %u\n", reader.GetSerial(), reader.GetVLen(), reader.GetALen(), reader.GetAFlag(),
                now - t0);
    reader.Recv(nullptr, nullptr);
    ++packets;
    return 0;
  });
  reader.Resume();
  win.pumpUntil([&] { return ended || gStop; }, INFINITE);
  reader.Close();
  std::fflush(stdout);
  if (packets == 0 && !gStop) return fail(path + " holds no packets");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  const std::string cmd = argv[1];
  std::string to, dump, file, bind;
  int port = -1, idle = 5;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--to" || a == "--dump" || a == "--port" || a == "--idle" || a == "--bind") {
      const char* v = value();
      if (!v) return usage();
      if (a == "--to")
        to = v;
      else if (a == "--dump")
        dump = v;
      else if (a == "--port")
        port = std::atoi(v);
      else if (a == "--bind")
        bind = v;
      else
        idle = std::max(1, std::atoi(v));
    } else if (!a.empty() && a[0] == '-') {
      return usage();
    } else if (file.empty()) {
      file = a;
    } else {
      return usage();
    }
  }
  if (cmd == "send" && !to.empty() && !file.empty()) return sendMovie(to, dump, file);
  if (cmd == "receive" && port >= 0 && !dump.empty() && file.empty()) return receive(port, dump, idle, bind);
  if (cmd == "replay" && !file.empty() && to.empty() && dump.empty()) return replay(file);
  return usage();
}
