// TTRSocket over loopback: pairs of our own sockets and a Python peer.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "corvane/tr_socket.h"
#include "peer_process.h"
#include "platform/message.h"
#include "platform/codepage.h"
#include "platform/tempfile.h"

using namespace packet_test;

namespace {

using RingPtr = std::unique_ptr<TRingBuffer, void (*)(TRingBuffer*)>;
RingPtr ring(int size) { return RingPtr(TRingBufferCreate(size), TRingBufferDestroy); }
// Longest time pumpUntil may wait for its condition. A passing test leaves as soon as the
// condition holds, so this value only bounds a failing run.
constexpr DWORD kHangGuardMs = 10000;

// The const_cast is there because put takes a plain char pointer. A put stores only what fits, so
// the ring needs room for the whole vector or its tail is lost.
void fill(TRingBuffer* r, const std::vector<char>& v) {
  r->put(const_cast<char*>(v.data()), static_cast<int>(v.size()));
}

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  return a;
}

// A socket bound to 127.0.0.1 whose owner window hands each notice to onSelect.
struct Endpoint {
  std::function<void(TTRSocket*)> onSelect;
  std::string error;
  // Members are built in declaration order and destroyed in reverse, so the window must stay above
  // the socket that is handed its address. The lambda holds this, so an Endpoint has to stay at
  // one address for its whole life.
  vy::MessageWindow win{[this](UINT msg, WPARAM, LPARAM l) -> LRESULT {
    if (msg == WM_TRSOCKET_SELECT && onSelect) onSelect(sock.get());
    // The text is copied into a std::string here, so the pointer in the message only has to stay
    // valid while the handler runs.
    if (msg == WM_TRSOCKET_ERROR) error = reinterpret_cast<const char*>(l);
    return 0;
  }};
  std::unique_ptr<TTRSocket> sock{TTRSocketCreate(&win)};

  // Port 0 lets the system pick a free port, which GetLocalPort then reports. Dump paths must be
  // set before this call, because Open is what fails when a dump file cannot be made.
  bool open(int port = 0) {
    *sock->GetAddr() = loopback(port);
    return sock->Open() == 1;
  }
  // The other endpoint must be open already, since its port is not known before that.
  void sendTo(const Endpoint& other) { *sock->GetPeerAddr() = loopback(other.sock->GetLocalPort()); }
};

