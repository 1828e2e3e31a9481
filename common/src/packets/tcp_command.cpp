/*
 * Carries fixed-size commands over one TCP connection, made either by waiting for a single client
 * or by connecting to a URL. A worker thread does the slow set-up, stores the finished blocking
 * socket in socket_ and posts success or failure to the owner window. After that, commands are
 * sent directly and received piece by piece as select notices arrive. Closing sets stop_, wakes
 * the worker and joins it before touching the descriptors, so the two threads do not close the
 * same one.
 */
#include "corvane/tcp_command.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "corvane/socket_error.h"
#include "platform/socket_select.h"

namespace corvane {

bool parseCommandUrl(const char* url, int defaultPort, CommandUrl* out) {
  if (!url || !out) return false;
  std::string s(url);
  if (const auto scheme = s.find("://"); scheme != std::string::npos) s.erase(0, scheme + 3);
  const auto hostEnd = s.find_first_of(":/");
  CommandUrl u;
  u.host = s.substr(0, hostEnd);
  u.port = defaultPort;
  if (hostEnd != std::string::npos && s[hostEnd] == ':') {
    const auto portEnd = s.find('/', hostEnd);
    const std::string digits =
        s.substr(hostEnd + 1, portEnd == std::string::npos ? std::string::npos : portEnd - hostEnd - 1);
    // Five digits at most keep stoi from overflowing; 99999 still gets through here and is refused
    // by the range check below. "host:" with no digits fails rather than taking the default port.
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
      return false;
    u.port = std::stoi(digits);
    if (portEnd != std::string::npos) u.path = s.substr(portEnd + 1);
  } else if (hostEnd != std::string::npos) {
    u.path = s.substr(hostEnd + 1);
  }
  // This covers defaultPort as well, so a URL without a port fails when the default is out of
  // range.
  if (u.host.empty() || u.port < 1 || u.port > 65535) return false;
  *out = u;
  return true;
}

CommandChannel::CommandChannel(HWND owner, UINT errorMsg, UINT selectMsg)
    : addrPtr_(&addr_), owner_(owner), errorMsg_(errorMsg), selectMsg_(selectMsg) {
  addr_.sin_family = AF_INET;
  // Without the pipe the channel still works: waitReady then looks at stop_ every 50 ms.
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

CommandChannel::~CommandChannel() {
  for (int& fd : wake_) closeSocket(fd);
}

// Nothing here clears thread_, so a channel runs its body once and later calls do nothing.
void CommandChannel::start(std::function<void()> body) {
  if (thread_) return;
  thread_ = std::make_unique<vy::Thread>(std::move(body));
  thread_->Resume();
}

void CommandChannel::stopAndJoin() {
  // The flag must be set before the wake byte is written, or the worker could wake, see no stop
  // and wait again. Nobody reads the byte, so the pipe stays readable and any later poll also
  // returns at once.
  stop_ = true;
  if (wake_[1] >= 0) {
    const char c = 1;
    [[maybe_unused]] ssize_t r = ::write(wake_[1], &c, 1);
  }
  // The worker may still assign socket_ until it ends, so the socket is looked at only after the
  // join.
  if (thread_) thread_->join();
  if (socket_ >= 0) {
    // The watch ends before the descriptor is closed, because the system may give the same number
    // to another file. Notices already queued for this object are then removed.
    vy::asyncSelectCancel(socket_);
    if (owner_) owner_->removeMessages(selectMsg_, selectMsg_, reinterpret_cast<WPARAM>(this));
  }
  closeSocket(socket_);
  partialLen_ = 0;
}

// Resetting the caller's variable makes a second call harmless.
void CommandChannel::closeSocket(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Takes a socket error number, not an errno value. The message carries a pointer to errorText_, so
// the text lasts only as long as this object and until the next error.
void CommandChannel::postError(int code) {
  std::snprintf(errorText_, sizeof errorText_, "%s", socketErrorText(code, langCode_));
  PostMessage(owner_, errorMsg_, reinterpret_cast<WPARAM>(this), reinterpret_cast<LPARAM>(errorText_));
}

// False means stop or a failed poll. True means any event on fd, errors included, so the caller
// must still ask the socket for the outcome. A stop wins over a descriptor that is ready at the
// same time.
bool CommandChannel::waitReady(int fd, short events) {
  for (;;) {
    if (stop_) return false;
    pollfd p[2] = {{fd, events, 0}, {wake_[0], POLLIN, 0}};
    const int r = ::poll(p, wake_[0] >= 0 ? 2 : 1, wake_[0] >= 0 ? -1 : 50);
    if (r < 0 && errno != EINTR) return false;
    if (stop_) return false;
    if (r > 0 && p[0].revents) return true;
  }
}

// addr_ now becomes the local address, also for TConnect, where it held the remote one. The done
// message is posted before the watch starts, so it is queued ahead of the first select notice.
void CommandChannel::connected(UINT doneMsg) {
  socklen_t len = sizeof addr_;
  ::getsockname(socket_, reinterpret_cast<sockaddr*>(&addr_), &len);
  PostMessage(owner_, doneMsg, reinterpret_cast<WPARAM>(this), 0);
  if (owner_) vy::asyncSelect(socket_, owner_, selectMsg_, reinterpret_cast<WPARAM>(this));
}

int CommandChannel::SendCommand(TSCommand* cmd) {
  if (!cmd || socket_ < 0) return 0;
  std::size_t sent = 0;
  while (sent < sizeof cmd->bytes) {
    // A stream may take only part of the command, hence the loop. MSG_NOSIGNAL turns a lost peer
    // into an error return instead of SIGPIPE.
    const ssize_t n = ::send(socket_, cmd->bytes + sent, sizeof cmd->bytes - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    sent += static_cast<std::size_t>(n);
  }
  return 1;
}

// Returns 1 only when a whole command is complete. A command that arrives in two pieces gives 0
// for the first, kept in partial_, and 1 for the second.
int CommandChannel::RecvCommand(TSCommand* cmd) {
  if (!cmd || socket_ < 0) return 0;
  ssize_t n;
  do {
    // Asking only for the bytes still missing keeps the start of the next command out of partial_.
    n = ::recv(socket_, partial_ + partialLen_, sizeof partial_ - static_cast<std::size_t>(partialLen_), MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return 0;  // closed or broken: no more notices
  vy::asyncSelectRearm(socket_);
  if (n < 0) return 0;
  partialLen_ += static_cast<int>(n);
  if (partialLen_ < static_cast<int>(sizeof partial_)) return 0;
  std::memcpy(cmd->bytes, partial_, sizeof partial_);
  partialLen_ = 0;
  return 1;
}

}  // namespace corvane

using corvane::CommandChannel;

namespace {

int makeStreamSocket() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int sndbuf = 32768;
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf) != 0) {
    // close may change errno, which the caller reports.
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

bool setBlocking(int fd, bool blocking) {
  const int fl = ::fcntl(fd, F_GETFL);
  return fl >= 0 && ::fcntl(fd, F_SETFL, blocking ? (fl & ~O_NONBLOCK) : (fl | O_NONBLOCK)) == 0;
}

}  // namespace

TListen::TListen(HWND owner) : CommandChannel(owner, WM_LISTEN_ERROR, WM_LISTEN_SELECT), peerPtr_(peer_) {
  // run leaves this address alone, so loopback applies unless it is changed before Resume.
  addr_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
}

// The worker uses members of this class, so it must be joined here, before they are destroyed and
// the base destructor runs.
TListen::~TListen() { Close(); }

void TListen::Resume() {
  start([this] { run(); });
}

void TListen::Close() {
  stopAndJoin();
  closeSocket(listenSocket_);
}

void TListen::run() {
  using corvane::socketErrorCode;
  if (port_ < 1 || port_ > 65535) return postError(socketErrorCode(EINVAL));
  addr_.sin_family = AF_INET;
  addr_.sin_port = htons(static_cast<std::uint16_t>(port_));
  const int one = 1;
  listenSocket_ = makeStreamSocket();
  if (listenSocket_ < 0 || ::setsockopt(listenSocket_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(listenSocket_, reinterpret_cast<sockaddr*>(&addr_), sizeof addr_) != 0 ||
      ::listen(listenSocket_, 5) != 0 || !setBlocking(listenSocket_, false)) {
    postError(socketErrorCode(errno));
    closeSocket(listenSocket_);
    return;
  }
  sockaddr_in peer{};
  int fd = -1;
  while (fd < 0) {
    if (!waitReady(listenSocket_, POLLIN)) return;  // closing: no error
    socklen_t len = sizeof peer;
    fd = ::accept4(listenSocket_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
      postError(socketErrorCode(errno));
      closeSocket(listenSocket_);
      return;
    }
  }
  socket_ = fd;
  closeSocket(listenSocket_);
  // socket_ is already set, so stopAndJoin closes it.
  if (stop_) return;
  ::inet_ntop(AF_INET, &peer.sin_addr, peer_, sizeof peer_);
  connected(WM_LISTEN_ACCEPTED);
}

TConnect::TConnect(HWND owner) : CommandChannel(owner, WM_CONNECT_ERROR, WM_CONNECT_SELECT), urlPtr_(url_) {}

TConnect::~TConnect() { Close(); }

void TConnect::Resume() {
  start([this] { run(); });
}

void TConnect::Close() { stopAndJoin(); }

void TConnect::run() {
  using corvane::socketErrorCode;
  url_[sizeof url_ - 1] = 0;
  corvane::CommandUrl u;
  // port_ serves as the default here and afterwards holds the port actually used.
  if (!corvane::parseCommandUrl(url_, port_, &u)) return postError(socketErrorCode(EINVAL));
  std::snprintf(path_, sizeof path_, "%s", u.path.c_str());
  port_ = u.port;
  addr_ = sockaddr_in{};
  addr_.sin_family = AF_INET;
  addr_.sin_port = htons(static_cast<std::uint16_t>(u.port));
  // Digits and dots are never looked up as a name: "10.0.0" fails in inet_pton and is reported as
  // host not found.
  if (u.host.find_first_not_of("0123456789.") == std::string::npos) {
    if (::inet_pton(AF_INET, u.host.c_str(), &addr_.sin_addr) != 1) return postError(corvane::kSocketHostNotFound);
  } else {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(u.host.c_str(), nullptr, &hints, &res) != 0 || !res) {
      if (res) ::freeaddrinfo(res);
      return postError(corvane::kSocketHostNotFound);
    }
    addr_.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    ::freeaddrinfo(res);
  }
  // The wake pipe cannot interrupt getaddrinfo, so a stop during the look-up takes effect here.
  if (stop_) return;
  int fd = makeStreamSocket();
  auto fail = [&](int err) {
    postError(socketErrorCode(err));
    closeSocket(fd);
  };
  if (fd < 0 || !setBlocking(fd, false)) return fail(errno);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr_), sizeof addr_) != 0) {
    if (errno != EINPROGRESS) return fail(errno);
    if (!waitReady(fd, POLLOUT)) return closeSocket(fd);  // closing: no error
    int err = 0;
    socklen_t len = sizeof err;
    // Writability only says that the attempt has ended; SO_ERROR tells whether it succeeded.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return fail(err);
  }
  if (stop_) return closeSocket(fd);
  // SendCommand treats EAGAIN as a failure, so it needs a blocking socket.
  if (!setBlocking(fd, true)) return fail(errno);
  socket_ = fd;
  connected(WM_CONNECT_DONE);
}

TListen* TListenCreate(HWND owner) { return new (std::nothrow) TListen(owner); }
void TListenDestroy(TListen* l) { delete l; }
TConnect* TConnectCreate(HWND owner) { return new (std::nothrow) TConnect(owner); }
void TConnectDestroy(TConnect* c) { delete c; }
