/*
 * Sends and receives packets of video and audio as UDP datagrams, each a header followed by the
 * video bytes and then the audio bytes. Sending gathers payload from two rings into one buffer,
 * while receiving checks sender and header before it hands the payload to the rings. Both
 * directions share that buffer, so a send and a receive on one object must not overlap. Open sets
 * up the socket and optional dump files, and the owner window gets errors and select notices as
 * messages.
 */
#include "corvane/tr_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "corvane/packet_header.h"
#include "corvane/socket_error.h"
#include "payload.h"
#include "platform/codepage.h"
#include "platform/socket_select.h"

using namespace corvane;

TTRSocket::TTRSocket(HWND owner)
    : addrPtr_(&addr_),
      peerPtr_(&peer_),
      sHeaderPtr_(sHeader_),
      rHeaderPtr_(rHeader_),
      sPathPtr_(sendPath_),
      rPathPtr_(recvPath_),
      owner_(owner),
      datagram_(new char[kPacketMaxBytes]) {
  addr_.sin_family = AF_INET;
  peer_.sin_family = AF_INET;
}

TTRSocket::~TTRSocket() { Close(); }

// err is a copy, so nothing Close does to errno can change the report. The message points into
// errorText_, which must outlive its handling.
void TTRSocket::fail(int err) {
  socketErrorMessage(err, langCode_, errorText_, sizeof errorText_);
  PostMessage(owner_, WM_TRSOCKET_ERROR, reinterpret_cast<WPARAM>(this), reinterpret_cast<LPARAM>(errorText_));
  Close();
}

// Returns 1 when ready; on 0 an error has been posted and everything opened so far is closed
// again. An empty path means no dump for that direction, and an existing dump file is overwritten.
int TTRSocket::Open() {
  Close();
  sendPath_[kPathBytes - 1] = recvPath_[kPathBytes - 1] = 0;
  for (auto [path, file] : {std::pair{sendPath_, &sendDump_}, {recvPath_, &recvDump_}}) {
    if (!path[0]) continue;
    *file = std::fopen(path, "wb");
    if (!*file) {
      // Saved at once, since later library calls may change errno.
      const int err = errno;
      std::snprintf(
          errorText_, sizeof errorText_,
          langCode_ == kLangJapanese ? "ダンプファイル %s を開けません: %s" : "The dump file %s cannot be opened: %s",
          path, std::strerror(err));
      if (langCode_ == kLangJapanese) {
        // The text goes out as CP932 like every other text of the library.
        const std::string t = vy::utf8ToCp932(errorText_);
        std::snprintf(errorText_, sizeof errorText_, "%s", t.c_str());
      }
      PostMessage(owner_, WM_TRSOCKET_ERROR, reinterpret_cast<WPARAM>(this), reinterpret_cast<LPARAM>(errorText_));
      Close();
      return 0;
    }
  }

  socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (socket_ < 0) return fail(errno), 0;
  addr_.sin_family = AF_INET;
  const int sndbuf = 32768;
  // With port 0 in addr_ the system picks a free port. getsockname below writes it back, so a
  // later Open asks for that same port unless addr_ is changed.
  if (::bind(socket_, reinterpret_cast<sockaddr*>(&addr_), sizeof addr_) != 0 ||
      ::setsockopt(socket_, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf) != 0)
    return fail(errno), 0;
  if (owner_ && !vy::asyncSelect(socket_, owner_, WM_TRSOCKET_SELECT, reinterpret_cast<WPARAM>(this)))
    return fail(ENOBUFS), 0;
  socklen_t len = sizeof addr_;
  if (::getsockname(socket_, reinterpret_cast<sockaddr*>(&addr_), &len) != 0) return fail(errno), 0;
  localPort_ = ntohs(addr_.sin_port);
  const int fl = ::fcntl(socket_, F_GETFL);
  // A full send buffer now makes sendto return at once instead of holding up the caller.
  if (fl < 0 || ::fcntl(socket_, F_SETFL, fl | O_NONBLOCK) != 0) return fail(errno), 0;
  return 1;
}

void TTRSocket::Close() {
  if (socket_ >= 0) {
    vy::asyncSelectCancel(socket_);
    ::close(socket_);
    socket_ = -1;
    // A notice queued before the cancel would otherwise reach the owner for a socket that is gone.
    if (owner_) owner_->removeMessages(WM_TRSOCKET_SELECT, WM_TRSOCKET_SELECT, reinterpret_cast<WPARAM>(this));
  }
  // Outside the socket check, because Open can fail after opening a dump file but before there is
  // a socket.
  for (std::FILE** f : {&sendDump_, &recvDump_}) {
    if (*f) std::fclose(*f);
    *f = nullptr;
  }
}

