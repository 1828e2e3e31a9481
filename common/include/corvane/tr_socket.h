// TTRSocket: sends and receives the packet stream (packet_header.h) as UDP
// datagrams, one packet per datagram, between two rings on each side, and can
// record every packet sent or received in a dump file (packets back to back).
//
// Receiving is driven by the owner window: WM_TRSOCKET_SELECT tells it that a
// datagram is waiting, and it then calls Recv or RecvTDM (each receive
// re-arms the notice).  All calls run on the owner window's thread.
//
// Addresses are IPv4.  The local address (GetAddr) is any address and any
// port unless the caller fills it in before Open; once the peer address
// (GetPeerAddr) is set, datagrams from any other address are dropped (and,
// when the peer's port is set, from any other port).
#pragma once

#include <netinet/in.h>

#include <cstdio>
#include <memory>

#include "corvane/ring_buffer.h"
#include "platform/message.h"

constexpr UINT WM_TRSOCKET_ERROR = WM_USER + 140;   // 0x48C: opening failed, lParam the error text
constexpr UINT WM_TRSOCKET_SELECT = WM_USER + 141;  // 0x48D: a datagram is waiting

namespace corvane {
struct PacketInfo;
}

class TTRSocket {
public:
  explicit TTRSocket(HWND owner);
  ~TTRSocket();
  TTRSocket(const TTRSocket&) = delete;
  TTRSocket& operator=(const TTRSocket&) = delete;

  // Opens the dump files whose paths are set and the socket.  1 ready; 0
  // failed, with WM_TRSOCKET_ERROR posted and nothing left open.
  int Open();
  // Closes the socket and both dump files; queued notices are dropped.
  void Close();

  // Sends one packet and consumes its payloads from the rings.
  void Send(TRingBuffer* video, TRingBuffer* audio);
  // Sends one packet but only looks at the rings; reports what it sent so the
  // caller can consume it.
  void Send(TRingBuffer* video, TRingBuffer* audio, int* videoBytes, int* audioBytes);
  // Receives one datagram: 1 when it was a valid packet (its payloads put in
  // the rings that have room), else 0.
  int Recv(TRingBuffer* video, TRingBuffer* audio);
  // Time-division form: the audio field is a signed length without kind and
  // the video goes to ring3 when the user word's bits 28-31 equal selector
  // (given in place, e.g. 0x10000000), else to ring1.
  int RecvTDM(TRingBuffer* ring1, TRingBuffer* audio, TRingBuffer* ring3, int selector);

  void SetVideoPacketBytes(int n) { videoLimit_ = n; }
  void SetAudioPacketBytes(int n) { audioUnit_ = n; }
  void SetSAFlag(int kind) { sendKind_ = kind; }
  void SetSSerial(int serial) { sendSerial_ = serial; }
  void SetLangCode(int code) { langCode_ = code; }
  int GetSSerial() const { return sendSerial_; }
  int GetRSerial() const { return recvSerial_; }
  int GetRAFlag() const { return recvKind_; }
  int GetRTLen() const { return recvTotal_; }
  int GetSocketHandle() const { return socket_; }
  // The local port after Open.
  int GetLocalPort() const { return localPort_; }

  sockaddr_in* GetAddr() { return addrPtr_; }
  sockaddr_in* GetPeerAddr() { return peerPtr_; }
  unsigned char* GetSHeader() { return sHeaderPtr_; }
  unsigned char* GetRHeader() { return rHeaderPtr_; }
  // The dump paths (256 bytes each, empty for no dump); set before Open.
  char* GetSSp() { return sPathPtr_; }
  char* GetRSp() { return rPathPtr_; }

  static constexpr int kPathBytes = 256;

private:
  int receive(int* len);
  // Receives a datagram and checks it (reading is a corvane::AudioField).
  int receivePacket(int reading, corvane::PacketInfo* p);
  void fail(int err);
  int sendPacket(TRingBuffer* video, TRingBuffer* audio, bool consume, int* videoBytes, int* audioBytes);

  char sendPath_[kPathBytes] = {};
  char recvPath_[kPathBytes] = {};
  std::FILE* sendDump_ = nullptr;
  std::FILE* recvDump_ = nullptr;
  sockaddr_in* addrPtr_;
  sockaddr_in* peerPtr_;
  unsigned char* sHeaderPtr_;
  unsigned char* rHeaderPtr_;
  int videoLimit_ = 0;
  int audioUnit_ = 0;
  int localPort_ = 0;
  int sendSerial_ = 0;
  int recvSerial_ = 0;
  int recvTotal_ = 0;
  int langCode_ = 0x411;
  int sendKind_ = 0;
  int recvKind_ = 0;
  char* sPathPtr_;
  char* rPathPtr_;
  int socket_ = -1;
  sockaddr_in addr_{};
  sockaddr_in peer_{};
  HWND owner_;
  unsigned char sHeader_[16] = {};
  unsigned char rHeader_[16] = {};
  char errorText_[256] = {};
  std::unique_ptr<char[]> datagram_;  // the packet being sent or received
};

TTRSocket* TTRSocketCreate(HWND owner);
// Frees the object; closes the socket and files if the caller has not.
void TTRSocketDestroy(TTRSocket* s);