TEST(UdpTransport, LoopbackPairCarriesPayloadsHeadersAndDumps) {
  const std::string dir = vy::makeTempFolder("udp-test-");
  Endpoint a, b;
  std::snprintf(a.sock->GetSSp(), TTRSocket::kPathBytes, "%s/sent.dump", dir.c_str());
  std::snprintf(b.sock->GetRSp(), TTRSocket::kPathBytes, "%s/received.dump", dir.c_str());
  ASSERT_TRUE(a.open());
  ASSERT_TRUE(b.open());
  a.sendTo(b);
  b.sendTo(a);

  auto v = ring(100000), au = ring(1000);
  const auto video = bytes(2500, 1), audio = bytes(40, 2);
  // The mark is put before the bytes so that it sits at the first byte of the frame.
  v->putFrameType(1);
  fill(v.get(), video);
  fill(au.get(), audio);
  a.sock->SetVideoPacketBytes(1000);
  a.sock->SetAudioPacketBytes(12);
  a.sock->SetSAFlag(1);
  // The largest 16-bit serial is chosen to test the wrap: the serials go 65535, 1, 2, and 0 is
  // left out.
  a.sock->SetSSerial(65535);

  // The looking form sends but leaves the rings as they are.
  int vb = -1, ab = -1;
  a.sock->Send(v.get(), au.get(), &vb, &ab);
  EXPECT_EQ(vb, 1000);
  // Audio is taken in whole units of the set packet size: 40 bytes hold three units of 12, which
  // gives 36 and leaves 4 behind.
  EXPECT_EQ(ab, 36);
  EXPECT_EQ(v->getDataSize(), 2500);
  v->skip(vb);
  au->skip(ab);
  // The two-argument form consumes what it sends. The 1500 video bytes left go as 1000 and then
  // 500, and the 4 audio bytes stay because they do not fill a unit of 12.
  a.sock->Send(v.get(), au.get());
  a.sock->Send(v.get(), au.get());
  EXPECT_EQ(v->getDataSize(), 0);
  EXPECT_EQ(au->getDataSize(), 4);
  EXPECT_EQ(a.sock->GetSSerial(), 3);  // 65535, 1, 2 sent
  // 12 audio bytes of kind 1.
  EXPECT_EQ(a.sock->GetSHeader()[8] | a.sock->GetSHeader()[9] << 8, 0x1000 | 0);

  auto rv = ring(100000), ra = ring(1000);
  std::vector<int> serials, totals;
  b.onSelect = [&](TTRSocket* s) {
    if (s->Recv(rv.get(), ra.get())) {
      serials.push_back(s->GetRSerial());
      totals.push_back(s->GetRTLen());
    }
  };
  ASSERT_TRUE(b.win.pumpUntil([&] { return serials.size() == 3; }, kHangGuardMs));
  // The received serial is read as a signed 16-bit number, so 65535 comes out as -1.
  EXPECT_EQ(serials, (std::vector<int>{-1, 1, 2}));
  EXPECT_EQ(totals, (std::vector<int>{16 + 1000 + 36, 16 + 1000, 16 + 500}));
  EXPECT_EQ(b.sock->GetRAFlag(), 1);
  EXPECT_EQ(drain(rv.get()), video);
  EXPECT_EQ(drain(ra.get()), std::vector<char>(audio.begin(), audio.begin() + 36));
  const unsigned char* rh = b.sock->GetRHeader();
  EXPECT_EQ(rh[0] | rh[1] << 8, 0x1D3);
  a.sock->Close();
  b.sock->Close();
  const auto sent = readFile(dir + "/sent.dump"), got = readFile(dir + "/received.dump");
  // A dump holds whole datagrams, headers included: 48 header bytes, 2500 of video and 36 of audio
  // make 2584.
  EXPECT_EQ(sent.size(), 3u * 16 + 2500 + 36);
  EXPECT_EQ(sent, got);
  vy::removeTree(dir);
}

TEST(UdpTransport, AudioFieldOfTwelveBytesOfKindOne) {
  Endpoint a;
  auto au = ring(100);
  fill(au.get(), bytes(12, 1));
  a.sock->SetAudioPacketBytes(12);
  a.sock->SetSAFlag(1);
  a.sock->Send(nullptr, au.get());  // no socket: only the header is made
  // The audio field is a little-endian 16-bit word with the length in the low 12 bits and the kind
  // in the top 4: 12 is 0x00C, and kind 1 adds 0x1000.
  EXPECT_EQ(a.sock->GetSHeader()[8] | a.sock->GetSHeader()[9] << 8, 0x100C);
  a.sock->SetSAFlag(0x1F);  // the kind keeps to its 4 bits
  fill(au.get(), bytes(12, 1));
  a.sock->Send(nullptr, au.get());
  EXPECT_EQ(a.sock->GetSHeader()[8] | a.sock->GetSHeader()[9] << 8, 0xF00C);
}

