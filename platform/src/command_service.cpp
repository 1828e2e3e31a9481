/*
 * Passes text commands between processes of one user over Unix sockets. The server holds a lock
 * file for its name and watches its sockets through messages to its owner, which must hand them to
 * OnNotice; there connections are accepted, frames are cut from the received bytes, the handler is
 * called and a four-byte answer is sent. The client sends one frame and waits for that answer
 * within a time limit. A frame is a length, the topic, a NUL, and the text with its own NUL.
 */
#include "platform/command_service.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/runtime_folder.h"
#include "platform/socket_select.h"

namespace vy {
namespace {

// Notices carry a number of their own for every socket, never a pointer, so
// a notice that outlives its connection finds nothing.
std::atomic<WPARAM> g_nextId{1};

// The kernel supplies the user id, so it does not depend on anything the peer sends.
bool peerUid(int fd, unsigned* uid) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  *uid = cred.uid;
  return true;
}

bool peerIsOurs(int fd) {
  unsigned uid = 0;
  return peerUid(fd, &uid) && commandPeerAllowed(uid, ::geteuid());
}

bool socketAddress(const std::string& path, sockaddr_un* addr) {
  *addr = sockaddr_un{};
  addr->sun_family = AF_UNIX;
  // The path and its NUL must fit; a shortened path would name a different socket.
  if (path.empty() || path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// The high byte comes first on every machine: 00 00 01 02 reads as 258. Unsigned bytes keep values
// from 0x80 up from being sign-extended.
std::uint32_t readWord(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3];
}

void putWord(std::string* out, std::uint32_t v) {
  const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  out->append(b, 4);
}

using Clock = std::chrono::steady_clock;

// Never negative, because poll() takes a negative time as no limit.
int msLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

std::string commandServicePath(const std::string& service) {
  // The name becomes one file in the runtime folder, so names that would lead elsewhere or end the
  // path early give an empty path, which socketAddress then refuses.
  if (service.empty() || service == "." || service == ".." || service.find('/') != std::string::npos ||
      service.find('\0') != std::string::npos)
    return {};
  const std::string folder = userRuntimeFolder();
  if (folder.empty()) return {};
  const std::string path = folder + "/" + service;
  sockaddr_un addr;
  // Measured with the suffix added, so the shorter socket path fits as well.
  return socketAddress(path + ".lock", &addr) ? path : std::string();
}

bool sameCommandName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool commandPeerAllowed(unsigned peerUid, unsigned selfUid) { return peerUid == selfUid; }

// ---------------------------------------------------------------- server

struct CommandServer::Connection {
  // Set to -1 by close(), which lets serve() see through its own reference that the connection
  // ended while the handler ran.
  int fd = -1;
  std::string in;  // bytes received, not yet taken as frames
};

CommandServer::CommandServer() = default;
CommandServer::~CommandServer() { Stop(); }

// Members are set only after every step has succeeded, so a failed start leaves the server stopped
// and it can be tried again.
bool CommandServer::Start(const std::string& service, const std::string& topic, HWND owner, UINT msg, Handler handler) {
  if (listen_ >= 0 || !owner) return false;
  const std::string path = commandServicePath(service);
  sockaddr_un addr;
  if (!socketAddress(path, &addr)) return false;
  // The lock says who owns the name; it is never removed, so every server
  // locks the same file.
  const std::string lockPath = path + ".lock";
  const int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock < 0) return false;
  // Does not wait: a held lock means a live server. The kernel frees the lock when its holder
  // exits, even by a crash, so a leftover lock file does not block the name.
  if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    ::close(lock);
    return false;
  }
  // Whatever socket lies there now was left by a server that is gone.
  ::unlink(path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const WPARAM id = g_nextId++;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      !asyncSelect(fd, owner, msg, id)) {
    std::fprintf(stderr, "the command service %s cannot start: %s\n", service.c_str(), std::strerror(errno));
    if (fd >= 0) ::close(fd);
    ::close(lock);
    return false;
  }
  path_ = path;
  lockPath_ = lockPath;
  topic_ = topic;
  listen_ = fd;
  lock_ = lock;
  listenId_ = id;
  owner_ = owner;
  msg_ = msg;
  handler_ = std::move(handler);
  return true;
}

// The socket file is removed before the lock is released; otherwise a new server could bind the
// name and lose its socket file to this unlink. The owner must still exist, as its queued notices
// are removed here.
void CommandServer::Stop() {
  if (listen_ < 0) return;
  while (!connections_.empty()) close(connections_.begin()->first);
  asyncSelectCancel(listen_);
  ::close(listen_);
  owner_->removeMessages(msg_, msg_, listenId_);
  ::unlink(path_.c_str());
  listen_ = -1;
  ::close(lock_);  // the name is free from here on
  lock_ = -1;
  handler_ = nullptr;
}

void CommandServer::OnNotice(WPARAM wParam, LPARAM) {
  if (listen_ < 0) return;
  if (wParam == listenId_)
    accept();
  else if (connections_.count(wParam))
    serve(wParam);
}

