// TListen (server side) and TConnect (client side): one TCP connection, set
// up on a thread of the object's own, over which the owner then exchanges
// fixed 208-byte command records (TSCommand) on its own thread.
//
// Both report the outcome to the owner window and then give a read notice
// (WM_LISTEN_SELECT / WM_CONNECT_SELECT) whenever data waits; RecvCommand
// re-arms it.  Records are reassembled across reads: a record the network
// delivered in pieces is returned once its last piece is in.
//
// The server listens on the loopback address unless the caller puts another
// address into GetAddr_In() before Resume; it accepts one peer.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "platform/message.h"
#include "platform/thread.h"

constexpr UINT WM_LISTEN_ERROR = WM_USER + 120;     // 0x478: lParam the error text
constexpr UINT WM_CONNECT_ERROR = WM_USER + 121;    // 0x479: lParam the error text
constexpr UINT WM_LISTEN_ACCEPTED = WM_USER + 122;  // 0x47A
constexpr UINT WM_CONNECT_DONE = WM_USER + 123;     // 0x47B
constexpr UINT WM_LISTEN_SELECT = WM_USER + 124;    // 0x47C: data to read
constexpr UINT WM_CONNECT_SELECT = WM_USER + 125;   // 0x47D: data to read

// One command record; its contents belong to the caller.
struct TSCommand {
  unsigned char bytes[208];
};
static_assert(sizeof(TSCommand) == 208);

namespace corvane {

// What a TConnect URL names: [scheme://]host[:port][/path].
struct CommandUrl {
  std::string host;
  int port = 0;      // the URL's port, or the default given
  std::string path;  // after the first '/' that follows the host
};
// False when there is no host or the port is not a number in 1..65535.
bool parseCommandUrl(const char* url, int defaultPort, CommandUrl* out);

// The part both sides share: the connected socket and the command traffic.
class CommandChannel {
public:
  // Sends the whole record; 1 when all 208 bytes went out, else 0.
  int SendCommand(TSCommand* cmd);
  // 1 when a whole record has arrived (across as many reads as it took), 0
  // when it is not complete yet, the peer closed or the socket failed.
  int RecvCommand(TSCommand* cmd);
  int GetSocketHandle() const { return socket_; }
  sockaddr_in* GetAddr_In() { return addrPtr_; }
  void SetPort(int port) { port_ = port; }
  void SetLangCode(int code) { langCode_ = code; }

protected:
  CommandChannel(HWND owner, UINT errorMsg, UINT selectMsg);
  ~CommandChannel();
  // Thread plumbing shared by both sides.
  void start(std::function<void()> body);
  void stopAndJoin();
  // Posts the error notice with the text of a socket error number.
  void postError(int code);
  // Waits until fd is ready for `events` or the object is closing; false
  // when closing (or poll failed).
  bool waitReady(int fd, short events);
  void connected(UINT doneMsg);
  void closeSocket(int& fd);

  std::unique_ptr<vy::Thread> thread_;
  std::atomic<bool> stop_{false};
  int port_ = 0;
  int langCode_ = 0x411;
  sockaddr_in* addrPtr_;
  int socket_ = -1;
  HWND owner_;
  sockaddr_in addr_{};
  char errorText_[256] = {};

private:
  UINT errorMsg_, selectMsg_;
  int wake_[2] = {-1, -1};
  unsigned char partial_[sizeof(TSCommand)] = {};
  int partialLen_ = 0;
};

}  // namespace corvane

class TListen : public corvane::CommandChannel {
public:
  explicit TListen(HWND owner);
  ~TListen();
  void Resume();
  // Stops the set-up (waking a waiting accept), joins it and closes the
  // sockets; queued notices are dropped.
  void Close();
  // The accepted peer's address in dotted form.
  const char* GetPeerAddr() const { return peerPtr_; }

private:
  void run();
  char* peerPtr_;
  int listenSocket_ = -1;
  char peer_[256] = {};
};

class TConnect : public corvane::CommandChannel {
public:
  explicit TConnect(HWND owner);
  ~TConnect();
  void Resume();
  // Stops the set-up (waking a waiting connect), joins it and closes the
  // socket; queued notices are dropped.
  void Close();
  // The URL buffer (256 bytes), filled before Resume.
  char* GetURL() { return urlPtr_; }

private:
  void run();
  char* urlPtr_;
  char url_[256] = {};
  char path_[256] = {};
};

TListen* TListenCreate(HWND owner);
void TListenDestroy(TListen* l);
TConnect* TConnectCreate(HWND owner);
void TConnectDestroy(TConnect* c);
