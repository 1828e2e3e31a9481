// A program started by a test whose stdout is read line by line: the
// programs write their state changes there, and the tests wait for them.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace vytest {

class ChildProcess {
public:
  // Starts args[0] (a path) with args, and env in front of this process's
  // environment.  started() says whether it runs.
  ChildProcess(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    std::vector<std::string> a = args, e = env;
    for (char** v = environ; *v; ++v) e.push_back(*v);
    std::vector<char*> av, ev;
    for (auto& s : a) av.push_back(s.data());
    for (auto& s : e) ev.push_back(s.data());
    av.push_back(nullptr);
    ev.push_back(nullptr);
    if (av.size() < 2 || posix_spawn(&pid_, av[0], &fa, nullptr, av.data(), ev.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(p[1]);
    out_ = p[0];
  }
  // A child started elsewhere whose stdout is the pipe `out`.
  ChildProcess(pid_t pid, int out) : pid_(pid), out_(out) {}
  ~ChildProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }

  // Reads until a line starting with `prefix` (true, the line in *line) or
  // the child ends or `hangSeconds` pass (false: a hang).
  bool waitFor(const std::string& prefix, std::string* line = nullptr, int hangSeconds = 60) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(hangSeconds);
    for (;;) {
      std::size_t nl;
      while ((nl = buf_.find('\n')) != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        lines_.push_back(l);
        if (l.rfind(prefix, 0) == 0) {
          if (line) *line = l;
          return true;
        }
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || out_ < 0) return false;
      pollfd pf{out_, POLLIN, 0};
      if (poll(&pf, 1, static_cast<int>(left.count())) <= 0) return false;
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Ends the child at once, as a crash or a kill would: nothing of its own
  // runs any more.
  void killHard() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // Every line read so far, for a failure's message.
  std::string log() const {
    std::string s;
    for (const auto& l : lines_) s += l + "\n";
    return s;
  }

private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buf_;
  std::vector<std::string> lines_;
};

}  // namespace vytest