// Sizes are taken first and the bytes afterwards, so this must be the only reader of both rings; a
// writer adding data in between does no harm. With 1000 video and 200 audio bytes, the audio
// starts 1000 bytes after the header and total is the header plus 1200.
int TTRSocket::sendPacket(TRingBuffer* video, TRingBuffer* audio, bool consume, int* videoBytes, int* audioBytes) {
  const PacketSizes s =
      packetPayloadSizes(video ? video->getDataSize() : 0, videoLimit_, audio ? audio->getDataSize() : 0, audioUnit_);
  char* pkt = datagram_.get();
  // The boundary value has to come from the video ring's look at exactly these bytes, as it goes
  // into the header's user word.
  const int boundary = takePayload(video, pkt + kPacketHeaderBytes, s.video, consume);
  takePayload(audio, pkt + kPacketHeaderBytes + s.video, s.audio, consume);
  const int total = kPacketHeaderBytes + s.video + s.audio;

  PacketHeader h;
  h.serial = static_cast<std::uint16_t>(sendSerial_);
  h.videoLen = static_cast<std::int16_t>(s.video);
  h.audioField = packetAudioField(sendKind_, s.audio, 4);
  h.total = static_cast<std::int16_t>(total);
  std::uint32_t tmpl;
  // The user word is read from sHeader_ before writePacketHeader overwrites that header.
  std::memcpy(&tmpl, sHeader_ + 12, 4);
  h.user = packetUserWord(tmpl, boundary);
  writePacketHeader(h, sHeader_);
  std::memcpy(pkt, sHeader_, kPacketHeaderBytes);

  if (socket_ >= 0)
    ::sendto(socket_, pkt, static_cast<std::size_t>(total), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&peer_),
             sizeof peer_);
  // The serial advances and the dump is written even when there is no socket or sendto fails, so a
  // gap in the serials shows the receiver a lost packet.
  sendSerial_ = nextPacketSerial(sendSerial_);
  if (sendDump_) {
    std::fwrite(pkt, 1, static_cast<std::size_t>(total), sendDump_);
    std::fflush(sendDump_);
  }
  if (videoBytes) *videoBytes = s.video;
  if (audioBytes) *audioBytes = s.audio;
  return total;
}

void TTRSocket::Send(TRingBuffer* video, TRingBuffer* audio) { sendPacket(video, audio, true, nullptr, nullptr); }

// Leaves the bytes in the rings and reports how many were sent. The caller must skip them, or the
// next call sends them again.
void TTRSocket::Send(TRingBuffer* video, TRingBuffer* audio, int* videoBytes, int* audioBytes) {
  sendPacket(video, audio, false, videoBytes, audioBytes);
}

// Returns 1 and sets *len only for a datagram that counts. An empty one gives 0, just like no data
// or an error.
int TTRSocket::receive(int* len) {
  if (socket_ < 0) return 0;
  sockaddr_in from{};
  socklen_t fromLen = sizeof from;
  const ssize_t n =
      ::recvfrom(socket_, datagram_.get(), kPacketMaxBytes, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLen);
  // Done before any check, so that a datagram ignored below does not stop further notices.
  vy::asyncSelectRearm(socket_);
  if (n <= 0) return 0;
  // Only the peer's datagrams count once a peer is set.
  if (peer_.sin_addr.s_addr != 0 &&
      (fromLen < sizeof from || from.sin_family != AF_INET || from.sin_addr.s_addr != peer_.sin_addr.s_addr))
    return 0;
  // Address and port are tested separately: a peer with only its address set is accepted from any
  // port.
  if (peer_.sin_port != 0 && from.sin_port != peer_.sin_port) return 0;
  *len = static_cast<int>(n);
  return 1;
}

// The recv fields, dump and rHeader_ change only after the header parses, so a bad packet leaves
// the previous values in place.
int TTRSocket::receivePacket(int reading, PacketInfo* p) {
  int n = 0;
  if (!receive(&n) ||
      !parsePacketHeader(reinterpret_cast<unsigned char*>(datagram_.get()), n, static_cast<AudioField>(reading), p))
    return 0;
  recvSerial_ = p->serial;
  recvKind_ = p->audioKind;
  recvTotal_ = p->total;
  if (recvDump_) {
    std::fwrite(datagram_.get(), 1, static_cast<std::size_t>(p->total), recvDump_);
    std::fflush(recvDump_);
  }
  std::memcpy(rHeader_, datagram_.get(), kPacketHeaderBytes);
  return 1;
}

// Passing the length as minFree makes each ring take its part whole or not at all. With 999 bytes
// free, 1000 video bytes are dropped while the audio may still go in, and the result is 1 all the
// same.
int TTRSocket::Recv(TRingBuffer* video, TRingBuffer* audio) {
  PacketInfo p;
  if (!receivePacket(static_cast<int>(AudioField::KindAndLength), &p)) return 0;
  const char* payload = datagram_.get() + kPacketHeaderBytes;
  givePayload(video, payload, p.videoLen, p.videoLen);
  givePayload(audio, payload + p.videoLen, p.audioLen, p.audioLen);
  return 1;
}

int TTRSocket::RecvTDM(TRingBuffer* ring1, TRingBuffer* audio, TRingBuffer* ring3, int selector) {
  PacketInfo p;
  if (!receivePacket(static_cast<int>(AudioField::TimeDivision), &p)) return 0;
  const char* payload = datagram_.get() + kPacketHeaderBytes;
  // The top four bits are compared in place, not shifted down: selector 0x20000000 sends user word
  // 0x2000ABCD to ring3, while a selector of 2 could never match.
  TRingBuffer* videoRing = (p.header.user & 0xF0000000u) == static_cast<std::uint32_t>(selector) ? ring3 : ring1;
  givePayload(videoRing, payload, p.videoLen, p.videoLen);
  givePayload(audio, payload + p.videoLen, p.audioLen, p.audioLen);
  return 1;
}

TTRSocket* TTRSocketCreate(HWND owner) { return new (std::nothrow) TTRSocket(owner); }
void TTRSocketDestroy(TTRSocket* s) { delete s; }