TEST(UdpTransport, PythonPeerReadsOurPacketsAndDump) {
  const std::string dir = vy::makeTempFolder("udp-test-");
  PeerProcess peer("udp-recv 3 '" + dir + "/peer.bin'");
  // The peer's first output line is its port. It must be read before anything is sent, both to
  // learn the address and to know that the peer is up.
  const int port = std::atoi(peer.line().c_str());
  ASSERT_GT(port, 0);
  Endpoint a;
  std::snprintf(a.sock->GetSSp(), TTRSocket::kPathBytes, "%s/sent.dump", dir.c_str());
  ASSERT_TRUE(a.open());
  *a.sock->GetPeerAddr() = loopback(port);
  unsigned char* sh = a.sock->GetSHeader();
  // Stored low byte first, this is 0x11223344. Each send replaces the low four bits of the top
  // byte with the ring's frame boundary value: 2 + 8 = 10 gives 0x1A where the frame starts, then
  // 2 gives 0x12.
  sh[12] = 0x44, sh[13] = 0x33, sh[14] = 0x22, sh[15] = 0x11;  // the user word template
  auto v = ring(100000), au = ring(1000);
  v->putFrameType(2);
  fill(v.get(), bytes(300, 3));
  fill(au.get(), bytes(20, 4));
  a.sock->SetVideoPacketBytes(200);
  a.sock->SetAudioPacketBytes(20);
  a.sock->SetSAFlag(3);
  a.sock->SetSSerial(41);
  for (int i = 0; i < 3; ++i) a.sock->Send(v.get(), au.get());
  // magic serial V A kind total user length
  EXPECT_EQ(peer.line(), "467 41 200 20 3 236 " + std::to_string(0x1A223344) + " 236");
  // The second packet carries the remaining 100 video bytes, 116 with its header. The third send
  // finds both rings empty and still produces a datagram of 16 header bytes.
  EXPECT_EQ(peer.line(), "467 42 100 0 3 116 " + std::to_string(0x12223344) + " 116");
  EXPECT_EQ(peer.line(), "467 43 0 0 3 16 " + std::to_string(0x12223344) + " 16");
  // The peer must have ended before its output file is compared with our dump.
  EXPECT_EQ(peer.wait(), 0);
  a.sock->Close();
  EXPECT_EQ(readFile(dir + "/peer.bin"), readFile(dir + "/sent.dump"));
  vy::removeTree(dir);
}

TEST(UdpTransport, CraftedDatagramsFromAPythonPeerAreRefused) {
  Endpoint b;
  ASSERT_TRUE(b.open());
  auto rv = ring(1000), ra = ring(1000);
  std::vector<int> serials;
  b.onSelect = [&](TTRSocket* s) {
    if (s->Recv(rv.get(), ra.get())) serials.push_back(s->GetRSerial());
  };
  PeerProcess peer("udp-send " + std::to_string(b.sock->GetLocalPort()));
  // Serial 15 is the last valid datagram, so once it arrives the bad ones sent before it have been
  // through Recv too.
  ASSERT_TRUE(b.win.pumpUntil([&] { return !serials.empty() && serials.back() == 15; }, kHangGuardMs));
  EXPECT_EQ(peer.wait(), 0);
  EXPECT_EQ(serials, (std::vector<int>{7, 8, 15}));  // valid, empty, valid-last
  // The ring sizes add up to the accepted payloads alone, so a refused datagram must leave no
  // bytes behind in either ring.
  EXPECT_EQ(rv->getDataSize(), 40 + 3);
  EXPECT_EQ(ra->getDataSize(), 12);
}

TEST(UdpTransport, DatagramsFromAThirdAddressAreDropped) {
  Endpoint a, b, c;
  ASSERT_TRUE(a.open());
  ASSERT_TRUE(b.open());
  ASSERT_TRUE(c.open());
  a.sendTo(b);
  c.sendTo(b);
  // Setting b's peer address is what makes it drop datagrams from c. In the test above no peer
  // address is set and the sender is accepted.
  b.sendTo(a);
  auto v = ring(100);
  a.sock->SetVideoPacketBytes(100);
  c.sock->SetVideoPacketBytes(100);
  c.sock->SetSSerial(500);
  fill(v.get(), bytes(10, 7));
  // c sends before a, so by the time a's packet is accepted the foreign one has already been
  // offered to Recv. This send also empties the shared ring for a's payload.
  c.sock->Send(v.get(), nullptr);
  fill(v.get(), bytes(10, 8));
  a.sock->Send(v.get(), nullptr);
  auto rv = ring(1000);
  int seen = 0;
  std::vector<int> accepted;
  b.onSelect = [&](TTRSocket* s) {
    ++seen;
    if (s->Recv(rv.get(), nullptr)) accepted.push_back(s->GetRSerial());
  };
  ASSERT_TRUE(b.win.pumpUntil([&] { return !accepted.empty(); }, kHangGuardMs));
  EXPECT_EQ(accepted, std::vector<int>{0});
  EXPECT_EQ(drain(rv.get()), bytes(10, 8));
  EXPECT_GE(seen, 2);
}

