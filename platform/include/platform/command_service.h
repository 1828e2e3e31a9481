// Named command services between the suite's programs on one desktop.
//
// A program serves a name ("qvzPreview", "qvzTelop") on a Unix-domain stream
// socket "<name>" in the user's runtime folder (platform/runtime_folder.h).
// Only peers of this user are served: the server refuses a connection whose
// peer (SO_PEERCRED) runs as another user, and the client refuses a server of
// another user.
//
// On a connection the client sends requests and reads one reply each:
//   request:  4-byte big-endian length N (1..kCommandFrameMax), then N bytes:
//             the topic, a NUL byte, then the command's data (text; the
//             text ends at its first NUL byte or at the frame's end)
//   reply:    4-byte big-endian word, kCommandAck when the server took the
//             command, 0 when it refused it
// A request on a topic the server does not serve, or with no data after the
// topic, gets 0.  A length of 0 or above kCommandFrameMax, or a frame without
// the topic's NUL, gets 0 and the connection is closed.
//
// The first server of a name owns it for as long as it runs (it holds a lock
// file "<name>.lock" beside the socket); a socket left behind by a server
// that is gone is taken over; while a server runs, another one of the same
// name fails to start.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/message.h"

namespace vy {

constexpr DWORD kCommandAck = 0x8000;
constexpr std::size_t kCommandFrameMax = 64 * 1024;

// The socket path of a service (empty when there is no runtime folder or the
// name cannot be a file name).
std::string commandServicePath(const std::string& service);
// Topics compare without case, as the services' names always have.
bool sameCommandName(const std::string& a, const std::string& b);
// True when a peer of `peerUid` may talk to a program that runs as `selfUid`.
bool commandPeerAllowed(unsigned peerUid, unsigned selfUid);

class CommandServer {
public:
  // Runs one command (its text) on the owner's thread; the server answers
  // kCommandAck when it returns.
  using Handler = std::function<void(const std::string& text)>;

  CommandServer();
  ~CommandServer();  // Stop()
  CommandServer(const CommandServer&) = delete;
  CommandServer& operator=(const CommandServer&) = delete;

  // Serves `service` on `topic`.  The server's socket notices are posted to
  // `owner` as message `msg`; the owner hands every such message to
  // OnNotice on its own thread, where the handler then runs.  False (and
  // nothing served) when already started, when another server owns the
  // name, or when the socket cannot be made.
  bool Start(const std::string& service, const std::string& topic, HWND owner, UINT msg, Handler handler);
  void Stop();
  bool running() const { return listen_ >= 0; }
  const std::string& path() const { return path_; }

  // The owner's handling of `msg` (wParam as posted).  Notices of other
  // servers, or of connections already closed, are ignored, so several
  // servers may share one owner and message number.
  void OnNotice(WPARAM wParam, LPARAM lParam);

private:
  struct Connection;
  void accept();
  void serve(WPARAM id);
  void close(WPARAM id);

  std::string path_, lockPath_, topic_;
  int listen_ = -1, lock_ = -1;
  WPARAM listenId_ = 0;
  HWND owner_ = nullptr;
  UINT msg_ = 0;
  Handler handler_;
  std::map<WPARAM, std::shared_ptr<Connection>> connections_;
};

class CommandClient {
public:
  CommandClient() = default;
  ~CommandClient();  // Disconnect()
  CommandClient(const CommandClient&) = delete;
  CommandClient& operator=(const CommandClient&) = delete;

  // Connects to a running server of `service`; the topic goes with every
  // command.  False when nobody serves the name.
  bool Connect(const std::string& service, const std::string& topic);
  void Disconnect();
  bool connected() const { return fd_ >= 0; }
  // Sends one command and waits at most timeoutMs for its reply.  Returns
  // the reply, or 0 when not connected, the text is too long, or no reply
  // came (the connection is then dropped).
  DWORD Execute(const std::string& text, DWORD timeoutMs = 1000);

private:
  int fd_ = -1;
  std::string topic_;
};

}  // namespace vy
