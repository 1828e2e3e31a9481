// The caption editor's command service "qvzTelop" (topic "System"): other
// programs ask it to open a project with OpenFile("PATH").
#pragma once

#include <deque>
#include <functional>
#include <string>

#include <platform/command_service.h>

namespace scriblet {

constexpr const char* kTelopService = "qvzTelop";
constexpr const char* kServiceTopic = "System";

struct TelopCommand {
  bool openFile = false;  // OpenFile with an argument
  std::string path;
};

// Blanks, the command name (letters, any case), then the argument between
// the first double quote after the name and the next one (or the end of the
// text).  Only OpenFile with an argument does something.
TelopCommand ParseTelopCommand(const std::string& text);

class TelopService {
public:
  using Opener = std::function<void(const std::string& path)>;
  // Runs a task after the current event has been handled (the program
  // posts it to its event loop).
  using Later = std::function<void(std::function<void()>)>;

  TelopService() = default;
  TelopService(const TelopService&) = delete;
  TelopService& operator=(const TelopService&) = delete;

  // Serves "qvzTelop"; notices are posted to owner as msg and handed back to
  // OnNotice.  False (the editor runs without its service) when the name is
  // taken or no socket can be made.
  bool Start(HWND owner, UINT msg, Opener open, Later later);
  // What Run does with an OpenFile (Start sets them too).
  void SetHandlers(Opener open, Later later);
  // Busy for reasons the program knows without a Busy scope (a modal
  // dialog of a control): a waiting OpenFile is tried again later.
  void SetBusyCheck(std::function<bool()> check) { check_ = std::move(check); }
  void Stop() { server_.Stop(); }
  bool running() const { return server_.running(); }
  void OnNotice(WPARAM wParam, LPARAM lParam) { server_.OnNotice(wParam, lParam); }

  // One command text as the service received it.  An OpenFile runs from
  // the event loop (Later) after the reply, and waits while the program is
  // busy (a command or a modal dialog runs).
  void Run(const std::string& text);

  // Marks the program busy for as long as the scope lives.
  class Busy {
  public:
    explicit Busy(TelopService* s) : s_(s) {
      if (s_) ++s_->busy_;
    }
    ~Busy() {
      if (s_) s_->leave();
    }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;

  private:
    TelopService* s_;
  };
  bool busy() const { return busy_ > 0 || (check_ && check_()); }
  size_t waiting() const { return deferred_.size(); }

private:
  void leave();
  void schedule();
  void drain();
  vy::CommandServer server_;
  Opener open_;
  Later later_;
  std::function<bool()> check_;
  int busy_ = 0;
  bool drainQueued_ = false;
  std::deque<std::string> deferred_;
};

}  // namespace scriblet