TEST(UdpTransport, RecvTDMRoutesVideoByTheUserWordsTopBits) {
  Endpoint a, b;
  ASSERT_TRUE(a.open());
  ASSERT_TRUE(b.open());
  a.sendTo(b);
  a.sock->SetVideoPacketBytes(100);
  a.sock->SetAudioPacketBytes(6);
  auto v = ring(100), au = ring(100);
  // The top four bits of the user word are 1 in the first packet and 0 in the second. Payloads of
  // 5 and 7 bytes tell afterwards which ring each packet went to.
  for (std::uint32_t user : {0x1F000000u, 0x0F000000u}) {
    unsigned char* sh = a.sock->GetSHeader();
    for (int i = 0; i < 4; ++i) sh[12 + i] = static_cast<unsigned char>(user >> (8 * i));
    fill(v.get(), bytes(user >> 28 ? 5 : 7, 1));
    fill(au.get(), bytes(6, 2));
    a.sock->Send(v.get(), au.get());
  }
  auto r1 = ring(100), r3 = ring(100), ra = ring(100);
  int got = 0;
  // Video whose user word matches the last argument in its top bits goes to the third ring, other
  // video to the first. Audio of both packets lands in the one audio ring, 6 + 6 bytes.
  b.onSelect = [&](TTRSocket* s) { got += s->RecvTDM(r1.get(), ra.get(), r3.get(), 0x10000000); };
  ASSERT_TRUE(b.win.pumpUntil([&] { return got == 2; }, kHangGuardMs));
  EXPECT_EQ(r3->getDataSize(), 5);
  EXPECT_EQ(r1->getDataSize(), 7);
  EXPECT_EQ(ra->getDataSize(), 12);
}

TEST(UdpTransport, VideoExactlyAsLargeAsTheRingsRoomIsTaken) {
  Endpoint a, b;
  ASSERT_TRUE(a.open());
  ASSERT_TRUE(b.open());
  a.sendTo(b);
  a.sock->SetVideoPacketBytes(100);
  auto v = ring(100);
  fill(v.get(), bytes(10, 1));
  a.sock->Send(v.get(), nullptr);
  // The room equals the payload, 10 bytes each, so a receiver that demanded one spare byte would
  // refuse the packet and the wait would time out.
  auto rv = ring(10);
  int got = 0;
  b.onSelect = [&](TTRSocket* s) { got += s->Recv(rv.get(), nullptr); };
  ASSERT_TRUE(b.win.pumpUntil([&] { return got == 1; }, kHangGuardMs));
  EXPECT_EQ(rv->getDataSize(), 10);
}

TEST(UdpTransport, OpenFailuresAreReportedWithText) {
  Endpoint a, b;
  ASSERT_TRUE(a.open());
  // A dump file that cannot be made.
  std::snprintf(b.sock->GetRSp(), TTRSocket::kPathBytes, "/nonexistent-folder/x.dump");
  b.sock->SetLangCode(0x409);
  EXPECT_FALSE(b.open());
  // The error text arrives as a window message, so it is not in b.error until the queue has been
  // pumped.
  b.win.pump();
  EXPECT_NE(b.error.find("/nonexistent-folder/x.dump"), std::string::npos) << b.error;
  EXPECT_EQ(b.sock->GetSocketHandle(), -1);
  // A port in use, in English and in Japanese.
  b.sock->GetRSp()[0] = 0;
  // The dump path has just been emptied, so this time Open gets as far as the port, which a still
  // holds.
  EXPECT_FALSE(b.open(a.sock->GetLocalPort()));
  b.win.pump();
  EXPECT_EQ(b.error, "The address is already in use.");
  b.sock->SetLangCode(0x411);
  EXPECT_FALSE(b.open(a.sock->GetLocalPort()));
  b.win.pump();
  // The Japanese text comes as code page 932 bytes and is converted before it is compared with the
  // UTF-8 literal.
  EXPECT_EQ(vy::cp932ToUtf8(b.error), "アドレスはすでに使用中です。");
}

}  // namespace
