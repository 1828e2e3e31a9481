// TListen and TConnect over loopback against a Python peer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "corvane/tcp_command.h"
#include "peer_process.h"
#include "platform/message.h"

using namespace packet_test;

namespace {

// Bounds a wait that would otherwise hang a failing test; it is not an expected duration.
constexpr DWORD kHangGuardMs = 10000;

// A loopback port nothing listens on right now.
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, which asks the system to pick a free one; getsockname then reads back its
  // choice.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Two lower-case digits per byte, the form in which the peer prints the record it got back.
std::string hex(const unsigned char* p, std::size_t n) {
  std::string s;
  char b[3];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

// Records each message before passing it to onMsg. The callback is set later by the tests, because
// it needs the listener or connector, which in turn needs this window.
struct Owner {
  std::vector<UINT> msgs;
  std::string error;
  std::function<void(UINT)> onMsg;
  // Declared last, so the members its handler uses are constructed before the window and destroyed
  // after it.
  vy::MessageWindow win{[this](UINT msg, WPARAM, LPARAM l) -> LRESULT {
    msgs.push_back(msg);
    // The text is copied while the message is being handled, so the tests can compare it later
    // without relying on the sender's pointer.
    if (msg == WM_LISTEN_ERROR || msg == WM_CONNECT_ERROR) error = reinterpret_cast<const char*>(l);
    if (onMsg) onMsg(msg);
    return 0;
  }};
  int count(UINT m) const { return static_cast<int>(std::count(msgs.begin(), msgs.end(), m)); }
};

// Whatever stands before "://" is dropped, and the path loses its leading slash. The default of
// 4000 applies only when there is no colon after the host: "h:" is refused rather than given the
// default.
TEST(CommandUrl, Table) {
  struct Case {
    const char* url;
    bool ok;
    const char* host;
    int port;
    const char* path;
  };
  const Case cases[] = {
      {"tcp://127.0.0.1:5001/movies/a.qvz", true, "127.0.0.1", 5001, "movies/a.qvz"},
      {"localhost:6000", true, "localhost", 6000, ""},
      {"example.host/path/x", true, "example.host", 4000, "path/x"},
      {"example.host", true, "example.host", 4000, ""},
      {"http://h:1", true, "h", 1, ""},
      {"h:65535/", true, "h", 65535, ""},
      {"h:0", false, "", 0, ""},
      {"h:65536", false, "", 0, ""},
      {"h:99999999999", false, "", 0, ""},
      {"h:12a", false, "", 0, ""},
      {"h:", false, "", 0, ""},
      {"://:80", false, "", 0, ""},
      {"", false, "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    corvane::CommandUrl u;
    ASSERT_EQ(corvane::parseCommandUrl(c.url, 4000, &u), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(u.host, c.host);
    EXPECT_EQ(u.port, c.port);
    EXPECT_EQ(u.path, c.path);
  }
  corvane::CommandUrl u;
  // A default of 0 counts as no default, so a URL without a port fails.
  EXPECT_FALSE(corvane::parseCommandUrl("h", 0, &u));  // no port anywhere
}

TEST(TcpCommand, ListenerReassemblesARecordSplitByTheNetwork) {
  const int port = freePort();
  Owner o;
  std::unique_ptr<TListen> l(TListenCreate(&o.win));
  int records = 0, closedSeen = 0;
  TSCommand got{};
  o.onMsg = [&](UINT msg) {
    if (msg != WM_LISTEN_SELECT) return;
    // RecvCommand is true only once a whole 208-byte record is there. A false result before the
    // first record means that only a piece has arrived; after it, the test counts it as the peer's
    // closing.
    if (l->RecvCommand(&got)) {
      ++records;
      EXPECT_EQ(l->SendCommand(&got), 1);  // echoed back whole
    } else if (records == 1) {
      ++closedSeen;
    }
  };
  l->SetPort(port);
  l->Resume();
  PeerProcess peer("tcp-split " + std::to_string(port));
  ASSERT_TRUE(o.win.pumpUntil([&] { return records == 1; }, kHangGuardMs));
  EXPECT_EQ(o.count(WM_LISTEN_ACCEPTED), 1);
  EXPECT_STREQ(l->GetPeerAddr(), "127.0.0.1");
  EXPECT_EQ(ntohs(l->GetAddr_In()->sin_port), port);
  const auto want = bytes(208, 9);
  EXPECT_EQ(std::memcmp(got.bytes, want.data(), 208), 0);
  // The line must be read before wait, which discards the output that is left.
  EXPECT_EQ(peer.line(), hex(reinterpret_cast<const unsigned char*>(want.data()), 208));
  EXPECT_EQ(peer.wait(), 0);
  // The peer closed: one last notice, RecvCommand says 0, and no more come.
  ASSERT_TRUE(o.win.pumpUntil([&] { return closedSeen >= 1; }, kHangGuardMs));
  // The condition is never true, so this pumps for the full 50 ms and gives surplus notices time
  // to show up.
  o.win.pumpUntil([] { return false; }, 50);
  EXPECT_LE(closedSeen, 2);  // the 100-byte piece may also have given one
  EXPECT_EQ(o.count(WM_LISTEN_ERROR), 0);
  l->Close();
}

TEST(TcpCommand, ConnectorByAddressAndByName) {
  for (std::string host : {"tcp://127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    PeerProcess peer("tcp-server");
    // The peer prints its port first, and reading that line blocks until it does, so the connector
    // has a real port to use.
    const std::string port = peer.line();
    ASSERT_FALSE(port.empty());
    Owner o;
    std::unique_ptr<TConnect> c(TConnectCreate(&o.win));
    int records = 0, ends = 0;
    TSCommand got{};
    o.onMsg = [&](UINT msg) {
      if (msg != WM_CONNECT_SELECT) return;
      // The first success is the record, and a failure after it is the end of the connection.
      // Failures before any record are ignored, as they may be partial data.
      if (c->RecvCommand(&got))
        ++records;
      else if (records)
        ++ends;
    };
    // GetURL hands out a writable buffer, which has to be filled before Resume; 256 bounds the
    // write.
    std::snprintf(c->GetURL(), 256, "%s:%s/some/path", host.c_str(), port.c_str());
    c->SetPort(1);  // the URL's port wins
    c->Resume();
    ASSERT_TRUE(o.win.pumpUntil([&] { return ends > 0; }, kHangGuardMs)) << o.error;
    EXPECT_EQ(o.count(WM_CONNECT_DONE), 1);
    EXPECT_EQ(records, 1);
    const auto want = bytes(208, 11);
    EXPECT_EQ(std::memcmp(got.bytes, want.data(), 208), 0);
    // The name must resolve to the same loopback address that the numeric form gives.
    EXPECT_EQ(c->GetAddr_In()->sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(peer.wait(), 0);
    c->Close();
  }
}

TEST(TcpCommand, FailuresAreReportedWithText) {
  struct Case {
    const char* url;
    const char* text;
  };
  const int closedPort = freePort();
  // A named string, because the table keeps only a pointer to its characters.
  const std::string refused = "127.0.0.1:" + std::to_string(closedPort);
  // Three different stages fail: the connection itself, the port range, as 70000 is above 65535,
  // and the host, as 300 cannot be part of an IPv4 address.
  const Case cases[] = {
      {refused.c_str(), "The connection was refused."},
      {"127.0.0.1:70000", "An argument is not valid."},
      {"300.1.1.1:80", "The host name was not found, or another network error occurred."},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.url);
    Owner o;
    TConnect c(&o.win);
    // Fixes the language of the messages, since the expected texts are English.
    c.SetLangCode(0x409);
    std::snprintf(c.GetURL(), 256, "%s", k.url);
    c.Resume();
    ASSERT_TRUE(o.win.pumpUntil([&] { return o.count(WM_CONNECT_ERROR) == 1; }, kHangGuardMs));
    EXPECT_EQ(o.error, k.text);
    c.Close();
  }
  Owner o;
  TListen l(&o.win);
  // Port 0 has to be reported as an error here, not taken as a request for a port chosen by the
  // system.
  l.SetPort(0);
  l.Resume();
  ASSERT_TRUE(o.win.pumpUntil([&] { return o.count(WM_LISTEN_ERROR) == 1; }, kHangGuardMs));
  l.Close();
}

TEST(TcpCommand, CloseDuringAcceptReturnsPromptlyWithoutAnError) {
  Owner o;
  TListen l(&o.win);
  l.SetPort(freePort());
  l.Resume();
  o.win.pumpUntil([] { return false; }, 100);  // let it reach accept
  const auto start = std::chrono::steady_clock::now();
  l.Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  // Delivers anything still queued, so that the empty list below also proves that Close left no
  // notice behind.
  o.win.pump();
  EXPECT_TRUE(o.msgs.empty());
  EXPECT_EQ(l.GetSocketHandle(), -1);
  l.Close();  // twice is harmless
  TConnect never(&o.win);
  never.Close();  // never resumed
}

}  // namespace