// One notice can stand for several waiting clients, so it accepts until none is left. Clients of
// another user are closed without an answer.
void CommandServer::accept() {
  for (;;) {
    const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) break;
    if (!peerIsOurs(fd)) {
      ::close(fd);
      continue;
    }
    const WPARAM id = g_nextId++;
    auto c = std::make_shared<Connection>();
    c->fd = fd;
    connections_[id] = c;
    if (!asyncSelect(fd, owner_, msg_, id)) close(id);
  }
  asyncSelectRearm(listen_);
}

// Watching is cancelled before the descriptor is closed, because the system may give the same
// number to the next file opened. Notices already queued for the id are dropped as well.
void CommandServer::close(WPARAM id) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  asyncSelectCancel(it->second->fd);
  ::close(it->second->fd);
  it->second->fd = -1;
  connections_.erase(it);
  owner_->removeMessages(msg_, msg_, id);
}

void CommandServer::serve(WPARAM id) {
  // Keeps the record alive when close() erases it from the map during the handler.
  std::shared_ptr<Connection> c = connections_[id];
  bool ended = false;
  // Takes what has arrived, at most one largest frame at a time; the rest
  // gives the next notice.
  char chunk[4096];
  // The buffer can pass this bound by less than one chunk, and reaching it guarantees that a
  // largest frame is complete.
  while (c->in.size() < 4 + kCommandFrameMax) {
    const ssize_t n = ::recv(c->fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      c->in.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Only remembered here, so that complete frames received before the end are still handled
    // below.
    ended = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    break;
  }
  while (c->in.size() >= 4) {
    const std::uint32_t len = readWord(c->in.data());
    std::string reply;
    if (len == 0 || len > kCommandFrameMax) {
      putWord(&reply, 0);
      ::send(c->fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      close(id);
      return;
    }
    // An incomplete frame waits in the buffer for the next notice. Topic "app" with text "open"
    // has length 3 + 1 + 4 + 1 = 9, so 13 bytes must have arrived.
    if (c->in.size() < 4 + len) break;
    const std::string frame = c->in.substr(4, len);
    c->in.erase(0, 4 + len);
    const std::size_t nul = frame.find('\0');
    if (nul == std::string::npos) {
      putWord(&reply, 0);
      ::send(c->fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      close(id);
      return;
    }
    DWORD result = 0;
    const std::string data = frame.substr(nul + 1);
    // Another topic, or no bytes after the topic's NUL, is answered with 0 but keeps the
    // connection, unlike a malformed frame. A lone NUL there counts as an empty command and is
    // handled.
    if (sameCommandName(frame.substr(0, nul), topic_) && !data.empty()) {
      // A copy, because the handler may call Stop(), which clears handler_ while it runs.
      Handler h = handler_;
      if (h) h(data.substr(0, data.find('\0')));
      result = kCommandAck;
      // The handler may have stopped the server or run a loop that closed
      // this connection.
      if (listen_ < 0 || c->fd < 0) return;
    }
    putWord(&reply, result);
    // Anything less than the whole answer ends the connection, since a partial one would shift the
    // answers after it.
    if (::send(c->fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT) != 4) {
      close(id);
      return;
    }
  }
  if (ended)
    close(id);
  else
    asyncSelectRearm(c->fd);
}

// ---------------------------------------------------------------- client

CommandClient::~CommandClient() { Disconnect(); }

// The former connection is dropped first, even when the new one then fails.
bool CommandClient::Connect(const std::string& service, const std::string& topic) {
  Disconnect();
  sockaddr_un addr;
  if (!socketAddress(commandServicePath(service), &addr)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || !peerIsOurs(fd)) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  topic_ = topic;
  return true;
}

void CommandClient::Disconnect() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// One deadline covers both sending and receiving. Besides a refusal by the server, 0 means not
// connected, too long, timed out or broken off; a text that is too long leaves the connection
// open.
DWORD CommandClient::Execute(const std::string& text, DWORD timeoutMs) {
  if (fd_ < 0) return 0;
  const std::size_t len = topic_.size() + 1 + text.size() + 1;  // the text goes with its NUL
  if (len > kCommandFrameMax) return 0;
  std::string out;
  putWord(&out, static_cast<std::uint32_t>(len));
  out += topic_;
  out += '\0';
  out += text;
  out += '\0';
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::size_t sent = 0;
  char reply[4];
  std::size_t got = 0;
  while (got < sizeof reply) {
    // Waits for room until the whole frame is out, then for the answer; the two counters let short
    // sends and reads resume where they stopped.
    const bool sending = sent < out.size();
    pollfd p{fd_, short(sending ? POLLOUT : POLLIN), 0};
    const int r = ::poll(&p, 1, msLeft(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    ssize_t n;
    if (sending)
      n = ::send(fd_, out.data() + sent, out.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    else
      n = ::recv(fd_, reply + got, sizeof reply - got, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n <= 0) break;
    (sending ? sent : got) += static_cast<std::size_t>(n);
  }
  if (got < sizeof reply) {
    // A late answer would be taken for that of the next command, so the connection is given up.
    Disconnect();
    return 0;
  }
  return readWord(reply);
}

}  // namespace vy
